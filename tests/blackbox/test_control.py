"""A second invocation controlling the running client over the pipes and the local socket."""
import signal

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


def test_control_from_another_user_is_refused(sandbox, running):
    result = sandbox.run(["-t", "VERSION"], user=65534)
    assert result.returncode == 2
    assert result.stdout in ("No response from IPC server\n",
                             "An existing client is not running. Start the client first so it "
                             "can be connected to\n")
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
