"""The processes a run starts and what they cost: start and stop by process
group, CPU seconds, memory sampled while a run goes, the open-file limit."""
import os
import resource
import signal
import socket
import subprocess
import time

import common  # noqa: F401  (puts the shared harness on sys.path)
from harness import procinfo

CLK_TCK = os.sysconf("SC_CLK_TCK")
START_TIMEOUT_S = 30


class Started:
    """A process this run started, in its own session so that it and its
    children can be stopped together by its own process-group id."""

    def __init__(self, name, argv, logfile, env=None, cwd=None):
        self.name = name
        self.logfile = logfile
        self.out = open(logfile, "ab")
        self.proc = subprocess.Popen(argv, stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=env, cwd=cwd,
                                     start_new_session=True)

    def alive(self):
        return self.proc.poll() is None

    def signal_group(self, sig):
        try:
            os.killpg(self.proc.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass

    def stop(self):
        if self.proc.poll() is None:
            self.signal_group(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.signal_group(signal.SIGKILL)
                self.proc.wait(timeout=15)
        else:
            # The leader is gone; its group may still hold children.
            self.signal_group(signal.SIGKILL)
        self.out.close()

    def tail(self, n=5):
        try:
            with open(self.logfile, "rb") as f:
                return b"".join(f.readlines()[-n:]).decode(errors="replace").strip()
        except OSError:
            return ""


def cpu_seconds(pids):
    total = 0.0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / CLK_TCK
        except (OSError, IndexError, ValueError):
            pass
    return total


def reset_peak_rss(pids):
    return all([procinfo.reset_peak_rss(pid) for pid in pids])


def peak_rss(pids):
    return procinfo.total_kib(pids, "VmHWM") * 1024


def rss(pids):
    return procinfo.total_kib(pids, "VmRSS") * 1024


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(ready, proc, what, timeout=START_TIMEOUT_S):
    """Waits for ready() while proc runs; raises with the end of its log."""
    deadline = time.monotonic() + timeout
    while not ready():
        if not proc.alive():
            raise RuntimeError(f"{proc.name} exited at start: {proc.tail()}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"{proc.name} did not {what} within {timeout} s")
        time.sleep(0.05)


def wait_port(port, proc):
    def listening():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return False
    wait_until(listening, proc, f"listen on {port}")


def raise_open_files(need):
    """Raises this process's open-file limit, which every server it starts
    inherits, to at least need where it may (past the hard limit only as
    root). Returns the soft limit now."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= need:
        return soft
    if hard != resource.RLIM_INFINITY and hard < need and os.geteuid() == 0:
        hard = need
    soft = need if hard == resource.RLIM_INFINITY else min(need, hard)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    except (ValueError, OSError):
        pass
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]
