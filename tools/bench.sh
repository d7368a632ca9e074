#!/usr/bin/env bash
# The benchmark: a Release build, then one run of the benchmark per kernel
# tier (ICV_KERNELS), each measuring the module with kernels and the
# platform's iconv(3) on the same texts, and one run for the per-character
# path and ICU; prints one table of MB/s of input, a column per tier, and
# each tier's ratio to the iconv(3) of its own run.
# Extra arguments go to every run of the benchmark (for instance
# --benchmark_filter=fwd).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/jobs.sh
jobs=$(icv_jobs)
tools/install-deps.sh bench libicu-dev
cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DICV_BUILD_TESTS=OFF >/dev/null
cmake --build build-rel -j "$jobs" --target bench_convert icv_kernel_tier_name >&2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 tools/gen_mail_text.py "$work/mail"
export ICV_BENCH_MAIL_DIR=$work/mail
tiers=$(build-rel/bin/icv_kernel_tier_name --supported | tr '\n' ' ')
# Repetitions in random order, best of each: the machines are shared, and
# a burst of load then hits all converters alike rather than one row.
run() {
  build-rel/bin/bench_convert --benchmark_min_time=0.2 --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true "$@" >/dev/null
}
for tier in $tiers; do
  echo "== tier $tier" >&2
  ICV_KERNELS=$tier ICV_BENCH_TSV=$work/$tier.tsv run --benchmark_filter='/(module|iconv\(3\))$' "$@"
done
echo "== per character and ICU" >&2
ICV_BENCH_TSV=$work/others.tsv run --benchmark_filter='/(module, per character|ICU)$' "$@"
echo "processor: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1); tiers: $tiers"
python3 - "$work" $tiers <<'PY'
import sys
work, tiers = sys.argv[1], sys.argv[2:]
rows, data, notes = [], {}, set()
def load(name, key):
    for line in open(f"{work}/{name}.tsv", encoding="utf-8"):
        row, col, val = line.rstrip("\n").split("\t")
        if row == "note":
            notes.add(f"{col}: {val}" + ("" if key == "others" else f" ({key})"))
            continue
        if row not in rows:
            rows.append(row)
        data.setdefault(row, {})[(key, col)] = float(val)
for t in tiers:
    load(t, t)
load("others", "others")
def rate(v):
    return f"{v:.0f}" if v else "–"
head = ["work"] + [f"{t} MB/s" for t in tiers] + ["per character MB/s", "iconv(3) MB/s", "ICU MB/s"] + \
       [f"{t} / iconv(3)" for t in tiers]
print("| " + " | ".join(head) + " |")
print("|" + "---|" * len(head))
for row in rows:
    d = data[row]
    mods = [d.get((t, "module"), 0) for t in tiers]
    plats = [d.get((t, "iconv(3)"), 0) for t in tiers]
    best_plat = max(plats) if plats else 0
    cells = [row] + [rate(m) for m in mods] + [rate(d.get(("others", "module, per character"), 0)),
             rate(best_plat), rate(d.get(("others", "ICU"), 0))]
    cells += [f"{m / p:.2f}×" if m and p else "–" for m, p in zip(mods, plats)]
    print("| " + " | ".join(cells) + " |")
print("iconv(3) column: the best of the tiers' runs; each ratio is to the iconv(3) of that tier's own run.")
for n in sorted(notes):
    print("note: " + n)
PY
