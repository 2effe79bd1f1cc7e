"""A foreign SOAP stack as a client of shd-server: zeep, generated from the WSDL that shd-server
serves, through a session of every operation group, plain and over TLS."""

import requests
import zeep
from zeep.transports import Transport


def client_for(server, scheme="http", verify=None):
    session = requests.Session()
    session.trust_env = False  # loopback only: no proxy, and the CA given here, not the environment's
    if verify:
        session.verify = verify
    wsdl = "%s://127.0.0.1:%d/?wsdl" % (scheme, server.port)
    return zeep.Client(wsdl, transport=Transport(session=session, timeout=30, operation_timeout=30))


def session_of_every_group(client):
    s = client.service
    connect = s.Connect(**{"i-sCallerAddress": "", "i-sLogin": "alice", "i-sPassword": "alice-pw"})
    assert connect["m-iResult"] == 0
    auth = {"m-uiCallerID": connect["m-uiCallerID"], "m-sLogin": "alice", "m-sPassword": "alice-pw"}

    def call(name, **args):
        return getattr(s, name)(**{"i-CallerID": auth}, **args)

    assert s.GetVersion()  # the server's version text

    # Directories.
    assert call("CreateDirectory", **{"i-sParentPath": "/", "i-sDirName": "plant", "i-sRights": ""}) == 0
    assert call("DirExists", **{"i-sParentPath": "/", "i-sDirName": "plant"})["m-bExist"] is True
    assert call("CreateDirectory", **{"i-sParentPath": "/plant", "i-sDirName": "old", "i-sRights": ""}) == 0
    assert call("RenameDir", **{"i-sParentPath": "/plant", "i-sOldDirName": "old", "i-sNewDirName": "new"}) == 0
    assert call("GetNumberOfSubdirs", **{"i-sParentPath": "/plant"})["m-uiNbSubdirs"] == 1
    assert call("GetSubdirByIndex", **{"i-sParentPath": "/plant", "i-uiIndex": 0})["m-sSubdirName"] == "new"

    # Values of each type, byte text and wide text.
    assert call("SetIntValue", **{"i-sParentPath": "/plant", "i-sName": "speed", "i-iValue": -7}) == 0
    assert call("GetIntValueByName", **{"i-sParentPath": "/plant", "i-sName": "speed"})["m-iValue"] == -7
    assert call("SetFloatValue", **{"i-sParentPath": "/plant", "i-sName": "ratio", "i-fValue": 0.25}) == 0
    assert call("GetFloatValueByName", **{"i-sParentPath": "/plant", "i-sName": "ratio"})["m-fValue"] == 0.25
    assert call("SetBoolValue", **{"i-sParentPath": "/plant", "i-sName": "on", "i-bValue": True}) == 0
    assert call("GetBoolValueByName", **{"i-sParentPath": "/plant", "i-sName": "on"})["m-bValue"] is True
    assert call("SetStringValue", **{"i-sParentPath": "/plant", "i-sName": "label", "i-sValue": "line 1"}) == 0
    assert call("GetStringValueByName", **{"i-sParentPath": "/plant", "i-sName": "label"})["m-sValue"] == "line 1"
    text = "caf\u00e9 \u20ac \U0001F600"
    assert call("SetStringValue-utf8", **{"i-sParentPath": "/plant", "i-sName": "wide", "i-sValue": text}) == 0
    assert call("GetStringValueByName-utf8", **{"i-sParentPath": "/plant", "i-sName": "wide"})["m-sValue"] == text
    assert call("GetValueType", **{"i-sParentPath": "/plant", "i-sName": "speed"})["m-eType"] == "eInteger"
    info = call("GetValueInfoByIndex", **{"i-sParentPath": "/plant", "i-uiIndex": 0})
    assert info["m-sName"] == "speed"
    assert call("ValueExists", **{"i-sParentPath": "/plant", "i-sName": "ratio"})["m-bExist"] is True
    assert call("DeleteValue", **{"i-sParentPath": "/plant", "i-sName": "ratio"}) == 0
    assert call("SetRights", **{"i-sParentPath": "/plant", "i-sMemberName": "bob", "i-MemberType": "e-User",
                                "i-sMemberRights": "r-----"}) == 0

    # XML subtrees.
    xml = call("GetXMLDataTree", **{"i-sParentPath": "/plant"})["m-sBuffer"]
    assert '<directory name="plant">' in xml
    assert call("CreateDirectory", **{"i-sParentPath": "/", "i-sDirName": "copy", "i-sRights": ""}) == 0
    assert call("AddXMLDataTree", **{"i-sParentPath": "/copy", "i-sXMLData": xml}) == 0
    assert call("SetXMLDataTree", **{"i-sParentPath": "/copy", "i-sXMLData": xml}) == 0
    assert call("GetIntValueByName", **{"i-sParentPath": "/copy/plant", "i-sName": "speed"})["m-iValue"] == -7

    # Notification requests (no listener address: nothing is sent) and administration.
    added = call("AddNotificationRequest", **{"i-sNamespaceSection": "/plant"})
    assert added["m-iResult"] == 0
    assert call("RemoveNotificationRequest", **{"i-uiRequestID": added["m-uiRequestID"]}) == 0
    assert call("DeleteDirectory", **{"i-sParentPath": "/", "i-sDirName": "copy", "i-bForceDelete": True}) == 0
    assert s.Command(**{"i-sLogin": "alice", "i-sPassword": "alice-pw", "i-Cmd": "eCMDDump",
                        "i-sParam1": "interop.xml"}) == 0
    assert call("Disconnect") == 0


def test_every_operation_group_plain(server):
    session_of_every_group(client_for(server))


def test_every_operation_group_over_tls(tls_server):
    session_of_every_group(client_for(tls_server, "https", tls_server.ca_file))
