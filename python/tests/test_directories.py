"""Directories and listings as Python lists."""

import pytest

import shdcli
from shdcli import ValueInfo, ValueType


def test_listing(alice, area):
    assert alice.list_subdirs(area) == [] and alice.list_values(area) == []
    for name in ("line1", "ligne-\u00e9", "\U0001F600", "line4"):
        alice.create_dir(area, name)
    alice.set(area, "s", "x")
    alice.set(area, "i", 1)
    alice.set(area, "b", False)
    alice.set(area, "f", 1.5)
    assert alice.count_subdirs(area) == 4
    assert alice.count_values(area) == 4
    assert alice.list_subdirs(area) == ["line1", "ligne-\u00e9", "\U0001F600", "line4"]
    assert alice.list_values(area) == [ValueInfo("s", ValueType.STRING), ValueInfo("i", ValueType.INTEGER),
                                       ValueInfo("b", ValueType.BOOLEAN), ValueInfo("f", ValueType.FLOAT)]
    assert alice.subdir(area, 2) == "\U0001F600"
    assert alice.value_info(area, 3).type == ValueType.FLOAT
    with pytest.raises(shdcli.IndexOutOfRangeError):
        alice.subdir(area, 4)
    with pytest.raises(ValueError):
        alice.subdir(area, -1)


def test_long_names_are_not_cut(alice, area):
    # The index functions cut names to their buffer without notice: a full buffer is asked again.
    for n in (1, 1023, 1024):
        alice.create_dir(area, "d" * n)
        alice.set(area, "v" * n, n)
    assert alice.list_subdirs(area) == ["d", "d" * 1023, "d" * 1024]
    assert [v.name for v in alice.list_values(area)] == ["v", "v" * 1023, "v" * 1024]
    with pytest.raises(shdcli.TooLargeError):
        alice.create_dir(area, "d" * 1025)


def test_create_rename_delete(alice, area):
    alice.create_dir(area, "a")
    assert alice.dir_exists(area, "a")
    alice.rename_dir(area, "a", "b\u00e9")
    assert not alice.dir_exists(area, "a")
    assert alice.dir_exists(area, "b\u00e9")
    alice.create_dir(area + "/b\u00e9", "inner")
    with pytest.raises(shdcli.NotEmptyError):
        alice.delete_dir(area, "b\u00e9")
    alice.delete_dir(area, "b\u00e9", force=True)
    assert not alice.dir_exists(area, "b\u00e9")
    assert alice.list_subdirs(area) == []


def test_walk_and_items(alice, area):
    alice.create_dir(area, "a")
    alice.create_dir(area + "/a", "a1")
    alice.create_dir(area, "b")
    alice.set(area, "top", "t")
    alice.set(area + "/a", "x", 1)
    alice.set(area + "/a", "y", True)
    alice.set(area + "/a/a1", "z", 0.5)
    walked = [(path, subdirs, [v.name for v in values]) for path, subdirs, values in alice.walk(area)]
    assert walked == [(area, ["a", "b"], ["top"]), (area + "/a", ["a1"], ["x", "y"]),
                      (area + "/a/a1", [], ["z"]), (area + "/b", [], [])]
    # Names taken out of the yielded list are not walked into.
    pruned = []
    for path, subdirs, _ in alice.walk(area):
        pruned.append(path)
        if "a" in subdirs:
            subdirs.remove("a")
    assert pruned == [area, area + "/b"]
    assert list(alice.items(area + "/a")) == [("x", 1), ("y", True)]
    assert dict(alice.items(area + "/a/a1")) == {"z": 0.5}
    with pytest.raises(shdcli.PathNotFoundError):
        list(alice.walk(area + "/missing"))


def test_exists_answers_false_for_a_missing_parent(alice, area):
    assert alice.dir_exists(area + "/missing/deeper", "x") is False
    assert alice.value_exists(area + "/missing", "x") is False
    alice.create_dir(area, "here")
    assert alice.dir_exists(area, "here") is True
