"""The debug log's collection against another local user (uid 65534, "nobody") who keeps taking
its fixed name in /tmp, and while the system log is slow to read: the collection still lands,
commands keep being answered meanwhile, and an exit does not wait for it. The system log here is
a pipe the test feeds, so the collection waits exactly as long as the test wants."""
import os
import re
import shlex
import signal

from peers import FakeServer
from test_further_handlers import DEBUG_LOG, FOUND, TOGGLE_DEBUG_MODE, evt, log_text, logged, start
from test_planted_files import NOBODY, VERSION, as_nobody

# nobody takes the name again whenever it is free, as fast as Python can ask.
TAKE_THE_NAME = f"""
import os, time
end = time.monotonic() + 60
while time.monotonic() < end:
    try:
        os.mkdir({DEBUG_LOG!r}, 0o755)
    except OSError:
        pass
"""


def stop_process(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait(timeout=10)


def collection_waiting_on_the_system_log(sandbox):
    """A client in Debug Mode switched off again, whose collection has opened the system log, a
    pipe with a writer that sends nothing yet. Returns (client, the period's marker, the writer)."""
    setup = sandbox.run_shell("mount -t tmpfs tmpfs /var/log && mkfifo -m 0600 /var/log/syslog")
    assert setup.returncode == 0, setup
    writer = sandbox.start_process(
        ["/bin/sh", "-c", "exec 3<>/var/log/syslog; exec sleep 600"], "syslog-writer")
    client = start(sandbox, [FakeServer(sandbox)])
    evt(sandbox, TOGGLE_DEBUG_MODE)
    on = re.compile(r"ktcl debug on (\d+), 1")
    assert sandbox.wait_for(lambda: on.search("\n".join(sandbox.syslog_lines())))
    marker = on.findall("\n".join(sandbox.syslog_lines()))[-1]
    evt(sandbox, TOGGLE_DEBUG_MODE)
    pid = client.pid_in_namespace()
    assert sandbox.wait_for(
        lambda: "/var/log/syslog" in sandbox.run_shell(f"ls -l /proc/{pid}/fd").stdout), \
        log_text(sandbox)
    return client, marker, writer


def test_commands_answer_while_the_collection_reads_and_nobody_cannot_keep_it_out(
        syslog_sandbox):
    sandbox = syslog_sandbox
    # nobody's directory at the name beforehand, and a loop that takes the name again whenever
    # the collection frees it.
    as_nobody(sandbox, f"mkdir -m 0755 {DEBUG_LOG} && echo planted > {DEBUG_LOG}/inside")
    loop = sandbox.start_process(
        ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
         "/usr/bin/python3", "-c", TAKE_THE_NAME], "nobody-loop")
    client, marker, writer = collection_waiting_on_the_system_log(sandbox)
    try:
        # Before: the collection held the main thread, and with it every command.
        try:
            version = sandbox.run(["-t", "VERSION"], timeout=10)
        except Exception as error:  # noqa: BLE001 (a time-out names the fault)
            raise AssertionError(f"no answer while the collection reads: {error!r}")
        assert (version.returncode, version.stdout) == (0, VERSION)
        assert sandbox.exists(DEBUG_LOG), "nobody holds the name meanwhile"

        lines = f"ktcl debug on {marker}, 1\nsnooped\nktcl debug off {marker}, 0\n"
        fed = sandbox.run_shell(f"printf %s {shlex.quote(lines)} > /var/log/syslog")
        assert fed.returncode == 0, fed
        stop_process(writer)  # the end of the system log
        assert sandbox.wait_for(lambda: logged(sandbox, FOUND), timeout=10), log_text(sandbox)
    finally:
        stop_process(loop)
    collected = sandbox.run_shell(f"stat -c '%u %a %F' {DEBUG_LOG}; cat {DEBUG_LOG}")
    assert collected.stdout == "0 600 regular file\n" + lines
    assert "could not be collected" not in log_text(sandbox)
    assert re.search(f"WARN  :Found a directory of uid {NOBODY} with mode 0755 at {DEBUG_LOG}, "
                     "not ours: moved it aside and removed it", log_text(sandbox))
    assert not [name for name in sandbox.run_shell("ls -A /tmp").stdout.split()
                if ".found-" in name or ".new-" in name]
    client.signal(signal.SIGTERM)
    assert client.wait(timeout=10) == 0


def test_an_exit_does_not_wait_for_a_collection_under_way(syslog_sandbox):
    sandbox = syslog_sandbox
    client, _, writer = collection_waiting_on_the_system_log(sandbox)
    try:
        client.signal(signal.SIGTERM)
        # Before: the main thread stayed in the read until the exit's 40 s bound ended it with 1.
        assert sandbox.wait_for(lambda: not client.running(), timeout=10), log_text(sandbox)
        assert client.wait() == 0
    finally:
        stop_process(writer)
    # Dropped whole: no file, no part of one.
    assert [name for name in sandbox.run_shell("ls -A /tmp").stdout.split()
            if name.startswith("kelvandrine_driver.log")] == []
    assert FOUND not in log_text(sandbox)
