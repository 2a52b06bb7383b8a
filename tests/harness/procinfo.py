"""Memory figures of running processes, from /proc."""
import os


def status_kib(pid, field):
    """A "kB" field of /proc/PID/status (VmRSS, VmHWM, RssAnon...), 0 when
    the process or the field is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def total_kib(pids, field):
    return sum(status_kib(pid, field) for pid in pids)


def reset_peak_rss(pid):
    """Resets the kernel's high-water mark (VmHWM) to the current RSS.
    Returns False where the kernel does not allow it."""
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def children_of(root_pids):
    """The given pids and all their descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], list(root_pids)
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


class PeakSampler:
    """Samples status fields summed over pids every interval seconds on a
    thread of its own, keeping each one's largest value in KiB: the kernel
    keeps a peak only for the whole RSS, which also counts the pages of a
    mapped file, so the peak of anonymous memory is only known this way."""

    def __init__(self, pids, fields=("VmRSS", "RssAnon"), interval=0.005):
        import threading
        self.pids, self.fields, self.interval = list(pids), fields, interval
        self.peak = {f: total_kib(self.pids, f) for f in fields}
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.done.is_set():
            for f in self.fields:
                self.peak[f] = max(self.peak[f], total_kib(self.pids, f))
            self.done.wait(self.interval)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        """Stops sampling; returns the peaks by field."""
        self.done.set()
        self.thread.join()
        return self.peak

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
