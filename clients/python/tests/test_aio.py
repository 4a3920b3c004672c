"""The asyncio flavour against the real server (and the metadata recorder):
the same behaviour as the blocking client."""

from __future__ import annotations

import asyncio

import grpc
import pytest

import kavomesh
import kavomesh.aio
from conftest import DEADLINE_S
from test_metadata import SESSION, TOKEN, recorder  # noqa: F401 (fixture)
from test_relay import frame


def aio_client(target, session_id, name, **options) -> kavomesh.aio.Client:
    return kavomesh.aio.Client(target, session_id=session_id, client_name=name,
                               timeout=DEADLINE_S, **options)


async def take(iterator, count):
    items = []

    async def collect():
        async for item in iterator:
            items.append(item)
            if len(items) == count:
                return

    await asyncio.wait_for(collect(), DEADLINE_S)
    assert len(items) == count, f"stream ended after {len(items)} of {count}"
    return items


def test_join_publish_and_streamed_delivery_over_several_channels(server, session_id):
    async def scenario():
        async with aio_client(server.target, session_id, "arm") as arm, \
                aio_client(server.target, session_id, "viewer") as viewer:
            await arm.join(publish_channels=[1, 2])
            await viewer.join(subscribe_channels=[1, 2])
            async with viewer.subscribe([1, 2], include_publishers=True) as subscription:
                for sequence in range(1, 21):
                    await arm.publish(1 + sequence % 2, frame(sequence))
                received = await take(subscription, 20)
            assert sorted((d.channel_id, d.frame.sequence) for d in received) == \
                sorted((1 + s % 2, s) for s in range(1, 21))
            for channel in (1, 2):
                sequences = [d.frame.sequence for d in received if d.channel_id == channel]
                assert sequences == sorted(sequences)
            assert {d.publisher for d in received} == {"arm"}
            assert len(await viewer.poll(1)) == 0

    asyncio.run(scenario())


def test_errors_refusals_and_publish_streams(server, session_id):
    async def scenario():
        async with aio_client(server.target, session_id, "arm") as arm, \
                aio_client(server.target, session_id, "viewer") as viewer:
            with pytest.raises(kavomesh.RefusedError, match="Session not found"):
                await arm.publish(1, frame(1))
            await arm.join(publish_channels=[1], update_rate_hz=100)
            with pytest.raises(kavomesh.RefusedError) as refused:
                await viewer.join(subscribe_channels=[1], update_rate_hz=50)
            assert refused.value.message == "update_rate_hz mismatch: expected 100.000000 but got 50.000000"
            await viewer.join(subscribe_channels=[1])
            async with arm.publish_stream() as stream:
                for sequence in range(1, 11):
                    await stream.send(1, frame(sequence))
                answers = [await stream.read() for _ in range(10)]
            assert [a.sequence for a in answers] == list(range(1, 11))
            with pytest.raises(kavomesh.RefusedError, match="Channel not found"):
                async with arm.publish_stream() as stream:
                    await stream.send(9, frame(11))
            assert [f.sequence for f in (await viewer.poll(1)).frames] == list(range(1, 11))
            with pytest.raises(kavomesh.RefusedError) as missing:
                await take(aio_client(server.target, session_id + 900_000, "x").subscribe(1), 1)
            assert missing.value.code == grpc.StatusCode.NOT_FOUND

    asyncio.run(scenario())


def test_cancelling_ends_a_waiting_iteration(server, session_id):
    async def scenario():
        async with aio_client(server.target, session_id, "viewer") as viewer:
            await viewer.join(subscribe_channels=[1])
            subscription = viewer.subscribe(1)

            async def read_all():
                return [delivery async for delivery in subscription]

            reader = asyncio.ensure_future(read_all())
            await asyncio.sleep(0)  # the reader starts and waits in its first read
            subscription.cancel()
            assert await asyncio.wait_for(reader, DEADLINE_S) == []

    asyncio.run(scenario())


def test_every_call_names_its_session_and_carries_the_token(recorder):  # noqa: F811
    async def every_call():
        async with aio_client(recorder.target, SESSION, "arm", token=TOKEN) as client:
            await client.join(publish_channels=[1], subscribe_channels=[2])
            await client.publish(1, frame(1))
            await client.poll(2)
            await client.ack(2, 1)
            await client.channel_info()
            await client.request_iframe(1)
            assert len(await take(client.subscribe(2), 1)) == 1
            async with client.publish_stream() as stream:
                await stream.send(1, frame(2))
            await client.sessions(SESSION)
            await client.sessions()
            assert len(await take(client.watch(), 1)) == 1
            await client.unsubscribe(2)

    asyncio.run(every_call())
    assert len(recorder.calls) == 12
    for method, metadata in recorder.calls:
        expected_session = None if method == "ListSessions(0)" else str(SESSION)
        assert metadata.get("kavo-session-id") == expected_session, method
        assert metadata.get("authorization") == f"Bearer {TOKEN}", method
