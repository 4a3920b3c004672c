"""Requests built without a connection: the join, the rejoin after a
failover, frames from their JSON form."""

from __future__ import annotations

import pytest

from kavomesh import _requests
from kavomesh import kavomesh_pb2 as pb


def test_the_rejoin_proposes_what_the_session_answered_and_keeps_the_rest():
    request = _requests.join_request(
        7, "viewer", [1, (2, pb.CHANNEL_TYPE_POS, pb.DATA_TYPE_POSITION)], [3],
        {"expected_clients": 2, "update_rate_hz": None})
    answer = pb.JoinSessionResponse(
        success=True, update_rate_hz=100, speed_ratio_threshold=1.5,
        flow_control_window_size=20, coupling_mode="tight", control_mode="sync",
        sync_window_size=3, client_count=2)
    again = _requests.rejoin_request(request, answer)
    assert (again.session_id, again.client_name, again.expected_clients) == (7, "viewer", 2)
    assert list(again.publish_channels) == list(request.publish_channels)
    assert again.publish_channels[1].channel_type == pb.CHANNEL_TYPE_POS
    assert list(again.subscribe_channels) == [pb.ChannelConfig(channel_id=3, channel_type=pb.CHANNEL_TYPE_GENERIC)]
    assert (again.update_rate_hz, again.speed_ratio_threshold, again.flow_control_window_size,
            again.coupling_mode, again.control_mode, again.sync_window_size) == \
        (100, 1.5, 20, "tight", "sync", 3)
    # The first request is left as it was.
    assert request.update_rate_hz == 0 and request.coupling_mode == ""


@pytest.mark.parametrize("spec", ["1", 1.5, True, (1, 2), None])
def test_a_channel_is_an_id_a_config_or_a_triple(spec):
    with pytest.raises(TypeError):
        _requests.channel_config(spec)


def test_a_frame_may_be_given_in_its_json_form():
    frame = _requests.to_frame({"sequence": "9", "frameType": "FRAME_TYPE_PFRAME",
                                "units": [{"object_id": "arm", "scalar": {"value": 2.5}}]})
    assert (frame.sequence, frame.frame_type, frame.units[0].scalar.value) == (9, pb.FRAME_TYPE_PFRAME, 2.5)
    with pytest.raises(Exception):
        _requests.to_frame({"no_such_field": 1})
