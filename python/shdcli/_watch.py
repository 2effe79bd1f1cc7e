"""Watch: a registered notification request of a Client, with its queue of notifications when it
has no callback."""

import queue
from typing import TYPE_CHECKING, Iterator, Optional

from ._library import Notification

if TYPE_CHECKING:
    from .client import Client

__all__ = ["Watch"]


class Watch:
    """A registered notification request.

    ``remove()`` (or leaving a ``with`` block) removes it. A watch made without a callback queues
    its notifications: iterate over it (``for n in watch``) or call ``next_event(timeout)``. The
    iteration ends when the watch is removed, or when no notification arrived within its
    ``timeout`` seconds (None: wait as long as it takes).
    """

    client: "Client"
    request_id: int
    timeout: Optional[float]

    def __init__(self, client: "Client", request_id: int = 0, *, timeout: Optional[float] = None,
                 queued: bool = False) -> None:
        self.client = client
        self.request_id = request_id
        self.timeout = timeout
        self._removed = False
        self._queue: "Optional[queue.SimpleQueue[Optional[Notification]]]" = queue.SimpleQueue() if queued else None

    def _deliver(self, notification: Notification) -> None:
        # Runs on the library's notifying thread.
        if self._queue is not None:
            self._queue.put(notification)

    def _ended(self) -> None:
        # The request is gone (removed, or its connection closed): wake an iteration.
        self._removed = True
        if self._queue is not None:
            self._queue.put(None)

    @property
    def removed(self) -> bool:
        """Whether the request was removed (by remove(), unwatch, unwatch_all or disconnect)."""
        return self._removed

    def remove(self) -> None:
        """Removes the request. Removing it again, or after its connection was closed, does nothing."""
        if self._removed or self.client.closed:
            self._ended()
            return
        self.client.unwatch(self)

    def next_event(self, timeout: Optional[float] = None) -> Optional[Notification]:
        """Returns the next queued notification, waiting at most ``timeout`` seconds (None: no
        limit); None when none came in time or the watch was removed and nothing is left."""
        if self._queue is None:
            raise TypeError("this watch hands its notifications to its callback; watch without one to iterate")
        if timeout is not None and timeout < 0:
            raise ValueError("timeout must not be negative")
        try:
            event = self._queue.get(timeout=timeout)
        except queue.Empty:
            return None
        if event is None:
            self._queue.put(None)  # keep the end visible to later calls
        return event

    def events(self, timeout: Optional[float] = None) -> Iterator[Notification]:
        """Yields the queued notifications until the watch is removed or none arrived within
        ``timeout`` seconds (None: no limit)."""
        while True:
            event = self.next_event(timeout)
            if event is None:
                return
            yield event

    def __iter__(self) -> Iterator[Notification]:
        return self.events(self.timeout)

    def __enter__(self) -> "Watch":
        return self

    def __exit__(self, *exc: object) -> None:
        self.remove()

    def __repr__(self) -> str:
        return "<shdcli.Watch request_id=%d%s>" % (self.request_id, " removed" if self._removed else "")
