"""Failures as KavoError with their code and the server's text, and ending
subscriptions from the client's side."""

from __future__ import annotations

import threading

import grpc
import pytest

import kavomesh
from conftest import DEADLINE_S, free_loopback_port, wait_until
from test_relay import client_of, frame, publishing, take


def test_a_refusal_in_an_answer_carries_the_server_text_and_no_code(server, session_id):
    with client_of(server, session_id, "ghost") as ghost:
        cases = [
            (lambda: ghost.publish(1, frame(1)), "PublishFrame", "Session not found"),
            (lambda: ghost.poll(1), "SubscribeFrame", "Session not found"),
            (lambda: ghost.channel_info(), "GetChannelInfo", "Session not found"),
        ]
        for call, name, text in cases:
            with pytest.raises(kavomesh.RefusedError) as refused:
                call()
            assert (refused.value.call, refused.value.code, refused.value.message) == (name, None, text)
            assert str(refused.value) == f"{name} refused by the server: {text}"


def test_an_unreachable_server_is_a_transport_error(session_id):
    with kavomesh.Client(f"127.0.0.1:{free_loopback_port()}", session_id=session_id,
                         client_name="arm", timeout=DEADLINE_S) as nowhere:
        with pytest.raises(kavomesh.TransportError) as failed:
            nowhere.join(publish_channels=[1])
    assert failed.value.code == grpc.StatusCode.UNAVAILABLE
    assert str(failed.value).startswith("JoinSession: server unreachable (UNAVAILABLE: ")
    assert isinstance(failed.value, kavomesh.KavoError)


def test_an_unreadable_certificate_file_is_named(tmp_path, session_id):
    missing = tmp_path / "nowhere.pem"
    with pytest.raises(kavomesh.KavoError, match=f"cannot read tls_ca {missing}"):
        kavomesh.Client("127.0.0.1:1", session_id=session_id, client_name="arm", tls_ca=str(missing))


@pytest.mark.parametrize(
    "subscriber, session_offset, channel, code, text",
    [
        ("viewer", 900_000, 1, grpc.StatusCode.NOT_FOUND, "Session not found"),
        ("viewer", 0, 7, grpc.StatusCode.NOT_FOUND, "Channel not found"),
        ("arm", 0, 1, grpc.StatusCode.FAILED_PRECONDITION,
         "Client 'arm' is not a subscriber of channel 1 in session {session}"),
    ],
)
def test_a_stream_the_server_refuses_raises_from_the_iteration(
        server, session_id, subscriber, session_offset, channel, code, text):
    with client_of(server, session_id, "arm") as arm:
        arm.join(publish_channels=[1])
        client_of(server, session_id, "viewer").join(subscribe_channels=[1])
        session = session_id + session_offset
        with client_of(server, session, subscriber) as client:
            with pytest.raises(kavomesh.RefusedError) as refused:
                take(client.subscribe(channel), 1)
    assert refused.value.code == code
    assert refused.value.message == text.format(session=session)
    assert str(refused.value) == f"StreamFrames ended by the server ({code.name}): {refused.value.message}"


def test_a_newer_stream_of_the_same_client_replaces_the_older(server, session_id):
    with client_of(server, session_id, "arm") as arm, client_of(server, session_id, "viewer") as viewer:
        arm.join(publish_channels=[1])
        viewer.join(subscribe_channels=[1])
        older = viewer.subscribe(1)
        arm.publish(1, frame(1))
        assert take(older, 1)[0].frame.sequence == 1
        with viewer.subscribe(1) as newer:
            with pytest.raises(kavomesh.RefusedError) as replaced:
                take(older, 1)
            assert replaced.value.code == grpc.StatusCode.ABORTED
            arm.publish(1, frame(2))
            assert take(newer, 1)[0].frame.sequence == 2


@pytest.mark.parametrize("channels", [[1], [1, 2]])
def test_cancelling_ends_a_blocked_iteration(server, session_id, channels):
    with client_of(server, session_id, "arm") as arm, client_of(server, session_id, "viewer") as viewer:
        arm.join(publish_channels=[1, 2])
        viewer.join(subscribe_channels=[1, 2])
        subscription = viewer.subscribe(channels)
        received = []
        reader = threading.Thread(target=lambda: received.extend(subscription))
        reader.start()
        arm.publish(1, frame(1))
        wait_until(lambda: len(received) == 1, "the first frame")
        subscription.cancel()
        reader.join(DEADLINE_S)
        assert not reader.is_alive()
        assert [d.frame.sequence for d in received] == [1]
        assert list(subscription) == []
        # The client subscribes again and receives what follows.
        with viewer.subscribe(channels) as again, publishing(arm, 1, first_sequence=2):
            (delivery,) = take(again, 1)
        assert delivery.frame.sequence >= 2


def test_leaving_a_subscription_block_or_closing_the_client_ends_it(server, session_id):
    with client_of(server, session_id, "arm") as arm:
        arm.join(publish_channels=[1])
        viewer = client_of(server, session_id, "viewer")
        viewer.join(subscribe_channels=[1])
        with viewer.subscribe(1) as subscription:
            pass
        assert list(subscription) == []
        subscription = viewer.subscribe(1)
        received = []
        reader = threading.Thread(target=lambda: received.extend(subscription))
        reader.start()
        viewer.close()
        reader.join(DEADLINE_S)
        assert not reader.is_alive() and received == []
