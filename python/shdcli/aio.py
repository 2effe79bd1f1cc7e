"""asyncio access: the Client's calls run on a worker thread, so that the event loop never blocks.

    import asyncio, shdcli.aio

    async def main() -> None:
        async with await shdcli.aio.connect("alice", "alice-pw", host="127.0.0.1", port=55000,
                                            tls=False) as client:
            await client.set("/", "speed", 42)
            async with client.watch("/", timeout=10) as watch:
                await client.set("/", "speed", 43)
                async for event in watch:
                    print(event.path)
                    break

    asyncio.run(main())

Each AsyncClient has one worker thread of its own: its calls run one after the other, in the order
they were awaited. Watches deliver to the loop that made them.
"""

import asyncio
import concurrent.futures
import functools
from typing import Any, AsyncIterator, Callable, List, Optional, Tuple, Type, TypeVar, Union

from .client import Client, Key, MemberType, Value, ValueInfo, ValueType, Watch
from ._library import Notification

__all__ = ["AsyncClient", "AsyncWatch", "connect"]

_T = TypeVar("_T")


async def connect(login: Optional[str] = None, password: Optional[str] = None, **keywords: Any) -> "AsyncClient":
    """Connects on a worker thread; takes the arguments of :class:`shdcli.Client`."""
    worker = concurrent.futures.ThreadPoolExecutor(max_workers=1, thread_name_prefix="shdcli-aio")
    loop = asyncio.get_running_loop()
    try:
        client = await loop.run_in_executor(worker, functools.partial(Client, login, password, **keywords))
    except BaseException:
        worker.shutdown(wait=False)
        raise
    return AsyncClient(client, worker)


class AsyncWatch:
    """A watch whose notifications are taken with ``async for`` (or ``await next_event()``).

    The iteration ends when the watch is removed, or when no notification arrived within its
    ``timeout`` seconds (None: no limit).
    """

    def __init__(self, owner: "AsyncClient", section: Key, on_change: bool, data: Optional[Key],
                 timeout: Optional[float]) -> None:
        self._owner = owner
        self._section = section
        self._on_change = on_change
        self._data = data
        self.timeout = timeout
        self._queue: "asyncio.Queue[Optional[Notification]]" = asyncio.Queue()
        self._watch: Optional[Watch] = None
        self._ended = False

    async def start(self) -> "AsyncWatch":
        """Registers the request (``async with`` does this)."""
        loop = asyncio.get_running_loop()

        def deliver(notification: Notification) -> None:  # on the library's notifying thread
            loop.call_soon_threadsafe(self._queue.put_nowait, notification)

        self._watch = await self._owner._run(self._owner.client.watch, self._section, deliver,
                                             on_change=self._on_change, data=self._data)
        return self

    @property
    def request_id(self) -> int:
        """The request ID (0 before start)."""
        return 0 if self._watch is None else self._watch.request_id

    async def remove(self) -> None:
        """Removes the request and ends the iterations."""
        if self._watch is not None and not self._ended:
            self._ended = True
            await self._owner._run(self._watch.remove)
        self._ended = True
        self._queue.put_nowait(None)

    async def next_event(self, timeout: Optional[float] = None) -> Optional[Notification]:
        """Returns the next notification, or None when none came within ``timeout`` seconds (None:
        no limit) or the watch was removed."""
        try:
            event = await asyncio.wait_for(self._queue.get(), timeout)
        except asyncio.TimeoutError:
            return None
        if event is None:
            self._queue.put_nowait(None)
        return event

    def __aiter__(self) -> AsyncIterator[Notification]:
        return self._events()

    async def _events(self) -> AsyncIterator[Notification]:
        while True:
            event = await self.next_event(self.timeout)
            if event is None:
                return
            yield event

    async def __aenter__(self) -> "AsyncWatch":
        return await self.start()

    async def __aexit__(self, *exc: object) -> None:
        await self.remove()


class AsyncClient:
    """The methods of :class:`shdcli.Client` as coroutines, run on the client's worker thread.

    Made by :func:`connect`. ``async with`` disconnects at the end; ``client`` is the Client.
    """

    client: Client

    def __init__(self, client: Client, worker: concurrent.futures.ThreadPoolExecutor) -> None:
        self.client = client
        self._worker = worker

    async def _run(self, function: Callable[..., _T], *args: Any, **keywords: Any) -> _T:
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(self._worker, functools.partial(function, *args, **keywords))

    @property
    def server(self) -> str:
        """The "host:port" of the registry server."""
        return self.client.server

    async def disconnect(self) -> None:
        """Closes the connection and stops the worker thread."""
        try:
            await self._run(self.client.disconnect)
        finally:
            self._worker.shutdown(wait=False)

    async def __aenter__(self) -> "AsyncClient":
        return self

    async def __aexit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                        traceback: object) -> None:
        await self.disconnect()

    # ---- values ----

    async def get(self, parent_path: Key, name: Key) -> Value:
        """See Client.get."""
        return await self._run(self.client.get, parent_path, name)

    async def set(self, parent_path: Key, name: Key, value: Union[Value, bytes, bytearray]) -> None:
        """See Client.set."""
        await self._run(self.client.set, parent_path, name, value)

    async def get_text(self, parent_path: Key, name: Key) -> Tuple[Union[ValueType, int], str]:
        """See Client.get_text."""
        return await self._run(self.client.get_text, parent_path, name)

    async def set_text(self, parent_path: Key, name: Key, text: str, value_type: Union[ValueType, int]) -> None:
        """See Client.set_text."""
        await self._run(self.client.set_text, parent_path, name, text, value_type)

    async def get_bytes(self, parent_path: Key, name: Key) -> bytes:
        """See Client.get_bytes."""
        return await self._run(self.client.get_bytes, parent_path, name)

    async def get_type(self, parent_path: Key, name: Key) -> Union[ValueType, int]:
        """See Client.get_type."""
        return await self._run(self.client.get_type, parent_path, name)

    async def value_exists(self, parent_path: Key, name: Key) -> bool:
        """See Client.value_exists."""
        return await self._run(self.client.value_exists, parent_path, name)

    async def create_value(self, parent_path: Key, name: Key, value_type: Union[ValueType, int],
                           rights: Optional[Key] = None) -> None:
        """See Client.create_value."""
        await self._run(self.client.create_value, parent_path, name, value_type, rights)

    async def delete_value(self, parent_path: Key, name: Key) -> None:
        """See Client.delete_value."""
        await self._run(self.client.delete_value, parent_path, name)

    async def set_rights(self, path: Key, member: Key, member_type: Union[MemberType, int], rights: Key) -> None:
        """See Client.set_rights."""
        await self._run(self.client.set_rights, path, member, member_type, rights)

    # ---- directories ----

    async def create_dir(self, parent_path: Key, name: Key, rights: Key = "") -> None:
        """See Client.create_dir."""
        await self._run(self.client.create_dir, parent_path, name, rights)

    async def dir_exists(self, parent_path: Key, name: Key) -> bool:
        """See Client.dir_exists."""
        return await self._run(self.client.dir_exists, parent_path, name)

    async def rename_dir(self, parent_path: Key, old_name: Key, new_name: Key) -> None:
        """See Client.rename_dir."""
        await self._run(self.client.rename_dir, parent_path, old_name, new_name)

    async def delete_dir(self, parent_path: Key, name: Key, force: bool = False) -> None:
        """See Client.delete_dir."""
        await self._run(self.client.delete_dir, parent_path, name, force)

    async def list_subdirs(self, path: Key) -> List[str]:
        """See Client.list_subdirs."""
        return await self._run(self.client.list_subdirs, path)

    async def list_values(self, path: Key) -> List[ValueInfo]:
        """See Client.list_values."""
        return await self._run(self.client.list_values, path)

    async def items(self, path: Key) -> List[Tuple[str, Value]]:
        """Returns the (name, value) pairs of Client.items as a list."""
        return await self._run(lambda: list(self.client.items(path)))

    async def walk(self, path: Key = "/") -> AsyncIterator[Tuple[str, List[str], List[ValueInfo]]]:
        """Yields what Client.walk yields, each directory listed on the worker thread."""
        steps = self.client.walk(path)

        def advance() -> Optional[Tuple[str, List[str], List[ValueInfo]]]:
            return next(steps, None)

        while True:
            step = await self._run(advance)
            if step is None:
                return
            yield step

    # ---- XML ----

    async def get_xml(self, path: Key) -> str:
        """See Client.get_xml."""
        return await self._run(self.client.get_xml, path)

    async def set_xml(self, parent_path: Key, xml: Union[str, bytes, bytearray]) -> None:
        """See Client.set_xml."""
        await self._run(self.client.set_xml, parent_path, xml)

    async def add_xml(self, parent_path: Key, xml: Union[str, bytes, bytearray]) -> None:
        """See Client.add_xml."""
        await self._run(self.client.add_xml, parent_path, xml)

    # ---- notifications ----

    def watch(self, section: Key, *, on_change: bool = False, data: Optional[Key] = None,
              timeout: Optional[float] = None) -> AsyncWatch:
        """Returns an AsyncWatch of the changes under section, registered by ``async with`` (or
        ``await watch.start()``); see Client.watch for the arguments."""
        return AsyncWatch(self, section, on_change, data, timeout)
