#!/usr/bin/env bash
# The transliteration library exports its one entry, as a function, and
# nothing else (no C++ symbol of its own or of ICU's).
set -euo pipefail
so=${1:?usage: check_exports.sh LIBRARY}
actual=$(nm -D --defined-only "$so" | awk '{print $2, $3}' | sort)
if [ "$actual" != "T transliterate" ]; then
  echo "$so: exports differ from the single function transliterate:"
  printf '%s\n' "$actual"
  exit 1
fi
echo "$so: exports transliterate only"
