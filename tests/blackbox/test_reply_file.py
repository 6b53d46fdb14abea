"""The "-r" reply file of a command invocation: a reply can hold a stored secret, so the file is
owner-only and a link planted at its path is never written through (files planted by another user:
test_planted_files.py)."""
import os
import shlex

import pytest

from sandbox import ktclient_binary
from secret_client import READ_SECRET, SECRET, running  # noqa: F401 (fixture)


def run_with_umask(sandbox, umask, args):
    """The command invocation under a umask that would let others read what it creates."""
    command = " ".join(shlex.quote(a) for a in [ktclient_binary()] + args)
    return sandbox.run_shell(f"umask {umask:03o} && exec {command}")


@pytest.mark.parametrize("existing_mode", [None, 0o644], ids=["new file", "existing file"])
def test_reply_file_is_owner_only_and_holds_the_reply_exactly(sandbox, running, existing_mode):
    target = sandbox.work / "reply.txt"
    if existing_mode is not None:
        target.write_text("an older and longer reply that must go\n")
        os.chmod(target, existing_mode)
    result = run_with_umask(sandbox, 0, ["-r", "reply.txt", "-t", READ_SECRET])
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert target.read_bytes() == (SECRET + "\n").encode()
    assert oct(target.stat().st_mode & 0o7777) == oct(0o600)


def test_planted_link_is_not_followed_and_the_reply_goes_to_the_console(sandbox, running):
    victim = sandbox.work / "victim.txt"
    victim.write_text("keep\n")
    os.chmod(victim, 0o644)
    link = sandbox.work / "reply.txt"
    link.symlink_to(victim)
    result = sandbox.run(["-r", "reply.txt", "-t", READ_SECRET])
    # The file cannot be used: the reply is printed, the reason is on stderr, and the exit says so.
    assert (result.returncode, result.stdout, result.stderr) == (
        2, SECRET + "\n", f"Reply file {link} cannot be used: it is a symbolic link\n")
    assert victim.read_text() == "keep\n"
    assert oct(victim.stat().st_mode & 0o7777) == oct(0o644)
    assert link.is_symlink() and os.readlink(link) == str(victim)
