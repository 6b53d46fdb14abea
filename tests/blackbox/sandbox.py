"""Runs the built ktclient as root in a private sandbox.

Each sandbox is a new mount and network namespace (``unshare --mount --net``) with:
  * tmpfs over /tmp and /run, so the IPC paths and the pid file are private;
  * the loopback interface up and nothing else;
  * a fake vhci_hcd tree bind-mounted over /sys/devices/platform and
    /sys/bus/platform/drivers (unless ``fake_vhci=False``); with ``fuse_vhci`` its vhci_hcd.0
    directory is the FUSE fake vhci_hcd of tests/peers/fake_vhci.py, mounted before the tree is
    bind-mounted and driven through ``sandbox.vhci`` (its record: ``sandbox.vhci_record``);
  * HOME pointing into the sandbox's work directory, which lives outside /tmp so that the test
    can read what the client left there after the namespace is gone.

Every wait is bounded. Processes started in a sandbox are killed when it closes.
"""

import atexit
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

WORK_ROOT = Path("/var/tmp")
PEERS = Path(__file__).resolve().parent.parent / "peers"

SETUP_SCRIPT = r"""
set -e
mount --make-rprivate /
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs -o mode=755 tmpfs /run
ip link set lo up
if [ "$KT_SYSLOG" = 1 ]; then
  # A private /dev with the few devices the client uses and a syslog receiver at /dev/log.
  mkdir -p "$KT_WORK/hostdev"
  mount --bind /dev "$KT_WORK/hostdev"
  mount -t tmpfs -o mode=755 tmpfs /dev
  for node in null zero full random urandom tty; do
    touch "/dev/$node"
    mount --bind "$KT_WORK/hostdev/$node" "/dev/$node"
  done
  ln -s /proc/self/fd /dev/fd
  /usr/bin/python3 "$KT_WORK/syslog_catcher.py" /dev/log "$KT_WORK/syslog.txt" </dev/null >/dev/null 2>&1 &
  i=0; while [ ! -S /dev/log ] && [ $i -lt 250 ]; do sleep 0.02; i=$((i+1)); done
fi
if [ "$KT_FAKE_VHCI" = 1 ] && [ "$KT_FUSE_VHCI" = 1 ]; then
  # recursively: the FUSE mount on vhci_hcd.0 comes along
  mount --rbind "$KT_WORK/sys/devices/platform" /sys/devices/platform
  mount --bind "$KT_WORK/sys/bus/platform/drivers" /sys/bus/platform/drivers
elif [ "$KT_FAKE_VHCI" = 1 ]; then
  mount --bind "$KT_WORK/sys/devices/platform" /sys/devices/platform
  mount --bind "$KT_WORK/sys/bus/platform/drivers" /sys/bus/platform/drivers
fi
echo $$ > "$KT_WORK/sandbox.pid"
touch "$KT_WORK/sandbox.ready"
cd "$KT_CWD"
exec "$@"
"""


_binary_copy = None


def ktclient_binary():
    """A copy of the built ktclient outside /tmp, which every sandbox hides behind its own tmpfs
    (the build tree may well live under /tmp)."""
    global _binary_copy
    if _binary_copy is None:
        path = os.environ.get("KTCLIENT_BINARY")
        if not path:
            raise RuntimeError("KTCLIENT_BINARY must name the built ktclient")
        folder = Path(tempfile.mkdtemp(prefix="ktclient-bin-", dir=WORK_ROOT))
        os.chmod(folder, 0o755)
        _binary_copy = folder / "ktclient"
        shutil.copy2(Path(path).resolve(), _binary_copy)
        atexit.register(shutil.rmtree, folder, True)
    return str(_binary_copy)


def copy_into(folder: Path, source: Path) -> Path:
    """Copies a helper file into a sandbox's work folder, where the sandbox can see it."""
    target = folder / source.name
    shutil.copy2(source, target)
    return target


def make_fake_vhci_tree(sys_root: Path, ports: int = 8):
    """The controller's sysfs files under both kernel namings, and its driver directory."""
    for name in ("vhci_hcd", "vhci_hcd.0"):
        dev = sys_root / "devices/platform" / name
        dev.mkdir(parents=True, exist_ok=True)
        for f in ("attach", "detach"):
            (dev / f).write_text("")
        lines = ["hub port sta spd dev      sockfd local_busid"]
        for port in range(ports):
            lines.append(f"hs  {port:04d} 004 000 00000000 000000 0-0")
        (dev / "status").write_text("\n".join(lines) + "\n")
    (sys_root / "bus/platform/drivers/vhci_hcd").mkdir(parents=True, exist_ok=True)


class Result:
    def __init__(self, returncode, stdout, stderr):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr

    def __repr__(self):
        return f"Result(rc={self.returncode}, stdout={self.stdout!r}, stderr={self.stderr!r})"


class Sandbox:
    """One private namespace; the first command started in it keeps it alive."""

    def __init__(self, fake_vhci=True, syslog=False, netns=None, fuse_vhci=None):
        """fuse_vhci: None, True or the fake's options {"controllers": n, "occupy": "0-3",
        "faulty_speeds": "3", "reply_timeout": s, "max_seconds": s} (see
        tests/peers/README.md)."""
        self.work = Path(tempfile.mkdtemp(prefix="ktclient-bb-", dir=WORK_ROOT))
        self.syslog = syslog
        self.netns = netns  # an existing network namespace (by name) instead of a new one
        if syslog:
            copy_into(self.work, Path(__file__).with_name("syslog_catcher.py"))
        os.chmod(self.work, 0o755)
        self.home = self.work / "home"
        self.home.mkdir()
        self.fake_vhci = fake_vhci
        make_fake_vhci_tree(self.work / "sys")
        if not fake_vhci:
            shutil.rmtree(self.work / "sys/bus/platform/drivers/vhci_hcd")
            for name in ("vhci_hcd", "vhci_hcd.0"):
                shutil.rmtree(self.work / "sys/devices/platform" / name)
        self.holder = None
        self._processes = []
        self.vhci = self.vhci_process = None
        if fuse_vhci:
            if not fake_vhci:
                shutil.rmtree(self.work, ignore_errors=True)
                raise ValueError("fuse_vhci needs the fake vhci_hcd tree")
            try:
                self._start_fuse_vhci({} if fuse_vhci is True else dict(fuse_vhci))
            except BaseException:
                self.close()
                raise

    # -- life cycle -------------------------------------------------------------------------

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _start_fuse_vhci(self, options):
        """Mounts the FUSE fake over the tree's vhci_hcd.0 (on the host: the sandbox's mount
        namespace is made later and takes it along)."""
        if str(PEERS) not in sys.path:
            sys.path.insert(0, str(PEERS))
        from fake_vhci import VhciControl
        self.vhci_mount = self.work / "sys/devices/platform/vhci_hcd.0"
        self.vhci_record = self.work / "vhci.jsonl"
        control, ready = self.work / "vhci.control", self.work / "vhci.ready"
        argv = ["/usr/bin/python3", str(PEERS / "fake_vhci.py"), "--mount", str(self.vhci_mount),
                "--record", str(self.vhci_record), "--control", str(control), "--ready-file",
                str(ready), "--max-seconds", str(options.pop("max_seconds", 600))]
        for key, value in options.items():
            argv += ["--" + key.replace("_", "-"), str(value)]
        err = open(self.work / "vhci.err", "wb")
        self.vhci_process = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                             stdout=subprocess.DEVNULL, stderr=err,
                                             start_new_session=True)
        err.close()
        if not self.wait_for(lambda: ready.exists() or self.vhci_process.poll() is not None):
            raise RuntimeError("the fake vhci_hcd did not start in time")
        if not ready.exists():
            raise RuntimeError("the fake vhci_hcd did not start: " +
                               (self.work / "vhci.err").read_text(errors="replace"))
        self.vhci = VhciControl(control)

    def _stop_fuse_vhci(self):
        if self.vhci_process is None:
            return
        if self.vhci_process.poll() is None:
            self.vhci_process.terminate()
            try:
                self.vhci_process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.vhci_process.kill()
                self.vhci_process.wait(timeout=10)
        if os.path.ismount(self.vhci_mount):  # it ended without unmounting
            subprocess.run(["umount", "-l", str(self.vhci_mount)], check=False, timeout=10)

    def _env(self, extra=None):
        env = {
            "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME": str(self.home),
            "KT_WORK": str(self.work),
            "KT_FAKE_VHCI": "1" if self.fake_vhci else "0",
            "KT_FUSE_VHCI": "1" if self.vhci_process is not None else "0",
            "KT_SYSLOG": "1" if self.syslog else "0",
            "KT_CWD": str(self.work),
            "LANG": "C.UTF-8",
        }
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
            if key in os.environ:
                env[key] = os.environ[key]
        if extra:
            env.update(extra)
        return env

    def _ensure_namespace(self):
        """Starts a holder process that keeps the namespace alive for later commands."""
        if self.holder is not None:
            return
        if self.netns is None:
            isolate = ["unshare", "--mount", "--net", "--fork"]
        else:
            isolate = ["ip", "netns", "exec", self.netns, "unshare", "--mount", "--fork"]
        self.holder = subprocess.Popen(
            isolate + ["--", "/bin/sh", "-c", SETUP_SCRIPT, "sandbox", "sleep", "3600"],
            env=self._env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, start_new_session=True)
        ready = self.work / "sandbox.ready"
        # A hang guard, not a pause: on a loaded machine, with other tests making and dropping
        # network namespaces at the same time, the kernel has taken over 30 seconds to set one up.
        deadline = time.monotonic() + 180
        while not ready.exists():
            if self.holder.poll() is not None or time.monotonic() > deadline:
                if self.holder.poll() is None:
                    # Its stderr ends only with it: stop it before reading why it did not start.
                    os.killpg(self.holder.pid, signal.SIGKILL)
                    self.holder.wait(timeout=10)
                err = self.holder.stderr.read().decode(errors="replace") if self.holder.stderr else ""
                raise RuntimeError(f"sandbox did not start: {err}")
            time.sleep(0.02)
        self.ns_pid = int((self.work / "sandbox.pid").read_text())
        self._ns_link = os.readlink(f"/proc/{self.ns_pid}/ns/mnt")
        # Held open until the sandbox's processes are gone: a freed namespace's inode number is
        # soon given to a new one, and another sandbox running meanwhile must never match it.
        self._ns_fd = os.open(f"/proc/{self.ns_pid}/ns/mnt", os.O_RDONLY | os.O_CLOEXEC)

    def _enter(self, argv, user=None, cwd=None):
        """argv run inside the namespace (optionally as another uid), in `cwd`."""
        self._ensure_namespace()
        inner = list(argv)
        if user is not None:
            inner = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] + inner
        script = f"cd {shlex.quote(str(cwd or self.work))} && exec " + " ".join(
            shlex.quote(a) for a in inner)
        return ["nsenter", f"--target={self.ns_pid}", "--mount", "--net", "--",
                "/bin/sh", "-c", script]

    def close(self):
        try:
            self._stop_everything()
        finally:
            try:
                self._stop_fuse_vhci()
            finally:
                self._release_namespace()
                shutil.rmtree(self.work, ignore_errors=True)

    def _stop_everything(self):
        for proc in self._processes:
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait(timeout=10)
        if self.holder is not None:
            # Killing the holder's group ends every process left in the namespace it started
            # (daemons included: they stay in the holder's namespace but not its group).
            try:
                os.killpg(self.holder.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.holder.wait(timeout=10)
        self.kill_namespace_processes()

    def namespace_pids(self):
        """The processes whose mount namespace is this sandbox's (daemons too), read here rather
        than by a command in the sandbox, which a busy machine makes slow."""
        ns = getattr(self, "_ns_link", None)
        if ns is None:
            return []
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.readlink(f"/proc/{entry}/ns/mnt") == ns:
                    pids.append(int(entry))
            except OSError:
                pass
        return pids

    def namespace_processes_named(self, name):
        """The pids of this sandbox's processes whose command name is `name`, in order."""
        named = []
        for pid in self.namespace_pids():
            try:
                with open(f"/proc/{pid}/comm") as comm:
                    if comm.read().rstrip("\n") == name:
                        named.append(pid)
            except OSError:
                pass
        return sorted(named)

    def kill_namespace_processes(self):
        """Kills every process whose mount namespace is this sandbox's (daemons too)."""
        for pid in self.namespace_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def _release_namespace(self):
        fd = getattr(self, "_ns_fd", None)
        if fd is not None:
            os.close(fd)
            self._ns_fd = None

    # -- running commands -------------------------------------------------------------------

    def run(self, args, timeout=20, user=None, cwd=None, binary=None):
        """Runs ktclient with `args` to completion inside the sandbox."""
        argv = [binary or ktclient_binary()] + list(args)
        proc = subprocess.run(self._enter(argv, user=user, cwd=cwd), env=self._env(),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        return Result(proc.returncode, proc.stdout.decode(errors="replace"),
                      proc.stderr.decode(errors="replace"))

    def run_shell(self, command, timeout=20):
        """Runs a shell command inside the sandbox (as root)."""
        proc = subprocess.run(self._enter(["/bin/sh", "-c", command]), env=self._env(),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        return Result(proc.returncode, proc.stdout.decode(errors="replace"),
                      proc.stderr.decode(errors="replace"))

    def start(self, args, user=None, cwd=None):
        """Starts ktclient in the background; returns a handle to wait for or stop it."""
        argv = [ktclient_binary()] + list(args)
        out = open(self.work / f"client{len(self._processes)}.out", "wb")
        err = open(self.work / f"client{len(self._processes)}.err", "wb")
        proc = subprocess.Popen(self._enter(argv, user=user, cwd=cwd), env=self._env(),
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                start_new_session=True)
        out.close()
        err.close()
        self._processes.append(proc)
        return Client(self, proc, self.work / f"client{len(self._processes) - 1}")

    def start_process(self, argv, name):
        """Starts any command in the background inside the sandbox (a test peer, say)."""
        out = open(self.work / f"{name}.out", "wb")
        err = open(self.work / f"{name}.err", "wb")
        proc = subprocess.Popen(self._enter(argv), env=self._env(), stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err, start_new_session=True)
        out.close()
        err.close()
        self._processes.append(proc)
        return proc

    def path(self, inner_path):
        """Reads a file that lives inside the sandbox's private /tmp or /run."""
        return self.run_shell(f"cat {shlex.quote(inner_path)}")

    def syslog_lines(self):
        """The datagrams the sandbox's /dev/log received, one per line (needs syslog=True)."""
        path = self.work / "syslog.txt"
        return path.read_text(errors="replace").splitlines() if path.exists() else []

    def exists(self, inner_path):
        return self.run_shell(f"test -e {shlex.quote(inner_path)}").returncode == 0

    def stub_command(self, name, script):
        """Puts an executable `script` named `name` into a folder of stubs; returns the shell
        prefix that puts that folder first on PATH."""
        stubs = self.work / "stubs"
        stubs.mkdir(exist_ok=True)
        (stubs / name).write_text(script)
        (stubs / name).chmod(0o755)
        return f"PATH={shlex.quote(str(stubs))}:$PATH "

    def assert_channels_answer_owner_only(self, version):
        """The running client answers VERSION over its socket, and its channels are root's
        alone."""
        over_socket = self.run_shell(
            "printf 'VERSION\\004' | socat -t 5 - UNIX-CONNECT:/tmp/ktclient_ipc/socket")
        assert (over_socket.returncode, over_socket.stdout) == (0, version), over_socket
        modes = self.run_shell("stat -c '%n %F %a %u' /tmp/ktclient /tmp/ktclient_response "
                               "/tmp/ktclient_ipc /tmp/ktclient_ipc/socket")
        assert modes.stdout == ("/tmp/ktclient fifo 600 0\n"
                                "/tmp/ktclient_response fifo 600 0\n"
                                "/tmp/ktclient_ipc directory 700 0\n"
                                "/tmp/ktclient_ipc/socket socket 600 0\n"), modes

    def folder_for_everyone(self, name="nobody"):
        """A folder in the work area that every user may write (another user's processes leave
        their files there)."""
        folder = self.work / name
        folder.mkdir()
        folder.chmod(0o777)
        return folder

    def wait_for(self, predicate, timeout=10, interval=0.05):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(interval)
        return predicate()


class Client:
    """A ktclient started in the background inside a sandbox."""

    def __init__(self, sandbox, proc, stem):
        self.sandbox = sandbox
        self.proc = proc
        self.stem = stem

    @property
    def stdout(self):
        return Path(f"{self.stem}.out").read_text(errors="replace")

    @property
    def stderr(self):
        return Path(f"{self.stem}.err").read_text(errors="replace")

    def pid_in_namespace(self):
        """The client's own pid (nsenter execs it, so it is the Popen pid)."""
        return self.proc.pid

    def signal(self, signum):
        os.kill(self.proc.pid, signum)

    def wait(self, timeout=10):
        return self.proc.wait(timeout=timeout)

    def running(self):
        return self.proc.poll() is None

    def status(self, field):
        """A field of /proc/PID/status in KiB (or a count), 0 once the client is gone."""
        try:
            with open(f"/proc/{self.proc.pid}/status") as lines:
                for line in lines:
                    if line.startswith(field + ":"):
                        return int(line.split()[1])
        except FileNotFoundError:
            pass
        return 0

    def exits_at_once_on_request(self):
        """EXIT is answered OK and the client ends with 0 within 15 s, nothing asserted on its
        stderr."""
        began = time.monotonic()
        ended = self.sandbox.run(["-t", "EXIT"], timeout=20)
        assert (ended.returncode, ended.stdout) == (0, "OK\n"), ended
        assert self.wait(timeout=15) == 0
        assert time.monotonic() - began < 15
        assert "assert" not in self.stderr, self.stderr
