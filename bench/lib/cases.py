"""The cases a run measures and the bytes every system receives in them."""
import os

from common import KIB, MIB, GIB

SMALL_SIZE = 4096
SMALL_PAD = 64
FORM_FILES = 100
FORM_FILE_SIZE = 64 * KIB
SLOW_CLIENTS = 8
SLOW_SIZE = 16 * MIB
SLOW_RATE = 2 * MIB          # bytes per second, per client
IDLE_CONNECTIONS = 10000
SCALE_CLIENTS = 128
SCALE_SIZE = 256 * KIB
SCALE_RATE = 1 * MIB         # bytes per second, per client: 128 MiB/s offered in all
IDLE_CHECK_SIZE = MIB        # the upload made while the idle connections are open

# The systems a bulk case runs on; the slow, idle and scale-out cases name
# their own.
SCALE_OUT = ("gluster-one", "gluster-shared", "gluster-apart")
BULK = ("brimly", "nginx-put", "nginx-put-128k", "nginx-put-1m",
        "nginx-php", "nginx-php-128k", "nginx-php-1m", "dd", "floor")


class Case:
    """One thing measured on each of its systems in turn. runs and warmup,
    where given, replace the run's own counts (a rate-bound case gains
    nothing from a warm-up)."""

    def __init__(self, key, title, kind, size=0, requests=0, clients=0, systems=BULK,
                 runs=None, warmup=None, rate=SLOW_RATE):
        self.key, self.title, self.kind = key, title, kind
        self.size, self.requests, self.clients = size, requests, clients
        self.rate = rate  # a paced client's bytes per second (slow, scaleout)
        self.systems = systems
        self.runs, self.warmup = runs, warmup

    def payload(self):
        """The file bytes one run stores in all."""
        if self.kind in ("single", "idle"):
            return self.size
        if self.kind == "form":
            return FORM_FILES * FORM_FILE_SIZE
        if self.kind in ("slow", "scaleout"):
            return self.clients * self.size
        return self.requests * SMALL_SIZE


def all_cases(quick):
    small_n = 400 if quick else 2000
    return [
        Case("1mib", "1 MiB file", "single", size=MIB),
        Case("64mib", "64 MiB file", "single", size=64 * MIB),
        Case("1gib", "1 GiB file", "single", size=GIB),
        Case("form100", "form: 100 files of 64 KiB + 100 text fields", "form"),
        Case("small", f"4 KiB uploads, {small_n} requests, 8 clients", "small",
             requests=small_n, clients=8),
        # Brimly twice, side by side in the same rounds: one TargetDir keeps
        # every run's files, the other is emptied before each run; and
        # nginx + PHP-FPM the same two ways beside them.
        Case("emptied", f"4 KiB uploads into an emptied TargetDir, {small_n} requests, 8 clients", "small",
             requests=small_n, clients=8,
             systems=("brimly-kept", "brimly-emptied", "nginx-php-kept", "nginx-php-emptied")),
        # One host, the library mounted 1, 2 and 4 times, each mount with a
        # TargetDir of its own, the 8 clients spread over the mounts; the
        # PHP-FPM peer beside them in the same rounds.
        Case("mounts", f"4 KiB uploads, {3 * small_n} requests, 8 clients over 1, 2 and 4 mounts of the library",
             "small", requests=3 * small_n, clients=8,
             systems=("brimly-mounts-1", "brimly-mounts-2", "brimly-mounts-4",
                      "nginx-php", "nginx-php-128k", "nginx-php-1m")),
        Case("slow", f"slow clients: {SLOW_CLIENTS} × 16 MiB at 2 MiB/s each", "slow",
             size=SLOW_SIZE, clients=SLOW_CLIENTS, systems=("brimly", "nginx-php"),
             runs=1 if quick else 3, warmup=0),
        Case("scan100", "100 MiB file, clamd verdict on and off", "single", size=100 * MIB,
             systems=("brimly", "brimly-scan", "clamd-alone")),
        Case("scansmall", f"4 KiB uploads, {small_n} requests, 8 clients, clamd verdict on and off", "small",
             requests=small_n, clients=8, systems=("brimly", "brimly-scan")),
        Case("idle", f"{IDLE_CONNECTIONS:,} idle connections, then a 1 MiB upload", "idle",
             size=IDLE_CHECK_SIZE, clients=IDLE_CONNECTIONS, systems=("brimly", "nginx-conns"),
             runs=1 if quick else 2, warmup=0),
        Case("scaleout", f"scale-out on GlusterFS: {SCALE_CLIENTS} × {SCALE_SIZE // KIB} KiB at "
             f"{SCALE_RATE // MIB} MiB/s each through HAProxy",
             "scaleout", size=SCALE_SIZE, clients=SCALE_CLIENTS, systems=SCALE_OUT, rate=SCALE_RATE,
             runs=1 if quick else 3, warmup=0),
    ]


CASE_KEYS = [c.key for c in all_cases(False)]


class Data:
    """The bytes every system receives, made once per run."""

    def __init__(self, root, cases):
        self.root = root
        os.makedirs(root)
        self.files = {}
        for case in cases:
            if case.kind in ("single", "slow", "idle", "scaleout"):
                self.files[case.key] = self.make(f"{case.key}.bin", case.size)
        if any(c.kind == "form" for c in cases):
            self.form_blob = self.make("form-files.bin", FORM_FILES * FORM_FILE_SIZE)
        if any(c.kind == "small" for c in cases):
            self.small_block = self.make("small-block.bin", SMALL_SIZE)

    def make(self, name, size):
        path = os.path.join(self.root, name)
        with open(path, "wb") as f:
            left = size
            while left:
                n = min(left, 16 * MIB)
                f.write(os.urandom(n))
                left -= n
        return path


def same_bytes(path, src, offset=0, size=None):
    """True when the file at path holds exactly size bytes of src from offset."""
    if size is None:
        size = os.path.getsize(src) - offset
    try:
        if os.path.getsize(path) != size:
            return False
        with open(path, "rb") as a, open(src, "rb") as b:
            b.seek(offset)
            left = size
            while left:
                n = min(left, 16 * MIB)
                if a.read(n) != b.read(n):
                    return False
                left -= n
        return True
    except OSError:
        return False


def small_content(name, block):
    """A 4 KiB upload's bytes: its name padded to 64 bytes, then the block
    (as bench/lib/loadgen.c makes them)."""
    pad = name.encode().ljust(SMALL_PAD, b" ")
    return pad + block[:SMALL_SIZE - SMALL_PAD]


def form_names(tag):
    return [f"{tag}-{k:03d}.bin" for k in range(FORM_FILES)]


def form_parts(tag, blob):
    """The 100-file form: a text field before each file part."""
    parts = []
    for k, name in enumerate(form_names(tag)):
        parts.append((f"note{k:03d}", None, [f"note for file {k} of the form".encode()]))
        parts.append((f"file{k:03d}", name, [(blob, k * FORM_FILE_SIZE, FORM_FILE_SIZE)]))
    return parts
