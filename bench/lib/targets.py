"""The targets a run is held to, each a ratio measured side by side in
that one run, and the same ratio in the committed results for comparison.

The peers' "tuned" rows are the faster of their two raised body buffers
(128k and 1m), chosen per case."""
from cases import IDLE_CONNECTIONS
from common import MIB

TUNED_FROM = {"nginx-put": ("nginx-put-128k", "nginx-put-1m"),
              "nginx-php": ("nginx-php-128k", "nginx-php-1m")}
RSS_SLACK = 32 * MIB
IDLE_SLACK = 64 * MIB


def good(results, case, key):
    r = results.get(case, {}).get(key)
    return r if r and "error" not in r else None


def add_tuned(case, per_case, titles):
    """Adds <peer>-tuned to one case's results: the faster variant."""
    for base, variants in TUNED_FROM.items():
        found = [(k, per_case[k]) for k in variants if per_case.get(k) and "error" not in per_case[k]]
        if not found:
            continue
        speed = (lambda r: r.get("rps", 0)) if case.kind == "small" else (lambda r: -r["wall"])
        key, best = max(found, key=lambda kr: speed(kr[1]))
        # The winner may differ from case to case: the row carries its own title.
        name = titles[base].split(" (")[0]
        per_case[base + "-tuned"] = dict(best, variant=key, title=f"{name}, tuned ({titles[key].split(' (')[1]}")
        titles[base + "-tuned"] = f"{name}, tuned"


def speed_ratio(case, a, b):
    """a's throughput over b's (req/s for the 4 KiB case)."""
    def f(results):
        ra, rb = good(results, case, a), good(results, case, b)
        if not ra or not rb:
            return None
        key = "rps" if "rps" in ra and "rps" in rb else "mbps"
        return ra[key] / rb[key]
    return f


def wall_ratio(case, a, b):
    """a's time over b's: for the floor, how far above it a system is."""
    def f(results):
        ra, rb = good(results, case, a), good(results, case, b)
        return ra["wall"] / rb["wall"] if ra and rb else None
    return f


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
    ("1 GiB file: Brimly / nginx PUT, default buffer (not worse than committed)",
     speed_ratio("1gib", "brimly", "nginx-put"), "committed", ">=", "×"),
    ("100-file form: Brimly / nginx + PHP-FPM, default buffer (not worse than committed)",
     speed_ratio("form100", "brimly", "nginx-php"), "committed", ">=", "×"),
    ("4 KiB uploads: Brimly / nginx + PHP-FPM, default buffer, req/s (not worse than committed)",
     speed_ratio("small", "brimly", "nginx-php"), "committed", ">=", "×"),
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


def fmt(value, unit):
    if value is None:
        return "—"
    if unit == "":
        return "yes" if value >= 1 else "no"
    return f"{value:+.1f}{unit}" if unit == " MiB" else f"{value:.3f}{unit}"


def evaluate(results, committed):
    """Rows of (label, measured text, wanted text, verdict, committed text)."""
    rows = []
    old_results = (committed or {}).get("results", {})
    for label, figure, want, better, unit in TARGETS:
        value = figure(results)
        old = figure(old_results) if committed else None
        if want == "committed":
            want = old
        if value is None:
            verdict = "not measured"
        elif want is None:
            verdict = "reported"
        else:
            verdict = "met" if (value >= want if better == ">=" else value <= want) else "MISSED"
        if label.startswith(f"{IDLE_CONNECTIONS:,} idle") and value is not None:
            key = "brimly" if "brimly" in label else "nginx-conns"
            r = good(results, "idle", key)
            if r["open"] < IDLE_CONNECTIONS and verdict == "met":
                verdict = f"met, but only {r['open']:,} stayed open"
        if want is None:
            wanted = "—"
        elif unit == "":
            wanted = "yes"
        else:
            wanted = ("≥ " if better == ">=" else "≤ ") + (f"{want:.3g}{unit}" if unit == "×" else fmt(want, unit).lstrip("+"))
        rows.append((label, fmt(value, unit), wanted, verdict, fmt(old, unit)))
    return rows
