"""Another local user (uid 65534, "nobody") plants things at the control channels' paths again and
again, as fast as a loop can, while the root client starts: directories, or symbolic links to one
of root's files, and a tree of 60,000 files first. Each channel is made beside its path and put in
place in one step, so every start makes its channels and answers, foreground and daemon alike."""
import re
import signal
import time

import pytest

from test_planted_files import NOBODY, VERSION

PATHS = ["/tmp/ktclient", "/tmp/ktclient_response", "/tmp/ktclient_ipc", "/tmp/ktclient.lock"]
STARTS = 10

RACER = r"""
import os, sys, time
kind, stop, paths = sys.argv[1], sys.argv[2], sys.argv[3:]
deadline = time.monotonic() + 600
while not os.path.exists(stop) and time.monotonic() < deadline:
    for _ in range(200):
        for path in paths:
            try:
                if kind == "mkdir":
                    os.mkdir(path)
                else:
                    os.symlink("/etc/shadow", path)
            except OSError:
                pass
"""

TREE = r"""
import os, sys
os.mkdir(sys.argv[1])
for i in range(int(sys.argv[2])):
    os.close(os.open(f"{sys.argv[1]}/f{i}", os.O_CREAT | os.O_WRONLY, 0o644))
"""


def start_racer(box, kind):
    """nobody's loop over every path; returns the file whose existence stops it."""
    stop = box.work / "racer.stop"
    box.start_process(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                       "/usr/bin/python3", "-c", RACER, kind, str(stop)] + PATHS, "racer")
    # Under way once something of nobody's stands at the paths.
    assert box.wait_for(lambda: box.run_shell(
        f"test \"$(stat -c %u {PATHS[0]} 2>/dev/null)\" = {NOBODY}").returncode == 0,
        timeout=30), (box.work / "racer.err").read_text()
    return stop


def log_messages(log):
    return [re.sub(r"^\S+ \S+ \S+ *:", "", line) for line in log.read_text().splitlines()]


def assert_started(box, log, client=None):
    """The start made its channels, which answer and are root's alone."""
    assert box.wait_for(lambda: log.exists() and "IPC available" in log.read_text(), timeout=30), \
        (client.stderr if client else "", log.read_text() if log.exists() else "")
    assert client is None or client.running(), client.stderr
    assert box.run(["-t", "VERSION"]).stdout == VERSION
    box.assert_channels_answer_owner_only(VERSION.rstrip("\n"))
    messages = log_messages(log)
    assert not [m for m in messages if "lock file" in m], messages
    return messages


def assert_nothing_left_beside(box):
    names = box.run_shell("ls -A /tmp").stdout.split()
    assert not [name for name in names if ".new-" in name or ".found-" in name], names


@pytest.mark.parametrize("kind", ["mkdir", "symlink"])
def test_every_start_wins_against_a_replanting_loop(sandbox, kind):
    stop = start_racer(sandbox, kind)
    for start in range(STARTS):
        log = sandbox.work / f"k{start}.log"
        client = sandbox.start(["-e", "-l", str(log)])
        try:
            assert_started(sandbox, log, client)
        finally:
            client.signal(signal.SIGTERM)
        assert client.wait(timeout=15) == 0, client.stderr
    stop.touch()
    assert_nothing_left_beside(sandbox)


def test_a_daemon_starts_over_a_planted_tree_and_a_replanting_loop(sandbox):
    planted = sandbox.run_shell(
        f"setpriv --reuid={NOBODY} --regid={NOBODY} --clear-groups "
        f"/usr/bin/python3 -c '{TREE}' /tmp/ktclient_ipc 60000", timeout=300)
    assert planted.returncode == 0, planted
    stop = start_racer(sandbox, "mkdir")
    log = sandbox.work / "k.log"
    began = time.monotonic()
    result = sandbox.run(["-n", "-e", "-l", str(log)], timeout=120)
    # The lock is taken before the log starts: what stood at its path is told on standard error.
    unexpected = [line for line in result.stderr.splitlines()
                  if not re.fullmatch(r"\S+: Warning: Found a directory of uid 65534 with mode 0755 "
                                      r"at /tmp/ktclient\.lock, not ours: moved it aside and "
                                      r"removed it \(1 entries\)", line)]
    assert (result.returncode, result.stdout, unexpected) == (0, "", []), \
        (result, time.monotonic() - began)
    messages = assert_started(sandbox, log)
    assert (f"Found a directory of uid {NOBODY} with mode 0755 at /tmp/ktclient_ipc, not ours: "
            "moved it aside and removed it (60001 entries)") in messages, messages
    stop.touch()
    assert_nothing_left_beside(sandbox)
    pid = sandbox.path("/run/ktclient.pid").stdout.strip()
    sandbox.run_shell(f"kill -TERM {pid}")
    assert sandbox.wait_for(lambda: not sandbox.exists("/run/ktclient.pid"), timeout=15)
