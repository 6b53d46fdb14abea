"""A running client whose configuration holds a secret that a command can read back: what the
"-r" reply file tests write. Test files import the fixture by name."""
import signal

import pytest

SECRET = "hunter2 \u00e4"
READ_SECRET = "CONFIG_READ_STRING,/General/KeyPassword"


@pytest.fixture
def running(sandbox):
    """A foreground client whose configuration holds SECRET."""
    config = sandbox.work / "k.ini"
    config.write_text(f"[General]\nKeyPassword={SECRET}\n")
    log = sandbox.work / "k.log"
    client = sandbox.start(["-e", "-c", str(config), "-l", str(log)])
    assert sandbox.wait_for(lambda: log.exists() and "IPC available" in log.read_text()), \
        client.stderr
    yield client
    client.signal(signal.SIGTERM)
    assert client.wait(timeout=15) == 0
