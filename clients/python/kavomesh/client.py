"""The blocking client of a KavoMesh server."""

from __future__ import annotations

import threading
import time
import weakref
from typing import Any, Callable, Iterable, List, Optional, Tuple, TypeVar, Union

import grpc

from . import kavomesh_admin_pb2 as admin_pb
from . import kavomesh_admin_pb2_grpc as admin_grpc
from . import kavomesh_pb2 as pb
from . import kavomesh_pb2_grpc as pb_grpc
from . import kavomesh_stream_pb2_grpc as stream_grpc
from ._requests import (
    ChannelSpec,
    FrameLike,
    Polled,
    channel_ids_of,
    check_answer,
    is_not_joined,
    join_request,
    read_pem,
    rejoin_request,
    to_frame,
)
from ._server_stream import ServerStream
from .errors import KavoError, rpc_failure
from .publish_stream import PublishStream
from .subscription import Subscription, Watch

SESSION_METADATA_KEY = "kavo-session-id"

Metadata = Tuple[Tuple[str, str], ...]
T = TypeVar("T")

# Options of every connection: no message size limit on this side (the
# server has its own), a connection of this client's own, and reconnection
# attempts from 0.2 s up to 5 s apart once the server went away.
CHANNEL_OPTIONS = (
    ("grpc.max_send_message_length", -1),
    ("grpc.max_receive_message_length", -1),
    ("grpc.use_local_subchannel_pool", 1),
    ("grpc.initial_reconnect_backoff_ms", 200),
    ("grpc.min_reconnect_backoff_ms", 200),
    ("grpc.max_reconnect_backoff_ms", 5000),
)


def make_channel(
    target: str,
    tls_ca: Optional[str],
    tls_cert: Optional[str],
    tls_key: Optional[str],
    aio: bool = False,
) -> Any:
    """A channel to ``target``: TLS when a CA or a client certificate is
    given (without a CA, the system's CAs verify the server), plain TCP
    otherwise. Raises KavoError naming a file that cannot be read."""
    module: Any = grpc.aio if aio else grpc
    if not tls_ca and not tls_cert:
        return module.insecure_channel(target, options=CHANNEL_OPTIONS)
    credentials = grpc.ssl_channel_credentials(
        root_certificates=read_pem("tls_ca", tls_ca),
        private_key=read_pem("tls_key", tls_key),
        certificate_chain=read_pem("tls_cert", tls_cert),
    )
    return module.secure_channel(target, credentials, options=CHANNEL_OPTIONS)


def call_metadata(session_id: Optional[int], token: Optional[str]) -> Metadata:
    """The metadata of a call: the session it names as ``kavo-session-id``
    (in decimal, for a proxy that routes by session) and the token as
    ``authorization: Bearer``."""
    entries = []
    if session_id is not None:
        entries.append((SESSION_METADATA_KEY, str(session_id)))
    if token:
        entries.append(("authorization", f"Bearer {token}"))
    return tuple(entries)


class Client:
    """A client of one KavoMesh server under one identity: a session id and
    a client name. One method per call of the relay, the two streams, and
    the operators' calls.

    Every call carries the ``kavo-session-id`` metadata of the session it
    names and, with a token, ``authorization: Bearer <token>``, streams
    included. Every failure raises KavoError: RefusedError when the server
    refused (its text in ``.message``), TransportError when the call did not
    complete (its gRPC code in ``.code``).

    With ``reconnect``, a call that fails because the session's server went
    away (UNAVAILABLE) or because the server now answering does not know
    this client ("Session not found", "Channel not found", "Failed to
    enqueue data - publisher not registered") joins the session again and
    is retried once; a retried publish may then be queued twice. The rejoin
    declares the first join's channels and proposes the parameters the
    session answered to it, so a session recreated on a restarted server
    gets the values it had. Subscriptions then also rejoin and reopen after
    their server went away; publish streams are not reopened.

    Usable as a context manager that closes the connection. Methods may be
    called from several threads once joined.
    """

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
        """``target`` is "host:port". ``timeout`` bounds every unary call in
        seconds (None: no deadline); streams have none. Does not connect
        yet: the first call does."""
        self.target = target
        self.session_id = session_id
        self.client_name = client_name
        self.reconnect = reconnect
        self.timeout = timeout
        self._token = token
        self._channel = make_channel(target, tls_ca, tls_cert, tls_key)
        self._relay = pb_grpc.KavoForwarderStub(self._channel)
        self._streams = stream_grpc.KavoStreamStub(self._channel)
        self._admin = admin_grpc.KavoAdminStub(self._channel)
        self._metadata = call_metadata(session_id, token)
        self._lock = threading.Lock()
        self._rejoin_request: Optional[pb.JoinSessionRequest] = None
        # Streams opened by this client, ended by close.
        self._open_streams: "weakref.WeakSet[Any]" = weakref.WeakSet()

    # -- the connection -----------------------------------------------------

    def close(self) -> None:
        """Closes the connection. Open subscriptions, watches and publish
        streams are cancelled first: their iterations end quietly."""
        with self._lock:
            streams = list(self._open_streams)
        for stream in streams:
            stream.cancel()
        self._channel.close()

    def _track(self, stream: T) -> T:
        with self._lock:
            self._open_streams.add(stream)
        return stream

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def wait_for_connection(self, timeout: float) -> bool:
        """Whether the connection is up within ``timeout`` seconds."""
        try:
            grpc.channel_ready_future(self._channel).result(timeout=timeout)
            return True
        except grpc.FutureTimeoutError:
            return False

    # -- the relay ----------------------------------------------------------

    def join(
        self,
        publish_channels: Iterable[ChannelSpec] = (),
        subscribe_channels: Iterable[ChannelSpec] = (),
        **parameters: Any,
    ) -> pb.JoinSessionResponse:
        """Joins (or creates) the session, declaring the channels this
        client publishes and reads: ids (generic channels), ChannelConfig
        messages or (id, channel_type, data_type). ``parameters`` are the
        negotiated values, named like the fields of JoinSessionRequest
        (``update_rate_hz``, ``speed_ratio_threshold``, ``expected_clients``,
        ``flow_control_window_size``, ``coupling_mode``, ``control_mode``,
        ``sync_window_size``); unset ones are left to the server. Returns
        the answer; a refusal ("update_rate_hz mismatch: ...") raises
        RefusedError."""
        request = join_request(
            self.session_id,
            self.client_name,
            publish_channels,
            subscribe_channels,
            parameters,
        )
        answer = self._call("JoinSession", self._relay.JoinSession, request)
        with self._lock:
            self._rejoin_request = rejoin_request(request, answer)
        return answer

    def rejoin(self) -> pb.JoinSessionResponse:
        """Joins again as the last join did (see the class), waiting for the
        connection for up to the timeout: after a failure, the session lives
        on whichever server now answers for it."""
        with self._lock:
            request = self._rejoin_request
        if request is None:
            raise KavoError("JoinSession", "no session joined yet to join again")
        return self._call(
            "JoinSession", self._relay.JoinSession, request, wait_for_ready=True
        )

    def publish(self, channel_id: int, frame: FrameLike) -> pb.PublishFrameResponse:
        """Queues ``frame`` (a DataFrame, or a mapping in its JSON form) on a
        channel this client publishes. Returns the answer, whose
        ``flow_control`` carries the server's advice; a refusal raises."""
        request = pb.PublishFrameRequest(
            session_id=self.session_id,
            channel_id=channel_id,
            client_name=self.client_name,
        )
        request.frame.CopyFrom(to_frame(frame))
        return self._retried("PublishFrame", self._relay.PublishFrame, request)

    def poll(
        self, channel_id: int, max_count: int = 0, *, include_publishers: bool = False
    ) -> Polled:
        """Takes up to ``max_count`` (0: all) of the frames of other
        publishers queued on a channel this client reads and not received
        yet, oldest first, as a list of Delivery (see Polled)."""
        request = pb.SubscribeFrameRequest(
            session_id=self.session_id,
            channel_id=channel_id,
            client_name=self.client_name,
            max_count=max_count,
            include_publishers=include_publishers,
        )
        answer = self._retried("SubscribeFrame", self._relay.SubscribeFrame, request)
        return Polled(channel_id, answer, include_publishers)

    def subscribe(
        self,
        channel_ids: Union[int, Iterable[int]],
        *,
        include_publishers: bool = False,
        max_count: int = 0,
    ) -> Subscription:
        """Opens a stream of the frames of each channel (one id or several)
        this client reads; iterate the Subscription for its deliveries.
        ``max_count`` bounds the frames per pushed message (0: no bound).
        Does not wait for the server: a refusal raises from the iteration."""
        ids = channel_ids_of(channel_ids)

        def open_stream(channel_id: int) -> ServerStream:
            request = pb.SubscribeFrameRequest(
                session_id=self.session_id,
                channel_id=channel_id,
                client_name=self.client_name,
                max_count=max_count,
                include_publishers=include_publishers,
            )
            return ServerStream(
                "StreamFrames",
                lambda: self._streams.StreamFrames(request, metadata=self._metadata),
                self.rejoin if self.reconnect else None,
            )

        return self._track(Subscription(ids, include_publishers, open_stream))

    def publish_stream(
        self, on_answer: Optional[Callable[[pb.PublishFrameResponse], None]] = None
    ) -> PublishStream:
        """Opens one PublishFrames stream for this client: ``send(channel_id,
        frame)`` without waiting; the answers in order by ``read`` or, when
        given, to ``on_answer`` on the stream's thread."""
        return self._track(
            PublishStream(
                lambda requests: self._streams.PublishFrames(
                    requests, metadata=self._metadata
                ),
                self.session_id,
                self.client_name,
                on_answer,
            )
        )

    def ack(
        self, channel_id: int, acked_sequence: int, received_count: int = 0
    ) -> pb.SendAckResponse:
        """Reports the last sequence this client has processed on a
        channel; the session's other client sees it as
        ``remote_acked_sequence``."""
        request = pb.SendAckRequest()
        request.ack.session_id = self.session_id
        request.ack.channel_id = channel_id
        request.ack.client_name = self.client_name
        request.ack.acked_sequence = acked_sequence
        request.ack.received_count = received_count
        request.ack.timestamp = _wall_clock_micros()
        return self._retried("SendAck", self._relay.SendAck, request)

    def channel_info(self, channel_id: int = 0) -> List[pb.ChannelInfo]:
        """Publishers, subscribers and queue size of one channel of the
        session, or of all (0). A channel the session lacks gives []."""
        request = pb.GetChannelInfoRequest(
            session_id=self.session_id, channel_id=channel_id
        )
        answer = self._retried("GetChannelInfo", self._relay.GetChannelInfo, request)
        return list(answer.channels)

    def request_iframe(self, channel_id: int) -> None:
        """Asks for an I-frame on a channel; the server checks it exists."""
        request = pb.RequestIFrameRequest(
            session_id=self.session_id, channel_id=channel_id
        )
        self._retried("RequestIFrame", self._relay.RequestIFrame, request)

    # -- operators ----------------------------------------------------------

    def sessions(self, session_id: int = 0) -> List[admin_pb.SessionState]:
        """Every live session of the server reached, ascending, or only
        ``session_id`` ([] when it does not exist)."""
        request = admin_pb.ListSessionsRequest(session_id=session_id)
        answer = self._unary(
            "ListSessions",
            self._admin.ListSessions,
            request,
            call_metadata(session_id or None, self._token),
        )
        return list(answer.sessions)

    def watch(
        self, session_id: Optional[int] = None, channel_ids: Iterable[int] = ()
    ) -> Watch:
        """Opens a watch over the frames of a session (this client's by
        default) on ``channel_ids`` (all when empty); iterate it for
        WatchedFrame messages."""
        session = self.session_id if session_id is None else session_id
        request = admin_pb.WatchSessionRequest(
            session_id=session, channel_ids=list(channel_ids)
        )
        metadata = call_metadata(session, self._token)
        return self._track(
            Watch(
                ServerStream(
                    "WatchSession",
                    lambda: self._admin.WatchSession(request, metadata=metadata),
                )
            )
        )

    def unsubscribe(
        self,
        channel_id: int,
        client_name: Optional[str] = None,
        session_id: Optional[int] = None,
    ) -> admin_pb.UnsubscribeResponse:
        """Removes a client's (this one's by default) subscription to a
        channel; the answer says how many frames left the queue."""
        session = self.session_id if session_id is None else session_id
        request = admin_pb.UnsubscribeRequest(
            session_id=session,
            channel_id=channel_id,
            client_name=self.client_name if client_name is None else client_name,
        )
        answer = self._unary(
            "Unsubscribe",
            self._admin.Unsubscribe,
            request,
            call_metadata(session, self._token),
        )
        return check_answer("Unsubscribe", answer)

    # -- calls --------------------------------------------------------------

    def _unary(
        self,
        name: str,
        method: Any,
        request: Any,
        metadata: Metadata,
        wait_for_ready: Optional[bool] = None,
    ) -> Any:
        try:
            return method(
                request,
                timeout=self.timeout,
                metadata=metadata,
                wait_for_ready=wait_for_ready,
            )
        except grpc.RpcError as error:
            raise rpc_failure(name, error) from None

    def _call(
        self, name: str, method: Any, request: Any, wait_for_ready: Optional[bool] = None
    ) -> Any:
        """A call of this client's session whose answer says success."""
        answer = self._unary(name, method, request, self._metadata, wait_for_ready)
        return check_answer(name, answer)

    def _retried(self, name: str, method: Any, request: Any) -> Any:
        """_call, rejoining and trying once more when ``reconnect`` says so."""
        try:
            return self._call(name, method, request)
        except KavoError as failure:
            if not self.reconnect or self._rejoin_request is None:
                raise
            if not is_not_joined(failure):
                raise
            try:
                self.rejoin()
            except KavoError:
                raise failure from None
        return self._call(name, method, request)


def _wall_clock_micros() -> int:
    return time.time_ns() // 1000
