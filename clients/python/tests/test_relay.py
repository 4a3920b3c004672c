"""Join, publish, streamed and polled delivery, publish streams, acks and the
operators' calls against the real server."""

from __future__ import annotations

import contextlib
import threading
from typing import List

import grpc
import pytest
from google.protobuf import json_format

import kavomesh
from kavomesh import kavomesh_pb2 as pb
from conftest import DEADLINE_S, wait_until


def client_of(server, session_id, name, **options) -> kavomesh.Client:
    return kavomesh.Client(server.target, session_id=session_id, client_name=name,
                           timeout=DEADLINE_S, **options)


def frame(sequence: int) -> pb.DataFrame:
    result = pb.DataFrame(frame_type=pb.FRAME_TYPE_IFRAME, sequence=sequence,
                          timestamp=1_700_000_000_000_000 + sequence)
    unit = result.units.add(object_id="gripper", data_type=pb.DATA_TYPE_PRESSURE)
    unit.scalar.value = 100.0 + sequence
    unit.scalar.unit = "kPa"
    return result


def take(iterator, count: int) -> List:
    """The next ``count`` items of a subscription; a stuck stream fails the
    test through the cancel timer instead of hanging it."""
    timer = threading.Timer(DEADLINE_S, iterator.cancel)
    timer.start()
    try:
        items = [item for _, item in zip(range(count), iterator)]
    finally:
        timer.cancel()
    assert len(items) == count, f"stream ended after {len(items)} of {count}"
    return items


@contextlib.contextmanager
def publishing(client: kavomesh.Client, channel_id: int, first_sequence: int = 1):
    """Publishes frames on a thread, a few each second, until the block
    ends: for readers that cannot know when their stream is open."""
    stop = threading.Event()

    def publish() -> None:
        sequence = first_sequence
        while not stop.is_set():
            client.publish(channel_id, frame(sequence))
            sequence += 1
            stop.wait(0.05)

    publisher = threading.Thread(target=publish)
    publisher.start()
    try:
        yield
    finally:
        stop.set()
        publisher.join()


# -- join ---------------------------------------------------------------------

def test_join_answers_the_session_and_leaves_unset_parameters_to_the_server(server, session_id):
    with client_of(server, session_id, "arm") as arm, client_of(server, session_id, "viewer") as viewer:
        first = arm.join(publish_channels=[1], subscribe_channels=[2],
                         update_rate_hz=100, expected_clients=2)
        assert first.success and first.session_id == session_id
        assert (first.client_count, first.session_ready) == (1, False)
        assert list(first.registered_channels) == [1, 2]
        # The server's defaults for what was not proposed.
        assert first.update_rate_hz == 100
        assert first.flow_control_window_size == 10
        assert first.control_mode == "async"
        second = viewer.join(subscribe_channels=[(1, pb.CHANNEL_TYPE_POS, pb.DATA_TYPE_POSITION)],
                             publish_channels=[pb.ChannelConfig(channel_id=3)])
        assert (second.client_count, second.session_ready) == (2, True)
        assert list(second.connected_clients) == ["arm", "viewer"]
        assert list(second.registered_channels) == [1, 2, 3]


@pytest.mark.parametrize(
    "first, later, text",
    [
        ({"update_rate_hz": 100}, {"update_rate_hz": 50},
         "update_rate_hz mismatch: expected 100.000000 but got 50.000000"),
        ({"speed_ratio_threshold": 2.0}, {"speed_ratio_threshold": 3.5},
         "speed_ratio_threshold mismatch: expected 2.000000 but got 3.500000"),
        ({"flow_control_window_size": 20}, {"flow_control_window_size": 30},
         "flow_control_window_size mismatch"),
        ({"coupling_mode": "tight"}, {"coupling_mode": "loose"},
         "coupling_mode mismatch: expected 'tight' but got 'loose'. "
         "All clients in a session must use the same coupling mode!"),
        ({}, {"control_mode": "sync"},
         "control_mode mismatch: expected 'async' but got 'sync'. "
         "All clients in a session must use the same control mode!"),
    ],
)
def test_a_join_that_disagrees_with_the_session_is_refused(server, session_id, first, later, text):
    with client_of(server, session_id, "arm") as arm, client_of(server, session_id, "late") as late:
        arm.join(publish_channels=[1], **first)
        with pytest.raises(kavomesh.RefusedError) as refused:
            late.join(subscribe_channels=[1], **later)
        assert refused.value.message == text
        assert refused.value.code is None
        assert refused.value.call == "JoinSession"
        assert str(refused.value) == f"JoinSession refused by the server: {text}"
        # Nothing changed: the session still has one client.
        assert [c.client_name for c in arm.sessions(session_id)[0].clients] == ["arm"]


def test_join_takes_only_known_parameters(server, session_id):
    with client_of(server, session_id, "arm") as arm:
        with pytest.raises(TypeError, match="update_rate"):
            arm.join(publish_channels=[1], update_rate=100)
        with pytest.raises(TypeError):
            arm.join(publish_channels=["one"])


# -- publish and streamed delivery ----------------------------------------------

def test_streamed_delivery_is_in_publishing_order_each_frame_once(server, session_id):
    count = 200
    with client_of(server, session_id, "arm") as arm, client_of(server, session_id, "viewer") as viewer:
        arm.join(publish_channels=[1])
        viewer.join(subscribe_channels=[1])
        with viewer.subscribe(1) as subscription:
            for sequence in range(1, count + 1):
                answer = arm.publish(1, frame(sequence))
                assert (answer.success, answer.sequence) == (True, sequence)
            # A last frame marks the end: everything before it came once.
            arm.publish(1, frame(count + 1))
            received = take(subscription, count + 1)
        assert [d.frame.sequence for d in received] == list(range(1, count + 2))
        assert received[5].frame == frame(6)
        assert {(d.channel_id, d.publisher) for d in received} == {(1, None)}
        assert subscription.frames_received >= count + 1


def test_a_subscription_over_several_channels_names_each_frames_channel_and_publisher(server, session_id):
    with client_of(server, session_id, "arm") as arm, client_of(server, session_id, "hand") as hand, \
            client_of(server, session_id, "viewer") as viewer:
        arm.join(publish_channels=[1])
        hand.join(publish_channels=[2])
        viewer.join(subscribe_channels=[1, 2])
        with viewer.subscribe([1, 2], include_publishers=True) as subscription:
            for sequence in range(1, 21):
                arm.publish(1, frame(sequence))
                hand.publish(2, {"sequence": 100 + sequence})
            received = take(subscription, 40)
    by_channel = {1: [], 2: []}
    for delivery in received:
        by_channel[delivery.channel_id].append((delivery.publisher, delivery.frame.sequence))
    assert by_channel[1] == [("arm", s) for s in range(1, 21)]
    assert by_channel[2] == [("hand", 100 + s) for s in range(1, 21)]


# -- polling --------------------------------------------------------------------

def test_poll_takes_queued_frames_oldest_first_within_max_count(server, session_id):
    with client_of(server, session_id, "arm") as arm, client_of(server, session_id, "viewer") as viewer:
        arm.join(publish_channels=[1], subscribe_channels=[1])
        viewer.join(subscribe_channels=[1])
        for sequence in range(1, 6):
            arm.publish(1, frame(sequence))
        first = viewer.poll(1, max_count=3, include_publishers=True)
        assert [d.frame.sequence for d in first] == [1, 2, 3]
        assert [d.publisher for d in first] == ["arm"] * 3
        rest = viewer.poll(1)
        assert [f.sequence for f in rest.frames] == [4, 5]
        assert rest[0].publisher is None
        assert len(viewer.poll(1)) == 0
        # A publisher never receives its own frames.
        assert len(arm.poll(1)) == 0


def test_ack_reaches_the_other_client_and_channel_info_counts_the_queue(server, session_id):
    with client_of(server, session_id, "arm") as arm, client_of(server, session_id, "viewer") as viewer:
        arm.join(publish_channels=[1])
        viewer.join(subscribe_channels=[1])
        arm.publish(1, frame(1))
        arm.publish(1, frame(2))
        (info,) = arm.channel_info(1)
        assert (info.channel_id, info.publisher_count, info.subscriber_count, info.queue_size) == (1, 1, 1, 2)
        assert arm.channel_info(99) == []
        viewer.poll(1)
        viewer.ack(1, 2, received_count=2)
        assert arm.publish(1, frame(3)).remote_acked_sequence == 2
        arm.request_iframe(1)


# -- publish streams --------------------------------------------------------------

# What each step sends: (channel, sequence). Channel 1 is the client's own,
# channel 2 exists but the client only reads it, channel 9 does not exist.
STREAM_STEPS = [(1, 1), (1, 2), (2, 3), (9, 4), (1, 5), (1, 5), (2, 6), (1, 7)]


def test_publish_stream_answers_equal_the_unary_answers_for_the_same_frames(server, session_id):
    answers = {}
    for way, session in (("unary", session_id), ("stream", session_id + 500_000)):
        with client_of(server, session, "arm") as arm, client_of(server, session, "viewer") as viewer:
            arm.join(publish_channels=[1], subscribe_channels=[2])
            viewer.join(subscribe_channels=[1], publish_channels=[2])
            if way == "unary":
                got = []
                for channel, sequence in STREAM_STEPS:
                    try:
                        got.append(arm.publish(channel, frame(sequence)))
                    except kavomesh.RefusedError as refused:
                        got.append(pb.PublishFrameResponse(success=False, error=refused.message))
            else:
                with arm.publish_stream() as stream:
                    for channel, sequence in STREAM_STEPS:
                        stream.send(channel, frame(sequence))
                    got = [stream.read(timeout=DEADLINE_S) for _ in STREAM_STEPS]
            answers[way] = [json_format.MessageToDict(a) for a in got]
    assert len(answers["stream"]) == len(STREAM_STEPS)
    assert answers["stream"] == answers["unary"]
    errors = [a.get("error", "") for a in answers["unary"]]
    assert errors[2] == "Failed to enqueue data - publisher not registered"
    assert errors[3] == "Channel not found"


def test_leaving_a_publish_stream_waits_for_every_answer_and_raises_an_unread_refusal(server, session_id):
    with client_of(server, session_id, "arm") as arm, client_of(server, session_id, "viewer") as viewer:
        arm.join(publish_channels=[1])
        viewer.join(subscribe_channels=[1])
        with pytest.raises(kavomesh.RefusedError) as refused:
            with arm.publish_stream() as stream:
                for sequence in range(1, 51):
                    stream.send(1, frame(sequence))
                stream.send(7, frame(51))
        assert refused.value.message == "Channel not found"
        assert (stream.frames_sent, stream.answers_received) == (51, 51)
        # Every accepted frame was queued before the block ended.
        assert [f.sequence for f in viewer.poll(1).frames] == list(range(1, 51))
        with pytest.raises(kavomesh.KavoError):
            stream.send(1, frame(52))


def test_a_publish_stream_hands_every_answer_to_its_handler(server, session_id):
    seen = []
    with client_of(server, session_id, "arm") as arm:
        arm.join(publish_channels=[1])
        with arm.publish_stream(on_answer=seen.append) as stream:
            for sequence in range(1, 31):
                stream.send(1, frame(sequence))
            stream.send(5, frame(31))  # refused; the handler took it
    assert [a.sequence for a in seen[:30]] == list(range(1, 31))
    assert (seen[30].success, seen[30].error) == (False, "Channel not found")


# -- operators --------------------------------------------------------------------

def test_sessions_and_watch_show_the_session_and_its_frames(server, session_id):
    with client_of(server, session_id, "arm") as arm, client_of(server, session_id, "viewer") as viewer:
        arm.join(publish_channels=[1], update_rate_hz=25)
        viewer.join(subscribe_channels=[1])
        (state,) = arm.sessions(session_id)
        assert state.update_rate_hz == 25
        assert [(c.client_name, list(c.publish_channels), list(c.subscribe_channels))
                for c in state.clients] == [("arm", [1], []), ("viewer", [], [1])]
        assert session_id in [s.session_id for s in arm.sessions()]
        assert arm.sessions(session_id + 900_000) == []
        with viewer.watch(channel_ids=[1]) as watch:
            with publishing(arm, 1):
                (watched,) = take(watch, 1)
        assert (watched.channel_id, watched.publisher) == (1, "arm")
        # A watcher moves no cursor: the subscriber still gets every frame.
        assert viewer.poll(1).frames[0].sequence == 1
        with pytest.raises(kavomesh.RefusedError) as missing:
            list(arm.watch(session_id + 900_000))
        assert missing.value.code == grpc.StatusCode.NOT_FOUND
