#!/usr/bin/python3
"""Side-by-side upload benchmark: Brimly (brimly-host), nginx WebDAV PUT,
nginx + PHP-FPM, dd and the floor, each started here on free loopback ports;
and Brimly scaled out, one host against two behind HAProxy on GlusterFS.

Every figure is measured in this run; ratios compare systems measured in
the same run, round-robin, so that the noise of a shared machine falls on
all of them alike. Started by bench/run, which builds the release binaries,
the floor benchmark and the load generator first.
"""

import argparse
import datetime
import json
import os
import platform
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import common
from cases import CASE_KEYS, IDLE_CONNECTIONS, Data, all_cases
from chart import chart
from common import LOCAL_RESULTS, RESULTS, ROOT, fmt_mib, log
from floor import Floor
from machine import MachineThreads
from measure import measure, summarize
from notes import NOTES
from peers import MANY_CONNECTIONS, NginxPhp, NginxPut
from processes import raise_open_files
from scanning import BrimlyScanning, ClamdAlone
from report import print_all, write_json, write_markdown
from harness import gluster
from scaleout import lineup as scale_out_lineup
from systems import Brimly, BrimlyMounts, Disk
from targets import add_tuned, baseline_targets, evaluate


def emptying(system, empties):
    """A peer beside Brimly in the emptied case: its store kept or emptied
    before each run, said in its title."""
    system.empties = empties
    system.title = f"{system.name}, TargetDir {'emptied' if empties else 'kept'}"
    return system


# Every system a case may name: key -> how to make it.
LINEUP = {
    "brimly": lambda work, tools: Brimly(work, tools),
    "brimly-kept": lambda work, tools: Brimly(work, tools, "brimly-kept", "Brimly, TargetDir kept"),
    "brimly-emptied": lambda work, tools: Brimly(work, tools, "brimly-emptied", "Brimly, TargetDir emptied",
                                                 empties=True),
    **{f"brimly-mounts-{n}": (lambda n: lambda work, tools: BrimlyMounts(work, tools, n))(n) for n in (1, 2, 4)},
    **{f"machine-{n}": (lambda n: lambda work, tools: MachineThreads(work, tools, n))(n) for n in (1, 2)},
    "brimly-baseline": lambda work, tools: Brimly(
        work, dict(tools, **{"brimly-host": tools["brimly-host-baseline"], "libbrimly": tools["libbrimly-baseline"]}),
        "brimly-baseline", "Brimly, baseline build"),
    "nginx-put": lambda work, tools: NginxPut(work, tools, "nginx-put"),
    "nginx-put-128k": lambda work, tools: NginxPut(work, tools, "nginx-put-128k", buffer="128k"),
    "nginx-put-1m": lambda work, tools: NginxPut(work, tools, "nginx-put-1m", buffer="1m"),
    "nginx-php": lambda work, tools: NginxPhp(work, tools, "nginx-php"),
    "nginx-php-kept": lambda work, tools: emptying(NginxPhp(work, tools, "nginx-php-kept"), False),
    "nginx-php-emptied": lambda work, tools: emptying(NginxPhp(work, tools, "nginx-php-emptied"), True),
    "nginx-php-128k": lambda work, tools: NginxPhp(work, tools, "nginx-php-128k", buffer="128k"),
    "nginx-php-1m": lambda work, tools: NginxPhp(work, tools, "nginx-php-1m", buffer="1m"),
    "dd": lambda work, tools: Disk(work, tools),
    "floor": lambda work, tools: Floor(work, tools),
    "nginx-conns": lambda work, tools: NginxPut(work, tools, "nginx-conns", connections=MANY_CONNECTIONS),
    "brimly-scan": lambda work, tools: BrimlyScanning(work, tools),
    "clamd-alone": lambda work, tools: ClamdAlone(work, tools),
    **scale_out_lineup(),
}
FAMILIES = ["brimly", "nginx-put", "nginx-php", "dd", "floor", "nginx-conns", "clamd-alone", "gluster", "machine"]


def options(argv):
    ap = argparse.ArgumentParser(
        prog="bench/run", description=" ".join(__doc__.split("\n\n")[0].split()),
        epilog="Results go to bench/results/local/ (not tracked by git) unless --record or --out says "
               "otherwise. --help builds nothing.")
    ap.add_argument("--quick", action="store_true",
                    help="development run, a few minutes: 1 run, no warm-up, no 1 GiB case, "
                         "400 small requests, one run of the slow, idle and scale-out cases")
    ap.add_argument("--runs", type=int, help="measured runs per case (default 5; the slow and scale-out cases 3, idle 2)")
    ap.add_argument("--warmup", type=int, help="warm-up runs per case (default 1; none for slow, idle and scale-out)")
    ap.add_argument("--cases", help="comma-separated subset of " + ",".join(CASE_KEYS))
    ap.add_argument("--systems", help="comma-separated subset of " + ",".join(FAMILIES) +
                    " (nginx-put and nginx-php include their raised-buffer runs)")
    ap.add_argument("--record", action="store_true",
                    help="write the committed bench/results/latest.{md,json,png} (a full run only)")
    ap.add_argument("--out", help="folder for latest.md, latest.json and the chart "
                                  "(default bench/results/local)")
    ap.add_argument("--dir", default=tempfile.gettempdir(),
                    help="where the run's temporary folder goes, on the file system measured "
                         "(default: the system's temp dir)")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder")
    ap.add_argument("--baseline", metavar="BUILD_DIR",
                    help="another Brimly build folder (brimly-host and libbrimly.so, say of an older "
                         "commit), measured beside Brimly in the same rounds of every case Brimly is in; "
                         "the targets report Brimly over it per case")
    ap.add_argument("--time-limit", type=float, default=40 * 60,
                    help="seconds after which the remaining runs are skipped (default 2400)")
    ap.add_argument("--tools", help=argparse.SUPPRESS)
    ap.add_argument("--check-options", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    for name, given, known in (("--cases", args.cases, CASE_KEYS), ("--systems", args.systems, FAMILIES)):
        wrong = [k for k in (given or "").split(",") if given and k not in known]
        if wrong:
            ap.error(f"{name}: unknown {','.join(wrong)} (known: {','.join(known)})")
    if args.record and (args.quick or args.cases or args.systems or args.out or args.runs or
                        args.warmup is not None or args.baseline):
        ap.error("--record keeps a full run of every case and system: leave out the other choices")
    return args


def chosen_cases(args):
    cases = all_cases(args.quick)
    if args.cases:
        return [c for c in cases if c.key in args.cases.split(",")]
    return [c for c in cases if not (args.quick and c.key == "1gib")]


def chosen_systems(args, tools):
    keys = list(LINEUP)
    if args.systems:
        want = args.systems.split(",")
        keys = [k for k in keys if any(k == w or k.startswith(w + "-") for w in want)]
    if not tools.get("brimly-host-baseline"):
        keys = [k for k in keys if k != "brimly-baseline"]
    if not tools.get("brimly-host"):
        keys = [k for k in keys if not k.startswith("brimly") and not k.startswith("gluster-")]
        log("bench: Brimly is not built; measuring the peers only")
    why = gluster.why_not() if any(k.startswith("gluster-") for k in keys) else ""
    if why:
        keys = [k for k in keys if not k.startswith("gluster-")]
        log(f"bench: no scale-out case on GlusterFS: {why}")
    if not tools.get("floor_bench") and "floor" in keys:
        keys.remove("floor")
        log("bench: floor_bench is not built (Google Benchmark missing?); no floor")
    return keys


def run_cases(cases, keys, work, tools, runs, warmup, deadline):
    """Every case on its systems, round-robin. A system starts before its
    first case and stops after its last. Returns (results, titles)."""
    data = Data(os.path.join(work, "data"), cases)
    running, titles, results = {}, {}, {}
    last_use = {}
    for i, case in enumerate(cases):
        for k in case.systems:
            last_use[k] = i
    try:
        for i, case in enumerate(cases):
            here = [k for k in case.systems if k in keys]
            for k in here:
                if k not in running:
                    s = LINEUP[k](work, tools)
                    log(f"bench: starting {s.title}")
                    s.start()
                    running[k] = s
                    titles[k] = s.title
            log(f"\n== {case.title}")
            n_runs = runs if runs is not None else (case.runs if case.runs is not None else 5)
            n_warm = warmup if warmup is not None else (case.warmup if case.warmup is not None else 1)
            per = {k: [] for k in here}
            for rnd in range(n_warm + n_runs):
                if time.monotonic() > deadline:
                    log("bench: time limit reached, skipping the remaining runs")
                    break
                # Every other round takes the systems in the reverse order, so
                # that none always goes first or follows the same system.
                for k in (here if rnd % 2 == 0 else here[::-1]):
                    s = running[k]
                    if not s.alive():
                        log(f"  {s.title} is not running; starting it again")
                        s.stop()
                        s.start()
                    r = measure(s, case, data, f"{case.key}-r{rnd}")
                    label = "warm-up" if rnd < n_warm else f"run {rnd - n_warm + 1}"
                    log_run(label, s.title, r)
                    if rnd >= n_warm:
                        per[k].append(r)
            results[case.key] = {k: summarize(v, case) for k, v in per.items() if v}
            add_tuned(case, results[case.key], titles)
            for k in here:
                # The many small files of the form and the 4 KiB cases stay
                # until the run ends: deleting thousands of files slows the
                # creates of the next minute on ext4 without a journal (Brimly's
                # unnamed target files most), and the next case would measure that.
                if case.kind not in ("form", "small"):
                    running[k].clear_store()
                if last_use.get(k, -1) <= i:
                    running.pop(k).stop()
    finally:
        for s in running.values():
            s.stop()
    return results, titles


def log_run(label, title, r):
    if "error" in r:
        log(f"  {label:8} {title:44} FAILED: {r['error']}")
    elif "rss_delta" in r:
        upload = f"upload FAILED: {r['upload_error']}" if r["upload_error"] else f"upload {r['wall']:.3f} s"
        log(f"  {label:8} {title:44} {r['open']:,} open, RSS {r['rss_delta'] / common.MIB:+.1f} MiB, {upload}")
    else:
        log(f"  {label:8} {title:44} {r['wall']:8.3f} s  cpu {r['cpu']:6.2f} s  peak rss {fmt_mib(r['rss']):>7} MiB")


def versions(tools, keys):
    def first_line(argv):
        try:
            r = subprocess.run(argv, capture_output=True, text=True, timeout=10)
            return (r.stdout + r.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.SubprocessError):
            return "?"
    out = {}
    if any(k.startswith("nginx") for k in keys):
        out["nginx"] = first_line(["nginx", "-v"])
    if any(k.startswith("nginx-php") for k in keys):
        out["php-fpm"] = first_line([tools["php-fpm"], "-v"])
    if "dd" in keys:
        out["dd"] = first_line(["dd", "--version"])
    if "brimly" in keys:
        rev = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True).stdout.strip()
        out["brimly"] = f"git {rev}, release build"
    if "brimly-baseline" in keys:
        out["brimly-baseline"] = f"{tools['baseline-dir']}, {build_source(tools['baseline-dir'])}"
    return out


def build_source(build_dir):
    """The commit a CMake build folder was made from, as far as it tells."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            src = next(line.split("=", 1)[1].strip() for line in f if line.startswith("CMAKE_HOME_DIRECTORY:"))
    except (OSError, StopIteration):
        return "source unknown"
    rev = subprocess.run(["git", "-C", src, "rev-parse", "--short", "HEAD"],
                         capture_output=True, text=True).stdout.strip()
    return f"git {rev}" if rev else f"from {src}"


def add_baseline(tools, build_dir, cases):
    """Puts the baseline build's binaries in tools and the baseline beside
    Brimly in every case Brimly is in. Returns an error text or None."""
    found = {}
    for d, _, files in os.walk(build_dir):
        for name in files:
            path = os.path.join(d, name)
            if name == "brimly-host" and os.access(path, os.X_OK):
                found.setdefault("brimly-host-baseline", path)
            elif name.startswith("libbrimly.so"):
                found.setdefault("libbrimly-baseline", path)
    if len(found) < 2:
        return f"--baseline {build_dir}: no brimly-host and libbrimly.so in it"
    tools.update(found, **{"baseline-dir": build_dir})
    for c in cases:
        if "brimly" in c.systems:
            at = c.systems.index("brimly") + 1
            c.systems = c.systems[:at] + ("brimly-baseline",) + c.systems[at:]
    return None


def committed_results():
    try:
        with open(os.path.join(RESULTS, "latest.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def main():
    args = options(sys.argv[1:])
    if args.check_options:
        return 0
    if not args.tools:
        log("bench: start me through bench/run, which builds what I measure")
        return 2
    tools = json.loads(args.tools)
    runs, warmup = args.runs, args.warmup
    if args.quick:
        runs = runs or 1
        warmup = 0 if warmup is None else warmup
    cases = chosen_cases(args)
    if args.baseline:
        err = add_baseline(tools, args.baseline, cases)
        if err:
            log(f"bench: {err}")
            return 2
    keys = chosen_systems(args, tools)
    if any(c.kind == "idle" for c in cases):
        limit = raise_open_files(IDLE_CONNECTIONS + 1024)
        if limit < IDLE_CONNECTIONS + 100:
            log(f"bench: the open-file limit is {limit}; the idle case needs {IDLE_CONNECTIONS + 100} "
                f"(ulimit -n {IDLE_CONNECTIONS + 1024}, as root for more than the hard limit)")
    out = RESULTS if args.record else (args.out or LOCAL_RESULTS)

    # Short paths: Brimly's target paths hold at most 127 characters.
    work = tempfile.mkdtemp(prefix="brb.", dir=args.dir)
    os.chmod(work, 0o755)
    t_begin = time.monotonic()
    interrupted = []

    def on_signal(sig, frame):
        interrupted.append(sig)
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, on_signal)
    results, titles = {}, {}
    try:
        log(f"bench: making test data in {work}")
        results, titles = run_cases(cases, keys, work, tools, runs, warmup, t_begin + args.time_limit)
    except KeyboardInterrupt:
        log("bench: interrupted; cleaning up")
    finally:
        if args.keep:
            log(f"bench: kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    if interrupted or not results:
        return 130 if interrupted else 1

    elapsed = time.monotonic() - t_begin
    committed = committed_results()
    targets = evaluate(results, committed, baseline_targets([(c.key, c.title) for c in cases
                                                                 if "brimly-baseline" in c.systems]))
    log("")
    print_all(results, cases, titles, targets)
    os.makedirs(out, exist_ok=True)
    chart(results, cases, titles, os.path.join(out, "latest.png"))
    fs = subprocess.run(["df", "--output=fstype", args.dir], capture_output=True, text=True).stdout.split()[-1]
    meta = {
        "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
        "machine": f"{os.cpu_count()} CPUs, Linux {platform.uname().release}, {fs} file system under {args.dir}",
        "mode": ("quick mode" if args.quick else "full mode") + f", {elapsed / 60:.1f} minutes in all",
        "runs": runs or 5, "warmup": 1 if warmup is None else warmup,
        "versions": versions(tools, keys),
    }
    before = None
    if committed:
        old = committed.get("meta", {})
        before = f"bench/results/latest.json of {old.get('date', '?')}, {old.get('versions', {}).get('brimly', '?')}"
    write_markdown(os.path.join(out, "latest.md"), "latest.png", results, cases, titles, meta, targets, NOTES,
                   before)
    write_json(os.path.join(out, "latest.json"), meta, results, titles)
    log(f"\nbench: wrote {os.path.relpath(os.path.join(out, 'latest.md'))} and latest.png "
        f"({elapsed / 60:.1f} minutes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
