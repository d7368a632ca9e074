#!/usr/bin/env bash
# The benchmark: a Release build, then one run of the benchmark per kernel
# tier (ICV_KERNELS), each measuring the modules with kernels and the
# platform's iconv(3) on the same texts (ISO-2022-KR with UCS-2LE and with
# UTF-8), one run for the per-character path and ICU, and Python's codecs
# on the same inputs (bench/peer_python.py); prints one table of MB/s of
# input, a column per tier and per peer, and each tier's ratio to the
# iconv(3) of its own run (bench/bench_report.py), and draws it as a chart
# (docs/speed.svg for a run of everything; ICV_BENCH_CHART names another
# file, or asks for one after a filtered run). Then, for a run of
# everything, a second table: icvconv against iconv(1) as whole processes
# on 64 MiB of mail text (bench/bench_icvconv.py; ICV_BENCH_CLI=0 leaves it
# out, ICV_BENCH_CLI=1 runs it after a filtered run too).
# Extra arguments go to every run of the benchmark (for instance
# --benchmark_filter=fwd).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/jobs.sh
jobs=$(icv_jobs)
tools/install-deps.sh bench libicu-dev
cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DICV_BUILD_TESTS=OFF >/dev/null
cmake --build build-rel -j "$jobs" --target bench_convert icv_kernel_tier_name icvconv >&2
# Debian's interpreter, whose matplotlib the chart needs (a python3 earlier
# on PATH, pyenv's, has none); it also times Python's codecs.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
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
  ICV_KERNELS=$tier ICV_BENCH_TSV=$work/$tier.tsv run --benchmark_filter='/(module|iconv\(3\))(/min_time:.*)?$' "$@"
done
echo "== per character and ICU" >&2
mkdir "$work/texts"
ICV_BENCH_TEXTS=$work/texts ICV_BENCH_TSV=$work/others.tsv run --benchmark_filter='/(module, per character|ICU)(/min_time:.*)?$' "$@"
echo "== Python's codecs" >&2
"$py" bench/peer_python.py "$work/texts" "$work/python.tsv" 5
processor=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
echo "processor: $processor; tiers: $tiers"
full=0
[ $# -eq 0 ] && full=1
# A filtered run leaves the committed chart alone unless asked for one.
chart=${ICV_BENCH_CHART:-}
[ -z "$chart" ] && [ $full = 1 ] && chart=docs/speed.svg
[ -n "$chart" ] && mkdir -p "$(dirname "$chart")"
"$py" bench/bench_report.py "$work" $tiers ${chart:+--chart "$chart"} \
  --title "MB/s of input, best of 5 repetitions; $processor; commit $(git rev-parse --short HEAD 2>/dev/null || echo '?')"
if [ "${ICV_BENCH_CLI:-$full}" = 1 ]; then
  echo "== icvconv against iconv(1)" >&2
  echo
  "$py" bench/bench_icvconv.py build-rel/bin --work "$work"
fi
