import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from sandbox import Sandbox  # noqa: E402


@pytest.fixture
def sandbox():
    with Sandbox() as box:
        yield box


@pytest.fixture
def bare_sandbox():
    """A sandbox without the fake vhci_hcd tree."""
    with Sandbox(fake_vhci=False) as box:
        yield box


@pytest.fixture
def syslog_sandbox():
    """A sandbox whose /dev/log is a receiver the test can read."""
    with Sandbox(syslog=True) as box:
        yield box


def pytest_configure(config):
    if os.geteuid() != 0:
        raise pytest.UsageError("black-box tests run as root")
