"""The chart beside latest.md."""
from common import MIB
from report import SHOWN

COLORS = {"brimly": "#1f77b4", "brimly-baseline": "#aec7e8", "nginx-put": "#2ca02c", "nginx-put-tuned": "#98df8a",
          "nginx-php": "#d62728", "nginx-php-tuned": "#ff9896", "dd": "#7f7f7f", "floor": "#17becf",
          "nginx-conns": "#2ca02c", "gluster-one": "#9467bd", "gluster-shared": "#c5b0d5",
          "gluster-apart": "#8c564b",
          "brimly-mounts-1": "#1f77b4", "brimly-mounts-2": "#4a98d3", "brimly-mounts-4": "#aec7e8",
          "machine-1": "#bcbd22", "machine-2": "#dbdb8d"}


def short(title):
    return (title.replace("nginx + PHP-FPM", "nginx+PHP").replace("nginx WebDAV PUT", "nginx PUT")
            .replace("body buffer ", "").replace("default body buffer", "default"))


def grouped_bars(ax, groups, keys, results, value, titles, label_fmt=None):
    """Bars of value(result) for each key within each group (a case)."""
    n = max(len(keys), 1)
    width = 0.8 / n
    for i, key in enumerate(keys):
        xs, ys = [], []
        for j, case in enumerate(groups):
            r = results.get(case.key, {}).get(key)
            v = value(r) if r and "error" not in r else None
            if v is not None:
                xs.append(j + (i - (n - 1) / 2) * width)
                ys.append(v)
        if xs:
            ax.bar(xs, ys, width, label=short(titles.get(key, key)), color=COLORS.get(key))
            for x, y in zip(xs, ys):
                if label_fmt:
                    ax.text(x, y * 1.04, label_fmt(y), ha="center", va="bottom", fontsize=6)
    ax.set_xticks(range(len(groups)))


def legend(ax, **kw):
    if ax.get_legend_handles_labels()[0]:
        ax.legend(fontsize=7, **kw)


def chart(results, cases, titles, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(2, 2, figsize=(16, 10))
    bw = [c for c in cases if c.kind in ("single", "form")]
    ax = axes[0][0]
    grouped_bars(ax, bw, SHOWN, results, lambda r: r["mbps"], titles, lambda y: f"{y:.0f}")
    ax.set_xticklabels([c.title.replace("form: ", "form:\n").replace(" + ", "\n+ ") for c in bw], fontsize=8)
    ax.set_yscale("log")
    lo, hi = ax.get_ylim()
    ax.set_ylim(lo / 1.5, hi * 4)
    ax.set_ylabel("MB/s of file data (log scale, median of runs)")
    ax.set_title("Throughput")
    legend(ax, loc="upper left", ncol=3)

    ax = axes[0][1]
    small = [c for c in cases if c.kind == "small"]
    keys = [k for k in SHOWN if k != "dd"]
    grouped_bars(ax, small, keys, results, lambda r: r.get("rps"), titles, lambda y: f"{y:.0f}")
    ax.set_xticklabels([c.title for c in small], fontsize=8)
    ax.set_ylabel("requests per second (the floor: one at a time)")
    ax.set_title("4 KiB uploads")
    ax.set_ylim(0, ax.get_ylim()[1] * 1.5)
    legend(ax, loc="upper right")

    ax = axes[1][0]
    servers = [k for k in SHOWN if k not in ("dd", "floor") and not k.startswith("gluster-")]
    local = [c for c in cases if c.kind not in ("idle", "scaleout")]
    grouped_bars(ax, local, servers, results, lambda r: r["rss"] / MIB, titles)
    ax.set_xticklabels([c.key for c in local], fontsize=8)
    ax.set_ylabel("MiB (sum over the server's processes)")
    ax.set_title("Peak RSS of the server processes")
    ax.set_ylim(0, ax.get_ylim()[1] * 1.4)
    legend(ax, loc="upper left", ncol=2)

    ax = axes[1][1]
    extra = [c for c in cases if c.kind in ("slow", "idle", "scaleout")]
    grouped_bars(ax, extra, ["brimly", "nginx-php", "nginx-conns", "gluster-one", "gluster-shared", "gluster-apart"],
                 results, lambda r: r["wall"] if "rss_delta" not in r else r["rss_delta"] / MIB, titles,
                 lambda y: f"{y:.1f}")
    labels = {"slow": "slow clients: wall s", "idle": "idle connections: RSS growth MiB",
              "scaleout": "scale-out on GlusterFS: wall s"}
    ax.set_xticklabels([labels[c.kind] for c in extra], fontsize=8)
    ax.set_title("Slow clients, idle connections, scale-out (lower is better)")
    ax.set_ylim(0, ax.get_ylim()[1] * 1.3)
    legend(ax, loc="upper right")
    fig.suptitle("Uploads over loopback, measured side by side in one run", fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
