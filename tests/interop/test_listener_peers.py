"""Foreign SOAP stacks on the notification side: zeep posting Notification and RichNotification
to the library's listener, and a spyne listener with its default validation receiving the
notifications shd-server posts."""

import shutil
import threading
from socketserver import ThreadingMixIn
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer, make_server

import requests
import zeep
from zeep.transports import Transport

from conftest import Recorder, ServerProcess, WAIT_SECONDS, free_port, fixtures, library_listening_on


def test_zeep_posts_notifications_to_the_library_listener(server):
    listener_port = free_port()
    library, folder = library_listening_on(server.port, listener_port)
    try:
        recorder = Recorder()
        with fixtures.shdcli.Client("alice", "alice-pw", library=library) as alice:
            plain = alice.watch("/", recorder)
            rich = alice.watch("/", recorder, data="value")
            session = requests.Session()
            session.trust_env = False
            client = zeep.Client("http://127.0.0.1:%d/notification.wsdl" % server.port,
                                 transport=Transport(session=session, timeout=30, operation_timeout=30))
            service = client.create_service("{urn:SHDNotification}SHDNotification",
                                            "http://127.0.0.1:%d/" % listener_port)
            answer = service.Notification(**{"i-uiCallerID": alice.caller_id, "i-uiRequestID": plain.request_id,
                                             "i-ActionType": "eModified", "i-sParentPath": "/plant",
                                             "i-sName": "speed"})
            assert answer == 0
            answer = service.RichNotification(**{"i-uiCallerID": alice.caller_id, "i-uiRequestID": rich.request_id,
                                                 "i-ActionType": "eCreated", "i-sParentPath": "/plant",
                                                 "i-sName": "label", "i-sData": "new text"})
            assert answer == 0
            assert recorder.wait_for(lambda events: len(events) >= 2)
            events = sorted(recorder.events, key=lambda e: e.request_id == rich.request_id)
            assert (events[0].parent_path, events[0].name, int(events[0].action)) == ("/plant", "speed", 2)
            assert (events[1].parent_path, events[1].name, events[1].data) == ("/plant", "label", "new text")
    finally:
        library.close()
        shutil.rmtree(folder, ignore_errors=True)


class _Quiet(WSGIRequestHandler):
    def log_message(self, *args):
        pass


class _ThreadingServer(ThreadingMixIn, WSGIServer):
    daemon_threads = True


def spyne_listener(received):
    """A notification listener written with spyne, default validation; records each call."""
    from spyne import Application, ComplexModel, Enum, Integer, ServiceBase, Unicode, UnsignedInteger32, rpc
    from spyne.protocol.soap import Soap11
    from spyne.server.wsgi import WsgiApplication

    ActionType = Enum("eUnknownType", "eCreated", "eModified", "eDeleted", "eReplaced",
                      type_name="E-SharedDataActionType")
    class SimpleResult(ComplexModel):
        __namespace__ = "urn:SHDNotification"
        _type_info = [("m-iResult", Integer)]

    def answer():
        result = SimpleResult()
        setattr(result, "m-iResult", 0)
        return result

    names = {"caller": "i-uiCallerID", "request": "i-uiRequestID", "action": "i-ActionType",
             "parent": "i-sParentPath", "name": "i-sName"}

    class Listener(ServiceBase):
        @rpc(UnsignedInteger32, UnsignedInteger32, ActionType, Unicode, Unicode, _returns=SimpleResult,
             _in_variable_names=names, _body_style="out_bare", _out_message_name="SimpleResult")
        def Notification(ctx, caller, request, action, parent, name):
            received.append(("Notification", caller, request, str(action), parent, name, None))
            return answer()

        @rpc(UnsignedInteger32, UnsignedInteger32, ActionType, Unicode, Unicode, Unicode, _returns=SimpleResult,
             _in_variable_names=dict(names, data="i-sData"), _body_style="out_bare",
             _out_message_name="SimpleResult")
        def RichNotification(ctx, caller, request, action, parent, name, data):
            received.append(("RichNotification", caller, request, str(action), parent, name, data))
            return answer()

    app = Application([Listener], tns="urn:SHDNotification", in_protocol=Soap11(validator="lxml"),
                      out_protocol=Soap11())
    return WsgiApplication(app)


def test_spyne_listener_receives_the_servers_notifications():
    received = []
    httpd = make_server("127.0.0.1", 0, spyne_listener(received), server_class=_ThreadingServer,
                        handler_class=_Quiet)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    # The validator compiles its schema on the first request, which can take longer than a
    # notification attempt may: one request of our own first.
    warm_up = requests.post("http://127.0.0.1:%d/" % httpd.server_port, data="<x/>",
                            headers={"Content-Type": "text/xml"}, timeout=WAIT_SECONDS)
    assert warm_up.status_code == 500  # a fault for what is no envelope
    server = ServerProcess(extra_lines="notify_timeout = 10\n")
    try:
        session = requests.Session()
        session.trust_env = False
        client = zeep.Client("http://127.0.0.1:%d/?wsdl" % server.port,
                             transport=Transport(session=session, timeout=30, operation_timeout=30))
        s = client.service
        connect = s.Connect(**{"i-sCallerAddress": "http://127.0.0.1:%d/" % httpd.server_port,
                               "i-sLogin": "alice", "i-sPassword": "alice-pw"})
        assert connect["m-iResult"] == 0
        auth = {"m-uiCallerID": connect["m-uiCallerID"], "m-sLogin": "alice", "m-sPassword": "alice-pw"}
        plain = s.AddNotificationRequest(**{"i-CallerID": auth, "i-sNamespaceSection": "/"})
        rich = s.AddRichNotificationRequest(**{"i-CallerID": auth, "i-sNamespaceSection": "/", "i-When": "eAlways",
                                               "i-sRequestedData": "value"})
        assert plain["m-iResult"] == 0 and rich["m-iResult"] == 0
        assert s.SetIntValue(**{"i-CallerID": auth, "i-sParentPath": "/", "i-sName": "speed", "i-iValue": 42}) == 0
        pause = threading.Event()
        for _ in range(WAIT_SECONDS * 20):
            if len(received) >= 2:
                break
            pause.wait(0.05)
        kinds = sorted(received)
        assert [k[0] for k in kinds] == ["Notification", "RichNotification"], received
        assert kinds[0][1:6] == (connect["m-uiCallerID"], plain["m-uiRequestID"], "eCreated", "/", "speed")
        assert kinds[1][2] == rich["m-uiRequestID"] and kinds[1][6] == "42"
        assert s.Disconnect(**{"i-CallerID": auth}) == 0
    finally:
        server.stop()
        httpd.shutdown()
        httpd.server_close()
