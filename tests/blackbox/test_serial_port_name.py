"""A device's serial-port name, as the client driver reports it (ID_SET_DEVICE_COM_PORT, 106),
reaches the registry and LIST shows it in front of the device."""
import signal

from peers import FakeServer, client_args_for
from reports import list_reply

SCRIPT = {
    "hello": {"serverName": "Bench hub", "hostname": "benchhost"},
    "after_login": [
        {"send_message": "MSG_DEVICE_INFO",
         "args": {"address": 7, "product": "Widget", "idVendor": 1, "idProduct": 42,
                  "state": 1}},
    ],
}


def port_event(address, connection_id, name):
    return (f'EVT,<AddressConnIdStringPayload eventId="106" address="{address}" '
            f'connectionId="{connection_id}" string="{name}"/>')


def test_serial_port_name_reaches_list(sandbox):
    server = FakeServer(sandbox, script=SCRIPT)
    client = sandbox.start(client_args_for(sandbox, server))
    try:
        assert sandbox.wait_for(lambda: "(benchhost.7)" in sandbox.run(["-t", "LIST"]).stdout,
                                timeout=15, interval=0.2), (server.records(), client.stderr)

        for command in (port_event(7, 1, "ttyUSB0"), port_event(7, 2, "ttyUSB9")):
            result = sandbox.run(["-t", command])
            assert (result.returncode, result.stdout) == (0, "OK\n")
        listed = sandbox.run(["-t", "LIST"])
        assert (listed.returncode, listed.stdout) == (
            0, list_reply(f"Bench hub (benchhost:{server.port}) ",
                          ["   --> (ttyUSB0) Widget (benchhost.7) "]))
    finally:
        client.signal(signal.SIGTERM)
        assert client.wait(timeout=15) == 0
