#!/usr/bin/env bash
# The benchmark: a Release build, then one run that measures the modules
# (with run kernels and per character), the platform's iconv(3) and ICU on
# the same texts and prints the table of MB/s and ratios at its end.
# Extra arguments go to the benchmark (for instance --benchmark_filter=fwd).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh bench libicu-dev
cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DICV_BUILD_TESTS=OFF >/dev/null
cmake --build build-rel -j "$(nproc)" --target bench_convert
# Repetitions in random order, best of each: the machines are shared, and
# a burst of load then hits all converters alike rather than one row.
build-rel/bin/bench_convert --benchmark_min_time=0.2 --benchmark_repetitions=5 \
  --benchmark_enable_random_interleaving=true "$@" | sed -n '/^| work/,$p'
