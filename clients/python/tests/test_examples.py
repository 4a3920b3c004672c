"""The examples in examples/python run against a server and say what they
promise: the device loop's figures, the recorder's JSON lines."""

from __future__ import annotations

import json
import signal
import subprocess
import sys

from conftest import DEADLINE_S, REPO_DIR, wait_until
from test_relay import client_of, frame

EXAMPLES = REPO_DIR / "examples" / "python"


def run_example(name, *args, **options):
    return subprocess.Popen([sys.executable, str(EXAMPLES / name), *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **options)


def test_two_device_loops_publish_and_receive_each_others_frames(server, session_id):
    common = ["-S", server.target, "-s", str(session_id), "--rate", "200", "--duration", "3", "--json"]
    arm = run_example("device_loop.py", *common, "--name", "arm", "--publish", "1", "--subscribe", "2")
    hand = run_example("device_loop.py", *common, "--name", "hand", "--publish", "2", "--subscribe", "1")
    for device in (arm, hand):
        out, err = device.communicate(timeout=DEADLINE_S)
        assert device.returncode == 0, err
        summary = json.loads(out.splitlines()[-1])
        assert summary["sent"] > 0 and summary["received"] > 0, summary
        assert summary["latency_p50_us"] > 0 and summary["cpu_per_frame_us"] > 0
        assert "sent" in out.splitlines()[0]  # the per-second report


def test_the_recorder_prints_frames_as_json_lines(server, session_id):
    with client_of(server, session_id, "arm") as arm:
        arm.join(publish_channels=[1])
        recorder = run_example("recorder.py", "-S", server.target, "-s", str(session_id),
                               "-c", "1", "--count", "3", "--verbose")
        # The frames wait in the queue for the recorder once it has joined.
        wait_until(lambda: any(c.client_name == "recorder" for c in arm.sessions(session_id)[0].clients),
                   "the recorder to join")
        for sequence in (1, 2, 3):
            arm.publish(1, frame(sequence))
        out, err = recorder.communicate(timeout=DEADLINE_S)
    assert recorder.returncode == 0, err
    lines = [json.loads(line) for line in out.splitlines()]
    assert [(l["channel_id"], l["publisher"], l["frame"]["sequence"]) for l in lines] == \
        [(1, "arm", "1"), (1, "arm", "2"), (1, "arm", "3")]
    assert lines[0]["frame"]["units"][0]["scalar"] == {"value": 101.0, "unit": "kPa"}


def test_the_recorder_stops_quietly_on_ctrl_c(server, session_id):
    with client_of(server, session_id, "arm") as arm:
        arm.join(publish_channels=[1])
        recorder = run_example("recorder.py", "-S", server.target, "-s", str(session_id), "-c", "1")
        wait_until(lambda: any(c.client_name == "recorder" for c in arm.sessions(session_id)[0].clients),
                   "the recorder to join")
        recorder.send_signal(signal.SIGINT)
        out, err = recorder.communicate(timeout=DEADLINE_S)
    assert (recorder.returncode, out, err) == (0, "", "")
