"""One server-streaming call read message by message, which may reopen
itself after its server went away."""

from __future__ import annotations

import threading
from typing import Any, Callable, Optional

import grpc

from .errors import KavoError, stream_failure

# Failures a server coming back can mend.
_SERVER_GONE = frozenset({grpc.StatusCode.UNAVAILABLE, grpc.StatusCode.DEADLINE_EXCEEDED})

FIRST_RETRY_S = 0.2
LONGEST_RETRY_S = 5.0


class ServerStream:
    """Reads one server-streaming call. ``open_call`` starts a fresh call;
    ``rejoin``, when given, joins the session again after the server went
    away (UNAVAILABLE), and the stream is then reopened, waiting 0.2 s
    doubling up to 5 s between attempts, until it succeeds, the rejoin is
    refused or the stream is cancelled.

    ``next_message`` from one thread at a time; ``cancel`` from any.
    """

    def __init__(
        self,
        call_name: str,
        open_call: Callable[[], Any],
        rejoin: Optional[Callable[[], Any]] = None,
    ) -> None:
        self._call_name = call_name
        self._open_call = open_call
        self._rejoin = rejoin
        self._lock = threading.Lock()
        self._cancelled = threading.Event()
        self._call = open_call()
        self.reconnects = 0

    def next_message(self) -> Optional[Any]:
        """The next message; None once the stream has ended as asked (the
        server finished it with OK, or it was cancelled). Raises KavoError
        for any other end."""
        while True:
            if self._cancelled.is_set():
                return None
            try:
                return next(self._call)
            except StopIteration:
                return None
            except grpc.RpcError as rpc_error:
                if self._cancelled.is_set():
                    return None
                error = stream_failure(self._call_name, rpc_error)
                if error is None:
                    return None
                if self._rejoin is None or error.code not in _SERVER_GONE:
                    raise error from None
                if not self._reopen(error):
                    return None

    def cancel(self) -> None:
        """Ends the stream; a reader blocked in next_message returns None."""
        self._cancelled.set()
        with self._lock:
            self._call.cancel()

    @property
    def cancelled(self) -> bool:
        return self._cancelled.is_set()

    def _reopen(self, lost: KavoError) -> bool:
        """Rejoins and reopens; False when cancelled meanwhile."""
        wait = FIRST_RETRY_S
        while True:
            if self._cancelled.wait(wait):
                return False
            try:
                assert self._rejoin is not None
                self._rejoin()
            except KavoError as error:
                if error.code not in _SERVER_GONE:
                    raise error from lost
                wait = min(wait * 2, LONGEST_RETRY_S)
                continue
            with self._lock:
                if self._cancelled.is_set():
                    return False
                self._call = self._open_call()
            self.reconnects += 1
            return True
