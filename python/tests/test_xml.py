"""XML subtrees, dump and reload."""

import pytest

import shdcli

VALUES = {"s": "caf\u00e9 \U0001F600 <&>", "i": -5, "f": 0.1, "b": True, "e": ""}


def fill(client, path):
    for name, value in VALUES.items():
        client.set(path, name, value)
    client.create_dir(path, "sub\u00e9")
    client.set(path + "/sub\u00e9", "deep", "\u20ac")


def check(client, path):
    assert {name: client.get(path, name) for name in VALUES} == VALUES
    assert client.get(path + "/sub\u00e9", "deep") == "\u20ac"


def test_xml_round_trip(alice, area):
    alice.create_dir(area, "tree")
    fill(alice, area + "/tree")
    xml = alice.get_xml(area + "/tree")
    assert xml.lstrip().startswith("<?xml") and '<directory name="tree">' in xml
    alice.delete_dir(area, "tree", force=True)
    alice.set_xml(area, xml)
    check(alice, area + "/tree")
    # Adding what exists is refused; under another parent it adds a copy.
    with pytest.raises(shdcli.AlreadyExistsError):
        alice.add_xml(area, xml)
    alice.create_dir(area, "copy")
    alice.add_xml(area + "/copy", xml)
    check(alice, area + "/copy/tree")
    # A document with characters beyond ASCII, written by hand.
    alice.set_xml(area, '<directory name="hand"><value name="v" type="string">\u00e9\U0001F600</value></directory>')
    assert alice.get(area + "/hand", "v") == "\u00e9\U0001F600"
    with pytest.raises(shdcli.MalformedXmlError):
        alice.set_xml(area, "<directory name='x'><oops/></directory>")


def test_large_document_grows_the_buffer(alice, area):
    alice.create_dir(area, "big")
    for n in range(50):
        alice.set(area + "/big", "v%d" % n, "\u00e9" * 500)
    xml = alice.get_xml(area + "/big")
    assert len(xml) > 4096
    alice.delete_dir(area, "big", force=True)
    alice.set_xml(area, xml)
    assert alice.get(area + "/big", "v49") == "\u00e9" * 500


def test_dump_and_reload(alice, area, scratch):
    alice.create_dir(area, "tree")
    fill(alice, area + "/tree")
    target = scratch / "dump \u00e9.xml"
    alice.dump(area + "/tree", target)
    assert b"\r\n" in target.read_bytes()
    alice.delete_dir(area, "tree", force=True)
    alice.reload(area, target)
    check(alice, area + "/tree")
    with pytest.raises(shdcli.NotAvailableError):
        alice.reload(area, scratch / "missing.xml")
