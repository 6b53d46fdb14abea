"""The whole way to a file named with "-c", "-l" or "-r", and what the file is: a directory on the
way that another local user (uid 65534, "nobody") owns or that others can write without the
sticky bit, a second hard link to one of root's files, a kernel file on proc. Each is refused
before anything is written: a start ends with 1 and the reason, a reply goes to the console with
the reason on standard error and exit code 2. A file not made yet behind root's link to a
directory (/var/run to /run) is made where the link leads. Each row states the exact texts."""
import shlex
import signal

import pytest

from secret_client import running  # noqa: F401 (fixture)
from test_planted_files import NOBODY, VERSION, as_nobody, ended, listing
from sandbox import ktclient_binary

NOBODYS_DIR = f"the directory /tmp/nb belongs to another user (uid {NOBODY})"
OPEN_DIR = "group or others can write the directory /tmp/open, which is not sticky"
TWO_NAMES = "it has 2 hard links"


def plant_directory_of_nobody(box):
    """nobody's own directory in /tmp, in which root keeps (or would make) the file: nobody can
    swap the file, or the way to it, between the check and any later use by path."""
    as_nobody(box, "mkdir -m 0755 nb")
    box.run_shell("printf '[General]\\nX=1\\n' > /tmp/nb/k.ini && chmod 0600 /tmp/nb/k.ini")


def plant_open_directory(box):
    """A directory of root's that everyone can write, without the sticky bit."""
    box.run_shell("mkdir -m 0777 /tmp/open && printf '[General]\\nX=1\\n' > /tmp/open/k.ini && "
                  "chmod 0600 /tmp/open/k.ini")


def plant_link_of_root_into_nobodys_directory(box):
    plant_directory_of_nobody(box)
    box.run_shell("ln -s /tmp/nb/k.ini /tmp/k.ini")


def plant_second_name(box, name):
    """A second name in /tmp for one of root's files kept in a directory of root's. Any user can
    make one where fs.protected_hardlinks is 0; the host has it on and the setting is not the
    sandbox's own, so root stands in for nobody here."""
    box.run_shell("mkdir -m 0755 /tmp/root && printf '[General]\\nX=1\\n' > /tmp/root/file && "
                  f"chmod 0644 /tmp/root/file && ln /tmp/root/file /tmp/{name}")


# (row, planting, the path given to "-c", the reason)
CONFIG_REFUSED = [
    ("file-in-nobodys-directory", plant_directory_of_nobody, "/tmp/nb/k.ini", NOBODYS_DIR),
    ("missing-file-in-nobodys-directory", plant_directory_of_nobody, "/tmp/nb/new.ini",
     NOBODYS_DIR),
    ("file-in-a-directory-others-can-write", plant_open_directory, "/tmp/open/k.ini", OPEN_DIR),
    ("roots-link-into-nobodys-directory", plant_link_of_root_into_nobodys_directory,
     "/tmp/k.ini", NOBODYS_DIR),
    ("second-hard-link", lambda box: plant_second_name(box, "k.ini"), "/tmp/k.ini", TWO_NAMES),
]


@pytest.mark.parametrize("row, plant, path, reason", CONFIG_REFUSED,
                         ids=[r[0] for r in CONFIG_REFUSED])
def test_config_file_on_a_way_others_can_change_is_refused(sandbox, row, plant, path, reason):
    plant(sandbox)
    before = listing(sandbox) + listing(sandbox, "/tmp/*")
    client = sandbox.start(["-e", "-c", path, "-l", "/tmp/k.log"])
    assert ended(sandbox, client) == 1, client.stderr
    assert (client.stdout, client.stderr) == (
        f"Configuration file {path} cannot be used: {reason}\n", "")
    # No log, no IPC pipes, nothing made or changed (modes included).
    assert listing(sandbox) + listing(sandbox, "/tmp/*") == before


# (row, planting, the path given to "-l", the reason)
LOG_REFUSED = [
    ("file-in-nobodys-directory", plant_directory_of_nobody, "/tmp/nb/k.log", NOBODYS_DIR),
    ("file-in-a-directory-others-can-write", plant_open_directory, "/tmp/open/k.log", OPEN_DIR),
    ("second-hard-link", lambda box: plant_second_name(box, "k.log"), "/tmp/k.log", TWO_NAMES),
]


@pytest.mark.parametrize("daemon", [False, True], ids=["foreground", "daemon"])
@pytest.mark.parametrize("row, plant, path, reason", LOG_REFUSED, ids=[r[0] for r in LOG_REFUSED])
def test_log_file_on_a_way_others_can_change_is_refused(sandbox, row, plant, path, reason,
                                                        daemon):
    plant(sandbox)
    before = listing(sandbox) + listing(sandbox, "/tmp/*")
    runs = sandbox.run_shell("ls -A /run").stdout
    client = sandbox.start(["-e", "-l", path] + (["-n"] if daemon else []))
    assert ended(sandbox, client) == 1, client.stderr
    assert (client.stdout, client.stderr) == ("", f"Log file {path} cannot be used: {reason}\n")
    assert listing(sandbox) + listing(sandbox, "/tmp/*") == before
    assert sandbox.run_shell("ls -A /run").stdout == runs  # no pid file


# (row, planting, the path given to "-r", the reason)
REPLY_REFUSED = [
    ("file-in-nobodys-directory", plant_directory_of_nobody, "/tmp/nb/reply.txt", NOBODYS_DIR),
    ("file-in-a-directory-others-can-write", plant_open_directory, "/tmp/open/reply.txt",
     OPEN_DIR),
    ("second-hard-link", lambda box: plant_second_name(box, "reply.txt"), "/tmp/reply.txt",
     TWO_NAMES),
]


@pytest.mark.parametrize("row, plant, path, reason", REPLY_REFUSED,
                         ids=[r[0] for r in REPLY_REFUSED])
def test_reply_file_on_a_way_others_can_change_gets_nothing(sandbox, running, row, plant, path,
                                                            reason):
    plant(sandbox)
    before = listing(sandbox) + listing(sandbox, "/tmp/*")
    contents = sandbox.run_shell("cat /tmp/root/file 2>/dev/null; true").stdout
    result = sandbox.run(["-r", path, "-t", "VERSION"], timeout=15)
    assert (result.returncode, result.stdout, result.stderr) == (
        2, VERSION, f"Reply file {path} cannot be used: {reason}\n")
    assert listing(sandbox) + listing(sandbox, "/tmp/*") == before
    assert sandbox.run_shell("cat /tmp/root/file 2>/dev/null; true").stdout == contents


# -- kernel files ---------------------------------------------------------------------------

def in_own_uts_namespace(sandbox, command):
    """Runs `command` (a shell text) in a new UTS namespace whose host name is "kt-box" first,
    then prints "rc=<its exit code>" and the host name after it: the host's own name is never
    touched."""
    return sandbox.run_shell(
        "unshare --uts /bin/sh -c " + shlex.quote(
            f"hostname kt-box && {command}; echo rc=$?; hostname"), timeout=30)


KERNEL_FILE = "it is on proc, a kernel file system"


def test_log_into_a_kernel_setting_is_refused(sandbox):
    # Before: the log's first line became the host name, and the client ran on.
    binary = shlex.quote(ktclient_binary())
    result = in_own_uts_namespace(
        sandbox, f"timeout -s KILL 10 {binary} -e -l /proc/sys/kernel/hostname")
    assert (result.stdout, result.stderr) == (
        "rc=1\nkt-box\n",
        f"Log file /proc/sys/kernel/hostname cannot be used: {KERNEL_FILE}\n")


def test_reply_into_a_kernel_setting_is_refused(sandbox, running):
    binary = shlex.quote(ktclient_binary())
    result = in_own_uts_namespace(
        sandbox, f"timeout -s KILL 10 {binary} -r /proc/sys/kernel/hostname -t VERSION")
    assert (result.stdout, result.stderr) == (
        VERSION + "rc=2\nkt-box\n",
        f"Reply file /proc/sys/kernel/hostname cannot be used: {KERNEL_FILE}\n")


def test_process_state_is_no_configuration_file(sandbox):
    client = sandbox.start(["-e", "-c", "/proc/self/environ", "-l", "/tmp/k.log"])
    assert ended(sandbox, client) == 1, client.stderr
    pid = client.pid_in_namespace()
    assert (client.stdout, client.stderr) == (
        f"Configuration file /proc/self/environ cannot be used: its target /proc/{pid}/environ "
        "is on proc, a kernel file system\n", "")
    assert not sandbox.exists("/tmp/k.log")


# -- links of root's directories on the way ------------------------------------------------

# (row, options, the files they make in the sandbox's /run and their modes)
BEHIND_VAR_RUN = [
    ("config", ["-c", "/var/run/k.ini"], "/run/k.ini 600 0\n"),
    ("log", ["-l", "/var/run/ktclient.log"], "/run/ktclient.log 640 0\n"),
]


@pytest.mark.parametrize("row, options, made", BEHIND_VAR_RUN, ids=[r[0] for r in BEHIND_VAR_RUN])
def test_missing_file_behind_var_run_is_made_where_the_link_leads(sandbox, row, options, made):
    """Debian's /var/run is root's link to /run (the sandbox's own /run): a file not made yet
    behind it is no link to a missing file."""
    assert sandbox.run_shell("readlink /var/run").stdout in ("/run\n", "../run\n")
    client = sandbox.start(["-e"] + options)
    answers = lambda: sandbox.run(["-t", "VERSION"]).stdout == VERSION  # noqa: E731
    if not sandbox.wait_for(lambda: answers() or not client.running(), timeout=30):
        pytest.fail(f"no answer: {client.stderr}")
    assert client.running(), (client.stdout, client.stderr)
    path = made.split()[0]
    assert sandbox.run_shell(f"stat -c '%n %a %u' {path}").stdout == made
    client.signal(signal.SIGTERM)
    assert client.wait(timeout=15) == 0
    assert (client.stdout, client.stderr) == ("", "")
