"""Stopping a process by its id: SIGTERM, a bounded wait, then SIGKILL."""
import os
import signal

from .wait import wait_until

STOP_TIMEOUT = 10.0  # seconds for a process to end on SIGTERM before SIGKILL
KILL_TIMEOUT = 5.0   # seconds for it to be gone after SIGKILL


def alive(pid):
    """True while pid runs (a zombie does not)."""
    try:
        os.kill(pid, 0)
    except OSError:
        return False
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def reap(pid):
    """Collects pid's exit where it is a child of this process."""
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass


def gone(pid):
    reap(pid)
    return not alive(pid)


def stop_pid(pid, timeout=STOP_TIMEOUT):
    """SIGTERM, then SIGKILL after timeout; reaps it where it is our child.
    Returns True when the process is gone."""
    try:
        os.kill(pid, signal.SIGTERM)
    except OSError:
        return True
    if wait_until(lambda: gone(pid), timeout, 0.05):
        return True
    try:
        os.kill(pid, signal.SIGKILL)
    except OSError:
        pass
    return wait_until(lambda: gone(pid), KILL_TIMEOUT, 0.05)
