"""Streamed deliveries: a client's subscription to channels, and an
operator's watch over a session."""

from __future__ import annotations

import collections
import queue
import threading
from typing import Any, Callable, Deque, Iterator, List, Optional, Sequence, Tuple

from . import kavomesh_admin_pb2 as admin_pb
from . import kavomesh_pb2 as pb
from ._requests import Delivery, deliveries
from ._server_stream import ServerStream
from .errors import KavoError

# What a reader thread hands to the iterator: a message of a channel, or the
# end of a channel's stream with its failure (None: ended as asked).
_Item = Tuple[int, Optional[pb.SubscribeFrameResponse], Optional[KavoError]]


class Subscription:
    """The frames of one or more channels, pushed by the server as they are
    queued: iterate it for Delivery objects (``.channel_id``, ``.frame``,
    ``.publisher``), in publishing order within each channel.

    The iteration ends when the subscription is cancelled or closed (from
    any thread, also while another blocks in it), or when the server ends
    every stream with OK. A stream the server ends otherwise raises
    KavoError from the iteration: RefusedError with the code for a refusal
    (NOT_FOUND "Session not found", FAILED_PRECONDITION for a client that is
    not a subscriber, ABORTED when a newer stream of the same client name
    replaced it), TransportError when the server went away; the other
    channels' streams are then cancelled. With the client's ``reconnect``,
    a stream whose server went away joins the session again and reopens
    instead, until cancelled.

    A context manager: leaving the block closes it. One thread iterates at a
    time.
    """

    def __init__(
        self,
        channel_ids: Sequence[int],
        include_publishers: bool,
        open_stream: Callable[[int], ServerStream],
    ) -> None:
        self.channel_ids: List[int] = list(channel_ids)
        self._include_publishers = include_publishers
        self._pending: Deque[Delivery] = collections.deque()
        self._closed = threading.Event()
        self._open = len(self.channel_ids)
        self.messages_received = 0
        self.frames_received = 0
        self._streams: List[ServerStream] = []
        try:
            for channel_id in self.channel_ids:
                self._streams.append(open_stream(channel_id))
        except BaseException:
            self.cancel()
            raise
        # One channel is read in the iterating thread; several by a thread
        # each, meeting in a queue.
        self._queue: "queue.SimpleQueue[_Item]" = queue.SimpleQueue()
        self._threads: List[threading.Thread] = []
        if len(self._streams) > 1:
            for channel_id, stream in zip(self.channel_ids, self._streams):
                thread = threading.Thread(
                    target=self._pump,
                    args=(channel_id, stream),
                    name=f"kavomesh-subscription-{channel_id}",
                    daemon=True,
                )
                thread.start()
                self._threads.append(thread)

    def __iter__(self) -> Iterator[Delivery]:
        return self

    def __next__(self) -> Delivery:
        while not self._pending:
            if self._closed.is_set() or self._open == 0:
                raise StopIteration
            channel_id, message, error = self._take()
            if error is not None:
                self.cancel()
                raise error
            if message is None:
                self._open -= 1
                continue
            self.messages_received += 1
            self.frames_received += len(message.frames)
            self._pending.extend(
                deliveries(channel_id, message, self._include_publishers)
            )
        if self._closed.is_set():
            raise StopIteration
        return self._pending.popleft()

    def cancel(self) -> None:
        """Ends the subscription; the iteration stops (frames not yet taken
        are dropped). Returns at once."""
        self._closed.set()
        for stream in self._streams:
            stream.cancel()

    def close(self) -> None:
        """Cancels and waits until the reader threads have ended."""
        self.cancel()
        for thread in self._threads:
            if thread is not threading.current_thread():
                thread.join()

    @property
    def reconnects(self) -> int:
        """How often a stream was reopened after its server went away."""
        return sum(stream.reconnects for stream in self._streams)

    def __enter__(self) -> "Subscription":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def _take(self) -> _Item:
        if not self._threads:
            try:
                return (self.channel_ids[0], self._streams[0].next_message(), None)
            except KavoError as error:
                return (self.channel_ids[0], None, error)
        return self._queue.get()

    def _pump(self, channel_id: int, stream: ServerStream) -> None:
        try:
            while True:
                message = stream.next_message()
                self._queue.put((channel_id, message, None))
                if message is None:
                    return
        except KavoError as error:
            self._queue.put((channel_id, None, error))
        except Exception as error:  # reported to the iterating thread
            self._queue.put(
                (channel_id, None, KavoError("StreamFrames", repr(error)))
            )


class Watch:
    """An operator's view of a session's frames as they are queued: iterate
    it for WatchedFrame messages (``channel_id``, ``publisher``, ``frame``,
    ``frames_lost``). A watcher holds nothing back and moves no cursor.

    The iteration ends when cancelled or closed, or when the session goes
    away; a session that does not exist raises RefusedError (NOT_FOUND).
    A context manager: leaving the block closes it.
    """

    def __init__(self, stream: ServerStream) -> None:
        self._stream = stream
        self.frames_received = 0

    def __iter__(self) -> Iterator[admin_pb.WatchedFrame]:
        return self

    def __next__(self) -> admin_pb.WatchedFrame:
        message = self._stream.next_message()
        if message is None:
            raise StopIteration
        self.frames_received += 1
        return message

    def cancel(self) -> None:
        """Ends the watch; the iteration stops. Returns at once."""
        self._stream.cancel()

    close = cancel

    def __enter__(self) -> "Watch":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()
