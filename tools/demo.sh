#!/usr/bin/env bash
# Builds the modules, the converter and the adapter for the platform's
# iconv, then converts the bundled sample and shows the UCS-2LE result as
# hex and as text. DEMO_BUILD_DIR names the build directory (default
# build); ICV_JOBS=N builds with N jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/jobs.sh
jobs=$(icv_jobs)
tools/install-deps.sh demo
build=${DEMO_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$jobs" --target icvconv icv_iso2022kr_gconv
sample=samples/hello.iso2022kr
echo "== $sample (ISO-2022-KR, $(wc -c <"$sample") bytes)"
"$build"/bin/icvconv -f ISO-2022-KR -t UCS-2LE -o "$build"/hello.ucs2le "$sample"
echo "== UCS-2LE output, first 64 bytes of $(wc -c <"$build"/hello.ucs2le)"
od -An -tx1 -N64 "$build"/hello.ucs2le
echo "== the same output read as text"
# perl is always there on Debian; its core pack/unpack turn UCS-2LE into UTF-8.
perl -e 'binmode STDOUT, ":utf8"; local $/; print pack("U*", unpack("v*", <>))' "$build"/hello.ucs2le
