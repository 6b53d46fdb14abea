"""Files another local user (uid 65534, "nobody") plants in the sticky, world-writable /tmp
before the root client uses the paths it is given ("-c", "-r", "-l") or its own IPC paths. Each
row states the exact reply and exit code."""
import re
import shlex
import signal

import pytest

from secret_client import READ_SECRET, SECRET, running  # noqa: F401 (fixture)

NOBODY = 65534
VERSION = "5.4.9\n"


def as_nobody(sandbox, script):
    """Runs a shell script inside the sandbox as uid 65534, in /tmp."""
    result = sandbox.run_shell(
        f"cd /tmp && setpriv --reuid={NOBODY} --regid={NOBODY} --clear-groups "
        f"/bin/sh -c {shlex.quote(script)}")
    assert result.returncode == 0, result
    return result


def listing(sandbox, folder="/tmp"):
    """Names, owners, modes and sizes in a folder of the sandbox."""
    return sandbox.run_shell(f"ls -lAn --time-style=+ {folder} | sort").stdout


def ended(sandbox, client, timeout=10):
    """The client's exit code once it ended within the bound, else None (then it is killed)."""
    if not sandbox.wait_for(lambda: not client.running(), timeout=timeout):
        client.signal(signal.SIGKILL)
        client.wait()
        return None
    return client.wait()


# -- "-c" ----------------------------------------------------------------------------------------

def plant_config_with_hook(box):
    as_nobody(box, "printf '[Events]\\nonClientBeforeBind=touch /tmp/hook-ran\\n' > k.ini")


def plant_link_to_roots_file(box):
    box.run_shell("printf '[General]\\nX=1\\n' > /tmp/root.ini && chmod 0644 /tmp/root.ini")
    as_nobody(box, "ln -s /tmp/root.ini k.ini")


def plant_group_writable_file_of_root(box):
    box.run_shell("printf '[General]\\nX=1\\n' > /tmp/k.ini && chmod 0664 /tmp/k.ini")


def plant_link_of_root_to_link_of_nobody(box):
    box.run_shell("printf '[General]\\nX=1\\n' > /tmp/root.ini && chmod 0600 /tmp/root.ini")
    as_nobody(box, "ln -s /tmp/root.ini nobody.ini")
    box.run_shell("ln -s /tmp/nobody.ini /tmp/k.ini")


# (row, planting, exact stdout)
CONFIG_REFUSED = [
    ("file-of-another-user-with-a-hook", plant_config_with_hook,
     "Configuration file /tmp/k.ini cannot be used: it belongs to another user (uid 65534)\n"),
    ("link-of-another-user-to-roots-file", plant_link_to_roots_file,
     "Configuration file /tmp/k.ini cannot be used: the link /tmp/k.ini belongs to another user "
     "(uid 65534)\n"),
    ("file-group-can-write", plant_group_writable_file_of_root,
     "Configuration file /tmp/k.ini cannot be used: group or others can write it\n"),
    ("roots-link-to-a-link-of-another-user", plant_link_of_root_to_link_of_nobody,
     "Configuration file /tmp/k.ini cannot be used: the link /tmp/nobody.ini belongs to another "
     "user (uid 65534)\n"),
]


@pytest.mark.parametrize("row, plant, text", CONFIG_REFUSED, ids=[r[0] for r in CONFIG_REFUSED])
def test_planted_config_file_is_refused_before_anything_is_written(sandbox, row, plant, text):
    plant(sandbox)
    before = listing(sandbox)
    contents = sandbox.run_shell("cat /tmp/root.ini /tmp/k.ini 2>/dev/null").stdout
    client = sandbox.start(["-e", "-c", "/tmp/k.ini", "-l", "/tmp/k.log"])
    assert ended(sandbox, client) == 1, client.stderr
    assert (client.stdout, client.stderr) == (text, "")
    # No log, no IPC pipes, no hook, and every planted or linked file as it was.
    assert listing(sandbox) == before
    assert sandbox.run_shell("cat /tmp/root.ini /tmp/k.ini 2>/dev/null").stdout == contents


# -- "-r" ----------------------------------------------------------------------------------------

# (row, planting, command, exact stdout, exact stderr)
REPLY_REFUSED = [
    ("fifo", "mkfifo -m 0666 reply.txt", "VERSION", VERSION,
     "Reply file /tmp/reply.txt cannot be used: it is not a regular file\n"),
    ("file-of-another-user", "printf 'nobody\\n' > reply.txt && chmod 0644 reply.txt",
     READ_SECRET, SECRET + "\n",
     "Reply file /tmp/reply.txt cannot be used: it belongs to another user (uid 65534)\n"),
    ("link-of-another-user", "ln -s /tmp/elsewhere reply.txt", READ_SECRET, SECRET + "\n",
     "Reply file /tmp/reply.txt cannot be used: it is a symbolic link\n"),
]


@pytest.mark.parametrize("row, plant, command, out, err", REPLY_REFUSED,
                         ids=[r[0] for r in REPLY_REFUSED])
def test_planted_reply_file_gets_nothing_and_the_reply_goes_to_the_console(
        sandbox, running, row, plant, command, out, err):
    as_nobody(sandbox, plant)
    before = listing(sandbox)
    planted = sandbox.run_shell("cat /tmp/reply.txt 2>/dev/null; true", timeout=5).stdout \
        if row == "file-of-another-user" else ""
    result = sandbox.run(["-r", "/tmp/reply.txt", "-t", command], timeout=15)
    assert (result.returncode, result.stdout, result.stderr) == (2, out, err)
    assert listing(sandbox) == before
    if row == "file-of-another-user":
        assert sandbox.run_shell("cat /tmp/reply.txt").stdout == planted


def test_reply_file_of_the_user_running_the_command_is_still_written(sandbox, running):
    result = sandbox.run(["-r", "/tmp/reply.txt", "-t", READ_SECRET])
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert sandbox.run_shell("stat -c '%u %a' /tmp/reply.txt; cat /tmp/reply.txt").stdout == \
        f"0 600\n{SECRET}\n"


# -- "-l" ----------------------------------------------------------------------------------------

# (row, planting, exact stderr)
LOG_REFUSED = [
    ("fifo", "mkfifo -m 0666 k.log",
     "Log file /tmp/k.log cannot be used: it is not a regular file\n"),
    ("file-of-another-user", "printf 'nobody\\n' > k.log && chmod 0666 k.log",
     "Log file /tmp/k.log cannot be used: it belongs to another user (uid 65534)\n"),
    ("link-of-another-user", "ln -s /tmp/elsewhere.log k.log",
     "Log file /tmp/k.log cannot be used: it is a symbolic link\n"),
]


@pytest.mark.parametrize("daemon", [False, True], ids=["foreground", "daemon"])
@pytest.mark.parametrize("row, plant, err", LOG_REFUSED, ids=[r[0] for r in LOG_REFUSED])
def test_planted_log_file_ends_the_start_with_the_reason(sandbox, row, plant, err, daemon):
    as_nobody(sandbox, plant)
    before = listing(sandbox)
    runs = sandbox.run_shell("ls -A /run").stdout
    client = sandbox.start(["-e", "-l", "/tmp/k.log"] + (["-n"] if daemon else []))
    assert ended(sandbox, client) == 1, client.stderr
    assert (client.stdout, client.stderr) == ("", err)
    assert listing(sandbox) == before  # nothing written, no IPC pipes
    assert sandbox.run_shell("ls -A /run").stdout == runs  # no pid file


# -- the IPC paths -------------------------------------------------------------------------------

DEPTH = 100


PLANT_TREE = """
import os, sys
os.umask(0o022)
os.chdir("/tmp")
os.mkdir(sys.argv[1])
os.chdir(sys.argv[1])
for level in range(int(sys.argv[2])):
    open("f", "w").close()
    if level < int(sys.argv[2]) - 1:
        os.mkdir("d")
        os.chdir("d")
"""


def plant_deep_tree(box, top):
    """DEPTH directories below one another at `top`, each also holding a file."""
    as_nobody(box, f"/usr/bin/python3 -c {shlex.quote(PLANT_TREE)} {top} {DEPTH}")


def test_deep_trees_at_the_ipc_paths_do_not_stop_a_daemon(sandbox):
    plant_deep_tree(sandbox, "ktclient")
    plant_deep_tree(sandbox, "ktclient_ipc")
    log = sandbox.work / "k.log"
    result = sandbox.run(["-n", "-e", "-l", str(log)])
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert sandbox.wait_for(lambda: log.exists() and "IPC available" in log.read_text()), \
        log.read_text() if log.exists() else ""
    assert sandbox.run(["-t", "VERSION"]).stdout == VERSION
    # Over the socket too: its directory was one of the trees.
    reply = sandbox.run_shell(
        "printf 'VERSION\\004' | socat -t 5 - UNIX-CONNECT:/tmp/ktclient_ipc/socket")
    assert reply.stdout == VERSION.rstrip("\n")
    messages = [re.sub(r"^\S+ \S+ \S+ *:", "", line) for line in log.read_text().splitlines()]
    for top in ("/tmp/ktclient", "/tmp/ktclient_ipc"):
        assert (f"Found a directory of uid {NOBODY} with mode 0755 at {top}, not ours: moved it "
                f"aside and removed it ({2 * DEPTH} entries)") in messages, messages
    assert not [name for name in sandbox.run_shell("ls -A /tmp").stdout.split()
                if ".found-" in name]
    pid = sandbox.path("/run/ktclient.pid").stdout.strip()
    sandbox.run_shell(f"kill -TERM {pid}")
    assert sandbox.wait_for(lambda: not sandbox.exists("/run/ktclient.pid"), timeout=15)


# A chain of directories, one inside the other, at /tmp/ktclient_ipc; with a stop file, nobody
# goes on adding levels at its bottom until the file appears (600 s and EXTENDED_AT_MOST levels
# at most: a bound for the machine, not the client).
CHAIN = r"""
import os, sys, time
levels, ready, stop = int(sys.argv[1]), sys.argv[2], sys.argv[3]
os.chdir("/tmp")
os.mkdir("ktclient_ipc")
os.chdir("ktclient_ipc")
for _ in range(levels):
    os.mkdir("d")
    os.chdir("d")
with open(ready + ".part", "w"):
    pass
os.rename(ready + ".part", ready)
deadline, added = time.monotonic() + 600, 0
while stop != "-" and not os.path.exists(stop) and time.monotonic() < deadline \
        and added < int(sys.argv[4]):
    for _ in range(1000):
        os.mkdir("d")
        os.chdir("d")
    added += 1000
"""
EXTENDED_AT_MOST = 1_500_000
# A hang guard, far above the seconds a start takes beside any planted tree on a busy machine:
# before the change the chain held the start for as long as nobody extended it, and longer.
ANSWERS_WITHIN = 60
BEYOND_THE_BOUND = re.compile(
    rf"Found a directory of uid {NOBODY} with mode 0755 at /tmp/ktclient_ipc, not ours: moved it "
    r"aside to /tmp/ktclient_ipc\.(new|found)-[0-9a-f]{16}; removed 0 entries, then stopped, "
    r"error 39 \(Directory not empty\)")


def start_until_it_answers(sandbox, log):
    """A client started beside what nobody planted, once its control channel is up."""
    client = sandbox.start(["-e", "-l", str(log)])
    assert sandbox.wait_for(lambda: log.exists() and "IPC available" in log.read_text(),
                            timeout=ANSWERS_WITHIN), (client.stderr, client.running())
    return client


@pytest.mark.parametrize("levels, extended", [(300_000, False), (100_000, True)],
                         ids=["chain", "chain-being-extended"])
def test_a_start_beside_a_chain_of_directories_answers(sandbox, levels, extended):
    """Past 65,536 levels the rest of the chain stays under the name it was moved to."""
    shared = sandbox.folder_for_everyone()
    ready, stop = shared / "ready", shared / "stop"
    sandbox.start_process(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                           "/usr/bin/python3", "-c", CHAIN, str(levels), str(ready),
                           str(stop) if extended else "-", str(EXTENDED_AT_MOST)], "chain")
    try:
        assert sandbox.wait_for(ready.exists, timeout=600), (sandbox.work / "chain.err").read_text()
        log = sandbox.work / "k.log"
        client = start_until_it_answers(sandbox, log)
    finally:
        stop.touch()
    version = sandbox.run(["-t", "VERSION"], timeout=ANSWERS_WITHIN)
    assert (version.returncode, version.stdout) == (0, VERSION), version
    sandbox.assert_channels_answer_owner_only(VERSION.rstrip("\n"))
    messages = [re.sub(r"^\S+ \S+ \S+ *:", "", line) for line in log.read_text().splitlines()]
    assert [m for m in messages if BEYOND_THE_BOUND.fullmatch(m)], messages
    client.exits_at_once_on_request()


# nobody's own FIFO at the request path and own lock file beside it, locked as a running client's
# turn is, for as long as the stop file is missing (600 s at most).
HELD_LOCK = r"""
import fcntl, os, sys, time
ready, stop = sys.argv[1], sys.argv[2]
os.umask(0o022)
os.mkfifo("/tmp/ktclient", 0o600)
lock = os.open("/tmp/ktclient.lock", os.O_RDWR | os.O_CREAT, 0o644)
fcntl.flock(lock, fcntl.LOCK_EX)
with open(ready + ".part", "w"):
    pass
os.rename(ready + ".part", ready)
deadline = time.monotonic() + 600
while not os.path.exists(stop) and time.monotonic() < deadline:
    time.sleep(0.05)
"""
NOT_USED = ("Permission denied reaching the running client: its control channel /tmp/ktclient "
            f"belongs to nobody (uid {NOBODY}), not to this user or root, and is not used\n")


def test_another_users_fifo_and_held_lock_file_are_no_running_client(sandbox):
    """Before the change both waited 30 s for nobody's lock, taken for a running client's."""
    shared = sandbox.folder_for_everyone()
    ready, stop = shared / "ready", shared / "stop"
    sandbox.start_process(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                           "/usr/bin/python3", "-c", HELD_LOCK, str(ready), str(stop)], "holder")
    try:
        assert sandbox.wait_for(ready.exists, timeout=60), (sandbox.work / "holder.err").read_text()
        command = sandbox.run(["-t", "VERSION"], timeout=120)
        assert (command.returncode, command.stdout, command.stderr) == (2, NOT_USED, "")
        log = sandbox.work / "k.log"
        client = start_until_it_answers(sandbox, log)
    finally:
        stop.touch()
    assert sandbox.run(["-t", "VERSION"]).stdout == VERSION
    sandbox.assert_channels_answer_owner_only(VERSION.rstrip("\n"))
    # The lock is taken before the log starts: what stood at its path is told on standard error.
    said = [re.sub(r"^\S+ \S+ \S+ *:", "", line) for line in log.read_text().splitlines()] + [
        re.sub(r"^\S+: ", "", line) for line in client.stderr.splitlines()]
    for found in (f"Found a FIFO of uid {NOBODY} with mode 0600 at /tmp/ktclient, not ours: moved "
                  "it aside and removed it (1 entries)",
                  f"Found a regular file of uid {NOBODY} with mode 0644 at /tmp/ktclient.lock, not "
                  "ours: moved it aside and removed it (1 entries)"):
        assert [line for line in said if line.endswith(found)], (found, said)
    client.exits_at_once_on_request()
