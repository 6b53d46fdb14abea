"""FUSE file systems whose server says that everything in it is root's (mode 0600, one link), as
any user can mount one where /etc/fuse.conf has user_allow_other: mounted in the sandbox's own
mount namespace for uid 65534 ("nobody") with allow_other, on nobody's file /tmp/k.ini, or on
nobody's directory /tmp/fs holding the file. Such a file, and such a directory on the way, counts
as the user's who mounted it: refused with the reason as "-c", "-l" and "-r", before anything is
read or written. Root's own FUSE mount is used as any file is. Each row states the exact texts."""
from pathlib import Path

import pytest

from peers import PEER_SECONDS
from sandbox import copy_into
from secret_client import running  # noqa: F401 (fixture)
from test_planted_files import NOBODY, VERSION, ended

HOOK = "[Events]\nonClientBeforeBind=touch /tmp/hook-ran\n[General]\nPlanted=1\n"
ON_FILE = f"it is on a FUSE file system mounted by another user (uid {NOBODY})"
ON_DIRECTORY = f"the directory /tmp/fs is on a FUSE file system mounted by another user (uid {NOBODY})"


def mount_claiming_root(box, where, name, uid=NOBODY, text=HOOK):
    """The FUSE file system mounted at `where` ("file": on /tmp/NAME; "directory": on /tmp/fs,
    holding NAME); returns the path of the file it serves."""
    fuse = copy_into(box.work, Path(__file__).with_name("planted_fuse.py"))
    point = f"/tmp/{name}" if where == "file" else "/tmp/fs"
    make = f"touch {point}" if where == "file" else f"mkdir -m 0755 {point}"
    assert box.run_shell(f"{make} && chown {uid}:{uid} {point}").returncode == 0
    ready = box.work / f"fuse-{where}.ready"
    box.start_process(["/usr/bin/python3", str(fuse), point, "--uid", str(uid), "--ready-file",
                       str(ready), "--max-seconds", str(PEER_SECONDS), "--claims-root", "--file",
                       name, "--text", text], f"fuse-{where}")
    assert box.wait_for(lambda: ready.exists(), timeout=60), \
        (box.work / f"fuse-{where}.err").read_text()
    path = point if where == "file" else f"{point}/{name}"
    # What root is shown: a file of its own.
    seen = box.run_shell(f"test -f {path} && stat -c '%u %a %h' {path}")
    assert seen.stdout == "0 600 1\n", seen
    return path


def served(box, path):
    return box.run_shell(f"cat {path}").stdout


SHAPES = [("file", ON_FILE), ("directory", ON_DIRECTORY)]


@pytest.mark.parametrize("where, reason", SHAPES, ids=[s[0] for s in SHAPES])
def test_config_file_on_another_users_fuse_is_refused(sandbox, where, reason):
    path = mount_claiming_root(sandbox, where, "k.ini")
    client = sandbox.start(["-e", "-c", path, "-l", str(sandbox.work / "k.log")])
    assert ended(sandbox, client) == 1, client.stderr
    assert (client.stdout, client.stderr) == (
        f"Configuration file {path} cannot be used: {reason}\n", "")
    assert served(sandbox, path) == HOOK
    assert not (sandbox.work / "k.log").exists()


@pytest.mark.parametrize("daemon", [False, True], ids=["foreground", "daemon"])
@pytest.mark.parametrize("where, reason", SHAPES, ids=[s[0] for s in SHAPES])
def test_log_file_on_another_users_fuse_is_refused(sandbox, where, reason, daemon):
    path = mount_claiming_root(sandbox, where, "k.log", text="")
    client = sandbox.start(["-e", "-l", path] + (["-n"] if daemon else []))
    assert ended(sandbox, client) == 1, client.stderr
    assert (client.stdout, client.stderr) == ("", f"Log file {path} cannot be used: {reason}\n")
    assert served(sandbox, path) == ""
    assert not sandbox.exists("/run/ktclient.pid")


@pytest.mark.parametrize("where, reason", SHAPES, ids=[s[0] for s in SHAPES])
def test_reply_file_on_another_users_fuse_gets_nothing(sandbox, running, where, reason):
    path = mount_claiming_root(sandbox, where, "reply.txt", text="")
    result = sandbox.run(["-r", path, "-t", "VERSION"], timeout=15)
    assert (result.returncode, result.stdout, result.stderr) == (
        2, VERSION, f"Reply file {path} cannot be used: {reason}\n")
    assert served(sandbox, path) == ""


def test_reply_file_on_roots_own_fuse_is_written(sandbox, running):
    path = mount_claiming_root(sandbox, "directory", "reply.txt", uid=0, text="")
    result = sandbox.run(["-r", path, "-t", "VERSION"], timeout=15)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert served(sandbox, path) == VERSION
