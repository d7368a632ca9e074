#!/usr/bin/env bash
# The installed adapter finds the modules in LIBDIR/icv/, its parent directory,
# under both names; without the modules there the library's iconv_open
# fails cleanly instead of loading anything else.
#
# usage: install_test.sh BUILD_DIR SAMPLE WORK_DIR [LIBDIR]
# LIBDIR: the build's library directory under the prefix (default lib).
set -u
build=$1 sample=$2 work=$3 libdir=${4:-lib}
rm -rf "$work"
mkdir -p "$work"
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

prefix=$work/prefix
cmake --install "$build" --component gconv --prefix "$prefix" >/dev/null || exit 2
icv=$prefix/$libdir/icv

# Without the modules.
if GCONV_PATH=$icv/gconv iconv -f ISO-2022-KR-ICV -t UTF-8 "$sample" >"$work/none.out" 2>"$work/none.err"; then
  fail "converted without the modules installed"
fi
if [ -s "$work/none.out" ]; then
  fail "wrote output without the modules installed"
fi

# The modules go to LIBDIR/icv/ by rules outside this folder; put them there.
cp "$build/bin/iso2022kr_ucs2le.so" "$build/bin/ucs2le_iso2022kr.so" "$icv/" || exit 2
"$build/bin/icvconv" "$sample" | iconv -f UCS-2LE -t UTF-8 >"$work/want.u8" || exit 2
GCONV_PATH=$icv/gconv iconv -f ISO-2022-KR-ICV -t UTF-8 "$sample" >"$work/got.u8" ||
  fail "installed ISO-2022-KR-ICV failed"
cmp -s "$work/want.u8" "$work/got.u8" || fail "installed ISO-2022-KR-ICV gives other output"
GCONV_PATH=$icv/gconv-system-name iconv -f ISO-2022-KR -t UTF-8 "$sample" >"$work/plain.u8" ||
  fail "installed plain name failed"
cmp -s "$work/want.u8" "$work/plain.u8" || fail "installed plain name gives other output"

# Ours, not the library's: the designator goes just before the first pair.
printf 'a\n\xea\xb0\x80' | GCONV_PATH=$icv/gconv-system-name iconv -f UTF-8 -t ISO-2022-KR >"$work/enc.iso" ||
  fail "installed plain name does not encode"
printf 'a\n\x1b$)C\x0e\x30\x21\x0f' | cmp -s - "$work/enc.iso" || fail "the plain name is not our module"
exit $failed
