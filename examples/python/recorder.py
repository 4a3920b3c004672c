#!/usr/bin/python3
"""A recorder: prints the frames of channels as JSON lines, as the server
pushes them, until Ctrl-C or --count frames.

    examples/python/recorder.py -s 1 -c 1,2 > frames.jsonl

Each line is one frame in protobuf's JSON form (field names as the schema
writes them, enums by name, 64-bit numbers as strings); with --verbose,
{"channel_id": 1, "publisher": "arm", "frame": {...}}. By default it joins
as a subscriber (every frame once to it, as to any other subscriber; it
rejoins and carries on when the server restarts); with --watch it watches
the session as an operator instead, taking nothing from the queues.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import sys

try:
    import kavomesh
except ImportError:  # run from a checkout without installing the package
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "clients" / "python"))
    import kavomesh
from google.protobuf import json_format


def frame_json(frame) -> dict:
    return json_format.MessageToDict(frame, preserving_proto_field_name=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-S", "--server", default=os.environ.get("KAVO_SERVER", "127.0.0.1:50351"))
    parser.add_argument("-s", "--session", type=int, default=1)
    parser.add_argument("-n", "--name", default="recorder")
    parser.add_argument("-c", "--channels", default="1", help="comma-separated channel ids")
    parser.add_argument("--count", type=int, default=0, help="stop after this many frames")
    parser.add_argument("--verbose", action="store_true", help="name each frame's channel and publisher")
    parser.add_argument("--watch", action="store_true", help="watch as an operator instead of subscribing")
    args = parser.parse_args()
    channels = [int(c) for c in args.channels.split(",") if c]

    client = kavomesh.Client(
        args.server, session_id=args.session, client_name=args.name, reconnect=True,
        token=os.environ.get("KAVO_TOKEN"), tls_ca=os.environ.get("KAVO_TLS_CA"),
        tls_cert=os.environ.get("KAVO_TLS_CERT"), tls_key=os.environ.get("KAVO_TLS_KEY"))
    printed = 0
    try:
        if args.watch:
            stream = client.watch(channel_ids=channels)
        else:
            client.join(subscribe_channels=channels)
            stream = client.subscribe(channels, include_publishers=args.verbose)
        for item in stream:
            record = frame_json(item.frame)
            if args.verbose:
                record = {"channel_id": item.channel_id, "publisher": item.publisher,
                          "frame": record}
            print(json.dumps(record, separators=(",", ":"), ensure_ascii=False), flush=True)
            printed += 1
            if printed == args.count:
                stream.cancel()
    except KeyboardInterrupt:  # Ctrl-C: the end of the recording
        pass
    except kavomesh.KavoError as error:
        print(f"recorder: {error}", file=sys.stderr)
        return 1
    finally:
        client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
