"""TLS, mutual TLS and access tokens against the real server."""

from __future__ import annotations

import json

import grpc
import pytest

import kavomesh
from kavomesh import kavomesh_pb2 as pb
from conftest import DEADLINE_S, token_entry
from test_relay import frame, take

ARM_TOKEN = "arm-token-0123456789abcdef"
ADMIN_TOKEN = "admin-token-0123456789abcdef"
SESSION = 7


@pytest.fixture(scope="module")
def secure_server(tmp_path_factory, certificates):
    from conftest import KavoServer

    workdir = tmp_path_factory.mktemp("secure-server")
    tokens = workdir / "tokens.json"
    tokens.write_text(json.dumps({"tokens": [
        token_entry(ARM_TOKEN, [SESSION], ["arm", "viewer"], False),
        token_entry(ADMIN_TOKEN, "*", "*", True),
    ]}))
    running = KavoServer(workdir, {"security": {
        "tls_cert_file": certificates.path("server.pem"),
        "tls_key_file": certificates.path("server.key"),
        "tokens_file": str(tokens),
    }}).start()
    yield running
    running.stop()


def secure_client(server, certificates, name="arm", session=SESSION, **options):
    settings = {"tls_ca": certificates.path("ca.pem"), "token": ARM_TOKEN}
    settings.update(options)
    return kavomesh.Client(server.target, session_id=session, client_name=name,
                           timeout=DEADLINE_S, **settings)


def test_tls_with_a_token_carries_every_call_and_both_streams(secure_server, certificates):
    with secure_client(secure_server, certificates) as arm, \
            secure_client(secure_server, certificates, "viewer") as viewer:
        arm.join(publish_channels=[1])
        viewer.join(subscribe_channels=[1])
        with viewer.subscribe(1) as subscription:
            arm.publish(1, frame(1))
            with arm.publish_stream() as stream:
                stream.send(1, frame(2))
            assert stream.answers_received == 1
            assert [d.frame.sequence for d in take(subscription, 2)] == [1, 2]
        assert [c.channel_id for c in arm.channel_info()] == [1]


@pytest.mark.parametrize(
    "options, name, session, code",
    [
        ({"token": None}, "arm", SESSION, grpc.StatusCode.UNAUTHENTICATED),
        ({"token": "unknown-token-0123456789"}, "arm", SESSION, grpc.StatusCode.UNAUTHENTICATED),
        ({}, "intruder", SESSION, grpc.StatusCode.PERMISSION_DENIED),
        ({}, "arm", SESSION + 1, grpc.StatusCode.PERMISSION_DENIED),
    ],
)
def test_calls_without_a_valid_token_in_scope_are_refused_streams_too(
        secure_server, certificates, options, name, session, code):
    with secure_client(secure_server, certificates, name, session, **options) as client:
        with pytest.raises(kavomesh.TransportError) as joined:
            client.join(publish_channels=[1], subscribe_channels=[1])
        assert joined.value.code == code
        with pytest.raises(kavomesh.KavoError) as streamed:
            take(client.subscribe(1), 1)
        assert streamed.value.code == code
        with pytest.raises(kavomesh.KavoError) as published:
            with client.publish_stream() as stream:
                stream.send(1, frame(1))
        assert published.value.code == code


def test_operators_need_an_admin_token(secure_server, certificates):
    with secure_client(secure_server, certificates) as arm:
        with pytest.raises(kavomesh.TransportError) as denied:
            arm.sessions()
        assert denied.value.code == grpc.StatusCode.PERMISSION_DENIED
    with secure_client(secure_server, certificates, token=ADMIN_TOKEN) as admin:
        assert isinstance(admin.sessions(), list)


def test_a_plain_text_client_cannot_reach_a_tls_server(secure_server, certificates):
    with kavomesh.Client(secure_server.target, session_id=SESSION, client_name="arm",
                         token=ARM_TOKEN, timeout=DEADLINE_S) as plain:
        with pytest.raises(kavomesh.TransportError) as failed:
            plain.join(publish_channels=[1])
    assert failed.value.code == grpc.StatusCode.UNAVAILABLE


def test_mutual_tls_takes_the_client_certificate(fresh_server, certificates):
    server = fresh_server(security={
        "tls_cert_file": certificates.path("server.pem"),
        "tls_key_file": certificates.path("server.key"),
        "client_ca_file": certificates.path("ca.pem"),
    })
    with kavomesh.Client(server.target, session_id=1, client_name="arm",
                         tls_ca=certificates.path("ca.pem"), timeout=DEADLINE_S) as anonymous:
        with pytest.raises(kavomesh.TransportError) as refused:
            anonymous.join(publish_channels=[1])
        assert refused.value.code == grpc.StatusCode.UNAVAILABLE
    with kavomesh.Client(server.target, session_id=1, client_name="arm",
                         tls_ca=certificates.path("ca.pem"),
                         tls_cert=certificates.path("client.pem"),
                         tls_key=certificates.path("client.key"),
                         timeout=DEADLINE_S) as certified:
        assert certified.join(publish_channels=[1]).success
        assert certified.publish(1, pb.DataFrame(sequence=1)).success
