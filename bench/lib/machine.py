"""The machine itself beside the mounts of one host: the same count of work
units on one busy thread and on two, in the same rounds, so that the mounts'
ratio can be read against how this machine runs two busy threads at once
(on a virtual machine two can each run slower than one alone)."""
import re
import subprocess

from systems import System

CPULOAD_TIMEOUT_S = 120


class MachineThreads(System):
    """bench/lib/cpuload.c on n threads: units of CPU work about as long as
    a 4 KiB upload's on its worker, one per request of the case. It stores
    nothing; its check is that every unit ran."""
    one_stream = True

    def __init__(self, work, tools, n):
        super().__init__(work, tools, f"machine-{n}")
        self.threads = n
        self.title = f"the machine: {n} busy thread{'s' if n > 1 else ''} (CPU work alone)"
        self.last_usage = None
        self.units_done = None

    def pids(self):
        return []

    def own_usage(self):
        return self.last_usage

    def run_small(self, case, tag, block):
        self.units_done = None
        r = subprocess.run([self.tools["runstat"], self.tools["cpuload"], str(case.requests), str(self.threads)],
                           capture_output=True, text=True, timeout=CPULOAD_TIMEOUT_S)
        m = re.search(r"units=(\d+) seconds=([\d.]+)", r.stdout)
        usage = re.search(r"runstat: user=([\d.]+) system=([\d.]+) maxrss_kib=(\d+)", r.stderr)
        if r.returncode != 0 or not m or not usage:
            return None, f"cpuload failed: {r.stdout.strip()} {r.stderr.strip()}"
        self.units_done = int(m.group(1))
        self.last_usage = (float(usage.group(1)) + float(usage.group(2)), int(usage.group(3)) * 1024)
        return float(m.group(2)), None

    def check_small(self, tag, n, block_path):
        return None if self.units_done == n else f"cpuload ran {self.units_done} units, expected {n}"

    def clear_store(self):
        pass
