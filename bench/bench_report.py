#!/usr/bin/env python3
"""tools/bench.sh's table and chart from the runs' files: TIER.tsv for each
tier (the module with kernels and iconv(3)), others.tsv (the per-character
path and ICU) and, when there, python.tsv (Python's codecs,
bench/peer_python.py). Prints one Markdown table of MB/s of input, a column
per tier and per peer and each tier's ratio to the iconv(3) of its own run,
then the rows of damaged input as a table of their own; with --chart, draws
the first table as a bar chart (matplotlib), one bar per tier and per peer.

Usage: bench/bench_report.py WORK_DIR TIER... [--chart FILE] [--title TEXT]
"""
import argparse
import os


def load(work, tiers):
    rows, data, notes, damaged = [], {}, {}, set()

    def read(name, key):
        path = os.path.join(work, f"{name}.tsv")
        if not os.path.exists(path):
            return
        for line in open(path, encoding="utf-8"):
            row, col, val = line.rstrip("\n").split("\t")
            if row == "note":
                notes.setdefault(f"{col}: {val}", []).append(key)
                continue
            if row == "section":
                damaged.add(col)
                continue
            if key == "python" and row not in rows:
                continue  # a row the filter left out of the benchmark's runs
            if row not in rows:
                rows.append(row)
            data.setdefault(row, {})[(key, col)] = float(val)

    for t in tiers:
        read(t, t)
    read("others", "others")
    read("python", "python")
    return rows, data, notes, damaged


# The bars of each row: label, key, column, colour.
def bars(tiers):
    shades = ["#c6dbef", "#9ecae1", "#6baed6", "#3182bd", "#08519c", "#08306b"]
    out = [(f"module, {t}", t, "module", shades[min(i, len(shades) - 1)]) for i, t in enumerate(tiers)]
    out += [("module, per character", "others", "module, per character", "#bdbdbd"),
            ("iconv(3)", None, "iconv(3)", "#e6550d"),
            ("ICU", "others", "ICU", "#31a354"),
            ("Python's codec", "python", "Python", "#756bb1")]
    return out


def value(d, tiers, key, col):
    if key is None:  # iconv(3): the best of the tiers' runs
        return max((d.get((t, col), 0) for t in tiers), default=0)
    return d.get((key, col), 0)


def table(rows, data, tiers, with_python):
    rate = lambda v: f"{v:.0f}" if v else "–"
    head = ["work"] + [f"{t} MB/s" for t in tiers] + ["per character MB/s", "iconv(3) MB/s", "ICU MB/s"]
    head += ["Python MB/s"] if with_python else []
    head += [f"{t} / iconv(3)" for t in tiers]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for row in rows:
        d = data[row]
        mods = [d.get((t, "module"), 0) for t in tiers]
        plats = [d.get((t, "iconv(3)"), 0) for t in tiers]
        cells = [row] + [rate(m) for m in mods] + [rate(d.get(("others", "module, per character"), 0)),
                                                   rate(max(plats, default=0)), rate(d.get(("others", "ICU"), 0))]
        cells += [rate(d.get(("python", "Python"), 0))] if with_python else []
        cells += [f"{m / p:.2f}×" if m and p else "–" for m, p in zip(mods, plats)]
        print("| " + " | ".join(cells) + " |")


def chart(rows, data, tiers, path, title):
    import matplotlib

    matplotlib.use("Agg")
    matplotlib.rcParams["svg.fonttype"] = "none"  # text stays text
    matplotlib.rcParams["svg.hashsalt"] = "bench"  # the same ids from run to run
    import matplotlib.pyplot as plt

    series = bars(tiers)
    height = 0.8 / len(series)
    fig_height = 0.55 * len(rows) + 1.6
    fig, ax = plt.subplots(figsize=(11, fig_height))
    for k, (label, key, col, colour) in enumerate(series):
        vals = [value(data[r], tiers, key, col) for r in rows]
        ys = [i + (k - (len(series) - 1) / 2) * height for i in range(len(rows))]
        ax.barh(ys, [v if v > 0 else 0 for v in vals], height=height, label=label, color=colour, log=True)
    ax.set_yticks(range(len(rows)))
    ax.set_yticklabels(rows, fontsize=7)
    ax.invert_yaxis()
    ax.set_xlabel("MB/s of input (log scale)")
    ax.grid(axis="x", which="both", alpha=0.3)
    ax.set_title(title, fontsize=9)
    handles, labels = ax.get_legend_handles_labels()
    fig.legend(handles, labels, fontsize=8, loc="lower center", ncol=5, frameon=False)
    fig.tight_layout(rect=(0, 0.7 / fig_height, 1, 1))
    fig.savefig(path, metadata={"Date": None})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("work")
    ap.add_argument("tiers", nargs="*")
    ap.add_argument("--chart")
    ap.add_argument("--title", default="")
    args = ap.parse_args()
    rows, data, notes, damaged = load(args.work, args.tiers)
    main_rows = [r for r in rows if r not in damaged]
    bad_rows = [r for r in rows if r in damaged]
    with_python = any(("python", "Python") in data[r] for r in main_rows)
    if main_rows:
        table(main_rows, data, args.tiers, with_python)
    if bad_rows:
        print()
        table(bad_rows, data, args.tiers, False)
    print("iconv(3) column: the best of the tiers' runs; each ratio is to the iconv(3) of that tier's own run.")
    # A note of every tier's run is printed once, others with their runs.
    for n, keys in sorted(notes.items()):
        runs = [k for k in keys if k in args.tiers]
        print("note: " + n + ("" if not runs or len(runs) == len(args.tiers) else f" ({', '.join(runs)})"))
    if args.chart and main_rows:
        chart(main_rows, data, args.tiers, args.chart, args.title)
        print(f"chart: {args.chart}")


if __name__ == "__main__":
    main()
