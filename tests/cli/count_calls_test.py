#!/usr/bin/env python3
"""count_calls, the driver of tools/count-instructions.sh: it must convert
all of its input, a line a call where asked, and report what the module
wrote, or the counts it serves would be of some other work.

Usage: count_calls_test.py COUNT_CALLS MODULE_DIR SAMPLES_DIR

What the module writes is checked against the same module called in one
piece through the host layer (icvconv, built beside the modules).
"""
import os
import subprocess
import sys
import tempfile

COUNT_CALLS, MODULES, SAMPLES = sys.argv[1:4]
ICVCONV = os.path.join(MODULES, "icvconv")
failures = []


def fnv(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return f"{h:016x}"


def report(args):
    r = subprocess.run([COUNT_CALLS] + args, capture_output=True, check=False)
    if r.returncode != 0:
        return None, r.stderr.decode(errors="replace")
    words = r.stdout.decode().split()
    return dict(zip(words[0::2], words[1::2])), ""


def check(name, args, want):
    got, err = report(args)
    if got != want:
        failures.append(name)
        print(f"FAIL: {name}: got {got or err!r}, want {want}", file=sys.stderr)


hello = os.path.join(SAMPLES, "hello.iso2022kr")
fwd = os.path.join(MODULES, "iso2022kr_ucs2le.so")
rev = os.path.join(MODULES, "ucs2le_iso2022kr.so")
ucs2 = subprocess.run([ICVCONV, hello], capture_output=True, check=True).stdout
lines = open(hello, "rb").read().count(b"\n")
with tempfile.TemporaryDirectory() as tmp:
    text = os.path.join(tmp, "hello.ucs2le")
    with open(text, "wb") as f:
        f.write(ucs2)
    # Each line back into ISO-2022-KR on its own, with its designator where
    # it has Korean, as the reverse module writes a line converted alone.
    each_line = b""
    start = 0
    for i in range(0, len(ucs2), 2):
        if ucs2[i:i + 2] == b"\n\x00":
            each_line += subprocess.run([ICVCONV, "-f", "UCS-2LE", "-t", "ISO-2022-KR"], input=ucs2[start:i + 2],
                                        capture_output=True, check=True).stdout
            start = i + 2
    kr_lines = os.path.join(tmp, "lines.iso2022kr")
    with open(kr_lines, "wb") as f:
        f.write(each_line)
    check("one call a pass", [fwd, hello, "3"], {"calls": "3", "written": str(3 * len(ucs2)), "hash": fnv(ucs2)})
    # The hash is of a pass made whatever the count, outside the count.
    check("no pass", [fwd, hello, "0"], {"calls": "0", "written": "0", "hash": fnv(ucs2)})
    check("a call a line of units", ["--unit-lines", rev, text, "1"],
          {"calls": str(lines), "written": str(len(each_line)), "hash": fnv(each_line)})
    check("a call a line", ["--lines", fwd, kr_lines, "2"],
          {"calls": str(2 * lines), "written": str(2 * len(ucs2)), "hash": fnv(ucs2)})
    _, err = report([fwd, hello])
    if "usage" not in err:
        failures.append("usage")
        print(f"FAIL: usage: {err!r}", file=sys.stderr)

if failures:
    sys.exit(1)
print("count_calls: all checks passed")
