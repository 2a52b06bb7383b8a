"""The run's figures as the console table and as latest.md / latest.json."""
import json

from cases import CLIENT_COUNTS, IDLE_CONNECTIONS
from common import MIB, fmt_mib, log
from floor import OPS
from targets import fmt, speed_ratio

# The order of the rows; the peers' raised-buffer runs are shown through
# their tuned row.
SHOWN = ["brimly", "brimly-baseline", "brimly-mounts-1", "brimly-mounts-2", "brimly-mounts-4",
         "brimly-scan", "brimly-kept", "brimly-emptied", "clamd-alone", "nginx-put",
         "nginx-put-tuned", "nginx-php", "nginx-php-tuned", "nginx-php-kept", "nginx-php-emptied", "dd", "floor",
         "machine-1", "machine-2",
         "gluster-one", "gluster-shared", "gluster-apart"]
HEAD = ["case", "system", "wall s (median)", "MB/s", "req/s", "server CPU s", "peak RSS MiB",
        "peak anon RSS MiB"]
IDLE_HEAD = ["system", "open when measured / after the upload", "RSS before MiB", "RSS with them open MiB",
             "growth MiB", "anon growth MiB", "RSS after closing MiB", "upload s"]


def table_rows(results, cases, titles):
    rows = []
    for case in cases:
        if case.kind == "idle":
            continue
        for key in SHOWN:
            r = results.get(case.key, {}).get(key)
            if r is None:
                continue
            title = r.get("title", titles[key])
            if "error" in r:
                rows.append([case.title, title, "failed: " + r["error"][:70], "", "", "", "", ""])
                continue
            rps = f"{r['rps']:.0f}" if "rps" in r else ""
            anon = fmt_mib(r["rss_anon"]) if r.get("rss_anon") is not None else ""
            rows.append([case.title, title, f"{r['wall']:.3f}", f"{r['mbps']:.1f}", rps,
                         f"{r['cpu']:.2f}", fmt_mib(r["rss"]), anon])
    return rows


def idle_rows(results, titles):
    rows = []
    for key, r in results.get("idle", {}).items():
        if "error" in r:
            rows.append([titles[key], "failed: " + r["error"][:70]] + [""] * 6)
            continue
        rows.append([titles[key], f"{r['open']:,} / {r['open_after']:,} of {IDLE_CONNECTIONS:,}",
                     fmt_mib(r["rss_before"]), fmt_mib(r["rss_open"]), f"{r['rss_delta'] / MIB:+.1f}",
                     f"{r['anon_delta'] / MIB:+.1f}", fmt_mib(r["rss_after"]),
                     "failed: " + r["upload_error"][:60] if r["upload_error"] else f"{r['wall']:.3f}"])
    return rows


def floor_rows(results, cases):
    """One row an operation, one column a case: milliseconds per upload."""
    shown = [c for c in cases if results.get(c.key, {}).get("floor", {}).get("ops")]
    if not shown:
        return [], []
    head = ["operation"] + [c.key for c in shown]
    per = [results[c.key]["floor"] for c in shown]
    count = [c.requests if c.kind == "small" else 1 for c in shown]
    rows = [[op] + [f"{f['ops'][op] * 1e3:.3f}" for f in per] for op in OPS]
    rows.append(["all"] + [f"{sum(f['ops'].values()) * 1e3:.3f}" for f in per])
    rows.append(["the floor (one upload: until the answer; 4 KiB: all)"] +
                [f"{f['wall'] / n * 1e3:.3f}" for f, n in zip(per, count)])
    brimly = []
    for c, f in zip(shown, per):
        b = results[c.key].get("brimly")
        brimly.append(f"{b['wall'] / f['wall']:.2f}×" if b and "error" not in b else "—")
    rows.append(["Brimly's time / the floor's"] + brimly)
    return head, rows


CLIENTS_HEAD = ["clients", "Brimly req/s", "nginx + PHP-FPM tuned req/s", "nginx PUT tuned req/s",
                "Brimly / PHP-FPM tuned (rounds)", "Brimly / PUT tuned (rounds)"]


def clients_rows(results):
    """The 4 KiB uploads by client count: medians, and the ratios taken
    round by round."""
    rows = []
    for n in CLIENT_COUNTS:
        case = "small" if n == 8 else f"clients{n}"
        per = results.get(case, {})
        if "brimly" not in per:
            continue

        def rps(key):
            r = per.get(key)
            return f"{r['rps']:.0f}" if r and "rps" in r else "—"
        rows.append([str(n), rps("brimly"), rps("nginx-php-tuned"), rps("nginx-put-tuned"),
                     fmt(speed_ratio(case, "brimly", "nginx-php-tuned")(results), "×"),
                     fmt(speed_ratio(case, "brimly", "nginx-put-tuned")(results), "×")])
    return rows


def print_table(head, rows):
    widths = [max(len(str(x)) for x in col) for col in zip(head, *rows)]
    line = "  ".join(h.ljust(w) for h, w in zip(head, widths))
    log(line)
    log("-" * len(line))
    for r in rows:
        log("  ".join(str(x).ljust(w) for x, w in zip(r, widths)))


def print_all(results, cases, titles, targets):
    print_table(HEAD, table_rows(results, cases, titles))
    if results.get("idle"):
        log("")
        print_table(IDLE_HEAD, idle_rows(results, titles))
    rows = clients_rows(results)
    if len(rows) > 1:
        log("\n4 KiB uploads by client count:")
        print_table(CLIENTS_HEAD, rows)
    head, rows = floor_rows(results, cases)
    if rows:
        log("\nThe floor, ms per upload:")
        print_table(head, rows)
    log("\nTargets (ratios measured side by side in this run):")
    print_table(["target", "measured", "wanted", "result", "committed run"], targets)


def md_table(head, rows):
    out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    return out + ["| " + " | ".join(str(x) for x in r) + " |" for r in rows]


def write_markdown(path, chart_name, results, cases, titles, meta, targets, notes, committed=None):
    lines = ["# Upload benchmark: Brimly beside nginx, nginx + PHP-FPM, dd and the floor", "",
             f"Run {meta['date']} on {meta['machine']}; {meta['mode']}. "
             f"Each figure is the median of {meta['runs']} runs after {meta['warmup']} warm-up "
             "run(s) (the slow, idle and scale-out cases: see below), systems taken in turn within each round; "
             "every stored file was checked against the sent bytes before its figure counted. "
             "Made by `bench/run`.", "",
             "Versions: " + "; ".join(f"{k}: {v}" for k, v in meta["versions"].items()), ""]
    lines += md_table(HEAD, table_rows(results, cases, titles))
    if results.get("idle"):
        lines += ["", f"## {IDLE_CONNECTIONS:,} idle connections", ""]
        lines += md_table(IDLE_HEAD, idle_rows(results, titles))
    rows = clients_rows(results)
    if len(rows) > 1:
        lines += ["", "## 4 KiB uploads by client count", ""]
        lines += md_table(CLIENTS_HEAD, rows)
    head, rows = floor_rows(results, cases)
    if rows:
        lines += ["", "## The floor: the system calls an upload needs at least (ms per upload)", ""]
        lines += md_table(head, rows)
    lines += ["", "## Targets (ratios from this run)", ""]
    if committed:
        lines += [f"The committed run beside them: {committed}.", ""]
    lines += md_table(["target", "measured", "wanted", "result", "committed run"], targets)
    lines += ["", f"![chart]({chart_name})", "", "## How it was measured", ""]
    lines += [f"- {n}" for n in notes]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def write_json(path, meta, results, titles):
    with open(path, "w") as f:
        json.dump({"meta": meta, "titles": titles, "results": results}, f, indent=1)
