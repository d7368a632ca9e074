#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over the engine, the encodings, the modules,
# the host layer with icvconv, and the gconv adapter, with the
# compile_commands.json of a build (g++ or clang). Skipped, with a line
# saying so, when clang-tidy is not installed.
#
# Usage: tools/check-tidy.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: tools/check-tidy.sh BUILD_DIR}

tidy=$(command -v clang-tidy || true)
if [[ -z $tidy ]]; then
    echo "check-tidy: clang-tidy is not installed: skipped"
    exit 0
fi
if [[ ! -f $build/compile_commands.json ]]; then
    echo "check-tidy: $build/compile_commands.json is missing (configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)" >&2
    exit 1
fi

mapfile -t sources < <(git ls-files 'generic_iconv/*.cpp' 'encodings/*.cpp' 'host/*.cpp' 'adapters/*.cpp' \
    2>/dev/null || find generic_iconv encodings host adapters -name '*.cpp')
# The modules' sources, which CMake makes from modules/module.cpp.in.
sources+=("$build"/modules/*.cpp)
source tools/jobs.sh
jobs=$(icv_jobs)
((jobs > 6)) && jobs=6
# One process per file, a few at a time; any finding fails the run.
printf '%s\n' "${sources[@]}" |
    xargs -P "$jobs" -I{} "$tidy" -p "$build" --quiet {} 2>/dev/null >"$build/clang-tidy.log" || {
    grep -E 'warning:|error:' "$build/clang-tidy.log" >&2 || cat "$build/clang-tidy.log" >&2
    echo "check-tidy: findings above (full output in $build/clang-tidy.log)" >&2
    exit 1
}
echo "check-tidy: ${#sources[@]} files clean"
