"""Waiting for what another process does: a bounded poll, never a fixed
sleep, so that a slow machine only takes longer."""
import time

INTERVAL = 0.02  # seconds between two looks


def wait_until(predicate, seconds=30.0, interval=INTERVAL):
    """Polls predicate until it gives a true value or seconds have passed;
    gives its last value."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


def wait_while_running(ready, proc, seconds=30.0, interval=INTERVAL):
    """Polls ready() while proc (a subprocess.Popen that was started) runs:
    True once it holds, False when proc ended first or seconds have passed
    (proc.poll() tells which)."""
    state = wait_until(lambda: "ready" if ready() else None if proc.poll() is None else "ended", seconds, interval)
    return state == "ready"


def wait_for(read, ready, seconds=30.0, interval=INTERVAL):
    """Reads read() until ready(value) holds or seconds have passed; gives
    the last value read, so that the caller asserts on what was there."""
    value = [None]

    def look():
        value[0] = read()
        return ready(value[0])

    wait_until(look, seconds, interval)
    return value[0]
