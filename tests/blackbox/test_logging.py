"""Where the running client's log records go, and in which form."""
import re
import signal


FILE_LINE = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d "


def wait_for_text(sandbox, path, text, timeout=10):
    return sandbox.wait_for(lambda: path.exists() and text in path.read_text(), timeout)


def test_log_file_starts_with_its_header_then_the_start_records(sandbox):
    log = sandbox.work / "k.log"
    client = sandbox.start(["-e", "-l", "k.log"])
    assert wait_for_text(sandbox, log, "Using config at"), client.stderr
    lines = log.read_text().splitlines()
    assert re.fullmatch(FILE_LINE + r"INFO  :Log Started", lines[0]), lines
    assert re.fullmatch(FILE_LINE + re.escape(
        "INFO  :Ostravine 5.4.9 starting (Compiled: Apr 27 2023 12:45:49)"), lines[1]), lines
    assert re.fullmatch(FILE_LINE + r"INFO  :Client OS is Linux .*", lines[2]), lines
    assert re.fullmatch(FILE_LINE + re.escape(f"INFO  :Using config at {sandbox.home}/.ktcl"),
                        lines[3]), lines
    assert oct(log.stat().st_mode & 0o777) == oct(0o640)
    client.signal(signal.SIGTERM)
    assert client.wait() == 0


def test_failed_preload_is_logged_as_an_error(bare_sandbox):
    log = bare_sandbox.work / "k.log"
    result = bare_sandbox.run(["-e", "-l", str(log)])
    assert result.returncode == 1
    last = log.read_text().splitlines()[-1]
    # With the reason after the comma (the whole text: test_missing_vhci.py).
    assert re.fullmatch(FILE_LINE + re.escape(
        "ERROR :Error preloading client driver, the kernel's USB/IP virtual host controller "
        "driver vhci_hcd is not present") + r" .*\. Load the vhci-hcd module .*", last), last


def test_unopenable_log_file_falls_back_to_standard_error(sandbox):
    client = sandbox.start(["-e", "-l", str(sandbox.work / "missing-dir/k.log")])
    assert sandbox.wait_for(lambda: "Using config at" in client.stderr), client.stderr
    assert re.search(FILE_LINE + r"INFO  :Ostravine 5.4.9 starting", client.stderr)
    client.signal(signal.SIGTERM)
    assert client.wait() == 0


def test_without_log_option_records_go_to_the_system_log(syslog_sandbox):
    box = syslog_sandbox
    client = box.start(["-e"])
    assert box.wait_for(lambda: any("Using config at" in l for l in box.syslog_lines())), \
        (client.stderr, box.syslog_lines())
    start = [l for l in box.syslog_lines() if "starting (Compiled" in l]
    assert start and re.match(r"<1>.*Ostravine(\[\d+\])?: Ostravine 5.4.9 starting", start[0])
    client.signal(signal.SIGTERM)
    assert client.wait() == 0
    assert box.wait_for(lambda: any(
        re.match(r"<6>.*Ostravine(\[\d+\])?: Caught SIGTERM, shutting down client", l)
        for l in box.syslog_lines())), box.syslog_lines()


def test_daemon_with_empty_log_option_uses_the_system_log(syslog_sandbox):
    box = syslog_sandbox
    result = box.run(["-n", "-e", "-l", ""])
    assert result.returncode == 0
    assert box.wait_for(lambda: any("Using config at" in l for l in box.syslog_lines()))
    assert box.wait_for(lambda: box.exists("/run/ktclient.pid"))
    pid = box.path("/run/ktclient.pid").stdout
    box.run_shell(f"kill -TERM {pid}")
    assert box.wait_for(lambda: not box.exists("/run/ktclient.pid"))

