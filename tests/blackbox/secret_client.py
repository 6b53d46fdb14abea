"""A running client whose configuration holds a secret that a command can read back: what the
"-r" reply file tests write. Test files import the fixture by name."""
import signal

import pytest

SECRET = "hunter2 \u00e4"
READ_SECRET = "CONFIG_READ_STRING,/General/KeyPassword"


def start_with_config(sandbox, text):
    """A foreground client whose configuration file holds `text`, once its channels answer;
    returns the client and the file."""
    config = sandbox.work / "k.ini"
    config.write_text(text)
    log = sandbox.work / "k.log"
    client = sandbox.start(["-e", "-c", str(config), "-l", str(log)])
    assert sandbox.wait_for(lambda: log.exists() and "IPC available" in log.read_text()), \
        client.stderr
    return client, config


@pytest.fixture
def running(sandbox):
    """A foreground client whose configuration holds SECRET."""
    client, _ = start_with_config(sandbox, f"[General]\nKeyPassword={SECRET}\n")
    yield client
    client.signal(signal.SIGTERM)
    assert client.wait(timeout=15) == 0
