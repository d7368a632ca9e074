#!/usr/bin/env bash
# No gconv-modules file names an adapter that is not there: a fresh
# configure writes none (the build of the adapter puts them in place), and
# in a built tree every module that a gconv-modules file names exists.
# Usage: gconv_files_test.sh SOURCE_DIR BUILD_DIR SCRATCH_DIR
set -euo pipefail
src=$1 build=$2 scratch=$3
failed=0
rm -rf "$scratch"
cmake -S "$src" -B "$scratch" -G Ninja -DICV_BUILD_TESTS=OFF -DICV_BUILD_BENCH=OFF >/dev/null
if found=$(find "$scratch" -name gconv-modules | head -1) && [[ -n $found ]]; then
    echo "FAIL: configuring alone wrote $found" >&2
    failed=1
fi
rm -rf "$scratch"
for dir in "$build"/bin/gconv "$build"/bin/gconv-system-name; do
    [[ -f $dir/gconv-modules ]] || { echo "FAIL: no gconv-modules in $dir after the build" >&2; failed=1; continue; }
    while read -r kind _ _ file _; do
        [[ $kind == module ]] || continue
        [[ $file == /* ]] || file=$dir/$file
        [[ -f $file.so ]] || { echo "FAIL: $dir/gconv-modules names $file.so, which is missing" >&2; failed=1; }
    done <"$dir/gconv-modules"
done
((failed == 0)) && echo "gconv files: all passed"
exit "$failed"
