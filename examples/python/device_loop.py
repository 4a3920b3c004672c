#!/usr/bin/python3
"""A device loop: publishes a frame every cycle (1000 Hz by default) over one
publish stream while streaming the peer's channel, and prints each second
the rate it achieved and the latency of the frames it received; at the end
a summary with latency p50/p99 and its own CPU time per frame.

Two devices mirror each other, e.g. with the server of scripts/run.sh:

    examples/python/device_loop.py --name arm  --publish 1 --subscribe 2 &
    examples/python/device_loop.py --name hand --publish 2 --subscribe 1

Latency is the receipt time minus the timestamp the publisher wrote into
the frame, both from the wall clock: meaningful on one machine (or clocks
kept in step). TLS and the token come from KAVO_TLS_CA, KAVO_TLS_CERT,
KAVO_TLS_KEY and KAVO_TOKEN.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import signal
import sys
import threading
import time
from typing import List

try:
    import kavomesh
except ImportError:  # run from a checkout without installing the package
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "clients" / "python"))
    import kavomesh
from kavomesh import kavomesh_pb2 as pb


def percentile(sorted_values: List[float], fraction: float) -> float:
    if not sorted_values:
        return float("nan")
    index = min(len(sorted_values) - 1, int(fraction * len(sorted_values)))
    return sorted_values[index]


class Receiver:
    """Streams the peer's channel on its own thread and keeps latencies."""

    def __init__(self, subscription: kavomesh.Subscription) -> None:
        self.subscription = subscription
        self.lock = threading.Lock()
        self.latencies_us: List[float] = []  # since the last report
        self.all_latencies_us: List[float] = []
        self.received = 0
        self.error: BaseException | None = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self) -> None:
        try:
            for delivery in self.subscription:
                latency = time.time_ns() / 1000 - delivery.frame.timestamp
                with self.lock:
                    self.received += 1
                    self.latencies_us.append(latency)
        except kavomesh.KavoError as error:
            self.error = error

    def take(self) -> List[float]:
        with self.lock:
            taken, self.latencies_us = self.latencies_us, []
        self.all_latencies_us.extend(taken)
        return taken


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-S", "--server", default=os.environ.get("KAVO_SERVER", "127.0.0.1:50351"))
    parser.add_argument("-s", "--session", type=int, default=1)
    parser.add_argument("-n", "--name", default="arm")
    parser.add_argument("--publish", type=int, default=1, help="channel this device publishes")
    parser.add_argument("--subscribe", type=int, default=2, help="the peer's channel")
    parser.add_argument("-r", "--rate", type=float, default=1000.0, help="cycles per second")
    parser.add_argument("-d", "--duration", type=float, default=10.0,
                        help="seconds (Ctrl-C ends it earlier)")
    parser.add_argument("--json", action="store_true", help="print the summary as one JSON line")
    args = parser.parse_args()

    client = kavomesh.Client(
        args.server, session_id=args.session, client_name=args.name,
        token=os.environ.get("KAVO_TOKEN"), tls_ca=os.environ.get("KAVO_TLS_CA"),
        tls_cert=os.environ.get("KAVO_TLS_CERT"), tls_key=os.environ.get("KAVO_TLS_KEY"))
    pauses = 0
    # Ctrl-C ends the loop early, with its summary.
    interrupted = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: interrupted.set())

    def on_answer(answer: pb.PublishFrameResponse) -> None:
        nonlocal pauses
        if answer.flow_control.action == pb.FlowControlAction.PAUSE_CYCLES:
            pauses += 1  # advisory: this loop keeps its rate and counts them

    try:
        client.join(publish_channels=[args.publish], subscribe_channels=[args.subscribe],
                    update_rate_hz=args.rate)
        receiver = Receiver(client.subscribe(args.subscribe))
        frame = pb.DataFrame(frame_type=pb.FRAME_TYPE_IFRAME)
        unit = frame.units.add(object_id=args.name, data_type=pb.DATA_TYPE_POSITION)
        period = 1.0 / args.rate
        cpu_start = time.process_time()
        start = time.perf_counter()
        next_report = start + 1.0
        sent_at_report = received_at_report = 0
        with client.publish_stream(on_answer=on_answer) as stream:
            cycle = 0
            while True:
                now = time.perf_counter()
                if now - start >= args.duration or interrupted.is_set():
                    break
                cycle += 1
                frame.sequence = cycle
                frame.timestamp = time.time_ns() // 1000
                unit.position.x = cycle * 1e-3
                stream.send(args.publish, frame)
                if now >= next_report:
                    latencies = sorted(receiver.take())
                    print(f"{args.name}: sent {stream.frames_sent - sent_at_report}/s, "
                          f"received {receiver.received - received_at_report}/s, latency p50 "
                          f"{percentile(latencies, 0.5):.0f} us, p99 {percentile(latencies, 0.99):.0f} us",
                          flush=True)
                    sent_at_report, received_at_report = stream.frames_sent, receiver.received
                    next_report += 1.0
                # Sleep to the next cycle's start, not for a period: late
                # cycles do not push the later ones back.
                delay = start + cycle * period - time.perf_counter()
                if delay > 0:
                    time.sleep(delay)
        elapsed = time.perf_counter() - start
        receiver.subscription.cancel()
        receiver.thread.join()
        cpu = time.process_time() - cpu_start
        if receiver.error is not None:
            raise receiver.error
    except kavomesh.KavoError as error:
        print(f"device_loop: {error}", file=sys.stderr)
        return 1
    finally:
        client.close()

    receiver.take()
    latencies = sorted(receiver.all_latencies_us)
    frames = stream.frames_sent + receiver.received
    summary = {
        "name": args.name,
        "seconds": round(elapsed, 3),
        "sent": stream.frames_sent,
        "sent_per_s": round(stream.frames_sent / elapsed, 1),
        "received": receiver.received,
        "received_per_s": round(receiver.received / elapsed, 1),
        "latency_p50_us": round(percentile(latencies, 0.5), 1),
        "latency_p99_us": round(percentile(latencies, 0.99), 1),
        "cpu_s": round(cpu, 3),
        "cpu_per_frame_us": round(cpu / frames * 1e6, 1) if frames else None,
        "pauses_advised": pauses,
    }
    if args.json:
        print(json.dumps(summary))
    else:
        print(f"{args.name}: {summary['sent_per_s']} frames/s sent, {summary['received_per_s']} "
              f"received; latency p50 {summary['latency_p50_us']} us, p99 {summary['latency_p99_us']} us; "
              f"CPU {summary['cpu_per_frame_us']} us per frame (sent + received); "
              f"{pauses} pause(s) advised")
    return 0


if __name__ == "__main__":
    sys.exit(main())
