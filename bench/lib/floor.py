"""The floor as one more system in the rounds: bench/micro/floor_bench does
the system calls one upload of the case needs at least, on the same file
system, and reports their time (its own clock, not its start-up) and each
operation's share."""
import json
import os
import re
import subprocess

from common import REQUEST_TIMEOUT_S
from systems import System

WORKLOADS = {"1mib": "1mib", "64mib": "64mib", "1gib": "1gib", "form100": "form100", "small": "4kib"}
OPS = ["receive", "buffer", "ini_read", "spool_write", "spool_read", "target_write", "counter_write",
       "log_append", "answer", "spool_delete"]
UNIT_S = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


class Floor(System):
    key = "floor"
    title = "the floor (system calls alone)"

    def start(self):
        self.last_rusage = None
        self.ops = None

    def pids(self):
        return []

    def own_usage(self):
        return self.last_rusage

    def prepare(self, case, tag, data):
        self.case, self.tag = case, tag
        self.last_clock = None

    def clock(self):
        return self.last_clock

    def run_floor(self, uploads):
        """Runs the case's workload for uploads uploads; None or an error."""
        argv = [self.tools["runstat"], self.tools["floor_bench"], f"--dir={self.store}",
                f"--workload={WORKLOADS[self.case.key]}", f"--uploads={uploads}", f"--tag={self.tag}",
                "--benchmark_format=json"]
        r = subprocess.run(argv, capture_output=True, text=True, timeout=REQUEST_TIMEOUT_S)
        m = re.search(r"runstat: user=([\d.]+) system=([\d.]+) maxrss_kib=(\d+)", r.stderr)
        try:
            run = json.loads(r.stdout)["benchmarks"][0]
        except (ValueError, KeyError, IndexError):
            return f"floor_bench failed: {r.stderr.strip()[-200:]}"
        if run.get("error_occurred") or not m:
            return f"floor_bench: {run.get('error_message', r.stderr.strip()[-200:])}"
        self.last_rusage = (float(m.group(1)) + float(m.group(2)), int(m.group(3)) * 1024)
        self.ops = {op: run.get(op, 0.0) for op in OPS}  # seconds per upload
        per_upload = run["real_time"] * UNIT_S[run["time_unit"]]
        # One upload's client has its answer before the spool is deleted;
        # uploads one after another wait for it.
        if self.case.kind != "small":
            per_upload -= self.ops["spool_delete"]
        self.last_clock = per_upload * uploads
        return None

    def run_single(self, case, src, name):
        return self.run_floor(1)

    def run_form(self, tag, blob):
        return self.run_floor(1)

    def run_small(self, case, tag, block):
        return None, self.run_floor(case.requests)

    def clear_store(self):
        """Deletes the files and keeps the folders, as a server's target
        directory stays: a folder made anew may land where the file system
        has just freed many inodes, and each new file would pay for them."""
        for top, _, names in os.walk(self.store):
            for name in names:
                os.unlink(os.path.join(top, name))

    # The floor stores none of the run's uploads: there is nothing to check.
    def check_files(self, tag, expected):
        return None

    def check_small(self, tag, n, block_path):
        return None
