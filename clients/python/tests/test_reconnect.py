"""Reconnecting across a server restart when asked, and not otherwise."""

from __future__ import annotations

import threading

import grpc
import pytest

import kavomesh
from conftest import DEADLINE_S, wait_until
from test_relay import client_of, frame

SESSION = 3


def test_without_reconnect_a_restart_is_an_error(fresh_server):
    server = fresh_server()
    with client_of(server, SESSION, "arm") as arm:
        arm.join(publish_channels=[1])
        server.restart()
        with pytest.raises(kavomesh.KavoError) as failed:
            arm.publish(1, frame(1))
            arm.publish(1, frame(2))  # the first may meet the old connection's end
        assert failed.value.code == grpc.StatusCode.UNAVAILABLE or \
            failed.value.message == "Session not found"


def test_with_reconnect_calls_and_subscriptions_carry_on_across_a_restart(fresh_server):
    server = fresh_server()
    with client_of(server, SESSION, "arm", reconnect=True) as arm, \
            client_of(server, SESSION, "viewer", reconnect=True) as viewer:
        # The viewer proposes nothing: the session's values are the arm's.
        arm.join(publish_channels=[1], update_rate_hz=100, coupling_mode="tight",
                 flow_control_window_size=20)
        viewer.join(subscribe_channels=[1])
        received = []
        subscription = viewer.subscribe(1)
        reader = threading.Thread(target=lambda: received.extend(subscription))
        reader.start()
        try:
            arm.publish(1, frame(1))
            wait_until(lambda: len(received) == 1, "the frame before the restart")
            server.restart()
            # The subscription rejoins first (the viewer recreates the
            # session with the values the arm chose), then the arm's publish
            # rejoins and is retried.
            wait_until(lambda: subscription.reconnects == 1, "the subscription to reopen")
            (state,) = viewer.sessions(SESSION)
            assert (state.update_rate_hz, state.coupling_mode, state.flow_control_window_size) \
                == (100, "tight", 20)
            assert arm.publish(1, frame(2)).success
            wait_until(lambda: len(received) == 2, "the frame after the restart")
        finally:
            subscription.cancel()
            reader.join(DEADLINE_S)
        assert [d.frame.sequence for d in received] == [1, 2]
        assert [c.client_name for c in arm.sessions(SESSION)[0].clients] == ["arm", "viewer"]


def test_rejoin_before_any_join_is_an_error(server):
    with client_of(server, 1, "arm", reconnect=True) as arm:
        with pytest.raises(kavomesh.KavoError, match="no session joined yet"):
            arm.rejoin()
