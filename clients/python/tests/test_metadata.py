"""The routing metadata and the token on every call, streams included,
recorded by a stand-in server that answers every call with success."""

from __future__ import annotations

import threading
from concurrent import futures
from typing import Dict, List, Tuple

import grpc
import pytest

import kavomesh
from kavomesh import kavomesh_admin_pb2 as admin_pb
from kavomesh import kavomesh_admin_pb2_grpc as admin_grpc
from kavomesh import kavomesh_pb2 as pb
from kavomesh import kavomesh_pb2_grpc as pb_grpc
from kavomesh import kavomesh_stream_pb2_grpc as stream_grpc
from conftest import DEADLINE_S

SESSION = 42
TOKEN = "recorded-token-0123456789"


class Recorder(pb_grpc.KavoForwarderServicer, stream_grpc.KavoStreamServicer,
               admin_grpc.KavoAdminServicer):
    """Keeps each call's method name and metadata; answers with success."""

    def __init__(self) -> None:
        self.calls: List[Tuple[str, Dict[str, str]]] = []
        self.lock = threading.Lock()

    def record(self, method: str, context: grpc.ServicerContext) -> None:
        with self.lock:
            self.calls.append((method, dict(context.invocation_metadata())))

    def JoinSession(self, request, context):
        self.record("JoinSession", context)
        return pb.JoinSessionResponse(success=True, session_id=request.session_id)

    def PublishFrame(self, request, context):
        self.record("PublishFrame", context)
        return pb.PublishFrameResponse(success=True)

    def SubscribeFrame(self, request, context):
        self.record("SubscribeFrame", context)
        return pb.SubscribeFrameResponse(success=True)

    def RequestIFrame(self, request, context):
        self.record("RequestIFrame", context)
        return pb.RequestIFrameResponse(success=True)

    def GetChannelInfo(self, request, context):
        self.record("GetChannelInfo", context)
        return pb.GetChannelInfoResponse(success=True)

    def SendAck(self, request, context):
        self.record("SendAck", context)
        return pb.SendAckResponse(success=True)

    def StreamFrames(self, request, context):
        self.record("StreamFrames", context)
        yield pb.SubscribeFrameResponse(success=True, frames=[pb.DataFrame(sequence=1)])

    def PublishFrames(self, request_iterator, context):
        self.record("PublishFrames", context)
        for request in request_iterator:
            yield pb.PublishFrameResponse(success=True, sequence=request.frame.sequence)

    def ListSessions(self, request, context):
        self.record(f"ListSessions({request.session_id})", context)
        return admin_pb.ListSessionsResponse()

    def WatchSession(self, request, context):
        self.record("WatchSession", context)
        yield admin_pb.WatchedFrame(channel_id=1)

    def Unsubscribe(self, request, context):
        self.record("Unsubscribe", context)
        return admin_pb.UnsubscribeResponse(success=True)


@pytest.fixture
def recorder():
    recording = Recorder()
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    pb_grpc.add_KavoForwarderServicer_to_server(recording, server)
    stream_grpc.add_KavoStreamServicer_to_server(recording, server)
    admin_grpc.add_KavoAdminServicer_to_server(recording, server)
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    recording.target = f"127.0.0.1:{port}"
    yield recording
    server.stop(grace=None)


def every_call(client: kavomesh.Client) -> None:
    client.join(publish_channels=[1], subscribe_channels=[2])
    client.publish(1, pb.DataFrame(sequence=1))
    client.poll(2)
    client.ack(2, 1)
    client.channel_info()
    client.request_iframe(1)
    assert [d.frame.sequence for d in client.subscribe(2)] == [1]
    with client.publish_stream() as stream:
        stream.send(1, pb.DataFrame(sequence=2))
    assert stream.answers_received == 1
    client.sessions(SESSION)
    client.sessions()
    assert len(list(client.watch())) == 1
    client.unsubscribe(2)


@pytest.mark.parametrize("token", [TOKEN, None])
def test_every_call_names_its_session_and_carries_the_token(recorder, token):
    with kavomesh.Client(recorder.target, session_id=SESSION, client_name="arm",
                         token=token, timeout=DEADLINE_S) as client:
        every_call(client)
    methods = [method for method, _ in recorder.calls]
    assert methods == [
        "JoinSession", "PublishFrame", "SubscribeFrame", "SendAck", "GetChannelInfo",
        "RequestIFrame", "StreamFrames", "PublishFrames", f"ListSessions({SESSION})",
        "ListSessions(0)", "WatchSession", "Unsubscribe",
    ]
    for method, metadata in recorder.calls:
        # Listing every session names none: the server reached answers.
        expected_session = None if method == "ListSessions(0)" else str(SESSION)
        assert metadata.get("kavo-session-id") == expected_session, method
        expected_token = f"Bearer {token}" if token else None
        assert metadata.get("authorization") == expected_token, method
