"""A second invocation controlling the running client over the pipes and the local socket."""
import signal
import time

import pytest


@pytest.fixture
def running(sandbox):
    """A foreground client with its IPC up."""
    log = sandbox.work / "k.log"
    client = sandbox.start(["-e", "-l", str(log)])
    assert sandbox.wait_for(lambda: log.exists() and "IPC available at /tmp/ktclient" in
                            log.read_text()), (client.stderr, log.read_text() if log.exists() else "")
    yield client
    if client.running():
        client.signal(signal.SIGTERM)
        client.wait(timeout=15)


@pytest.mark.parametrize("command, reply, code", [
    ("VERSION", "5.4.9", 0),
    ("version\n", "5.4.9", 0),
    ("IS SERVICE", "FALSE", 0),
    ("SHOW", "OK", 0),
    ("FOO,bar", 'ERROR: Unknown IPC request "FOO,bar"', 2),
])
def test_commands_reply_and_exit_code(sandbox, running, command, reply, code):
    result = sandbox.run(["-t", command])
    assert (result.returncode, result.stdout) == (code, reply + "\n")
    assert running.running()


def test_exit_command_ends_the_client_in_order(sandbox, running):
    result = sandbox.run(["-t", "EXIT"])
    assert (result.returncode, result.stdout) == (0, "OK\n")
    assert running.wait(timeout=15) == 0
    assert not sandbox.exists("/tmp/ktclient")  # the pipes went with the server


def test_socket_channel_answers_a_local_client(sandbox, running):
    result = sandbox.run_shell(
        "printf 'VERSION\\004' | socat -t 5 - UNIX-CONNECT:/tmp/ktclient_ipc/socket")
    assert result.stdout == "5.4.9", result


def test_control_from_another_user_is_refused_with_the_way_to_reach_it(sandbox, running):
    result = sandbox.run(["-t", "VERSION"], user=65534)
    assert (result.returncode, result.stdout, result.stderr) == (
        2, "Permission denied reaching the running client: its control channel /tmp/ktclient "
           "belongs to root; run the command as root (for example with sudo)\n", "")
    assert sandbox.run(["-t", "VERSION"]).stdout == "5.4.9\n"


def test_second_foreground_start_leaves_the_first_running(sandbox, running):
    second = sandbox.run(["-e", "-l", str(sandbox.work / "second.log")])
    assert (second.returncode, second.stdout) == (0, "")
    assert running.running()


def test_second_start_while_a_daemon_runs_prints_the_hint(sandbox):
    first = sandbox.run(["-n", "-e", "-l", str(sandbox.work / "d.log")])
    assert first.returncode == 0
    assert sandbox.wait_for(lambda: sandbox.run(["-t", "IS SERVICE"]).stdout == "TRUE\n")
    second = sandbox.run(["-e"])
    assert second.returncode == 0
    binary = second.stdout.split('\n\n')[1].split(' -t')[0] if '\n\n' in second.stdout else ""
    assert second.stdout == (f"Ostravine is currently running as a service, run:\n\n"
                             f"{binary} -t \"HELP\"\n\non the command line for help.\n")
    assert sandbox.run(["-t", "EXIT"]).stdout == "OK\n"
    assert sandbox.wait_for(lambda: not sandbox.exists("/run/ktclient.pid"))


def test_daemon_starts_and_answers_with_deep_directories_planted_at_the_ipc_paths(sandbox):
    """Another user's trees at the IPC paths are removed whole; a symlink inside them is removed
    itself and what it points to stays."""
    outside = sandbox.work / "outside"
    outside.mkdir()
    (outside / "keep").write_text("precious")
    planted = sandbox.run_shell(
        "for p in /tmp/ktclient /tmp/ktclient_response /tmp/ktclient_ipc; do "
        "mkdir -p $p/a/b && echo x > $p/a/b/file && mkfifo $p/a/fifo && "
        f"ln -s {outside} $p/a/b/outside && ln -s {outside} $p/outside || exit 1; done; "
        "chown -R -h 65534:65534 /tmp/ktclient /tmp/ktclient_response /tmp/ktclient_ipc")
    assert planted.returncode == 0, planted
    log = sandbox.work / "d.log"
    daemon = sandbox.run(["-n", "-e", "-l", str(log)])
    assert daemon.returncode == 0, daemon
    assert sandbox.wait_for(lambda: sandbox.run(["-t", "IS SERVICE"]).stdout == "TRUE\n"), \
        log.read_text() if log.exists() else ""
    sandbox.assert_channels_answer_owner_only("5.4.9")
    assert (outside / "keep").read_text() == "precious"
    result = sandbox.run(["-t", "EXIT"])
    assert (result.returncode, result.stdout) == (0, "OK\n")
    assert sandbox.wait_for(lambda: not sandbox.exists("/run/ktclient.pid"), timeout=15)


def test_pipe_request_runs_while_its_writer_keeps_the_pipe_open(sandbox, running):
    """The request ends at its line end: the reply comes at once, not after the writer's close."""
    begin = time.monotonic()
    result = sandbox.run_shell(
        "exec 3>/tmp/ktclient; printf 'VERSION\\nEXIT\\n' >&3; "
        "timeout 3 cat /tmp/ktclient_response; rc=$?; exec 3>&-; exit $rc")
    took = time.monotonic() - begin
    assert (result.returncode, result.stdout) == (0, "5.4.9\x01"), result
    assert took < 2, took
    assert running.running()
    assert sandbox.run(["-t", "VERSION"]).stdout == "5.4.9\n"
