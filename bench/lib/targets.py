"""The targets a run is held to, each a ratio measured side by side in
that one run (round by round: see verdict.py), and the same ratio in the
committed results for comparison; and Brimly's own speed in each case
against its committed figure.

The peers' "tuned" rows are their runs with the raised body buffer the case
names (cases.tuned_buffer)."""
from cases import CLIENT_COUNTS, IDLE_CONNECTIONS
from common import MIB
from verdict import Rounds, not_worse, paired_ratios

TUNED = ("nginx-put", "nginx-php")
RSS_SLACK = 32 * MIB
IDLE_SLACK = 64 * MIB
# The cases whose Brimly speed is held to its committed figure, and their
# names in the targets.
OWN_SPEED_CASES = {"1mib": "1 MiB file", "64mib": "64 MiB file", "1gib": "1 GiB file", "form100": "100-file form",
                   **{("small" if n == 8 else f"clients{n}"): f"4 KiB uploads, {n} client{'s' if n > 1 else ''}"
                      for n in CLIENT_COUNTS}}


def good(results, case, key):
    r = results.get(case, {}).get(key)
    return r if r and "error" not in r else None


def add_tuned(case, per_case, titles):
    """Adds <peer>-tuned to one case's results: its run with the case's
    tuned buffer."""
    for base in TUNED:
        key = f"{base}-{case.tuned}"
        if key not in per_case:
            continue
        # The buffer may differ from case to case: the row carries its own title.
        name = titles[base].split(" (")[0]
        per_case[base + "-tuned"] = dict(per_case[key], variant=key,
                                         title=f"{name}, tuned ({titles[key].split(' (')[1]}")
        titles[base + "-tuned"] = f"{name}, tuned"


def walls(r):
    """A summary's time of each round, in round order."""
    return r.get("walls") or [r["wall"]]


def speed_ratio(case, a, b):
    """a's throughput over b's, round by round (both send the same bytes)."""
    def f(results):
        ra, rb = good(results, case, a), good(results, case, b)
        return paired_ratios(walls(ra), walls(rb)) if ra and rb else None
    return f


def wall_ratio(case, a, b):
    """a's time over b's, round by round: for the floor, how far above it a
    system is."""
    def f(results):
        ra, rb = good(results, case, a), good(results, case, b)
        return paired_ratios(walls(rb), walls(ra)) if ra and rb else None
    return f


def own_speed(case, key):
    """A system's speed in each round: req/s where the case counts
    requests, else MB/s."""
    def f(results):
        r = good(results, case, key)
        if not r:
            return None
        if "rps" in r:
            return Rounds(r["requests"] / w for w in walls(r))
        return Rounds(r["mbps"] * r["wall"] / w for w in walls(r))
    return f


def speed_unit(case):
    return " req/s" if case == "small" or case.startswith("clients") else " MB/s"


def rss_growth(results):
    small, big = good(results, "1mib", "brimly"), good(results, "1gib", "brimly")
    if not small or not big:
        return None
    key = "rss_anon" if "rss_anon" in small and "rss_anon" in big else "rss"
    return (big[key] - small[key]) / MIB


def idle_growth(key):
    def f(results):
        r = good(results, "idle", key)
        return r["rss_delta"] / MIB if r else None
    return f


def idle_upload(results):
    """1 when the upload made beside the idle connections was stored, else 0."""
    r = good(results, "idle", "brimly")
    return None if not r else 0.0 if r.get("upload_error") else 1.0


def scan_overhead(results):
    """What the verdict mode adds to a 100 MiB upload, over what clamd alone
    takes to scan the same file: 1.0 when it adds nothing but the scan."""
    on, off, alone = (good(results, "scan100", k) for k in ("brimly-scan", "brimly", "clamd-alone"))
    return (on["wall"] - off["wall"]) / alone["wall"] if on and off and alone else None


# label, figure, wanted (a number, "committed" for the committed run's own
# figure, or None when only reported), better (">=" or "<="), unit.
TARGETS = [
    ("4 KiB uploads: Brimly / nginx + PHP-FPM tuned, req/s (stretch 1.5×)",
     speed_ratio("small", "brimly", "nginx-php-tuned"), 1.0, ">=", "×"),
    ("4 KiB uploads: Brimly's time per request / the floor's", wall_ratio("small", "brimly", "floor"), 1.3, "<=", "×"),
    ("4 KiB uploads: Brimly with TargetDir kept / emptied before each run, req/s",
     speed_ratio("emptied", "brimly-kept", "brimly-emptied"), 1.2, "<=", "×"),
    ("4 KiB uploads: nginx + PHP-FPM with TargetDir kept / emptied before each run, req/s (reference)",
     speed_ratio("emptied", "nginx-php-kept", "nginx-php-emptied"), None, "<=", "×"),
    ("4 KiB uploads, 8 clients: 2 mounts of the library / 1 mount, a TargetDir each, req/s",
     speed_ratio("mounts", "brimly-mounts-2", "brimly-mounts-1"), 1.9, ">=", "×"),
    ("4 KiB uploads, 8 clients: the machine's own 2 busy threads / 1, in the same rounds (reference)",
     speed_ratio("mounts", "machine-2", "machine-1"), None, ">=", "×"),
    ("4 KiB uploads, 8 clients: 4 mounts of the library / 1 mount, req/s",
     speed_ratio("mounts", "brimly-mounts-4", "brimly-mounts-1"), None, ">=", "×"),
    ("4 KiB uploads, 8 clients: 4 mounts of the library / nginx + PHP-FPM tuned, req/s",
     speed_ratio("mounts", "brimly-mounts-4", "nginx-php-tuned"), 1.0, ">=", "×"),
    ("100-file form: Brimly / nginx + PHP-FPM tuned", speed_ratio("form100", "brimly", "nginx-php-tuned"),
     1.5, ">=", "×"),
    ("1 GiB file: Brimly / nginx + PHP-FPM tuned", speed_ratio("1gib", "brimly", "nginx-php-tuned"),
     1.5, ">=", "×"),
    ("1 GiB file: Brimly's time / the floor's", wall_ratio("1gib", "brimly", "floor"), 1.3, "<=", "×"),
    ("1 GiB file: Brimly / nginx PUT tuned", speed_ratio("1gib", "brimly", "nginx-put-tuned"), None, ">=", "×"),
    ("1 GiB file: the most the floor allows against nginx PUT tuned", wall_ratio("1gib", "nginx-put-tuned", "floor"),
     None, ">=", "×"),
    *[(f"4 KiB uploads, {n} client{'s' if n > 1 else ''}: Brimly / nginx + PHP-FPM tuned, req/s",
       speed_ratio(f"clients{n}", "brimly", "nginx-php-tuned"), None, ">=", "×")
      for n in CLIENT_COUNTS if n != 8],
    *[(f"{name}: Brimly's own speed (not worse than committed)", own_speed(case, "brimly"), "committed", ">=",
       speed_unit(case)) for case, name in OWN_SPEED_CASES.items()],
    ("slow clients: Brimly's wall time / nginx + PHP-FPM's", wall_ratio("slow", "brimly", "nginx-php"),
     1.05, "<=", "×"),
    (f"{IDLE_CONNECTIONS:,} idle connections: brimly-host RSS growth", idle_growth("brimly"),
     IDLE_SLACK / MIB, "<=", " MiB"),
    (f"{IDLE_CONNECTIONS:,} idle connections: a 1 MiB upload to brimly-host stored beside them",
     idle_upload, 1.0, ">=", ""),
    (f"{IDLE_CONNECTIONS:,} idle connections: nginx RSS growth (reference)", idle_growth("nginx-conns"),
     None, "<=", " MiB"),
    ("brimly-host peak anonymous RSS, 1 GiB minus 1 MiB", rss_growth, RSS_SLACK / MIB, "<=", " MiB"),
    ("100 MiB file: (Brimly with the clamd verdict - without) / clamd alone", scan_overhead, 1.10, "<=", "×"),
    ("4 KiB uploads: Brimly with the clamd verdict / without, req/s", speed_ratio("scansmall", "brimly-scan", "brimly"),
     None, ">=", "×"),
    ("scale-out on GlusterFS: one host's wall time / two hosts', one TargetDir each",
     wall_ratio("scaleout", "gluster-one", "gluster-apart"), None, ">=", "×"),
    ("scale-out on GlusterFS: one host's wall time / two hosts', one shared TargetDir",
     wall_ratio("scaleout", "gluster-one", "gluster-shared"), None, ">=", "×"),
]


def baseline_targets(cases):
    """Brimly over the baseline build measured in the same rounds, in each
    of the (key, title) cases."""
    return [(f"{title}: Brimly / the baseline build", speed_ratio(key, "brimly", "brimly-baseline"), None, ">=", "×")
            for key, title in cases]


def fmt_one(value, unit):
    if unit == "×":
        return f"{value:.3f}×"
    if unit == " req/s":
        return f"{value:,.0f}{unit}"
    if unit == " MB/s":
        return f"{value:,.1f}{unit}"
    return f"{value:+.1f}{unit}" if unit == " MiB" else f"{value:.3f}{unit}"


def fmt(value, unit):
    """A figure; one measured per round with its lowest and highest round."""
    if value is None:
        return "—"
    if isinstance(value, Rounds):
        if len(value.values) == 1:
            return fmt_one(value.median(), unit)
        lo, hi = value.band()
        band = f"{lo:.2f}–{hi:.2f}" if unit == "×" else f"{fmt_one(lo, unit).split(' ')[0]}–" \
                                                       f"{fmt_one(hi, unit).split(' ')[0]}"
        return f"{fmt_one(value.median(), unit)} ({band})"
    if unit == "":
        return "yes" if value >= 1 else "no"
    return fmt_one(value, unit)


def evaluate(results, committed, extra=()):
    """Rows of (label, measured text, wanted text, verdict, committed text).
    A ratio's verdict reads the median of its rounds; a figure held to the
    committed one is judged by verdict.not_worse."""
    rows = []
    old_results = (committed or {}).get("results", {})
    for label, figure, want, better, unit in list(TARGETS) + list(extra):
        value = figure(results)
        old = figure(old_results) if committed else None
        if want == "committed":
            if value is None:
                verdict, want = "not measured", None
            elif old is None:
                verdict, want = "reported", None
            else:
                met, want = not_worse(value, old)
                verdict = "met" if met else "MISSED"
        elif value is None:
            verdict = "not measured"
        elif want is None:
            verdict = "reported"
        else:
            v = value.median() if isinstance(value, Rounds) else value
            verdict = "met" if (v >= want if better == ">=" else v <= want) else "MISSED"
        if label.startswith(f"{IDLE_CONNECTIONS:,} idle") and value is not None:
            key = "brimly" if "brimly" in label else "nginx-conns"
            r = good(results, "idle", key)
            if r and r["open"] < IDLE_CONNECTIONS and verdict == "met":
                verdict = f"met, but only {r['open']:,} stayed open"
        if want is None:
            wanted = "—"
        elif unit == "":
            wanted = "yes"
        else:
            wanted = ("≥ " if better == ">=" else "≤ ") + (f"{want:.3g}{unit}" if unit == "×" else fmt(want, unit).lstrip("+"))
        rows.append((label, fmt(value, unit), wanted, verdict, fmt(old, unit)))
    return rows
