from google.protobuf.internal import containers as _containers
from google.protobuf.internal import enum_type_wrapper as _enum_type_wrapper
from google.protobuf import descriptor as _descriptor
from google.protobuf import message as _message
from typing import ClassVar as _ClassVar, Iterable as _Iterable, Mapping as _Mapping, Optional as _Optional, Union as _Union

CHANNEL_TYPE_FORCE: ChannelType
CHANNEL_TYPE_GENERIC: ChannelType
CHANNEL_TYPE_POS: ChannelType
CHANNEL_TYPE_UNSPECIFIED: ChannelType
DATA_TYPE_CUSTOM: DataType
DATA_TYPE_FORCE: DataType
DATA_TYPE_POSITION: DataType
DATA_TYPE_PRESSURE: DataType
DATA_TYPE_TEMPERATURE: DataType
DATA_TYPE_UNSPECIFIED: DataType
DATA_TYPE_VELOCITY: DataType
DESCRIPTOR: _descriptor.FileDescriptor
FRAME_TYPE_IFRAME: FrameType
FRAME_TYPE_PFRAME: FrameType
FRAME_TYPE_UNSPECIFIED: FrameType
UPDATE_MODE_DELTA: UpdateMode
UPDATE_MODE_FULL: UpdateMode
UPDATE_MODE_REPLACE: UpdateMode

class AckMessage(_message.Message):
    __slots__ = ["acked_sequence", "channel_id", "client_name", "received_count", "session_id", "timestamp"]
    ACKED_SEQUENCE_FIELD_NUMBER: _ClassVar[int]
    CHANNEL_ID_FIELD_NUMBER: _ClassVar[int]
    CLIENT_NAME_FIELD_NUMBER: _ClassVar[int]
    RECEIVED_COUNT_FIELD_NUMBER: _ClassVar[int]
    SESSION_ID_FIELD_NUMBER: _ClassVar[int]
    TIMESTAMP_FIELD_NUMBER: _ClassVar[int]
    acked_sequence: int
    channel_id: int
    client_name: str
    received_count: int
    session_id: int
    timestamp: int
    def __init__(self, session_id: _Optional[int] = ..., channel_id: _Optional[int] = ..., client_name: _Optional[str] = ..., acked_sequence: _Optional[int] = ..., received_count: _Optional[int] = ..., timestamp: _Optional[int] = ...) -> None: ...

class ChannelConfig(_message.Message):
    __slots__ = ["channel_id", "channel_type", "data_type"]
    CHANNEL_ID_FIELD_NUMBER: _ClassVar[int]
    CHANNEL_TYPE_FIELD_NUMBER: _ClassVar[int]
    DATA_TYPE_FIELD_NUMBER: _ClassVar[int]
    channel_id: int
    channel_type: ChannelType
    data_type: DataType
    def __init__(self, channel_id: _Optional[int] = ..., channel_type: _Optional[_Union[ChannelType, str]] = ..., data_type: _Optional[_Union[DataType, str]] = ...) -> None: ...

class ChannelInfo(_message.Message):
    __slots__ = ["channel_id", "channel_type", "data_type", "publisher_count", "queue_size", "subscriber_count"]
    CHANNEL_ID_FIELD_NUMBER: _ClassVar[int]
    CHANNEL_TYPE_FIELD_NUMBER: _ClassVar[int]
    DATA_TYPE_FIELD_NUMBER: _ClassVar[int]
    PUBLISHER_COUNT_FIELD_NUMBER: _ClassVar[int]
    QUEUE_SIZE_FIELD_NUMBER: _ClassVar[int]
    SUBSCRIBER_COUNT_FIELD_NUMBER: _ClassVar[int]
    channel_id: int
    channel_type: ChannelType
    data_type: DataType
    publisher_count: int
    queue_size: int
    subscriber_count: int
    def __init__(self, channel_id: _Optional[int] = ..., channel_type: _Optional[_Union[ChannelType, str]] = ..., data_type: _Optional[_Union[DataType, str]] = ..., publisher_count: _Optional[int] = ..., subscriber_count: _Optional[int] = ..., queue_size: _Optional[int] = ...) -> None: ...

class CustomValue(_message.Message):
    __slots__ = ["data", "type_name"]
    DATA_FIELD_NUMBER: _ClassVar[int]
    TYPE_NAME_FIELD_NUMBER: _ClassVar[int]
    data: bytes
    type_name: str
    def __init__(self, type_name: _Optional[str] = ..., data: _Optional[bytes] = ...) -> None: ...

class DataFrame(_message.Message):
    __slots__ = ["frame_type", "reference_sequence", "sequence", "server_timestamp", "timestamp", "units", "update_mode"]
    FRAME_TYPE_FIELD_NUMBER: _ClassVar[int]
    REFERENCE_SEQUENCE_FIELD_NUMBER: _ClassVar[int]
    SEQUENCE_FIELD_NUMBER: _ClassVar[int]
    SERVER_TIMESTAMP_FIELD_NUMBER: _ClassVar[int]
    TIMESTAMP_FIELD_NUMBER: _ClassVar[int]
    UNITS_FIELD_NUMBER: _ClassVar[int]
    UPDATE_MODE_FIELD_NUMBER: _ClassVar[int]
    frame_type: FrameType
    reference_sequence: int
    sequence: int
    server_timestamp: int
    timestamp: int
    units: _containers.RepeatedCompositeFieldContainer[DataUnit]
    update_mode: UpdateMode
    def __init__(self, frame_type: _Optional[_Union[FrameType, str]] = ..., sequence: _Optional[int] = ..., reference_sequence: _Optional[int] = ..., update_mode: _Optional[_Union[UpdateMode, str]] = ..., timestamp: _Optional[int] = ..., server_timestamp: _Optional[int] = ..., units: _Optional[_Iterable[_Union[DataUnit, _Mapping]]] = ...) -> None: ...

class DataUnit(_message.Message):
    __slots__ = ["custom", "data_type", "force", "object_id", "position", "scalar", "velocity"]
    CUSTOM_FIELD_NUMBER: _ClassVar[int]
    DATA_TYPE_FIELD_NUMBER: _ClassVar[int]
    FORCE_FIELD_NUMBER: _ClassVar[int]
    OBJECT_ID_FIELD_NUMBER: _ClassVar[int]
    POSITION_FIELD_NUMBER: _ClassVar[int]
    SCALAR_FIELD_NUMBER: _ClassVar[int]
    VELOCITY_FIELD_NUMBER: _ClassVar[int]
    custom: CustomValue
    data_type: DataType
    force: ForceValue
    object_id: str
    position: PositionValue
    scalar: ScalarValue
    velocity: VelocityValue
    def __init__(self, object_id: _Optional[str] = ..., data_type: _Optional[_Union[DataType, str]] = ..., position: _Optional[_Union[PositionValue, _Mapping]] = ..., force: _Optional[_Union[ForceValue, _Mapping]] = ..., velocity: _Optional[_Union[VelocityValue, _Mapping]] = ..., scalar: _Optional[_Union[ScalarValue, _Mapping]] = ..., custom: _Optional[_Union[CustomValue, _Mapping]] = ...) -> None: ...

class FlowControlAction(_message.Message):
    __slots__ = ["action", "pause_cycles", "reason"]
    class ActionType(int, metaclass=_enum_type_wrapper.EnumTypeWrapper):
        __slots__ = []
    ACTION_FIELD_NUMBER: _ClassVar[int]
    CONTINUE: FlowControlAction.ActionType
    PAUSE_CYCLES: FlowControlAction.ActionType
    PAUSE_CYCLES_FIELD_NUMBER: _ClassVar[int]
    REASON_FIELD_NUMBER: _ClassVar[int]
    action: FlowControlAction.ActionType
    pause_cycles: int
    reason: str
    def __init__(self, action: _Optional[_Union[FlowControlAction.ActionType, str]] = ..., pause_cycles: _Optional[int] = ..., reason: _Optional[str] = ...) -> None: ...

class ForceValue(_message.Message):
    __slots__ = ["fx", "fy", "fz", "tx", "ty", "tz"]
    FX_FIELD_NUMBER: _ClassVar[int]
    FY_FIELD_NUMBER: _ClassVar[int]
    FZ_FIELD_NUMBER: _ClassVar[int]
    TX_FIELD_NUMBER: _ClassVar[int]
    TY_FIELD_NUMBER: _ClassVar[int]
    TZ_FIELD_NUMBER: _ClassVar[int]
    fx: float
    fy: float
    fz: float
    tx: float
    ty: float
    tz: float
    def __init__(self, fx: _Optional[float] = ..., fy: _Optional[float] = ..., fz: _Optional[float] = ..., tx: _Optional[float] = ..., ty: _Optional[float] = ..., tz: _Optional[float] = ...) -> None: ...

class GetChannelInfoRequest(_message.Message):
    __slots__ = ["channel_id", "session_id"]
    CHANNEL_ID_FIELD_NUMBER: _ClassVar[int]
    SESSION_ID_FIELD_NUMBER: _ClassVar[int]
    channel_id: int
    session_id: int
    def __init__(self, session_id: _Optional[int] = ..., channel_id: _Optional[int] = ...) -> None: ...

class GetChannelInfoResponse(_message.Message):
    __slots__ = ["channels", "error", "success"]
    CHANNELS_FIELD_NUMBER: _ClassVar[int]
    ERROR_FIELD_NUMBER: _ClassVar[int]
    SUCCESS_FIELD_NUMBER: _ClassVar[int]
    channels: _containers.RepeatedCompositeFieldContainer[ChannelInfo]
    error: str
    success: bool
    def __init__(self, success: bool = ..., channels: _Optional[_Iterable[_Union[ChannelInfo, _Mapping]]] = ..., error: _Optional[str] = ...) -> None: ...

class JoinSessionRequest(_message.Message):
    __slots__ = ["client_name", "control_mode", "coupling_mode", "expected_clients", "flow_control_window_size", "publish_channels", "session_id", "speed_ratio_threshold", "subscribe_channels", "sync_window_size", "update_rate_hz"]
    CLIENT_NAME_FIELD_NUMBER: _ClassVar[int]
    CONTROL_MODE_FIELD_NUMBER: _ClassVar[int]
    COUPLING_MODE_FIELD_NUMBER: _ClassVar[int]
    EXPECTED_CLIENTS_FIELD_NUMBER: _ClassVar[int]
    FLOW_CONTROL_WINDOW_SIZE_FIELD_NUMBER: _ClassVar[int]
    PUBLISH_CHANNELS_FIELD_NUMBER: _ClassVar[int]
    SESSION_ID_FIELD_NUMBER: _ClassVar[int]
    SPEED_RATIO_THRESHOLD_FIELD_NUMBER: _ClassVar[int]
    SUBSCRIBE_CHANNELS_FIELD_NUMBER: _ClassVar[int]
    SYNC_WINDOW_SIZE_FIELD_NUMBER: _ClassVar[int]
    UPDATE_RATE_HZ_FIELD_NUMBER: _ClassVar[int]
    client_name: str
    control_mode: str
    coupling_mode: str
    expected_clients: int
    flow_control_window_size: int
    publish_channels: _containers.RepeatedCompositeFieldContainer[ChannelConfig]
    session_id: int
    speed_ratio_threshold: float
    subscribe_channels: _containers.RepeatedCompositeFieldContainer[ChannelConfig]
    sync_window_size: int
    update_rate_hz: float
    def __init__(self, session_id: _Optional[int] = ..., client_name: _Optional[str] = ..., publish_channels: _Optional[_Iterable[_Union[ChannelConfig, _Mapping]]] = ..., subscribe_channels: _Optional[_Iterable[_Union[ChannelConfig, _Mapping]]] = ..., update_rate_hz: _Optional[float] = ..., speed_ratio_threshold: _Optional[float] = ..., expected_clients: _Optional[int] = ..., flow_control_window_size: _Optional[int] = ..., coupling_mode: _Optional[str] = ..., control_mode: _Optional[str] = ..., sync_window_size: _Optional[int] = ...) -> None: ...

class JoinSessionResponse(_message.Message):
    __slots__ = ["client_count", "connected_clients", "control_mode", "coupling_mode", "error", "flow_control_window_size", "registered_channels", "session_id", "session_ready", "speed_ratio_threshold", "success", "sync_window_size", "update_rate_hz"]
    CLIENT_COUNT_FIELD_NUMBER: _ClassVar[int]
    CONNECTED_CLIENTS_FIELD_NUMBER: _ClassVar[int]
    CONTROL_MODE_FIELD_NUMBER: _ClassVar[int]
    COUPLING_MODE_FIELD_NUMBER: _ClassVar[int]
    ERROR_FIELD_NUMBER: _ClassVar[int]
    FLOW_CONTROL_WINDOW_SIZE_FIELD_NUMBER: _ClassVar[int]
    REGISTERED_CHANNELS_FIELD_NUMBER: _ClassVar[int]
    SESSION_ID_FIELD_NUMBER: _ClassVar[int]
    SESSION_READY_FIELD_NUMBER: _ClassVar[int]
    SPEED_RATIO_THRESHOLD_FIELD_NUMBER: _ClassVar[int]
    SUCCESS_FIELD_NUMBER: _ClassVar[int]
    SYNC_WINDOW_SIZE_FIELD_NUMBER: _ClassVar[int]
    UPDATE_RATE_HZ_FIELD_NUMBER: _ClassVar[int]
    client_count: int
    connected_clients: _containers.RepeatedScalarFieldContainer[str]
    control_mode: str
    coupling_mode: str
    error: str
    flow_control_window_size: int
    registered_channels: _containers.RepeatedScalarFieldContainer[int]
    session_id: int
    session_ready: bool
    speed_ratio_threshold: float
    success: bool
    sync_window_size: int
    update_rate_hz: float
    def __init__(self, success: bool = ..., session_id: _Optional[int] = ..., client_count: _Optional[int] = ..., registered_channels: _Optional[_Iterable[int]] = ..., error: _Optional[str] = ..., session_ready: bool = ..., update_rate_hz: _Optional[float] = ..., speed_ratio_threshold: _Optional[float] = ..., connected_clients: _Optional[_Iterable[str]] = ..., flow_control_window_size: _Optional[int] = ..., coupling_mode: _Optional[str] = ..., control_mode: _Optional[str] = ..., sync_window_size: _Optional[int] = ...) -> None: ...

class PositionValue(_message.Message):
    __slots__ = ["qw", "qx", "qy", "qz", "x", "y", "z"]
    QW_FIELD_NUMBER: _ClassVar[int]
    QX_FIELD_NUMBER: _ClassVar[int]
    QY_FIELD_NUMBER: _ClassVar[int]
    QZ_FIELD_NUMBER: _ClassVar[int]
    X_FIELD_NUMBER: _ClassVar[int]
    Y_FIELD_NUMBER: _ClassVar[int]
    Z_FIELD_NUMBER: _ClassVar[int]
    qw: float
    qx: float
    qy: float
    qz: float
    x: float
    y: float
    z: float
    def __init__(self, x: _Optional[float] = ..., y: _Optional[float] = ..., z: _Optional[float] = ..., qw: _Optional[float] = ..., qx: _Optional[float] = ..., qy: _Optional[float] = ..., qz: _Optional[float] = ...) -> None: ...

class PublishFrameRequest(_message.Message):
    __slots__ = ["channel_id", "client_name", "frame", "session_id"]
    CHANNEL_ID_FIELD_NUMBER: _ClassVar[int]
    CLIENT_NAME_FIELD_NUMBER: _ClassVar[int]
    FRAME_FIELD_NUMBER: _ClassVar[int]
    SESSION_ID_FIELD_NUMBER: _ClassVar[int]
    channel_id: int
    client_name: str
    frame: DataFrame
    session_id: int
    def __init__(self, session_id: _Optional[int] = ..., channel_id: _Optional[int] = ..., client_name: _Optional[str] = ..., frame: _Optional[_Union[DataFrame, _Mapping]] = ...) -> None: ...

class PublishFrameResponse(_message.Message):
    __slots__ = ["error", "flow_control", "queue_size", "remote_acked_sequence", "sequence", "subscriber_count", "success"]
    ERROR_FIELD_NUMBER: _ClassVar[int]
    FLOW_CONTROL_FIELD_NUMBER: _ClassVar[int]
    QUEUE_SIZE_FIELD_NUMBER: _ClassVar[int]
    REMOTE_ACKED_SEQUENCE_FIELD_NUMBER: _ClassVar[int]
    SEQUENCE_FIELD_NUMBER: _ClassVar[int]
    SUBSCRIBER_COUNT_FIELD_NUMBER: _ClassVar[int]
    SUCCESS_FIELD_NUMBER: _ClassVar[int]
    error: str
    flow_control: FlowControlAction
    queue_size: int
    remote_acked_sequence: int
    sequence: int
    subscriber_count: int
    success: bool
    def __init__(self, success: bool = ..., sequence: _Optional[int] = ..., queue_size: _Optional[int] = ..., subscriber_count: _Optional[int] = ..., error: _Optional[str] = ..., remote_acked_sequence: _Optional[int] = ..., flow_control: _Optional[_Union[FlowControlAction, _Mapping]] = ...) -> None: ...

class RequestIFrameRequest(_message.Message):
    __slots__ = ["channel_id", "session_id"]
    CHANNEL_ID_FIELD_NUMBER: _ClassVar[int]
    SESSION_ID_FIELD_NUMBER: _ClassVar[int]
    channel_id: int
    session_id: int
    def __init__(self, session_id: _Optional[int] = ..., channel_id: _Optional[int] = ...) -> None: ...

class RequestIFrameResponse(_message.Message):
    __slots__ = ["error", "success"]
    ERROR_FIELD_NUMBER: _ClassVar[int]
    SUCCESS_FIELD_NUMBER: _ClassVar[int]
    error: str
    success: bool
    def __init__(self, success: bool = ..., error: _Optional[str] = ...) -> None: ...

class ScalarValue(_message.Message):
    __slots__ = ["unit", "value"]
    UNIT_FIELD_NUMBER: _ClassVar[int]
    VALUE_FIELD_NUMBER: _ClassVar[int]
    unit: str
    value: float
    def __init__(self, value: _Optional[float] = ..., unit: _Optional[str] = ...) -> None: ...

class SendAckRequest(_message.Message):
    __slots__ = ["ack"]
    ACK_FIELD_NUMBER: _ClassVar[int]
    ack: AckMessage
    def __init__(self, ack: _Optional[_Union[AckMessage, _Mapping]] = ...) -> None: ...

class SendAckResponse(_message.Message):
    __slots__ = ["error", "success"]
    ERROR_FIELD_NUMBER: _ClassVar[int]
    SUCCESS_FIELD_NUMBER: _ClassVar[int]
    error: str
    success: bool
    def __init__(self, success: bool = ..., error: _Optional[str] = ...) -> None: ...

class SubscribeFrameRequest(_message.Message):
    __slots__ = ["channel_id", "client_name", "include_publishers", "max_count", "request_iframe", "session_id"]
    CHANNEL_ID_FIELD_NUMBER: _ClassVar[int]
    CLIENT_NAME_FIELD_NUMBER: _ClassVar[int]
    INCLUDE_PUBLISHERS_FIELD_NUMBER: _ClassVar[int]
    MAX_COUNT_FIELD_NUMBER: _ClassVar[int]
    REQUEST_IFRAME_FIELD_NUMBER: _ClassVar[int]
    SESSION_ID_FIELD_NUMBER: _ClassVar[int]
    channel_id: int
    client_name: str
    include_publishers: bool
    max_count: int
    request_iframe: bool
    session_id: int
    def __init__(self, session_id: _Optional[int] = ..., channel_id: _Optional[int] = ..., client_name: _Optional[str] = ..., max_count: _Optional[int] = ..., request_iframe: bool = ..., include_publishers: bool = ...) -> None: ...

class SubscribeFrameResponse(_message.Message):
    __slots__ = ["error", "frames", "publishers", "remaining_count", "remote_acked_sequence", "success"]
    ERROR_FIELD_NUMBER: _ClassVar[int]
    FRAMES_FIELD_NUMBER: _ClassVar[int]
    PUBLISHERS_FIELD_NUMBER: _ClassVar[int]
    REMAINING_COUNT_FIELD_NUMBER: _ClassVar[int]
    REMOTE_ACKED_SEQUENCE_FIELD_NUMBER: _ClassVar[int]
    SUCCESS_FIELD_NUMBER: _ClassVar[int]
    error: str
    frames: _containers.RepeatedCompositeFieldContainer[DataFrame]
    publishers: _containers.RepeatedScalarFieldContainer[str]
    remaining_count: int
    remote_acked_sequence: int
    success: bool
    def __init__(self, success: bool = ..., frames: _Optional[_Iterable[_Union[DataFrame, _Mapping]]] = ..., remaining_count: _Optional[int] = ..., error: _Optional[str] = ..., remote_acked_sequence: _Optional[int] = ..., publishers: _Optional[_Iterable[str]] = ...) -> None: ...

class VelocityValue(_message.Message):
    __slots__ = ["vx", "vy", "vz", "wx", "wy", "wz"]
    VX_FIELD_NUMBER: _ClassVar[int]
    VY_FIELD_NUMBER: _ClassVar[int]
    VZ_FIELD_NUMBER: _ClassVar[int]
    WX_FIELD_NUMBER: _ClassVar[int]
    WY_FIELD_NUMBER: _ClassVar[int]
    WZ_FIELD_NUMBER: _ClassVar[int]
    vx: float
    vy: float
    vz: float
    wx: float
    wy: float
    wz: float
    def __init__(self, vx: _Optional[float] = ..., vy: _Optional[float] = ..., vz: _Optional[float] = ..., wx: _Optional[float] = ..., wy: _Optional[float] = ..., wz: _Optional[float] = ...) -> None: ...

class ChannelType(int, metaclass=_enum_type_wrapper.EnumTypeWrapper):
    __slots__ = []

class DataType(int, metaclass=_enum_type_wrapper.EnumTypeWrapper):
    __slots__ = []

class FrameType(int, metaclass=_enum_type_wrapper.EnumTypeWrapper):
    __slots__ = []

class UpdateMode(int, metaclass=_enum_type_wrapper.EnumTypeWrapper):
    __slots__ = []
