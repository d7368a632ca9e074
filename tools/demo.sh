#!/usr/bin/env bash
# Builds the modules and the converter, then converts the bundled sample and
# shows the UCS-2LE result as hex and as text.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target icvconv
sample=samples/hello.iso2022kr
echo "== $sample (ISO-2022-KR, $(wc -c <"$sample") bytes)"
build/bin/icvconv -f ISO-2022-KR -t UCS-2LE -o build/hello.ucs2le "$sample"
echo "== UCS-2LE output, first 64 bytes of $(wc -c <build/hello.ucs2le)"
od -An -tx1 -N64 build/hello.ucs2le
echo "== the same output read as text"
python3 -c 'import sys; sys.stdout.write(open(sys.argv[1], "rb").read().decode("utf-16-le"))' build/hello.ucs2le
