#!/usr/bin/env bash
# Checks that the C and C++ lines changed since .clang-format came into the
# tree follow it; the lines from before are left as they stand (much of
# them is laid out by hand, tables above all), until someone changes them.
# One or two spaces before a trailing comment are both the house style, so
# the check does not hold that against a line.
#
# Usage: tools/check-format.sh [--fix] [BASE]
#   --fix  reformat the changed lines in place instead of reporting them
#   BASE   the commit to compare with (default: the one that added
#          .clang-format; ICV_FORMAT_BASE overrides it)
# Exits 1 when a changed line is not formatted, naming the file and showing
# clang-format's version of it.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
if [[ ${1:-} == --fix ]]; then
    fix=1
    shift
fi

if ! command -v clang-format >/dev/null; then
    echo "check-format: clang-format is not installed (tools/install-deps.sh installs it)" >&2
    exit 1
fi
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    echo "check-format: not a git checkout, nothing to compare with: skipped"
    exit 0
fi

base=${1:-${ICV_FORMAT_BASE:-$(git log --diff-filter=A --format=%H -- .clang-format | tail -n 1)}}
base=${base:-HEAD}

# Lines changed in the working tree against BASE, as clang-format's
# --lines=FIRST:LAST arguments; every line of a file that BASE lacks.
changed_lines() {
    local file=$1
    if ! git cat-file -e "$base:$file" 2>/dev/null; then
        echo "--lines=1:$(($(wc -l <"$file") + 1))"
        return
    fi
    git diff -U0 "$base" -- "$file" | sed -n 's/^@@ -[0-9,]* +\([0-9]*\)\(,\([0-9]*\)\)\{0,1\} @@.*/\1 \3/p' |
        while read -r first count; do
            count=${count:-1}
            ((count > 0)) && echo "--lines=$first:$((first + count - 1))"
        done
}

# Runs of spaces before a trailing comment become one.
comment_spacing() { sed -E 's/([^ ])  +\/\/ /\1 \/\/ /'; }

files=$( (git diff --name-only --diff-filter=AMR "$base" -- '*.c' '*.cpp' '*.h'
          git ls-files --others --exclude-standard -- '*.c' '*.cpp' '*.h') | sort -u)
bad=0
checked=0
for file in $files; do
    [[ -f $file ]] || continue
    mapfile -t ranges < <(changed_lines "$file")
    ((${#ranges[@]} > 0)) || continue
    checked=$((checked + 1))
    if ((fix)); then
        clang-format -i "${ranges[@]}" "$file"
        continue
    fi
    if ! diff -u --label "$file" --label "$file (clang-format)" <(comment_spacing <"$file") \
        <(clang-format "${ranges[@]}" "$file" | comment_spacing); then
        bad=$((bad + 1))
    fi
done

if ((fix)); then
    echo "check-format: reformatted the changed lines of $checked files since ${base:0:12}"
elif ((bad > 0)); then
    echo "check-format: $bad of $checked changed files have lines that differ from .clang-format" \
        "(tools/check-format.sh --fix reformats them)" >&2
    exit 1
else
    echo "check-format: the changed lines of $checked files since ${base:0:12} follow .clang-format"
fi
