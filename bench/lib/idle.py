"""Idle connections: many clients that connect and send nothing. What they
cost the server in memory, and whether an upload still gets through while
they are open."""
import select
import socket
import statistics
import struct
import time

from common import REQUEST_TIMEOUT_S
from harness import procinfo
from harness.connections import open_many
from processes import rss

SETTLE_S = 1.0
UPLOAD_TIMEOUT_S = 30  # a server that serves no one behind idle connections fails here, not in minutes
CLOSED = select.POLLIN | select.POLLHUP | select.POLLERR | getattr(select, "POLLRDHUP", 0)


# As many clients would hold them, not one: a few connections from each
# address of 127/8 (all of it is loopback), below brimly-host's limit of
# connections per client.
CONNECTIONS_PER_ADDRESS = 40


def source_address(i):
    """The loopback address the i-th idle connection comes from."""
    k = i // CONNECTIONS_PER_ADDRESS
    return "127.1.%d.%d" % (k // 250, k % 250 + 1)


def count_open(socks):
    """How many of socks the server has neither closed nor written to."""
    poller = select.poll()
    for s in socks:
        poller.register(s, CLOSED)
    return len(socks) - len(poller.poll(0))


def close_now(s):
    # A reset instead of a close handshake: no TIME_WAIT left on this side
    # to use up the ephemeral ports of later runs.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def measure_idle(system, case, data, tag):
    """RSS of the system's processes before, with case.clients idle
    connections open, and after they closed; the upload made while they
    are open is checked like any other."""
    system.case_prefix = case.key + "-"
    pids = system.pids()
    before = rss(pids)
    anon_before = procinfo.total_kib(pids, "RssAnon") * 1024
    t0 = time.monotonic()
    socks, failed = open_many(system.port, case.clients, source_address)
    opening = time.monotonic() - t0
    try:
        time.sleep(SETTLE_S)
        with_open = rss(pids)
        anon_open = procinfo.total_kib(pids, "RssAnon") * 1024
        still_open = count_open(socks)
        # One connection less, so that the upload stays within a cap of
        # exactly the case's count.
        if socks:
            close_now(socks.pop())
        t1 = time.monotonic()
        system.request_timeout = UPLOAD_TIMEOUT_S
        try:
            err = system.run_single(case, data.files[case.key], f"{tag}.bin")
        except OSError as e:
            err = f"{type(e).__name__}: {e}"
        finally:
            system.request_timeout = REQUEST_TIMEOUT_S
        wall = time.monotonic() - t1
        open_after = count_open(socks)
    finally:
        for s in socks:
            close_now(s)
    if not err:
        err = system.check_single(f"{tag}.bin", data.files[case.key])
    system.clear_store()
    time.sleep(SETTLE_S)
    # The memory figures stand even where the upload failed; the failure is
    # a figure of its own.
    return {"upload_error": err, "wall": wall, "opening": opening, "failed": failed, "open": still_open,
            "open_after": open_after, "rss_before": before, "rss_open": with_open,
            "rss_delta": with_open - before, "anon_delta": anon_open - anon_before,
            "rss_after": rss(pids)}


def summarize_idle(good):
    """The median of each figure, but the fewest connections seen open and
    the largest growth."""
    out = {k: statistics.median(r[k] for r in good)
           for k in ("wall", "opening", "rss_before", "rss_open", "rss_after")}
    errors = [r["upload_error"] for r in good if r["upload_error"]]
    out.update(upload_error=errors[0] if errors else None, open=min(r["open"] for r in good), open_after=min(r["open_after"] for r in good),
               failed=max(r["failed"] for r in good), rss_delta=max(r["rss_delta"] for r in good),
               anon_delta=max(r["anon_delta"] for r in good), runs=len(good),
               walls=[r["wall"] for r in good])
    return out
