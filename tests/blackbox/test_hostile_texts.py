"""Texts a hostile server sends with line ends and other control characters: they show as escapes
in the log file and in LIST, DEVICE INFO and SERVER INFO, so they can neither forge a log record
nor split a report's lines."""
import re
import signal

from peers import FakeServer, client_args_for
from reports import list_reply

FORGED = "2026-01-01 00:00:00 ERROR :forged log line"
SCRIPT = {
    "hello": {"serverName": "Evil\x1b[2JHub", "hostname": "benchhost", "serverSerial": "S\r1",
              "interfaceName": "lo\n", "serverMajor": 6, "serverMinor": 1, "serverRevision": 2},
    "after_login": [
        {"send_message": "MSG_DEVICE_INFO",
         "args": {"address": 7, "vendor": "Ac\rme", "product": "Wid\nget\x7f", "idVendor": 1,
                  "idProduct": 42, "state": 1, "deviceSerial": "S\tN"}},
        {"send_message": "MSG_SERVER_MESSAGE", "args": {"key": f"Hello\n{FORGED}"}},
    ],
}


def test_control_characters_from_a_server_show_as_escapes(sandbox):
    server = FakeServer(sandbox, script=SCRIPT)
    log = sandbox.work / "k.log"
    client = sandbox.start(client_args_for(sandbox, server))
    try:
        assert sandbox.wait_for(lambda: log.exists() and "forged" in log.read_text(),
                                timeout=15, interval=0.2), (client.stderr, server.records())
        lines = log.read_text().splitlines()
        assert not any(line.startswith(FORGED) for line in lines), lines
        assert [line[19:] for line in lines if "forged" in line] == \
            [f" INFO  :Hello\\n{FORGED} (127.0.0.1:{server.port})"]

        listed = sandbox.run(["-t", "LIST"], timeout=10)
        assert (listed.returncode, listed.stdout) == (0, list_reply(
            f"Evil\\x1B[2JHub (benchhost:{server.port}) ",
            ["   --> Wid\\nget\\x7F (benchhost.7) "]))

        info = sandbox.run(["-t", "DEVICE INFO,benchhost.7"], timeout=10)
        assert (info.returncode, info.stdout) == (
            0, "ADDRESS: benchhost.7\nVENDOR: Ac\\rme\nVENDOR ID: 0x0001\nPRODUCT: Wid\\nget\\x7F\n"
               "PRODUCT ID: 0x002a\nSERIAL: S\\tN\nIN USE BY: NO ONE\n\n")

        about = sandbox.run(["-t", "SERVER INFO,Evil\x1b[2JHub"], timeout=10)
        assert about.returncode == 0, about
        assert re.fullmatch(
            re.escape("NAME: Evil\\x1B[2JHub\nVERSION: 6.1.2\nSTATE: Logged in\n"
                      f"ADDRESS: 127.0.0.1 (127.0.0.1)\nPORT: {server.port}\nCONNECTED FOR: ")
            + r"\d+" + re.escape(" sec\nCONNECTION ID: 1\nINTERFACE: lo\\n\n"
                                 "SERIAL NUMBER: S\\r1\n\n"), about.stdout), about.stdout
    finally:
        client.signal(signal.SIGTERM)
        assert client.wait(timeout=15) == 0
