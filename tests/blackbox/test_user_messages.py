"""What is meant for the user reaches the log as a message-level record: a server's alert and a
bind the server refused."""
import re
import signal

import pytest

from peers import start_served_client
from sandbox import Sandbox

FILE_LINE = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d "


@pytest.fixture
def box():
    with Sandbox(fuse_vhci=True) as sandbox:
        yield sandbox


def start_client(box, script):
    server, client, _, log = start_served_client(box, script)
    return server, client, log


def log_text(log):
    return log.read_text() if log.exists() else ""


def test_a_servers_alert_reaches_the_log(box):
    alert = "Hub 3 is going down for maintenance at 20:00 (50%)"
    server, client, log = start_client(box, {
        "hello": {"hostname": "benchhost"},
        "after_login": [{"send_message": "MSG_SERVER_ALERT", "args": {"text": alert}}]})
    try:
        assert box.wait_for(lambda: alert in log_text(log), timeout=15), log_text(log)
        assert re.search("^" + FILE_LINE + "INFO  :" + re.escape(alert) + "$", log_text(log),
                         re.MULTILINE), log_text(log)
    finally:
        client.signal(signal.SIGTERM)
        assert client.wait(timeout=15) == 0


def test_a_bind_the_server_failed_answers_failed_and_tells_the_user(box):
    server, client, log = start_client(box, {
        "hello": {"hostname": "benchhost"},
        "devices": [{"address": 7, "bindStatuses": [-1]}]})
    try:
        assert box.wait_for(lambda: "(benchhost.7)" in box.run(["-t", "LIST"]).stdout,
                            timeout=20, interval=0.2), log_text(log)
        used = box.run(["-t", "USE,benchhost.7"], timeout=15)
        assert (used.returncode, used.stdout) == (1, "FAILED\n"), used
        assert box.wait_for(lambda: "There was a error using this device." in log_text(log),
                            timeout=10), log_text(log)
        # The text's own line break (before an empty detail) shows as "\n": one record, one line.
        assert re.search("^" + FILE_LINE + r"INFO  :There was a error using this device\.\\n$",
                         log_text(log), re.MULTILINE), log_text(log)
    finally:
        client.signal(signal.SIGTERM)
        assert client.wait(timeout=15) == 0
