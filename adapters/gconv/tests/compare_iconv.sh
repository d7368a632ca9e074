#!/usr/bin/env bash
# The system's iconv command running our modules through the adapter must
# give what icvconv gives with the same modules: the same output bytes, the
# same exit status and the same error position, in both directions, with
# and without -c, under the name ISO-2022-KR-ICV and under the plain name.
#
# usage: compare_iconv.sh BIN_DIR SAMPLES_DIR PAIR_TABLE WORK_DIR
# BIN_DIR holds icvconv, the modules, gconv/ and gconv-system-name/.
set -u

bin=$1 samples=$2 pairs=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
icvconv=$bin/icvconv
ours=$bin/gconv
plain=$bin/gconv-system-name

rm -rf "$work"
mkdir -p "$work"
python3 "$here/make_corpus.py" "$pairs" "$work/corpus" || exit 2
cd "$work" || exit 2

failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# run OUT ERR CMD...: runs CMD with stdout to OUT and stderr to ERR, and
# prints its exit status.
run() {
  local out=$1 err=$2
  shift 2
  "$@" >"$out" 2>"$err"
  echo $?
}

ours_iconv() { GCONV_PATH=$ours iconv "$@"; }
plain_iconv() { GCONV_PATH=$plain iconv "$@"; }

# The input offset that an error message names, or "incomplete".
position() {
  if grep -q 'incomplete character' "$1"; then
    echo incomplete
  else
    sed -n 's/.*\(position\|byte offset\) \([0-9][0-9]*\).*/\2/p' "$1" | head -n 1
  fi
}

same_output() { # what file expected got
  if ! cmp -s "$3" "$4"; then
    fail "$1: $2: output differs ($(cmp "$3" "$4" 2>&1 | head -n 1))"
  fi
}

same_status() { # what expected got
  if [ "$2" != "$3" ]; then
    fail "$1: exit status $3, expected $2"
  fi
}

# Without a final SI: after an error the iconv command exits without the
# reset that icvconv makes. The modules write SI only together with the
# character after it, so a final 0x0F can only come from that reset.
strip_final_si() {
  local size
  size=$(stat -c %s "$1")
  if [ "$size" -gt 0 ] && [ "$(tail -c 1 "$1" | od -An -tx1 | tr -d ' ')" = 0f ]; then
    head -c $((size - 1)) "$1" >"$1.tmp" && mv "$1.tmp" "$1"
  fi
}

# The status that iconv(1) should give where icvconv gave $1 with the
# messages in $2: icvconv ends with 1 after characters that the output
# encoding lacks, which it writes as the module's "?" and reports on a line
# of its own; iconv(1) takes the same replacement, through the adapter, as
# success.
iconv_status() {
  if [ "$1" = 1 ] && [ "$(grep -c . "$2")" = 1 ] && grep -q 'lacks w[a-z]* replaced or dropped' "$2"; then
    echo 0
  else
    echo "$1"
  fi
}

# ISO-2022-KR in.
for f in "$samples"/*.iso2022kr corpus/iso_*.txt; do
  name=$(basename "$f")
  want=$(run want.u16 want.err "$icvconv" "$f")
  got=$(run got.u16 got.err ours_iconv -f ISO-2022-KR-ICV -t UCS-2LE "$f")
  same_output "$name" "to UCS-2LE" want.u16 got.u16
  same_status "$name to UCS-2LE" "$want" "$got"
  if [ "$want" = 1 ] && [ "$(position want.err)" != "$(position got.err)" ]; then
    fail "$name: error at $(position got.err), expected $(position want.err)"
  fi

  # UTF-8 out: the library's own UCS-2LE decoder makes the expected bytes.
  iconv -f UCS-2LE -t UTF-8 want.u16 >want.u8 || fail "$name: the reference output is not UCS-2LE"
  got=$(run got.u8 got.err ours_iconv -f ISO-2022-KR-ICV -t UTF-8 "$f")
  same_output "$name" "to UTF-8" want.u8 got.u8
  same_status "$name to UTF-8" "$want" "$got"

  got=$(run plain.u8 plain.err plain_iconv -f ISO-2022-KR -t UTF-8 "$f")
  same_output "$name" "plain name to UTF-8" want.u8 plain.u8
  same_status "$name plain name to UTF-8" "$want" "$got"

  want=$(run want_c.u16 want_c.err "$icvconv" -c "$f")
  got=$(run got_c.u16 got_c.err ours_iconv -c -f ISO-2022-KR-ICV -t UCS-2LE "$f")
  same_output "$name" "-c to UCS-2LE" want_c.u16 got_c.u16
  same_status "$name -c" "$want" "$got"

  # Back: the UCS-2LE text, whatever it became, into ISO-2022-KR.
  want=$(run want_back.iso want_back.err "$icvconv" -f UCS-2LE -t ISO-2022-KR got.u16)
  want=$(iconv_status "$want" want_back.err)
  got=$(run got_back.iso got_back.err ours_iconv -f UCS-2LE -t ISO-2022-KR-ICV got.u16)
  same_output "$name" "back from UCS-2LE" want_back.iso got_back.iso
  same_status "$name back from UCS-2LE" "$want" "$got"
done

# ISO-2022-KR out. icvconv reads the text as UTF-16LE made by the library's
# own converter, where a character beyond the BMP is a surrogate pair: the
# module finds its first half illegal, the adapter the character itself.
for f in corpus/utf8_*.txt; do
  name=$(basename "$f")
  iconv -f UTF-8 -t UTF-16LE "$f" >in.u16 || { fail "$name is not UTF-8"; continue; }
  want=$(run want.iso want.err "$icvconv" -f UCS-2LE -t ISO-2022-KR in.u16)
  want=$(iconv_status "$want" want.err)
  got=$(run got.iso got.err ours_iconv -f UTF-8 -t ISO-2022-KR-ICV "$f")
  if [ "$want" = 1 ]; then
    strip_final_si want.iso
    # icvconv counts UTF-16 bytes; iconv counts UTF-8 bytes.
    at=$(position want.err)
    at8=$(head -c "$at" in.u16 | iconv -f UTF-16LE -t UTF-8 | wc -c)
    if [ "$at8" != "$(position got.err)" ]; then
      fail "$name: error at $(position got.err), expected $at8"
    fi
  fi
  same_output "$name" "from UTF-8" want.iso got.iso
  same_status "$name from UTF-8" "$want" "$got"

  got=$(run got16.iso got16.err ours_iconv -f UTF-16LE -t ISO-2022-KR-ICV in.u16)
  same_output "$name" "from UTF-16LE" want.iso got16.iso
  same_status "$name from UTF-16LE" "$want" "$got"

  got=$(run plain.iso plain.err plain_iconv -f UTF-8 -t ISO-2022-KR "$f")
  same_output "$name" "plain name from UTF-8" want.iso plain.iso
  same_status "$name plain name from UTF-8" "$want" "$got"

  want=$(run want_c.iso want_c.err "$icvconv" -c -f UCS-2LE -t ISO-2022-KR in.u16)
  got=$(run got_c.iso got_c.err ours_iconv -c -f UTF-8 -t ISO-2022-KR-ICV "$f")
  same_output "$name" "-c from UTF-8" want_c.iso got_c.iso
  same_status "$name -c from UTF-8" "$want" "$got"

  # And back to UTF-8 through the adapter: KS X 1001 text survives.
  if [ "$want" = 0 ]; then
    got=$(run round.u8 round.err ours_iconv -f ISO-2022-KR-ICV -t UTF-8 got_c.iso)
    "$icvconv" got_c.iso | iconv -f UCS-2LE -t UTF-8 >want_round.u8
    same_output "$name" "round trip" want_round.u8 round.u8
    same_status "$name round trip" 0 "$got"
  fi
done

exit $failed
