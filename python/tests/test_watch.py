"""Watches: callbacks on the library's notifying thread, and their lifetime."""

import gc
import threading
import weakref

import pytest

import shdcli
from shdcli import Action
from conftest import Recorder, USERS


def names(events, action=None):
    return [(e.action, e.name) for e in events if action is None or e.action == action]


def test_watch_receives_changes(alice, area, recorder):
    watch = alice.watch(area, recorder)
    assert isinstance(watch, shdcli.Watch) and watch.request_id != 0
    alice.set(area, "v\u00e9", 1)
    alice.set(area, "v\u00e9", 2)
    alice.delete_value(area, "v\u00e9")
    want = [(Action.CREATED, "v\u00e9"), (Action.MODIFIED, "v\u00e9"), (Action.DELETED, "v\u00e9")]
    assert recorder.wait_for(lambda events: len(events) >= 3), recorder.events
    assert names(recorder.events) == want
    assert {e.request_id for e in recorder.events} == {watch.request_id}
    assert {e.parent_path for e in recorder.events} == {area}
    assert all(e.data is None for e in recorder.events)
    # Callbacks run on the library's notifying thread, not on the caller's.
    assert threading.get_ident() not in recorder.threads
    watch.remove()


def test_on_change_skips_writes_that_change_nothing(alice, area, recorder):
    alice.set(area, "v", 1)
    alice.watch(area, recorder, on_change=True)
    alice.set(area, "v", 1)      # unchanged: no notification
    alice.set(area, "v", 2)
    alice.set(area, "last", 0)
    # Notifications of one connection arrive in order: once "last" is here, an unchanged write
    # that had been reported would be here too.
    assert recorder.wait_for(lambda events: (Action.CREATED, "last") in names(events))
    assert names(recorder.events) == [(Action.MODIFIED, "v"), (Action.CREATED, "last")]


@pytest.mark.parametrize("data, expected", [("value", "42"), ("type", "integer"), ("", "42")])
def test_rich_watch_sends_data(alice, area, recorder, data, expected):
    alice.watch(area, recorder, data=data)
    alice.set(area, "n", 42)
    assert recorder.wait_for(lambda events: len(events) >= 1)
    assert recorder.events[0].data == expected
    if data == "type":
        with pytest.raises(shdcli.ServerInvalidArgumentError):
            alice.watch(area, recorder, data="colour")


def _watch_with_a_callback_nobody_else_holds(client, path, seen):
    def callback(notification):
        seen.append(notification)
        with condition:
            condition.notify_all()
    condition = threading.Condition()
    watch = client.watch(path, callback)
    return watch, weakref.ref(callback), condition


def test_callback_lives_as_long_as_its_request(alice, area):
    seen = []
    watch, ref, condition = _watch_with_a_callback_nobody_else_holds(alice, area, seen)
    gc.collect()
    assert ref() is not None  # kept by the package while the request is registered
    alice.set(area, "a", 1)
    with condition:
        assert condition.wait_for(lambda: len(seen) >= 1, timeout=30)
    watch.remove()
    gc.collect()
    assert ref() is None      # released once the request is removed
    # Changes after the removal reach the other requests and never the released callback.
    sentinel = Recorder()
    alice.watch(area, sentinel)
    alice.set(area, "a", 2)
    assert sentinel.wait_for(lambda events: len(events) >= 1)
    assert names(seen) == [(Action.CREATED, "a")]


def test_removing_while_notifications_arrive(alice, area):
    # Requests removed while their notifications are queued or being delivered: late deliveries
    # find no callback and call nothing; the process and the notifying thread carry on.
    refs = []
    for round_ in range(10):
        seen = []
        watch, ref, _ = _watch_with_a_callback_nobody_else_holds(alice, area, seen)
        refs.append(ref)
        for n in range(20):
            alice.set(area, "r%d" % round_, n)
        watch.remove()
    gc.collect()
    assert all(ref() is None for ref in refs)
    sentinel = Recorder()
    alice.watch(area, sentinel)
    alice.set(area, "after", 1)
    assert sentinel.wait_for(lambda events: (Action.CREATED, "after") in names(events))


def test_disconnect_and_unwatch_all_forget_callbacks(library, area):
    from conftest import USERS
    client = shdcli.Client("bob", USERS["bob"][0], library=library)
    seen = []
    _, first, _ = _watch_with_a_callback_nobody_else_holds(client, area, seen)
    client.unwatch_all()
    gc.collect()
    assert first() is None
    _, second, _ = _watch_with_a_callback_nobody_else_holds(client, area, seen)
    client.disconnect()
    gc.collect()
    assert second() is None


def test_callback_may_call_the_library(alice, area):
    answers = []
    done = threading.Event()

    def callback(notification):
        answers.append(alice.get(notification.parent_path, notification.name))
        done.set()

    alice.watch(area, callback)
    alice.set(area, "x", "\U0001F600")
    assert done.wait(30)
    assert answers == ["\U0001F600"]


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_failing_callback_does_not_stop_later_notifications(alice, area, recorder):
    def callback(notification):
        recorder(notification)
        if notification.name == "boom":
            raise RuntimeError("callback failure")

    alice.watch(area, callback)
    alice.set(area, "boom", 1)
    alice.set(area, "fine", 1)
    assert recorder.wait_for(lambda events: (Action.CREATED, "fine") in names(events))


def test_watch_as_an_iterator(alice, area):
    with alice.watch(area, timeout=30) as watch:
        for n in range(3):
            alice.set(area, "v", n)
        events = []
        for event in watch:
            events.append(event)
            if len(events) == 3:
                break
        assert [(e.action, e.path) for e in events] == [(Action.CREATED, area + "/v"),
                                                        (Action.MODIFIED, area + "/v"),
                                                        (Action.MODIFIED, area + "/v")]
        # Nothing more is coming: a bounded wait answers None, and a bounded iteration ends.
        assert watch.next_event(timeout=0.05) is None
        assert list(watch.events(timeout=0.05)) == []
    assert watch.removed
    assert watch.next_event() is None and list(watch) == []  # a removed watch ends at once
    watch.remove()  # again: nothing to do
    with pytest.raises(TypeError):
        next(iter(alice.watch(area, Recorder())))  # a callback watch has no queue


def test_removing_a_watch_ends_an_iteration_in_another_thread(alice, area):
    watch = alice.watch(area)  # no timeout: only the removal ends the iteration
    seen = []
    started, got = threading.Event(), threading.Event()

    def consume():
        started.set()
        for event in watch:
            seen.append(event)
            got.set()

    consumer = threading.Thread(target=consume)
    consumer.start()
    assert started.wait(30)
    alice.set(area, "x", 1)
    assert got.wait(30)
    watch.remove()
    consumer.join(30)
    assert not consumer.is_alive()
    assert [(e.action, e.name) for e in seen] == [(Action.CREATED, "x")]


def test_disconnect_ends_the_iterations_of_its_watches(library, area):
    client = shdcli.Client("bob", USERS["bob"][0], library=library)
    first, second = client.watch(area), client.watch(area)
    client.disconnect()
    assert first.removed and second.removed
    assert list(first) == [] and first.next_event(timeout=30) is None
    first.remove()  # after the disconnect: nothing to do, no error
    with second:
        pass


def test_many_clients_iterate_their_watches_at_once(library, alice, area):
    # Four connections, each with a watch taken on its own thread, while one writer writes: each
    # sees every change, in the order written.
    clients = [shdcli.Client("bob", USERS["bob"][0], library=library) for _ in range(4)]
    try:
        watches = [c.watch(area, timeout=30) for c in clients]
        results = [[] for _ in watches]

        def take(index):
            for event in watches[index]:
                results[index].append(event.name)
                if len(results[index]) == 50:
                    return

        threads = [threading.Thread(target=take, args=(i,)) for i in range(4)]
        for thread in threads:
            thread.start()
        for n in range(50):
            alice.set(area, "n%02d" % n, n)
        for thread in threads:
            thread.join(60)
        assert all(not thread.is_alive() for thread in threads)
        assert results == [["n%02d" % n for n in range(50)]] * 4
    finally:
        for c in clients:
            c.disconnect()
