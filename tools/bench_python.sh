#!/usr/bin/env bash
# The Python codec's benchmark: a Release build of the extension (in
# build-rel, beside tools/bench.sh's), then one run against Python's own
# iso2022_kr codec and the platform's iconv(3) on mixed mail text, both
# directions, printing MB/s and the ratios.
# Arguments: megabytes of text (default 4) and repetitions (default 7).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/jobs.sh
jobs=$(icv_jobs)
tools/install-deps.sh bench python3-dev
cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DICV_BUILD_TESTS=OFF >/dev/null
cmake --build build-rel -j "$jobs" --target icv_python
PYTHONPATH=build-rel/python /usr/bin/python3 python/bench/bench_codec.py "$@"
