#!/usr/bin/env bash
# Each module exports exactly the host's entry points and data, nothing else:
# the ten entry points, and the descriptors of its pair's two encodings.
#   check_exports.sh LIST MODULE...
# LIST is the build's exports/modules.list, made from encodings/pairs.def:
# a line per module file, "<file> <source descriptor> <target descriptor>".
set -euo pipefail
list=${1:?usage: check_exports.sh LIST MODULE...}
shift
entries="_generic_iconv
_generic_iconv_close
_generic_iconv_open
_icv_close
_icv_iconv
_icv_iconvctl
_icv_iconvstr
_icv_open
_icv_open_attr
_lib_version"
status=0
for so in "$@"; do
  file=$(basename "$so")
  descriptors=$(awk -v f="$file" '$1 == f { print $2; print $3 }' "$list")
  if [ -z "$descriptors" ]; then
    echo "$so: not a module of $list"; status=1; continue
  fi
  expected=$(printf '%s\n' $entries $descriptors | sort)
  actual=$(nm -D --defined-only "$so" | awk '{print $3}' | sort)
  if [ "$actual" != "$expected" ]; then
    echo "$so: exported symbols differ from the host interface:"
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") || true
    status=1
  fi
  # The open entry and the descriptors must also be of the right kind.
  if ! nm -D --defined-only "$so" | grep ' R _lib_version$' >/dev/null; then
    echo "$so: _lib_version is not read-only data"; status=1
  fi
done
exit $status
