#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs each one for SECONDS
# seconds, starting from a temporary copy of its committed seed corpus
# (tests/fuzz/corpus/<target>/, which is never written to). Prints each
# target's executions and result; exits non-zero on any finding (crash,
# broken invariant, leak, timeout). Inputs that found something are kept in
# build-fuzz/fuzz-findings/ with the target's log.
#
# FUZZ_WORKERS=N runs N fuzzing processes per target on one shared corpus
# (libFuzzer's fork mode), for the same SECONDS in all; the default, 1,
# fuzzes in a single process. ICV_JOBS=N builds the targets with N jobs
# (default: every core).
#
# Usage: [FUZZ_WORKERS=N] [ICV_JOBS=N] tests/fuzz/run.sh SECONDS
set -euo pipefail
cd "$(dirname "$0")/../.."

secs=${1:-}
if ! [[ "$secs" =~ ^[0-9]+$ ]] || [ "$secs" -lt 1 ]; then
  echo "usage: tests/fuzz/run.sh SECONDS (seconds per target, at least 1)" >&2
  exit 2
fi
source tools/jobs.sh
jobs=$(icv_jobs)
workers=${FUZZ_WORKERS:-1}
if ! [[ "$workers" =~ ^[0-9]+$ ]] || [ "$workers" -lt 1 ]; then
  echo "tests/fuzz/run.sh: FUZZ_WORKERS must be a whole number, at least 1" >&2
  exit 2
fi
# Fork mode by default carries on past timeouts and running out of memory;
# here those are findings, as they are with one process.
parallel=()
label=""
if [ "$workers" -gt 1 ]; then
  parallel=(-fork="$workers" -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0)
  label=", $workers workers"
fi

tools/install-deps.sh
build=build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DICV_SANITIZE=ON -DICV_FUZZ=ON -DICV_BUILD_TESTS=OFF -DICV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_all

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings=$build/fuzz-findings
mkdir -p "$findings"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

status=0
summary=()
for target in fuzz_forward fuzz_reverse fuzz_iconvstr fuzz_engine fuzz_kernels fuzz_kernels_to_utf8 fuzz_gconv fuzz_utf8 \
    fuzz_kernels_from_utf8; do
  corpus=$work/$target
  mkdir -p "$corpus"
  cp tests/fuzz/corpus/$target/* "$corpus"/
  log=$work/$target.log
  echo "== $target: ${secs}s$label"
  rc=0
  "$build/bin/$target" -max_total_time="$secs" -print_final_stats=1 -max_len=2048 -timeout=30 \
    -rss_limit_mb=2560 -artifact_prefix="$findings/$target-" "${parallel[@]}" "$corpus" >"$log" 2>&1 || rc=$?
  if [ "$workers" -gt 1 ]; then
    # After each job the parent prints the executions of the jobs finished so
    # far, a failed one included, as "#N: cov: ..."; stat:: lines in its log
    # are a failed worker's own.
    execs=$(sed -n 's/^#\([0-9]*\): cov:.*/\1/p' "$log" | tail -n 1)
  else
    execs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -n 1)
  fi
  if [ "$rc" -eq 0 ]; then
    result="ok"
  else
    status=1
    cp "$log" "$findings/$target.log"
    what=$(grep -m 1 -E 'invariant broken|Assertion|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error' \
      "$log" || true)
    artifact=$(sed -n "s/.*Test unit written to \(.*\)$/\1/p" "$log" | tail -n 1)
    result="FINDING (exit $rc): ${what:-see log}"
    [ -n "$artifact" ] && result="$result; input: $artifact"
    result="$result; log: $findings/$target.log"
    grep -E '^\*\*\* (invariant|case)' "$log" | cut -c1-2000 || true
  fi
  summary+=("$(printf '%-14s executions %-10s %s' "$target" "${execs:-?}" "$result")")
done

echo "== fuzz results"
printf '%s\n' "${summary[@]}"
exit "$status"
