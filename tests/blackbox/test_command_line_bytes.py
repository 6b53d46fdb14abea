"""The "-t" command as a user gives it: its bytes are UTF-8 whatever the locale (cron and service
units start commands with none), bytes that are not UTF-8 get the running client's own refusal and
nothing is sent, an empty command is an error, and a device password in it is gone from the
command line that every local user (uid 65534, "nobody") can read in /proc/PID/cmdline. Each row
states the exact reply and exit code."""
import json
import os
import shlex
import signal
from pathlib import Path

import pytest

from sandbox import copy_into, ktclient_binary
from secret_client import start_with_config
from test_planted_files import NOBODY, ended

NOT_UTF8 = "ERROR: The request is not valid UTF-8\n"
NO_LOCALE = "env -u LANG -u LC_ALL -u LC_CTYPE "
CAFE = "caf\u00e9"


def command_line(box, args, prefix=""):
    """Runs ktclient with `args` (str or bytes) in the sandbox's shell, after `prefix`."""
    words = [ktclient_binary()] + [os.fsdecode(a) for a in args]
    return box.run_shell(prefix + " ".join(shlex.quote(w) for w in words))


@pytest.fixture
def client_with_config(sandbox):
    """A foreground client with its own configuration file; yields the file."""
    client, config = start_with_config(sandbox, "[Other]\nU=before\n")
    yield config
    client.signal(signal.SIGTERM)
    assert client.wait(timeout=15) == 0


def read_back(box):
    return command_line(box, ["-t", "CONFIG_READ_STRING,/Other/U"])


@pytest.mark.parametrize("prefix", [NO_LOCALE, "LANG=C.UTF-8 ", "LANG=C "],
                         ids=["no-locale", "c-utf8", "c"])
def test_command_is_utf8_whatever_the_locale(sandbox, client_with_config, prefix):
    written = command_line(sandbox, ["-t", f"CONFIG_WRITE_STRING,/Other/U,{CAFE}".encode()],
                           prefix)
    assert (written.returncode, written.stdout, written.stderr) == (0, "OK\n", "")
    assert (read_back(sandbox).returncode, read_back(sandbox).stdout) == (0, CAFE + "\n")
    assert b"U=caf\xc3\xa9\n" in client_with_config.read_bytes()


@pytest.mark.parametrize("prefix", [NO_LOCALE, "LANG=C.UTF-8 "], ids=["no-locale", "c-utf8"])
def test_command_that_is_not_utf8_is_refused_and_not_sent(sandbox, client_with_config, prefix):
    refused = command_line(sandbox, ["-t", b"CONFIG_WRITE_STRING,/Other/U,caf\xe9"], prefix)
    assert (refused.returncode, refused.stdout, refused.stderr) == (2, NOT_UTF8, "")
    assert read_back(sandbox).stdout == "before\n"


def test_empty_command_is_an_error_and_starts_nothing(sandbox):
    client = sandbox.start(["-e", "-t", ""])
    assert ended(sandbox, client) == 2, client.stderr
    assert (client.stdout, client.stderr) == ("ERROR: The command is empty\n", "")
    assert sandbox.run_shell("ls -A /tmp").stdout == ""


POLLER = r"""
import os, sys, time
go, out = sys.argv[1], sys.argv[2]
deadline = time.monotonic() + 60
while not os.path.exists(go) and time.monotonic() < deadline:
    time.sleep(0.002)
pid = open(go).read().strip()
seen = []
for _ in range(20):
    with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
        seen.append(cmdline.read().hex())
    time.sleep(0.01)
with open(out + ".part", "w") as part:
    part.write("\n".join(seen))
os.rename(out + ".part", out)
"""


def test_device_password_is_gone_from_the_command_line(sandbox):
    """nobody reads the command's /proc/PID/cmdline 20 times while it waits for its reply."""
    stub = copy_into(sandbox.work, Path(__file__).with_name("ipc_stub.py"))
    record, release = sandbox.work / "request.txt", sandbox.work / "release"
    sandbox.start_process(["/usr/bin/python3", str(stub), "OK", str(record), str(release)], "stub")
    assert sandbox.wait_for(lambda: sandbox.exists("/tmp/ktclient_response"))
    shared = sandbox.folder_for_everyone()
    go, seen = sandbox.work / "go", shared / "seen"
    sandbox.start_process(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                           "/usr/bin/python3", "-c", POLLER, str(go), str(seen)], "poller")
    command = sandbox.start(["-t", "USE,server.7,s3cret pass"])
    try:
        # Polled once the request left: the command has read its arguments long before.
        assert sandbox.wait_for(record.exists, timeout=30), command.stderr
        (sandbox.work / "go.part").write_text(str(command.pid_in_namespace()))
        (sandbox.work / "go.part").rename(go)
        assert sandbox.wait_for(seen.exists, timeout=30), \
            (sandbox.work / "poller.err").read_text()
    finally:
        release.touch()
    assert command.wait(timeout=15) == 0, command.stderr
    assert (command.stdout, command.stderr) == ("OK\n", "")
    assert record.read_bytes() == b"USE,server.7,s3cret pass"
    shown = [bytes.fromhex(line) for line in seen.read_text().splitlines()]
    expected = ktclient_binary().encode() + b"\0-t\0USE,server.7,xxxxxxxxxxx\0"
    assert shown == [expected] * 20


# Runs the commands one after the other (as root), handing each one's pid to the poller as soon as
# it is started and the next only once the poller has done with it; writes what each answered.
RUNNER = r"""
import json, os, subprocess, sys
binary, pids, acks, count, out = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
answers = []
with open(pids, "w") as to_poller, open(acks) as from_poller:
    for _ in range(count):
        command = subprocess.Popen([binary, "-t", "USE,server.7,s3cret pass"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        to_poller.write(f"{command.pid}\n")
        to_poller.flush()
        stdout, stderr = command.communicate(timeout=60)
        answers.append([command.returncode, stdout.decode(), stderr.decode()])
        from_poller.readline()
with open(out + ".part", "w") as part:
    json.dump(answers, part)
os.rename(out + ".part", out)
"""

# Reads each command's /proc/PID/cmdline in a tight loop from the moment it is handed the pid until
# the command is gone, each read after one of /proc/PID/status: once SIGTERM is caught there, the
# program's own code runs (the application object exists). What the program shows before, while
# the system loads it, is not its to change.
TIGHT_POLLER = r"""
import json, os, sys, time
pids, acks, out = sys.argv[1], sys.argv[2], sys.argv[3]
counts = {"reads": 0, "running": 0, "shown": 0, "shown_running": 0, "blanked_running": 0}
with open(pids) as incoming, open(acks, "w") as done:
    for line in incoming:
        pid, bound = line.strip(), time.monotonic() + 60
        while time.monotonic() < bound:
            try:
                with open(f"/proc/{pid}/status", "rb") as status:
                    caught = status.read().split(b"SigCgt:")[1].split()[0]
                with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                    shown = cmdline.read()
            except (OSError, IndexError):
                break
            if not shown:
                break
            running = int(caught, 16) & (1 << 14) != 0
            counts["reads"] += 1
            counts["running"] += running
            if b"s3cret" in shown:
                counts["shown"] += 1
                counts["shown_running"] += running
            elif b"USE,server.7,xxxxxxxxxxx" in shown:
                counts["blanked_running"] += running
        done.write("done\n")
        done.flush()
with open(out + ".part", "w") as part:
    json.dump(counts, part)
os.rename(out + ".part", out)
"""
COMMANDS = 100


def test_device_password_is_never_seen_once_the_program_runs(sandbox, client_with_config):
    """nobody reads /proc/PID/cmdline of 100 commands in a tight loop from their start on; before
    the change the password showed until the framework had started and parsed the command line."""
    shared = sandbox.folder_for_everyone()
    pids, acks, answers, counts = (shared / name for name in ("pids", "acks", "answers", "counts"))
    for fifo in (pids, acks):
        os.mkfifo(fifo, 0o666)
        fifo.chmod(0o666)
    sandbox.start_process(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                           "/usr/bin/python3", "-c", TIGHT_POLLER, str(pids), str(acks),
                           str(counts)], "poller")
    sandbox.start_process(["/usr/bin/python3", "-c", RUNNER, ktclient_binary(), str(pids),
                           str(acks), str(COMMANDS), str(answers)], "runner")
    assert sandbox.wait_for(lambda: answers.exists() and counts.exists(), timeout=600), \
        ((sandbox.work / "runner.err").read_text(), (sandbox.work / "poller.err").read_text())
    assert json.loads(answers.read_text()) == [[2, "ERROR: Invalid address\n", ""]] * COMMANDS
    seen = json.loads(counts.read_text())
    assert seen["shown_running"] == 0, seen
    assert seen["blanked_running"] > 0, seen  # the loop did read while the program ran


def test_paths_name_the_very_bytes_given_whatever_the_locale(sandbox):
    """Without a locale the framework read "café" as ISO-8859-1 and made "cafÃ©"."""
    binary = shlex.quote(ktclient_binary())
    started = sandbox.run_shell(
        f"{NO_LOCALE}{binary} -e -c /tmp/{CAFE}.ini -l /tmp/l\u00f6g.log & i=0; "
        f"while ! grep -qs 'IPC available' /tmp/l\u00f6g.log && [ $i -lt 300 ]; do "
        f"sleep 0.1; i=$((i+1)); done; {binary} -t EXIT; wait; ls -A /tmp", timeout=120)
    assert (started.returncode, started.stdout) == (0, f"OK\n{CAFE}.ini\nl\u00f6g.log\n"), started
