"""The asyncio façade: calls on a worker thread, watches taken with async for."""

import asyncio
import threading

import pytest

import shdcli
import shdcli.aio
from shdcli import Action
from conftest import USERS


def test_async_client(library, area):
    async def main():
        async with await shdcli.aio.connect("alice", USERS["alice"][0], library=library) as client:
            assert client.server == library.server_address
            await client.create_dir(area, "d")
            await client.set(area + "/d", "n", 1)
            assert await client.get(area + "/d", "n") == 1
            assert await client.items(area + "/d") == [("n", 1)]
            assert [step async for step in client.walk(area)][1][0] == area + "/d"
            assert await client.dir_exists(area + "/missing", "x") is False
            with pytest.raises(shdcli.PathNotFoundError):
                await client.get(area, "missing")
            # The loop stays free while calls run: several calls awaited at once all complete,
            # in the order they were made (one worker thread per client).
            await asyncio.gather(*(client.set(area, "c", n) for n in range(20)))
            assert await client.get(area, "c") == 19
            async with client.watch(area, timeout=30) as watch:
                await client.set(area, "w", 1)
                await client.set(area, "w", 2)
                events = []
                async for event in watch:
                    events.append((event.action, event.name))
                    if len(events) == 2:
                        break
                assert events == [(Action.CREATED, "w"), (Action.MODIFIED, "w")]
                assert await watch.next_event(timeout=0.05) is None
            assert await watch.next_event() is None  # removed: ends at once
            return client

    client = asyncio.run(main())
    assert client.client.closed
    assert threading.current_thread() is threading.main_thread()


def test_async_connect_failure_raises(library):
    async def main():
        await shdcli.aio.connect("alice", "wrong", library=library)

    with pytest.raises(shdcli.BadLoginError):
        asyncio.run(main())
