"""The steps of the exit chain posted through "EVT" outside an exit: each answers "OK" (the exit
request, whose handler reads another payload, is refused), and the client still ends in order,
with exit code 0, on the EXIT that follows."""
import pytest

from test_control import running  # noqa: F401  (the fixture: a foreground client with its IPC up)


# 29 exit request, 30 unassigned, 31 close connection, 32 stop connection manager, 33 connections
# closed, 34 application shutdown, 35 stop client driver (no driver exists here).
@pytest.mark.parametrize("event_id,reply", [
    (29, (2, "ERROR: Event 29 (ID_APP_EXIT_REQUEST) carries a payload of class "
             "AppExitRequestPayload, not IntPayload\n")),
    (30, (0, "OK\n")), (31, (0, "OK\n")), (32, (0, "OK\n")), (33, (0, "OK\n")), (34, (0, "OK\n")),
    (35, (0, "OK\n"))])
def test_exit_step_outside_an_exit_leaves_exit_working(sandbox, running, event_id, reply):
    evt = sandbox.run(["-t", f'EVT,<IntPayload eventId="{event_id}" value="0"/>'])
    assert (evt.returncode, evt.stdout) == reply
    assert running.running()
    # The client still answers, so the step neither ended it nor stopped its IPC.
    assert sandbox.run(["-t", "VERSION"]).stdout == "5.4.9\n"

    done = sandbox.run(["-t", "EXIT"])
    assert (done.returncode, done.stdout) == (0, "OK\n")
    assert running.wait(timeout=5) == 0
    assert not sandbox.exists("/tmp/ktclient")
