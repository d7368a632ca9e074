#!/usr/bin/env bash
# A mutation-style check: makes one change to a source on purpose (a sed
# expression), rebuilds, runs the chosen tests and puts the source back.
# The change should be killed (some test fails); one that survives is a
# behaviour that no test holds, and wants a test.
#
# Usage: tools/mutation-check.sh FILE SED-EXPRESSION [CTEST-REGEX]
#   tools/mutation-check.sh encodings/UCS-2.h 's/v < 0xFFFE/v < 0xFFFF/' 'Ucs2|Reverse'
# BUILD_DIR names the build (default build, configured and built first).
# Exit status: 0 killed, 1 survived, 2 the change did not apply or build.
set -uo pipefail
cd "$(dirname "$0")/.."
file=${1:?usage: tools/mutation-check.sh FILE SED-EXPRESSION [CTEST-REGEX]}
expr=${2:?usage: tools/mutation-check.sh FILE SED-EXPRESSION [CTEST-REGEX]}
regex=${3:-}
build=${BUILD_DIR:-build}
source tools/jobs.sh
jobs=$(icv_jobs) || exit 2
((jobs > 6)) && jobs=6

[[ -f $build/build.ninja || -f $build/Makefile ]] || { echo "mutation-check: configure $build first" >&2; exit 2; }
saved=$(mktemp)
cp "$file" "$saved"
restore() {
    cp "$saved" "$file"
    rm -f "$saved"
    cmake --build "$build" -j "$jobs" >/dev/null 2>&1 || true
}
trap restore EXIT

sed -i -e "$expr" "$file"
if cmp -s "$file" "$saved"; then
    echo "mutation-check: the expression changes nothing in $file" >&2
    exit 2
fi
diff -u --label "$file" --label "$file (mutant)" "$saved" "$file"
if ! cmake --build "$build" -j "$jobs" >"$build/mutation-build.log" 2>&1; then
    echo "mutation-check: the mutant does not build ($build/mutation-build.log)" >&2
    exit 2
fi
args=(--test-dir "$build" -j "$jobs")
[[ -n $regex ]] && args+=(-R "$regex")
if ctest "${args[@]}" >"$build/mutation-tests.log" 2>&1; then
    echo "mutation-check: SURVIVED: no test failed ($build/mutation-tests.log)"
    exit 1
fi
echo "mutation-check: killed: $(grep -c '(Failed)\|(SEGFAULT)\|(Subprocess aborted)' "$build/mutation-tests.log") tests failed"
exit 0
