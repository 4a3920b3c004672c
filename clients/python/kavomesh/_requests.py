"""Requests and answers of the client, without a connection: building a
join and the rejoin that follows a failover, telling a refusal in an answer,
turning messages into deliveries. Shared by the blocking and the asyncio
client."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Iterable, List, Mapping, Optional, Tuple, Union

import grpc
from google.protobuf import json_format

from . import kavomesh_pb2 as pb
from .errors import KavoError, RefusedError

# Negotiated parameters a join may propose, as JoinSessionRequest names them.
JOIN_PARAMETERS = (
    "update_rate_hz",
    "speed_ratio_threshold",
    "expected_clients",
    "flow_control_window_size",
    "coupling_mode",
    "control_mode",
    "sync_window_size",
)

# The parameters the join answer reports back as the session holds them
# (expected_clients is not among them: a rejoin keeps the proposal).
_ANSWERED_PARAMETERS = (
    "update_rate_hz",
    "speed_ratio_threshold",
    "flow_control_window_size",
    "coupling_mode",
    "control_mode",
    "sync_window_size",
)

# The server's answers to a call from a client it does not know as joined:
# the session, the channel or the publisher's registration is missing, as on
# a server that took the session over from another.
NOT_JOINED = frozenset(
    {
        "Session not found",
        "Channel not found",
        "Failed to enqueue data - publisher not registered",
    }
)

# A channel as join takes it: an id (a generic channel), a ChannelConfig, or
# (id, channel_type, data_type).
ChannelSpec = Union[int, pb.ChannelConfig, Tuple[int, int, int]]
# A frame as publish takes it: the message, or a mapping in protobuf's JSON
# form ({"sequence": 1, "units": [...]}).
FrameLike = Union[pb.DataFrame, Mapping[str, Any]]


def channel_config(spec: ChannelSpec) -> pb.ChannelConfig:
    """The ChannelConfig of one declared channel."""
    if isinstance(spec, pb.ChannelConfig):
        return spec
    if isinstance(spec, bool):
        raise TypeError(f"a channel is an id, not {spec!r}")
    if isinstance(spec, int):
        return pb.ChannelConfig(
            channel_id=spec, channel_type=pb.CHANNEL_TYPE_GENERIC
        )
    if isinstance(spec, tuple) and len(spec) == 3:
        channel_id, channel_type, data_type = spec
        return pb.ChannelConfig(
            channel_id=channel_id, channel_type=channel_type, data_type=data_type
        )
    raise TypeError(
        "a channel is an id, a ChannelConfig or (id, channel_type, data_type),"
        f" not {spec!r}"
    )


def join_request(
    session_id: int,
    client_name: str,
    publish_channels: Iterable[ChannelSpec],
    subscribe_channels: Iterable[ChannelSpec],
    parameters: Mapping[str, Any],
) -> pb.JoinSessionRequest:
    """The join request; parameters left out or None propose nothing."""
    unknown = sorted(set(parameters) - set(JOIN_PARAMETERS))
    if unknown:
        raise TypeError(
            f"join() got unknown parameter(s) {', '.join(unknown)}; known: "
            + ", ".join(JOIN_PARAMETERS)
        )
    request = pb.JoinSessionRequest(session_id=session_id, client_name=client_name)
    request.publish_channels.extend(channel_config(c) for c in publish_channels)
    request.subscribe_channels.extend(channel_config(c) for c in subscribe_channels)
    for name, value in parameters.items():
        if value is not None:
            setattr(request, name, value)
    return request


def rejoin_request(
    request: pb.JoinSessionRequest, answer: pb.JoinSessionResponse
) -> pb.JoinSessionRequest:
    """The request that joins again after a failover: the first join's
    channels, proposing the parameters the session answered, so that a
    session this rejoin creates afresh gets the values the lost one had and
    the session's other clients, rejoining alike, agree with it."""
    again = pb.JoinSessionRequest()
    again.CopyFrom(request)
    for name in _ANSWERED_PARAMETERS:
        setattr(again, name, getattr(answer, name))
    return again


def check_answer(call: str, answer: Any) -> Any:
    """The answer when it says success, RefusedError with its text if not."""
    if not answer.success:
        raise RefusedError(call, answer.error)
    return answer


def is_not_joined(error: KavoError) -> bool:
    """Whether a failure means the server reached does not know this client
    as joined: its server went away (UNAVAILABLE), or the one now answering
    for the session misses the session, channel or registration."""
    if error.code == grpc.StatusCode.UNAVAILABLE:
        return True
    return (
        isinstance(error, RefusedError)
        and error.code is None
        and error.message in NOT_JOINED
    )


def to_frame(frame: FrameLike) -> pb.DataFrame:
    """A DataFrame from a message or its JSON form."""
    if isinstance(frame, pb.DataFrame):
        return frame
    if isinstance(frame, Mapping):
        return json_format.ParseDict(frame, pb.DataFrame())
    raise TypeError(f"a frame is a DataFrame or a mapping, not {type(frame).__name__}")


@dataclass(frozen=True)
class Delivery:
    """One frame received on a channel.

    ``publisher`` is the name of the client that published it when the
    subscription or poll asked for publishers, None otherwise.
    """

    channel_id: int
    frame: pb.DataFrame
    publisher: Optional[str] = None


def deliveries(
    channel_id: int, message: pb.SubscribeFrameResponse, include_publishers: bool
) -> List[Delivery]:
    """The deliveries of one poll answer or streamed message, oldest first."""
    publishers = message.publishers if include_publishers else ()
    named = len(publishers)
    return [
        Delivery(channel_id, frame, publishers[i] if i < named else None)
        for i, frame in enumerate(message.frames)
    ]


class Polled(List[Delivery]):
    """The deliveries of one poll, oldest first. ``frames`` lists the bare
    DataFrames, ``remote_acked_sequence`` is the last sequence the
    session's other client acknowledged, ``answer`` the whole answer."""

    def __init__(self, channel_id: int, answer: pb.SubscribeFrameResponse,
                 include_publishers: bool) -> None:
        super().__init__(deliveries(channel_id, answer, include_publishers))
        self.answer = answer
        self.remote_acked_sequence: int = answer.remote_acked_sequence

    @property
    def frames(self) -> List[pb.DataFrame]:
        return [d.frame for d in self]


def channel_ids_of(channel_ids: Union[int, Iterable[int]]) -> List[int]:
    """One id or several, as a list with at least one."""
    ids = [channel_ids] if isinstance(channel_ids, int) else list(channel_ids)
    if not ids:
        raise ValueError("subscribe to at least one channel")
    return ids


def read_pem(what: str, path: Optional[str]) -> Optional[bytes]:
    """The bytes of a PEM file, None when no path is given."""
    if not path:
        return None
    try:
        with open(path, "rb") as pem:
            data = pem.read()
    except OSError as error:
        raise KavoError("", f"cannot read {what} {path}: {error.strerror}") from error
    if not data:
        raise KavoError("", f"cannot read {what} {path}: the file is empty")
    return data
