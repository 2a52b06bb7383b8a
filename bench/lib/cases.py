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
# The 4 KiB uploads' client counts: one after another up to twice the
# PHP-FPM pool's 8 workers.
CLIENT_COUNTS = (1, 2, 4, 8, 16)
# The nginx peers' raised client_body_buffer_size: as operators raise it
# for uploads, so that a request body stays in memory. The tuned peer of a
# case is the smaller one that holds one request's body, else the larger:
# fixed by the case, never by which run was faster.
TUNED_BUFFERS = (("128k", 128 * KIB), ("1m", MIB))


def tuned_buffer(body_size):
    """The raised body buffer the tuned peers of a case use."""
    for name, size in TUNED_BUFFERS:
        if body_size <= size:
            return name
    return TUNED_BUFFERS[-1][0]


def bulk(tuned):
    """The systems of a bulk case: Brimly, both nginx peers with the default
    and the tuned buffer, dd and the floor."""
    return ("brimly", "nginx-put", f"nginx-put-{tuned}", "nginx-php", f"nginx-php-{tuned}", "dd", "floor")


def beside_peers(tuned):
    """Brimly and both nginx peers with the default and the tuned buffer."""
    return bulk(tuned)[:5]


class Case:
    """One thing measured on each of its systems in turn. runs and warmup,
    where given, replace the run's own counts (a rate-bound case gains
    nothing from a warm-up)."""

    def __init__(self, key, title, kind, size=0, requests=0, clients=0, systems=bulk,
                 runs=None, warmup=None, rate=SLOW_RATE):
        self.key, self.title, self.kind = key, title, kind
        self.size, self.requests, self.clients = size, requests, clients
        self.rate = rate  # a paced client's bytes per second (slow, scaleout)
        self.tuned = tuned_buffer(self.body_size())
        # systems: a tuple of keys, or a function of the tuned buffer.
        self.systems = systems(self.tuned) if callable(systems) else systems
        self.runs, self.warmup = runs, warmup

    def body_size(self):
        """The file bytes one request carries."""
        if self.kind == "form":
            return FORM_FILES * FORM_FILE_SIZE
        if self.kind == "small":
            return SMALL_SIZE
        return self.size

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
        # The same uploads from fewer and more clients, the peers beside
        # Brimly (8 clients is the case above).
        *[Case(f"clients{n}", f"4 KiB uploads, {small_n} requests, {n} client{'s' if n > 1 else ''}",
               "small", requests=small_n, clients=n, systems=beside_peers)
          for n in CLIENT_COUNTS if n != 8],
        # Brimly twice, side by side in the same rounds: one TargetDir keeps
        # every run's files, the other is emptied before each run; and
        # nginx + PHP-FPM the same two ways beside them.
        Case("emptied", f"4 KiB uploads into an emptied TargetDir, {small_n} requests, 8 clients", "small",
             requests=small_n, clients=8,
             systems=("brimly-kept", "brimly-emptied", "nginx-php-kept", "nginx-php-emptied")),
        # One host, the library mounted 1, 2 and 4 times, each mount with a
        # TargetDir of its own, the 8 clients spread over the mounts; the
        # PHP-FPM peer beside them in the same rounds, and the machine's own
        # one and two busy threads.
        Case("mounts", f"4 KiB uploads, {3 * small_n} requests, 8 clients over 1, 2 and 4 mounts of the library",
             "small", requests=3 * small_n, clients=8,
             systems=lambda tuned: ("brimly-mounts-1", "brimly-mounts-2", "brimly-mounts-4",
                                    "nginx-php", f"nginx-php-{tuned}", "machine-1", "machine-2")),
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
