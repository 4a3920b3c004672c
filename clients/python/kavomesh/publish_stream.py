"""One PublishFrames stream: frames sent without waiting for their answers."""

from __future__ import annotations

import collections
import queue
import threading
from typing import Any, Callable, Deque, Iterator, List, Optional

import grpc

from . import kavomesh_pb2 as pb
from ._requests import FrameLike, to_frame
from .errors import KavoError, RefusedError, stream_failure

_CALL = "PublishFrames"
_END = object()  # ends the request iterator: no more frames follow


class PublishStream:
    """One open PublishFrames call. ``send`` queues a frame and returns at
    once; the server publishes each frame exactly like ``Client.publish``
    and answers it with one PublishFrameResponse (its flow-control advice
    included), in the order of the frames. A refused frame is answered with
    ``success`` false and its error text, and the stream goes on.

    The answers are taken in one of two ways:

    - pull (no ``on_answer``): ``read`` or ``answers`` return them in order.
      They are kept until read, so a long stream should read them;
    - push: ``on_answer`` runs on the stream's own thread for every answer.

    A context manager: leaving the block closes the stream once every frame
    has been answered, and raises RefusedError for the first refused answer
    that nobody took (unread in pull mode; a handler takes every answer).
    Leaving it by an exception cancels the stream instead.

    ``send`` from one thread at a time; ``read`` from one thread at a time,
    possibly another; ``cancel`` from any thread.
    """

    def __init__(
        self,
        open_call: Callable[[Iterator[pb.PublishFrameRequest]], Any],
        session_id: int,
        client_name: str,
        on_answer: Optional[Callable[[pb.PublishFrameResponse], None]] = None,
    ) -> None:
        self._session_id = session_id
        self._client_name = client_name
        self._on_answer = on_answer
        self._requests: "queue.SimpleQueue[Any]" = queue.SimpleQueue()
        self._done_sending = False
        self._cancelled = False
        # Guards the members below; notified at every answer and at the end.
        self._changed = threading.Condition()
        self._answers: Deque[pb.PublishFrameResponse] = collections.deque()
        self._ended = False
        self._error: Optional[KavoError] = None
        self.frames_sent = 0
        self.answers_received = 0
        self._call = open_call(self._request_iterator())
        self._reader = threading.Thread(
            target=self._read_answers, name="kavomesh-publish-stream", daemon=True
        )
        self._reader.start()

    def send(self, channel_id: int, frame: FrameLike) -> None:
        """Queues one frame for a channel this client publishes. Raises
        KavoError when the stream has ended or is closing."""
        if self._ended:
            raise self._error or KavoError(_CALL, "the publish stream has ended")
        if self._done_sending:
            raise KavoError(_CALL, "the publish stream is closed")
        request = pb.PublishFrameRequest(
            session_id=self._session_id,
            channel_id=channel_id,
            client_name=self._client_name,
        )
        request.frame.CopyFrom(to_frame(frame))
        self._requests.put(request)
        self.frames_sent += 1

    def read(self, timeout: Optional[float] = None) -> Optional[pb.PublishFrameResponse]:
        """The next answer in frame order, waiting for it; None once the
        stream has ended and every answer is read (``close`` or the context
        manager then tell how it ended). Raises TimeoutError when no answer
        came within ``timeout`` seconds."""
        with self._changed:
            if not self._changed.wait_for(
                lambda: self._answers or self._ended, timeout
            ):
                raise TimeoutError("no publish answer within the timeout")
            return self._answers.popleft() if self._answers else None

    def answers(self) -> Iterator[pb.PublishFrameResponse]:
        """The answers in frame order until the stream has ended, which is
        after ``close``: iterate it on another thread than the sender's."""
        while True:
            answer = self.read()
            if answer is None:
                return
            yield answer

    def close(self) -> List[pb.PublishFrameResponse]:
        """Says that no more frames follow, waits for the answers still due
        and for the end of the stream, and returns the answers not read.
        Raises KavoError when the stream broke (the server went away, a
        frame outside the token's scope, ...); the answers that came before
        stay readable. Idempotent."""
        self._finish_sending()
        self._reader.join()
        with self._changed:
            if self._error is not None:
                raise self._error
            unread = list(self._answers)
            self._answers.clear()
            return unread

    def cancel(self) -> None:
        """Ends the stream at once; frames not yet answered may be lost."""
        self._cancelled = True
        self._finish_sending()
        self._call.cancel()

    @property
    def ended(self) -> bool:
        """Whether the stream has ended (every answer it will get has come)."""
        return self._ended

    def __enter__(self) -> "PublishStream":
        return self

    def __exit__(self, exc_type: Any, *exc: Any) -> None:
        if exc_type is not None:
            self.cancel()
            self._reader.join()
            return
        for answer in self.close():
            if not answer.success:
                raise RefusedError(_CALL, answer.error)

    def _finish_sending(self) -> None:
        if not self._done_sending:
            self._done_sending = True
            self._requests.put(_END)

    def _request_iterator(self) -> Iterator[pb.PublishFrameRequest]:
        while True:
            request = self._requests.get()
            if request is _END:
                return
            yield request

    def _read_answers(self) -> None:
        error: Optional[KavoError] = None
        try:
            for answer in self._call:
                with self._changed:
                    self.answers_received += 1
                    if self._on_answer is None:
                        self._answers.append(answer)
                        self._changed.notify_all()
                if self._on_answer is not None:
                    self._on_answer(answer)
        except grpc.RpcError as rpc_error:
            if not self._cancelled:
                error = stream_failure(_CALL, rpc_error)
        except Exception as failure:  # a handler's, reported at close
            error = KavoError(_CALL, f"answer handler failed: {failure!r}")
            self._call.cancel()
        with self._changed:
            self._error = error
            self._ended = True
            self._changed.notify_all()
        # A broken stream takes no more frames: let the sender know.
        self._finish_sending()
