"""The processes a run starts and what they cost: start and stop by process
group, CPU seconds, memory sampled while a run goes, the open-file limit."""
import os
import resource
import signal
import subprocess

import common  # noqa: F401  (puts the shared harness on sys.path)
from harness import procinfo
from harness.ports import listening
from harness.wait import wait_while_running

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


def wait_started(ready, proc, what, timeout=START_TIMEOUT_S):
    """Waits for ready() while proc runs; raises with the end of its log."""
    if wait_while_running(ready, proc.proc, timeout, 0.05):
        return
    if not proc.alive():
        raise RuntimeError(f"{proc.name} exited at start: {proc.tail()}")
    raise RuntimeError(f"{proc.name} did not {what} within {timeout} s")


def wait_port(port, proc):
    wait_started(lambda: listening(port), proc, f"listen on {port}")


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
