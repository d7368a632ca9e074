#!/usr/bin/env bash
# Instructions a pass of a module over a file, counted by callgrind: the
# total of PASSES passes less that of none, over PASSES. With --lines or
# --unit-lines, a call a line and the count a call (bench/count_calls.cpp
# says what a pass is). Counts hold steady where timings on a shared
# machine do not: compare two builds by their counts (their outputs' hashes,
# printed too, must agree), then time the one kept with tools/bench.sh.
# ICV_KERNELS picks the tier as ever; valgrind runs no AVX-512.
#
# Usage: tools/count-instructions.sh [--lines | --unit-lines] MODULE FILE [PASSES]
#   MODULE  a module file, such as build/bin/iso2022kr_ucs2le.so
#   PASSES  default 2000
# Builds count_calls in BUILD_DIR (default build, configured by
# tools/test.sh or cmake).
set -euo pipefail
mode=()
case ${1:-} in
  --lines | --unit-lines) mode=("$1"); shift ;;
esac
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  sed -n '2,/^set /{/^#/s/^# \{0,1\}//p}' "$0" >&2
  exit 2
fi
module=$1 file=$2 passes=${3:-2000}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
command -v valgrind >/dev/null || "$root/tools/install-deps.sh" bench valgrind >&2
cmake --build "$build" --target count_calls >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
count() {
  valgrind --tool=callgrind --callgrind-out-file="$work/out.$1" "$build/bin/count_calls" "${mode[@]}" \
    "$module" "$file" "$1" >"$work/stdout.$1" 2>"$work/log.$1" ||
    { cat "$work/log.$1" >&2; exit 1; }
  sed -n 's/.*Collected : //p' "$work/log.$1"
}
none=$(count 0)
all=$(count "$passes")
read -r _ calls _ written _ hash <"$work/stdout.$passes"
echo "passes $passes, calls $calls, bytes written $written, hash $hash"
python3 - "$none" "$all" "$passes" "$calls" <<'PY'
import sys
none, total, passes, calls = map(int, sys.argv[1:])
extra = total - none
print(f"instructions: {extra / passes:,.0f} a pass, {extra / calls:,.0f} a call")
PY
