"""The whole client from the outside: a fake server reporting two devices, LIST showing them in
its exact layout, and EVT carrying a rename through to that server."""
import signal
import time

from peers import FakeServer, client_args_for
from reports import list_reply

SERIAL = "00000000-0000-0000-0000-00000000fa4e"
OTHER_CLIENT_UUID = "ff" * 16
IP_127_0_0_2 = int.from_bytes(bytes([127, 0, 0, 2]), "little")  # as the wire carries it

SCRIPT = {
    "hello": {"serverName": "Bench hub", "hostname": "benchhost", "serverSerial": SERIAL},
    "after_login": [
        {"send_message": "MSG_DEVICE_INFO",
         "args": {"address": 7, "product": "Widget", "idVendor": 1, "idProduct": 42,
                  "state": 1}},
        {"send_message": "MSG_DEVICE_INFO",
         "args": {"address": 9, "product": "Gadget", "nickname": "Label printer",
                  "idVendor": 2, "idProduct": 43, "state": 3,
                  "boundConnectionUUID": OTHER_CLIENT_UUID, "boundConnectionIp": IP_127_0_0_2,
                  "clientId": "bob"}},
    ],
}


def list_text(port):
    return list_reply(f"Bench hub (benchhost:{port}) ",
                      ["   --> Widget (benchhost.7) ",
                       "   --> Label printer (benchhost.9) (In-use by:bob at 127.0.0.2)"])


def test_list_shows_both_devices_and_evt_renames_the_server(sandbox):
    server = FakeServer(sandbox, script=SCRIPT)
    log = sandbox.work / "k.log"
    client = sandbox.start(client_args_for(sandbox, server))
    try:
        assert sandbox.wait_for(lambda: log.exists() and "IPC available" in log.read_text()), \
            client.stderr

        listed = None

        def both_listed():
            nonlocal listed
            listed = sandbox.run(["-t", "LIST"], timeout=10)
            return "(benchhost.9)" in listed.stdout

        assert sandbox.wait_for(both_listed, timeout=15, interval=0.2), (listed, server.records())
        assert (listed.returncode, listed.stdout) == (0, list_text(server.port))

        new_name = "Büro, 2. Stock"
        rename = sandbox.run(["-t", f'EVT,<RenameServerPayload eventId="18" '
                                    f'serverSerial="{SERIAL}" serverName="{new_name}"/>'])
        assert (rename.returncode, rename.stdout) == (0, "OK\n")
        assert server.wait_for_received("MSG_RENAME_SERVER"), server.records()
        received = server.received("MSG_RENAME_SERVER")
        assert [r["type"] for r in received] == [40]
        assert bytes.fromhex(received[0]["payload"]) == new_name.encode("utf-8")

        broken = sandbox.run(["-t", "EVT,<RenameServerPayload eventId="])
        assert (broken.returncode, broken.stdout) == (2, "ERROR:XML load failed\n")
        # A payload of another event's class (or none) is refused, never handed to a handler.
        for xml, reply in [
                ('<StringPayload eventId="58" string="benchhost.7"/>',
                 "ERROR: Event 58 (ID_USE_DEVICE) carries a payload of class "
                 "QualifiedAddressPayload, not StringPayload"),
                (f'<ReversePayload eventId="18" serverSerial="{SERIAL}"/>',
                 "ERROR: Event 18 (ID_RENAME_SERVER) carries a payload of class "
                 "RenameServerPayload, not ReversePayload"),
                ('<Nothing eventId="15"/>',
                 "ERROR: Event 15 (ID_DEVICE_INFO) carries a payload of class DeviceEvent, "
                 "not Nothing")]:
            refused = sandbox.run(["-t", "EVT," + xml])
            assert (refused.returncode, refused.stdout) == (2, reply + "\n"), xml
        time.sleep(0.3)
        assert len(server.received("MSG_RENAME_SERVER")) == 1
        assert "assert" not in log.read_text() + client.stderr
    finally:
        client.signal(signal.SIGTERM)
        assert client.wait(timeout=15) == 0
