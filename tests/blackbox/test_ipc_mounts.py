"""File systems mounted at the IPC paths by another user (uid 65534, "nobody"): a FUSE mount needs
only a directory (or a file) of one's own, and root itself may not look into it. The root client
detaches them and starts with working control channels; a control channel that still cannot be
made ends the start, foreground and daemon alike, with exit 1 and the reason. A FUSE file system
mounted with allow_other (what /etc/fuse.conf's user_allow_other lets any user ask for) whose
server never answers holds nothing either: neither root's start nor root's command asks it
anything."""
import re
import signal
from pathlib import Path

import pytest

from peers import PEER_SECONDS
from sandbox import copy_into

NOBODY = 65534
VERSION = "5.4.9\n"


def plant_mounts(box):
    """nobody's FUSE file system at /tmp/ktclient, two file systems stacked on nobody's directory
    /tmp/ktclient_ipc and one on nobody's file /tmp/ktclient_response (the last two made in the
    sandbox's own mount namespace, as a FUSE mount would be)."""
    fuse = copy_into(box.work, Path(__file__).with_name("planted_fuse.py"))
    planted = box.run_shell(
        f"mkdir /tmp/ktclient /tmp/ktclient_ipc && touch /tmp/ktclient_response /tmp/theirs && "
        f"chown {NOBODY}:{NOBODY} /tmp/ktclient /tmp/ktclient_ipc /tmp/ktclient_response "
        f"/tmp/theirs && "
        f"mount -t tmpfs -o uid={NOBODY},gid={NOBODY},mode=0777 tmpfs /tmp/ktclient_ipc && "
        f"mount -t tmpfs -o uid={NOBODY},gid={NOBODY},mode=0777 tmpfs /tmp/ktclient_ipc && "
        "mount --bind /tmp/theirs /tmp/ktclient_response")
    assert planted.returncode == 0, planted
    box.start_process(["/usr/bin/python3", str(fuse), "/tmp/ktclient", "--uid", str(NOBODY),
                       "--ready-file", str(box.work / "fuse.ready"),
                       "--max-seconds", str(PEER_SECONDS)],
                      "fuse")
    assert box.wait_for(lambda: (box.work / "fuse.ready").exists(), timeout=60), \
        (box.work / "fuse.err").read_text()
    # Root may not even look at what nobody mounted there.
    denied = box.run_shell("stat /tmp/ktclient")
    assert "Permission denied" in denied.stderr, denied


# Each IPC path, and what its user makes there to mount on: the kind of what the client makes.
MOUNT_POINTS = {"/tmp/ktclient": "mkdir", "/tmp/ktclient_response": "touch",
                "/tmp/ktclient_ipc": "mkdir", "/tmp/ktclient.lock": "touch"}


def mount_silent(box, path):
    """nobody's FUSE file system that never answers, mounted with allow_other on nobody's own
    directory or file at `path`."""
    fuse = copy_into(box.work, Path(__file__).with_name("planted_fuse.py"))
    name = path.rsplit("/", 1)[1]
    make = f"{MOUNT_POINTS[path]} {path}"
    assert box.run_shell(f"{make} && chown {NOBODY}:{NOBODY} {path}").returncode == 0
    ready = box.work / f"{name}.ready"
    box.start_process(["/usr/bin/python3", str(fuse), path, "--uid", str(NOBODY), "--ready-file",
                       str(ready), "--max-seconds", str(PEER_SECONDS), "--silent"], name)
    assert box.wait_for(ready.exists, timeout=60), (box.work / f"{name}.err").read_text()
    assert [line for line in mounted_at_ipc_paths(box) if f" {path} " in line], path


# A hang guard, far above the second a start takes on a busy machine: before the change the start
# and the command waited on the silent server for good.
ANSWERS_WITHIN = 60


def test_start_beside_silent_fuse_mounts_at_every_ipc_path_answers(sandbox):
    for path in MOUNT_POINTS:
        mount_silent(sandbox, path)
    log = sandbox.work / "k.log"
    client = sandbox.start(["-e", "-l", str(log)])
    assert sandbox.wait_for(lambda: log.exists() and "IPC available" in log.read_text(),
                            timeout=ANSWERS_WITHIN), (client.stderr, client.running())
    version = sandbox.run(["-t", "VERSION"], timeout=ANSWERS_WITHIN)
    assert (version.returncode, version.stdout) == (0, VERSION), version
    sandbox.assert_channels_answer_owner_only(VERSION.rstrip("\n"))
    assert mounted_at_ipc_paths(sandbox) == []
    # The lock is taken before the log starts: what stood at its path is told on standard error.
    said = [re.sub(r"^\S+ \S+ \S+ *:", "", line) for line in log.read_text().splitlines()] + [
        re.sub(r"^\S+: ", "", line) for line in client.stderr.splitlines()]
    for path in MOUNT_POINTS:
        detached = f"Found 1 file system(s) mounted at {path}, not ours: detached them"
        assert [line for line in said if line.endswith(detached)], (path, said)
    client.exits_at_once_on_request()


def stale_fifos(box):
    """Root's FIFOs of a client that is gone."""
    assert box.run_shell("mkfifo -m 0600 /tmp/ktclient /tmp/ktclient_response").returncode == 0


def reader_of_the_request(box):
    """Root's FIFOs and a reader of the request FIFO (a client that takes the request)."""
    stale_fifos(box)
    box.start_process(["/bin/sh", "-c", f"exec cat /tmp/ktclient > {box.work}/request.txt"],
                      "reader")


# (row, the path nobody mounts on, what root has there besides, exact stdout)
COMMAND_ROWS = [
    ("request", "/tmp/ktclient", None, "No response from IPC server\n"),
    ("lock", "/tmp/ktclient.lock", stale_fifos, "No response from IPC server\n"),
    ("response", "/tmp/ktclient_response", reader_of_the_request,
     "IPC client, server response open failed, error 1 (Operation not permitted)\n"),
]


@pytest.mark.parametrize("row, path, besides, out", COMMAND_ROWS, ids=[r[0] for r in COMMAND_ROWS])
def test_roots_command_beside_a_silent_fuse_mount_answers(sandbox, row, path, besides, out):
    if besides is not None:
        besides(sandbox)
    mount_silent(sandbox, path)
    result = sandbox.run(["-t", "VERSION"], timeout=ANSWERS_WITHIN)
    assert (result.returncode, result.stdout, result.stderr) == (2, out, "")
    if row == "response":
        assert (sandbox.work / "request.txt").read_text() == "VERSION"


def mounted_at_ipc_paths(box):
    return [line for line in box.run_shell("cat /proc/self/mountinfo").stdout.splitlines()
            if " /tmp/ktclient" in line]


@pytest.mark.parametrize("daemon", [False, True], ids=["foreground", "daemon"])
def test_mounts_at_the_ipc_paths_are_detached_and_the_channels_work(sandbox, daemon):
    plant_mounts(sandbox)
    log = sandbox.work / "k.log"
    if daemon:
        result = sandbox.run(["-n", "-e", "-l", str(log)])
        assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    else:
        client = sandbox.start(["-e", "-l", str(log)])
        assert sandbox.wait_for(lambda: log.exists() and "IPC available" in log.read_text()), \
            (client.stderr, log.read_text() if log.exists() else "")
    assert sandbox.run(["-t", "VERSION"]).stdout == VERSION
    sandbox.assert_channels_answer_owner_only(VERSION.rstrip("\n"))
    assert mounted_at_ipc_paths(sandbox) == []
    messages = [re.sub(r"^\S+ \S+ \S+ *:", "", line) for line in log.read_text().splitlines()]
    for path, count in (("/tmp/ktclient", 1), ("/tmp/ktclient_response", 1),
                        ("/tmp/ktclient_ipc", 2)):
        assert (f"Found {count} file system(s) mounted at {path}, not ours: detached them"
                in messages), messages
    assert sandbox.run(["-t", "EXIT"]).stdout == "OK\n"
    if daemon:
        assert sandbox.wait_for(lambda: not sandbox.exists("/run/ktclient.pid"), timeout=15)
    else:
        assert client.wait(timeout=15) == 0


CANNOT_START = ("Ostravine cannot be started: its control channel /tmp/ktclient cannot be made, "
                "error 30 (Read-only file system)\n")


@pytest.mark.parametrize("daemon", [False, True], ids=["foreground", "daemon"])
def test_control_channel_that_cannot_be_made_ends_the_start(sandbox, daemon):
    assert sandbox.run_shell("mount -o remount,ro /tmp").returncode == 0
    runs = sandbox.run_shell("ls -A /run").stdout
    log = sandbox.work / "k.log"
    client = sandbox.start(["-e", "-l", str(log)] + (["-n"] if daemon else []))
    if not sandbox.wait_for(lambda: not client.running(), timeout=10):
        client.signal(signal.SIGKILL)
        client.wait()
        pytest.fail("the client kept running without its control channels")
    assert client.wait() == 1
    if daemon:
        assert (client.stdout, client.stderr) == ("", CANNOT_START)
    else:
        assert (client.stdout, client.stderr) == (CANNOT_START, "")
    assert "ERROR :" + CANNOT_START.rstrip("\n") in [
        re.sub(r"^\S+ \S+ ", "", line) for line in log.read_text().splitlines()]
    assert sandbox.run_shell("ls -A /run").stdout == runs  # no pid file
    assert sandbox.run_shell("ls -A /tmp").stdout == ""
