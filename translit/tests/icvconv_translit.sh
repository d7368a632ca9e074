#!/usr/bin/env bash
# icvconv from UCS-2LE to ISO-2022-KR through a reverse module that loads
# the transliteration library built beside it, with and without --translit.
# Usage: icvconv_translit.sh ICVCONV MODULE_DIR
set -uo pipefail

ICVCONV=${1:?usage: icvconv_translit.sh ICVCONV MODULE_DIR}
MODDIR=${2:?usage: icvconv_translit.sh ICVCONV MODULE_DIR}

passed=0
failed=0

# check NAME INPUT_HEX EXPECTED_HEX OPTION...
# Converts the UCS-2LE bytes INPUT_HEX; the output must be EXPECTED_HEX
# and the exit status WANT_STATUS (default 0).
check() {
    local name=$1 input=$2 want=$3 got status=0 want_status=${WANT_STATUS:-0}
    shift 3
    got=$(printf "$(printf '%s' "$input" | sed 's/../\\x&/g')" |
        "$ICVCONV" "$@" -f UCS-2LE -t ISO-2022-KR -m "$MODDIR" | od -An -tx1 -v | tr -d ' \n') || status=$?
    if [ "$status" -ne "$want_status" ] || [ "$got" != "$want" ]; then
        echo "FAIL: $name: status $status, output '$got', want '$want'" >&2
        failed=$((failed + 1))
    else
        passed=$((passed + 1))
    fi
}

# "café": é becomes e, and without --translit the target's "?", which
# icvconv reports with status 1.
check "e acute transliterated" 630061006600e900 63616665 --translit
WANT_STATUS=1 check "e acute replaced" 630061006600e900 6361663f 2>/dev/null
# Halfwidth katakana ka becomes the full form, KS X 1001 0x2B2B.
check "halfwidth katakana" 76ff 1b2429430e2b2b0f --translit
# An em dash becomes KS X 1001's horizontal bar (0x212A) between letters.
check "em dash" 610014206200 611b2429430e212a0f62 --translit
# A zero width space has nothing to show: dropped.
check "zero width space" 61000b206200 6162 --translit
# Thai has nothing close in KS X 1001: the target's "?" all the same.
check "no equivalent" 6100010e 613f --translit
# What the target has is untouched by --translit.
check "Hangul unchanged" 00ac4100 1b2429430e30210f41 --translit

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
