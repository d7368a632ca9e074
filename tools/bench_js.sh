#!/usr/bin/env bash
# The npm package's benchmark: builds the package (build/, target icv_js),
# then times decoding and encoding in Node on generated mail text beside
# Python's iso2022_kr codec and iconv(3) (js/bench/bench.mjs).
# Arguments: megabytes of text (default 4) and repetitions (default 15).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build/build.ninja ] && [ ! -f build/Makefile ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build --target icv_js
node js/bench/bench.mjs build/js/iso-2022-kr-icv "$@"
