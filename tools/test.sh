#!/usr/bin/env bash
# The whole test suite: the format check of the lines changed since
# .clang-format came in, a normal build (g++) and an AddressSanitizer +
# UndefinedBehaviorSanitizer build (clang), each running every test,
# clang-tidy on the engine, encodings, modules, host and adapter when it is
# installed, then the threading test under ThreadSanitizer, then every fuzz
# target for a few seconds (FUZZ_SECONDS, default 15). Compiler warnings
# are errors here. ICV_JOBS=N runs N jobs at a time in every build, ctest
# run and fuzz build (default: every core).
# The Python codec's pytest suites and the Debian package checks run as
# ctest tests of the two builds (python/tests/tests.cmake).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/jobs.sh
jobs=$(icv_jobs)
# The steps below read it too (tools/check-tidy.sh, tests/fuzz/run.sh, the
# package tests' own builds).
export ICV_JOBS=$jobs
tools/install-deps.sh

echo "== format"
tools/check-format.sh

run_suite() {
  local dir=$1; shift
  echo "== $dir: configure and build"
  cmake -S . -B "$dir" -G Ninja -DICV_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== $dir: tests"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

echo "== clang-tidy"
tools/check-tidy.sh build
# The suites once more on the SSE2 kernels, the x86-64 baseline, so that
# the tier every x86-64 machine can fall back to is tested whatever this
# machine has (the kernel tests already run once per tier: left out here).
# Through ctest, a process per test, as the suites expect.
if [ "$(uname -m)" = x86_64 ]; then
  echo "== build: tests again with ICV_KERNELS=sse2"
  ICV_KERNELS=sse2 ctest --test-dir build --output-on-failure -j "$jobs" -E '^(scalar|sse2|ssse3|avx2|avx512):'
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DICV_SANITIZE=ON
echo "== build-tsan: threads under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_COMPILER=clang -DICV_TSAN=ON -DICV_WERROR=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target thread_tests
TSAN_OPTIONS=halt_on_error=1 build-tsan/bin/thread_tests

echo "== fuzz targets, briefly, from the committed seed corpus"
tests/fuzz/run.sh "${FUZZ_SECONDS:-15}"

echo "== all tests passed"
