"""One timed run of a case on a system, with the check of what it stored,
and the summary of a case's runs."""
import os
import statistics
import subprocess
import time

import idle
import slow
from harness.procinfo import PeakSampler
from processes import cpu_seconds, peak_rss, reset_peak_rss


def run_case(system, case, data, tag):
    """Sends the case's uploads. Returns (the run's own clock or None, error
    or None)."""
    if case.kind == "single":
        return None, system.run_single(case, data.files[case.key], f"{tag}.bin")
    if case.kind == "form":
        return None, system.run_form(tag, data.form_blob)
    if case.kind in ("slow", "scaleout"):
        return None, slow.run_slow(system, case, data.files[case.key], tag)
    return system.run_small(case, tag, data.small_block)


def check_case(system, case, data, tag):
    """None when the store holds exactly what the run sent, byte for byte."""
    if case.kind == "single":
        return system.check_single(f"{tag}.bin", data.files[case.key])
    if case.kind == "form":
        return system.check_form(tag, data.form_blob)
    if case.kind in ("slow", "scaleout"):
        return system.check_files(tag, [(name, data.files[case.key], 0, None)
                                        for name in slow.names(case, tag)])
    return system.check_small(tag, case.requests, data.small_block)


def measure(system, case, data, tag):
    """One timed run with its check. Returns a dict of figures or an error.

    The stored files of the form and the small uploads stay until the run
    ends (each run has names of its own), except for a system that empties
    its store before each run (the emptied case); deleting thousands of
    files between runs slows the inode allocation of ext4 without a journal
    for the next minute. Large files are removed after their run."""
    if case.kind == "idle":
        return idle.measure_idle(system, case, data, tag)
    system.case_prefix = case.key + "-"
    if system.empties:
        # The earlier runs' files go, as when uploads are moved out. ext4
        # without a journal skips inodes freed in the last minute, but not
        # those freed in this very second: the run starts a second later.
        system.clear_store()
        time.sleep(1.1)
    system.prepare(case, tag, data)
    os.sync()  # earlier runs' dirty pages go out before the clock starts
    pids = system.pids()
    exact = reset_peak_rss(pids) if pids else True
    cpu0 = cpu_seconds(pids)
    own_clock = None
    with PeakSampler(pids) as sampler:
        t0 = time.monotonic()
        try:
            own_clock, err = run_case(system, case, data, tag)
        except (OSError, ConnectionError, ValueError, subprocess.SubprocessError) as e:
            err = f"{type(e).__name__}: {e}"
        wall = time.monotonic() - t0
    if own_clock is None:
        own_clock = system.clock()
    if own_clock is not None and not err:
        wall = own_clock  # the load generator's or the floor's own clock, without its start
    cpu = cpu_seconds(pids) - cpu0
    rss = peak_rss(pids) if exact else sampler.peak["VmRSS"] * 1024
    usage = system.own_usage()
    if usage is not None:
        cpu, rss = usage
    if not err:
        err = check_case(system, case, data, tag)
    if case.kind not in ("form", "small") or err:
        system.clear_store()
    if err:
        return {"error": err}
    out = {"wall": wall, "cpu": cpu, "rss": rss, "rss_sampled": sampler.peak["VmRSS"] * 1024,
           "rss_anon": sampler.peak["RssAnon"] * 1024 if pids else None, "one_stream": system.one_stream}
    if getattr(system, "ops", None):
        out["ops"] = dict(system.ops)
    return out


def summarize(runs, case):
    good = [r for r in runs if "error" not in r]
    if len(good) < len(runs) or not good:
        errors = [r["error"] for r in runs if "error" in r]
        return {"error": errors[0] if errors else "no run", "runs": len(runs)}
    if case.kind == "idle":
        return idle.summarize_idle(good)
    wall = statistics.median(r["wall"] for r in good)
    out = {
        "wall": wall,
        "mbps": case.payload() / wall / 1e6,
        "cpu": statistics.median(r["cpu"] for r in good),
        "rss": max(r["rss"] for r in good),
        "walls": [r["wall"] for r in good],
        "runs": len(good),
    }
    if good[0].get("rss_anon") is not None:
        out["rss_anon"] = max(r["rss_anon"] for r in good)
    if case.kind == "small":
        out["requests"] = case.requests
        if not good[0].get("one_stream"):
            out["rps"] = case.requests / wall
    if "ops" in good[0]:
        out["ops"] = {op: statistics.median(r["ops"][op] for r in good) for op in good[0]["ops"]}
    return out
