"""The asyncio flavour of the client: the same calls as kavomesh.Client,
as coroutines, with async iterators for the streams.

    import kavomesh.aio

    async with kavomesh.aio.Client("127.0.0.1:50351", session_id=7,
                                   client_name="arm") as arm:
        await arm.join(publish_channels=[1], subscribe_channels=[2])
        await arm.publish(1, pb.DataFrame(sequence=1))
        async for delivery in arm.subscribe(2):
            ...

Create the client inside the event loop that uses it.
"""

from __future__ import annotations

import asyncio
import collections
import time
from typing import (
    Any,
    AsyncIterator,
    Awaitable,
    Callable,
    Deque,
    Iterable,
    List,
    Optional,
    Union,
)

import grpc

from . import kavomesh_admin_pb2 as admin_pb
from . import kavomesh_admin_pb2_grpc as admin_grpc
from . import kavomesh_pb2 as pb
from . import kavomesh_pb2_grpc as pb_grpc
from . import kavomesh_stream_pb2_grpc as stream_grpc
from ._requests import (
    ChannelSpec,
    Delivery,
    FrameLike,
    Polled,
    channel_ids_of,
    check_answer,
    deliveries,
    is_not_joined,
    join_request,
    rejoin_request,
    to_frame,
)
from ._server_stream import FIRST_RETRY_S, LONGEST_RETRY_S
from .client import Metadata, call_metadata, make_channel
from .errors import KavoError, RefusedError, rpc_failure, stream_failure

_SERVER_GONE = frozenset({grpc.StatusCode.UNAVAILABLE, grpc.StatusCode.DEADLINE_EXCEEDED})


class _ServerStream:
    """One server-streaming call read message by message; with ``rejoin``
    it rejoins and reopens after its server went away (as the blocking
    client's streams do)."""

    def __init__(
        self,
        call_name: str,
        open_call: Callable[[], Any],
        rejoin: Optional[Callable[[], Awaitable[Any]]] = None,
    ) -> None:
        self._call_name = call_name
        self._open_call = open_call
        self._rejoin = rejoin
        self._cancelled = asyncio.Event()
        self._call = open_call()
        self.reconnects = 0

    async def next_message(self) -> Optional[Any]:
        while True:
            if self._cancelled.is_set():
                return None
            try:
                message = await self._call.read()
            except asyncio.CancelledError:
                if self._cancelled.is_set():
                    return None
                raise
            except grpc.RpcError as rpc_error:
                if self._cancelled.is_set():
                    return None
                error = stream_failure(self._call_name, rpc_error)
                if error is None:
                    return None
                if self._rejoin is None or error.code not in _SERVER_GONE:
                    raise error from None
                if not await self._reopen(error):
                    return None
                continue
            if message is grpc.aio.EOF:
                return None
            return message

    def cancel(self) -> None:
        self._cancelled.set()
        self._call.cancel()

    async def _reopen(self, lost: KavoError) -> bool:
        wait = FIRST_RETRY_S
        while True:
            try:
                await asyncio.wait_for(self._cancelled.wait(), wait)
                return False
            except asyncio.TimeoutError:
                pass
            try:
                assert self._rejoin is not None
                await self._rejoin()
            except KavoError as error:
                if error.code not in _SERVER_GONE:
                    raise error from lost
                wait = min(wait * 2, LONGEST_RETRY_S)
                continue
            if self._cancelled.is_set():
                return False
            self._call = self._open_call()
            self.reconnects += 1
            return True


class Subscription:
    """The asyncio twin of kavomesh.Subscription: ``async for`` it for
    Delivery objects; ``cancel`` ends the iteration; an async context
    manager."""

    def __init__(self, channel_ids: List[int], include_publishers: bool,
                 open_stream: Callable[[int], _ServerStream]) -> None:
        self.channel_ids = channel_ids
        self._include_publishers = include_publishers
        self._streams = [open_stream(channel_id) for channel_id in channel_ids]
        self._pending: Deque[Delivery] = collections.deque()
        self._queue: "asyncio.Queue[Any]" = asyncio.Queue()
        self._tasks: List["asyncio.Task[None]"] = []
        self._open = len(self._streams)
        self._closed = False
        self.frames_received = 0
        if len(self._streams) > 1:
            self._tasks = [
                asyncio.ensure_future(self._pump(channel_id, stream))
                for channel_id, stream in zip(channel_ids, self._streams)
            ]

    def __aiter__(self) -> AsyncIterator[Delivery]:
        return self

    async def __anext__(self) -> Delivery:
        while not self._pending:
            if self._closed or self._open == 0:
                raise StopAsyncIteration
            if self._tasks:
                channel_id, message, error = await self._queue.get()
            else:
                channel_id, message, error = self.channel_ids[0], None, None
                try:
                    message = await self._streams[0].next_message()
                except KavoError as failure:
                    error = failure
            if error is not None:
                self.cancel()
                raise error
            if message is None:
                self._open -= 1
                continue
            self.frames_received += len(message.frames)
            self._pending.extend(deliveries(channel_id, message, self._include_publishers))
        if self._closed:
            raise StopAsyncIteration
        return self._pending.popleft()

    def cancel(self) -> None:
        """Ends the subscription; the iteration stops."""
        self._closed = True
        for stream in self._streams:
            stream.cancel()

    async def close(self) -> None:
        """Cancels and waits for the reading tasks."""
        self.cancel()
        if self._tasks:
            await asyncio.gather(*self._tasks, return_exceptions=True)

    @property
    def reconnects(self) -> int:
        return sum(stream.reconnects for stream in self._streams)

    async def __aenter__(self) -> "Subscription":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()

    async def _pump(self, channel_id: int, stream: _ServerStream) -> None:
        try:
            while True:
                message = await stream.next_message()
                await self._queue.put((channel_id, message, None))
                if message is None:
                    return
        except KavoError as error:
            await self._queue.put((channel_id, None, error))


class Watch:
    """The asyncio twin of kavomesh.Watch: ``async for`` it for
    WatchedFrame messages."""

    def __init__(self, stream: _ServerStream) -> None:
        self._stream = stream

    def __aiter__(self) -> AsyncIterator[admin_pb.WatchedFrame]:
        return self

    async def __anext__(self) -> admin_pb.WatchedFrame:
        message = await self._stream.next_message()
        if message is None:
            raise StopAsyncIteration
        return message

    def cancel(self) -> None:
        self._stream.cancel()

    async def __aenter__(self) -> "Watch":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        self.cancel()


class PublishStream:
    """The asyncio twin of kavomesh.PublishStream: ``await send(channel_id,
    frame)`` (it waits only while the transport's buffers are full), the
    answers in order from ``read`` or ``answers``. An async context manager:
    leaving the block closes the stream after every answer has come and
    raises RefusedError for the first refused answer not read."""

    def __init__(self, call: Any, session_id: int, client_name: str) -> None:
        self._call = call
        self._session_id = session_id
        self._client_name = client_name
        self._answers: "asyncio.Queue[Optional[pb.PublishFrameResponse]]" = asyncio.Queue()
        self._error: Optional[KavoError] = None
        self._ended = False
        self._done_sending = False
        self._cancelled = False
        self.frames_sent = 0
        self.answers_received = 0
        self._reader = asyncio.ensure_future(self._read_answers())

    async def send(self, channel_id: int, frame: FrameLike) -> None:
        """Sends one frame. Raises KavoError once the stream has ended."""
        if self._ended:
            raise self._error or KavoError("PublishFrames", "the publish stream has ended")
        if self._done_sending:
            raise KavoError("PublishFrames", "the publish stream is closed")
        request = pb.PublishFrameRequest(
            session_id=self._session_id, channel_id=channel_id, client_name=self._client_name
        )
        request.frame.CopyFrom(to_frame(frame))
        try:
            await self._call.write(request)
        except (grpc.RpcError, asyncio.InvalidStateError) as failure:
            await asyncio.gather(self._reader, return_exceptions=True)
            raise self._error or KavoError("PublishFrames", str(failure)) from None
        self.frames_sent += 1

    async def read(self) -> Optional[pb.PublishFrameResponse]:
        """The next answer in frame order; None once the stream has ended
        and every answer is read."""
        if self._ended and self._answers.empty():
            return None
        answer = await self._answers.get()
        if answer is None:
            self._answers.put_nowait(None)  # later reads see the end too
        return answer

    async def answers(self) -> AsyncIterator[pb.PublishFrameResponse]:
        while True:
            answer = await self.read()
            if answer is None:
                return
            yield answer

    async def close(self) -> List[pb.PublishFrameResponse]:
        """Ends the sending side, waits for every answer and the end of the
        stream, returns the answers not read; raises KavoError when the
        stream broke."""
        if not self._done_sending:
            self._done_sending = True
            if not self._ended:
                try:
                    await self._call.done_writing()
                except (grpc.RpcError, asyncio.InvalidStateError):
                    pass
        await asyncio.gather(self._reader, return_exceptions=True)
        if self._error is not None:
            raise self._error
        unread = []
        while not self._answers.empty():
            answer = self._answers.get_nowait()
            if answer is not None:
                unread.append(answer)
        self._answers.put_nowait(None)
        return unread

    def cancel(self) -> None:
        """Ends the stream at once; frames not yet answered may be lost."""
        self._cancelled = True
        self._done_sending = True
        self._call.cancel()

    async def __aenter__(self) -> "PublishStream":
        return self

    async def __aexit__(self, exc_type: Any, *exc: Any) -> None:
        if exc_type is not None:
            self.cancel()
            await asyncio.gather(self._reader, return_exceptions=True)
            return
        for answer in await self.close():
            if not answer.success:
                raise RefusedError("PublishFrames", answer.error)

    async def _read_answers(self) -> None:
        try:
            while True:
                answer = await self._call.read()
                if answer is grpc.aio.EOF:
                    break
                self.answers_received += 1
                self._answers.put_nowait(answer)
        except asyncio.CancelledError:
            pass
        except grpc.RpcError as rpc_error:
            if not self._cancelled:
                self._error = stream_failure("PublishFrames", rpc_error)
        self._ended = True
        self._answers.put_nowait(None)


class Client:
    """The asyncio twin of kavomesh.Client: the same constructor, the same
    methods as coroutines (``subscribe``, ``watch`` and ``publish_stream``
    return their stream objects at once), the same errors, metadata and
    reconnecting. An async context manager that closes the connection."""

    def __init__(
        self,
        target: str,
        *,
        session_id: int,
        client_name: str,
        token: Optional[str] = None,
        tls_ca: Optional[str] = None,
        tls_cert: Optional[str] = None,
        tls_key: Optional[str] = None,
        reconnect: bool = False,
        timeout: Optional[float] = 5.0,
    ) -> None:
        self.target = target
        self.session_id = session_id
        self.client_name = client_name
        self.reconnect = reconnect
        self.timeout = timeout
        self._token = token
        self._channel = make_channel(target, tls_ca, tls_cert, tls_key, aio=True)
        self._relay = pb_grpc.KavoForwarderStub(self._channel)
        self._streams = stream_grpc.KavoStreamStub(self._channel)
        self._admin = admin_grpc.KavoAdminStub(self._channel)
        self._metadata = call_metadata(session_id, token)
        self._rejoin_request: Optional[pb.JoinSessionRequest] = None

    async def close(self) -> None:
        """Closes the connection; open streams end."""
        await self._channel.close()

    async def __aenter__(self) -> "Client":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()

    async def join(
        self,
        publish_channels: Iterable[ChannelSpec] = (),
        subscribe_channels: Iterable[ChannelSpec] = (),
        **parameters: Any,
    ) -> pb.JoinSessionResponse:
        """See kavomesh.Client.join."""
        request = join_request(self.session_id, self.client_name, publish_channels,
                               subscribe_channels, parameters)
        answer = await self._call("JoinSession", self._relay.JoinSession, request)
        self._rejoin_request = rejoin_request(request, answer)
        return answer

    async def rejoin(self) -> pb.JoinSessionResponse:
        """See kavomesh.Client.rejoin."""
        if self._rejoin_request is None:
            raise KavoError("JoinSession", "no session joined yet to join again")
        return await self._call("JoinSession", self._relay.JoinSession,
                                self._rejoin_request, wait_for_ready=True)

    async def publish(self, channel_id: int, frame: FrameLike) -> pb.PublishFrameResponse:
        """See kavomesh.Client.publish."""
        request = pb.PublishFrameRequest(
            session_id=self.session_id, channel_id=channel_id, client_name=self.client_name
        )
        request.frame.CopyFrom(to_frame(frame))
        return await self._retried("PublishFrame", self._relay.PublishFrame, request)

    async def poll(self, channel_id: int, max_count: int = 0, *,
                   include_publishers: bool = False) -> Polled:
        """See kavomesh.Client.poll."""
        request = pb.SubscribeFrameRequest(
            session_id=self.session_id, channel_id=channel_id, client_name=self.client_name,
            max_count=max_count, include_publishers=include_publishers,
        )
        answer = await self._retried("SubscribeFrame", self._relay.SubscribeFrame, request)
        return Polled(channel_id, answer, include_publishers)

    def subscribe(self, channel_ids: Union[int, Iterable[int]], *,
                  include_publishers: bool = False, max_count: int = 0) -> Subscription:
        """See kavomesh.Client.subscribe."""

        def open_stream(channel_id: int) -> _ServerStream:
            request = pb.SubscribeFrameRequest(
                session_id=self.session_id, channel_id=channel_id,
                client_name=self.client_name, max_count=max_count,
                include_publishers=include_publishers,
            )
            return _ServerStream(
                "StreamFrames",
                lambda: self._streams.StreamFrames(request, metadata=self._metadata),
                self.rejoin if self.reconnect else None,
            )

        return Subscription(channel_ids_of(channel_ids), include_publishers, open_stream)

    def publish_stream(self) -> PublishStream:
        """See kavomesh.Client.publish_stream (answers by ``read`` only)."""
        return PublishStream(self._streams.PublishFrames(metadata=self._metadata),
                             self.session_id, self.client_name)

    async def ack(self, channel_id: int, acked_sequence: int,
                  received_count: int = 0) -> pb.SendAckResponse:
        """See kavomesh.Client.ack."""
        request = pb.SendAckRequest()
        request.ack.session_id = self.session_id
        request.ack.channel_id = channel_id
        request.ack.client_name = self.client_name
        request.ack.acked_sequence = acked_sequence
        request.ack.received_count = received_count
        request.ack.timestamp = _wall_clock_micros()
        return await self._retried("SendAck", self._relay.SendAck, request)

    async def channel_info(self, channel_id: int = 0) -> List[pb.ChannelInfo]:
        """See kavomesh.Client.channel_info."""
        request = pb.GetChannelInfoRequest(session_id=self.session_id, channel_id=channel_id)
        answer = await self._retried("GetChannelInfo", self._relay.GetChannelInfo, request)
        return list(answer.channels)

    async def request_iframe(self, channel_id: int) -> None:
        """See kavomesh.Client.request_iframe."""
        request = pb.RequestIFrameRequest(session_id=self.session_id, channel_id=channel_id)
        await self._retried("RequestIFrame", self._relay.RequestIFrame, request)

    async def sessions(self, session_id: int = 0) -> List[admin_pb.SessionState]:
        """See kavomesh.Client.sessions."""
        answer = await self._unary(
            "ListSessions", self._admin.ListSessions,
            admin_pb.ListSessionsRequest(session_id=session_id),
            call_metadata(session_id or None, self._token))
        return list(answer.sessions)

    def watch(self, session_id: Optional[int] = None, channel_ids: Iterable[int] = ()) -> Watch:
        """See kavomesh.Client.watch."""
        session = self.session_id if session_id is None else session_id
        request = admin_pb.WatchSessionRequest(session_id=session, channel_ids=list(channel_ids))
        metadata = call_metadata(session, self._token)
        return Watch(_ServerStream(
            "WatchSession", lambda: self._admin.WatchSession(request, metadata=metadata)))

    async def unsubscribe(self, channel_id: int, client_name: Optional[str] = None,
                          session_id: Optional[int] = None) -> admin_pb.UnsubscribeResponse:
        """See kavomesh.Client.unsubscribe."""
        session = self.session_id if session_id is None else session_id
        request = admin_pb.UnsubscribeRequest(
            session_id=session, channel_id=channel_id,
            client_name=self.client_name if client_name is None else client_name)
        answer = await self._unary("Unsubscribe", self._admin.Unsubscribe, request,
                                   call_metadata(session, self._token))
        return check_answer("Unsubscribe", answer)

    async def _unary(self, name: str, method: Any, request: Any, metadata: Metadata,
                     wait_for_ready: Optional[bool] = None) -> Any:
        try:
            return await method(request, timeout=self.timeout, metadata=metadata,
                                wait_for_ready=wait_for_ready)
        except grpc.RpcError as error:
            raise rpc_failure(name, error) from None

    async def _call(self, name: str, method: Any, request: Any,
                    wait_for_ready: Optional[bool] = None) -> Any:
        answer = await self._unary(name, method, request, self._metadata, wait_for_ready)
        return check_answer(name, answer)

    async def _retried(self, name: str, method: Any, request: Any) -> Any:
        try:
            return await self._call(name, method, request)
        except KavoError as failure:
            if not self.reconnect or self._rejoin_request is None or not is_not_joined(failure):
                raise
            try:
                await self.rejoin()
            except KavoError:
                raise failure from None
        return await self._call(name, method, request)


def _wall_clock_micros() -> int:
    return time.time_ns() // 1000
