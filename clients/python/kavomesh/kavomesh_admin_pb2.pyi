from . import kavomesh_pb2 as _kavomesh_pb2
from google.protobuf.internal import containers as _containers
from google.protobuf import descriptor as _descriptor
from google.protobuf import message as _message
from typing import ClassVar as _ClassVar, Iterable as _Iterable, Mapping as _Mapping, Optional as _Optional, Union as _Union

DESCRIPTOR: _descriptor.FileDescriptor

class ChannelState(_message.Message):
    __slots__ = ["capacity", "channel_id", "channel_type", "data_type", "frames_delivered", "frames_dropped", "frames_published", "publishers", "queue_full", "queue_size", "subscribers", "wait_p50_seconds", "wait_p99_seconds", "waits"]
    CAPACITY_FIELD_NUMBER: _ClassVar[int]
    CHANNEL_ID_FIELD_NUMBER: _ClassVar[int]
    CHANNEL_TYPE_FIELD_NUMBER: _ClassVar[int]
    DATA_TYPE_FIELD_NUMBER: _ClassVar[int]
    FRAMES_DELIVERED_FIELD_NUMBER: _ClassVar[int]
    FRAMES_DROPPED_FIELD_NUMBER: _ClassVar[int]
    FRAMES_PUBLISHED_FIELD_NUMBER: _ClassVar[int]
    PUBLISHERS_FIELD_NUMBER: _ClassVar[int]
    QUEUE_FULL_FIELD_NUMBER: _ClassVar[int]
    QUEUE_SIZE_FIELD_NUMBER: _ClassVar[int]
    SUBSCRIBERS_FIELD_NUMBER: _ClassVar[int]
    WAITS_FIELD_NUMBER: _ClassVar[int]
    WAIT_P50_SECONDS_FIELD_NUMBER: _ClassVar[int]
    WAIT_P99_SECONDS_FIELD_NUMBER: _ClassVar[int]
    capacity: int
    channel_id: int
    channel_type: _kavomesh_pb2.ChannelType
    data_type: _kavomesh_pb2.DataType
    frames_delivered: int
    frames_dropped: int
    frames_published: int
    publishers: _containers.RepeatedScalarFieldContainer[str]
    queue_full: bool
    queue_size: int
    subscribers: _containers.RepeatedCompositeFieldContainer[SubscriberState]
    wait_p50_seconds: float
    wait_p99_seconds: float
    waits: _containers.RepeatedCompositeFieldContainer[FrameWaits]
    def __init__(self, channel_id: _Optional[int] = ..., channel_type: _Optional[_Union[_kavomesh_pb2.ChannelType, str]] = ..., data_type: _Optional[_Union[_kavomesh_pb2.DataType, str]] = ..., queue_size: _Optional[int] = ..., frames_published: _Optional[int] = ..., frames_delivered: _Optional[int] = ..., frames_dropped: _Optional[int] = ..., publishers: _Optional[_Iterable[str]] = ..., subscribers: _Optional[_Iterable[_Union[SubscriberState, _Mapping]]] = ..., capacity: _Optional[int] = ..., wait_p50_seconds: _Optional[float] = ..., wait_p99_seconds: _Optional[float] = ..., waits: _Optional[_Iterable[_Union[FrameWaits, _Mapping]]] = ..., queue_full: bool = ...) -> None: ...

class ClientState(_message.Message):
    __slots__ = ["client_name", "last_pause_at_us", "last_pause_cycles", "pauses_advised", "publish_channels", "subscribe_channels"]
    CLIENT_NAME_FIELD_NUMBER: _ClassVar[int]
    LAST_PAUSE_AT_US_FIELD_NUMBER: _ClassVar[int]
    LAST_PAUSE_CYCLES_FIELD_NUMBER: _ClassVar[int]
    PAUSES_ADVISED_FIELD_NUMBER: _ClassVar[int]
    PUBLISH_CHANNELS_FIELD_NUMBER: _ClassVar[int]
    SUBSCRIBE_CHANNELS_FIELD_NUMBER: _ClassVar[int]
    client_name: str
    last_pause_at_us: int
    last_pause_cycles: int
    pauses_advised: int
    publish_channels: _containers.RepeatedScalarFieldContainer[int]
    subscribe_channels: _containers.RepeatedScalarFieldContainer[int]
    def __init__(self, client_name: _Optional[str] = ..., publish_channels: _Optional[_Iterable[int]] = ..., subscribe_channels: _Optional[_Iterable[int]] = ..., pauses_advised: _Optional[int] = ..., last_pause_at_us: _Optional[int] = ..., last_pause_cycles: _Optional[int] = ...) -> None: ...

class FrameWaits(_message.Message):
    __slots__ = ["bucket_counts", "frames", "p50_seconds", "p99_seconds", "path", "sum_seconds"]
    BUCKET_COUNTS_FIELD_NUMBER: _ClassVar[int]
    FRAMES_FIELD_NUMBER: _ClassVar[int]
    P50_SECONDS_FIELD_NUMBER: _ClassVar[int]
    P99_SECONDS_FIELD_NUMBER: _ClassVar[int]
    PATH_FIELD_NUMBER: _ClassVar[int]
    SUM_SECONDS_FIELD_NUMBER: _ClassVar[int]
    bucket_counts: _containers.RepeatedScalarFieldContainer[int]
    frames: int
    p50_seconds: float
    p99_seconds: float
    path: str
    sum_seconds: float
    def __init__(self, path: _Optional[str] = ..., frames: _Optional[int] = ..., sum_seconds: _Optional[float] = ..., p50_seconds: _Optional[float] = ..., p99_seconds: _Optional[float] = ..., bucket_counts: _Optional[_Iterable[int]] = ...) -> None: ...

class ListSessionsRequest(_message.Message):
    __slots__ = ["page_size", "page_token", "session_id"]
    PAGE_SIZE_FIELD_NUMBER: _ClassVar[int]
    PAGE_TOKEN_FIELD_NUMBER: _ClassVar[int]
    SESSION_ID_FIELD_NUMBER: _ClassVar[int]
    page_size: int
    page_token: str
    session_id: int
    def __init__(self, session_id: _Optional[int] = ..., page_size: _Optional[int] = ..., page_token: _Optional[str] = ...) -> None: ...

class ListSessionsResponse(_message.Message):
    __slots__ = ["next_page_token", "sessions", "wait_bucket_bounds_seconds"]
    NEXT_PAGE_TOKEN_FIELD_NUMBER: _ClassVar[int]
    SESSIONS_FIELD_NUMBER: _ClassVar[int]
    WAIT_BUCKET_BOUNDS_SECONDS_FIELD_NUMBER: _ClassVar[int]
    next_page_token: str
    sessions: _containers.RepeatedCompositeFieldContainer[SessionState]
    wait_bucket_bounds_seconds: _containers.RepeatedScalarFieldContainer[float]
    def __init__(self, sessions: _Optional[_Iterable[_Union[SessionState, _Mapping]]] = ..., next_page_token: _Optional[str] = ..., wait_bucket_bounds_seconds: _Optional[_Iterable[float]] = ...) -> None: ...

class SessionState(_message.Message):
    __slots__ = ["channels", "clients", "control_mode", "coupling_mode", "created_at_us", "expected_clients", "flow_control_window_size", "last_activity_us", "session_id", "session_ready", "speed_ratio_threshold", "sync_window_size", "update_rate_hz"]
    CHANNELS_FIELD_NUMBER: _ClassVar[int]
    CLIENTS_FIELD_NUMBER: _ClassVar[int]
    CONTROL_MODE_FIELD_NUMBER: _ClassVar[int]
    COUPLING_MODE_FIELD_NUMBER: _ClassVar[int]
    CREATED_AT_US_FIELD_NUMBER: _ClassVar[int]
    EXPECTED_CLIENTS_FIELD_NUMBER: _ClassVar[int]
    FLOW_CONTROL_WINDOW_SIZE_FIELD_NUMBER: _ClassVar[int]
    LAST_ACTIVITY_US_FIELD_NUMBER: _ClassVar[int]
    SESSION_ID_FIELD_NUMBER: _ClassVar[int]
    SESSION_READY_FIELD_NUMBER: _ClassVar[int]
    SPEED_RATIO_THRESHOLD_FIELD_NUMBER: _ClassVar[int]
    SYNC_WINDOW_SIZE_FIELD_NUMBER: _ClassVar[int]
    UPDATE_RATE_HZ_FIELD_NUMBER: _ClassVar[int]
    channels: _containers.RepeatedCompositeFieldContainer[ChannelState]
    clients: _containers.RepeatedCompositeFieldContainer[ClientState]
    control_mode: str
    coupling_mode: str
    created_at_us: int
    expected_clients: int
    flow_control_window_size: int
    last_activity_us: int
    session_id: int
    session_ready: bool
    speed_ratio_threshold: float
    sync_window_size: int
    update_rate_hz: float
    def __init__(self, session_id: _Optional[int] = ..., created_at_us: _Optional[int] = ..., last_activity_us: _Optional[int] = ..., update_rate_hz: _Optional[float] = ..., flow_control_window_size: _Optional[int] = ..., speed_ratio_threshold: _Optional[float] = ..., expected_clients: _Optional[int] = ..., session_ready: bool = ..., coupling_mode: _Optional[str] = ..., control_mode: _Optional[str] = ..., sync_window_size: _Optional[int] = ..., clients: _Optional[_Iterable[_Union[ClientState, _Mapping]]] = ..., channels: _Optional[_Iterable[_Union[ChannelState, _Mapping]]] = ...) -> None: ...

class SubscriberState(_message.Message):
    __slots__ = ["backlog", "client_name", "delivery_path", "last_take_us", "receiving_since_us"]
    BACKLOG_FIELD_NUMBER: _ClassVar[int]
    CLIENT_NAME_FIELD_NUMBER: _ClassVar[int]
    DELIVERY_PATH_FIELD_NUMBER: _ClassVar[int]
    LAST_TAKE_US_FIELD_NUMBER: _ClassVar[int]
    RECEIVING_SINCE_US_FIELD_NUMBER: _ClassVar[int]
    backlog: int
    client_name: str
    delivery_path: str
    last_take_us: int
    receiving_since_us: int
    def __init__(self, client_name: _Optional[str] = ..., backlog: _Optional[int] = ..., delivery_path: _Optional[str] = ..., receiving_since_us: _Optional[int] = ..., last_take_us: _Optional[int] = ...) -> None: ...

class UnsubscribeRequest(_message.Message):
    __slots__ = ["channel_id", "client_name", "session_id"]
    CHANNEL_ID_FIELD_NUMBER: _ClassVar[int]
    CLIENT_NAME_FIELD_NUMBER: _ClassVar[int]
    SESSION_ID_FIELD_NUMBER: _ClassVar[int]
    channel_id: int
    client_name: str
    session_id: int
    def __init__(self, session_id: _Optional[int] = ..., channel_id: _Optional[int] = ..., client_name: _Optional[str] = ...) -> None: ...

class UnsubscribeResponse(_message.Message):
    __slots__ = ["error", "frames_released", "success"]
    ERROR_FIELD_NUMBER: _ClassVar[int]
    FRAMES_RELEASED_FIELD_NUMBER: _ClassVar[int]
    SUCCESS_FIELD_NUMBER: _ClassVar[int]
    error: str
    frames_released: int
    success: bool
    def __init__(self, success: bool = ..., error: _Optional[str] = ..., frames_released: _Optional[int] = ...) -> None: ...

class WatchSessionRequest(_message.Message):
    __slots__ = ["channel_ids", "session_id"]
    CHANNEL_IDS_FIELD_NUMBER: _ClassVar[int]
    SESSION_ID_FIELD_NUMBER: _ClassVar[int]
    channel_ids: _containers.RepeatedScalarFieldContainer[int]
    session_id: int
    def __init__(self, session_id: _Optional[int] = ..., channel_ids: _Optional[_Iterable[int]] = ...) -> None: ...

class WatchedFrame(_message.Message):
    __slots__ = ["channel_id", "frame", "frames_lost", "publisher", "received_at_us"]
    CHANNEL_ID_FIELD_NUMBER: _ClassVar[int]
    FRAMES_LOST_FIELD_NUMBER: _ClassVar[int]
    FRAME_FIELD_NUMBER: _ClassVar[int]
    PUBLISHER_FIELD_NUMBER: _ClassVar[int]
    RECEIVED_AT_US_FIELD_NUMBER: _ClassVar[int]
    channel_id: int
    frame: _kavomesh_pb2.DataFrame
    frames_lost: int
    publisher: str
    received_at_us: int
    def __init__(self, channel_id: _Optional[int] = ..., publisher: _Optional[str] = ..., frame: _Optional[_Union[_kavomesh_pb2.DataFrame, _Mapping]] = ..., frames_lost: _Optional[int] = ..., received_at_us: _Optional[int] = ...) -> None: ...
