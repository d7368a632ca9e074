#!/usr/bin/env python3
"""A file that shrinks while icvconv converts it from its mapping: the run
ends as an input error (status 3, "the file shrank"), and nothing converted
from bytes that the file no longer holds reaches the output: no U+0000 from
the zeros that the rest of the last page reads as, no error about them.

The reader takes a first stretch of the output, truncates the file while
icvconv waits to write more, then reads the rest, on one thread and with -j.

Usage: shrink_test.py ICVCONV
"""
import os
import subprocess
import sys
import tempfile

ICVCONV = sys.argv[1]
failures = []


def fail(name, detail):
    failures.append(name)
    print(f"FAIL: {name}: {detail}", file=sys.stderr)


def ucs2(text):
    return text.decode("ascii").encode("utf-16-le")


ascii_text = (b"x" * 99 + b"\n") * 40000            # 4,000,000 bytes
pairs_text = b"\x1b$)C\x0e" + b"\x30\x21" * 2000000  # SO, then U+AC00 ...
CASES = [
    # name, text, truncated size, its full conversion
    ("ascii", ascii_text, 3997000, ucs2(ascii_text)),
    # A cut that leaves half a pair: its zeros would read as an illegal pair.
    ("pairs", pairs_text, 1000001, "\uac00".encode("utf-16-le") * 2000000),
]

with tempfile.TemporaryDirectory() as tmp:
    for name, text, cut, full in CASES:
        for jobs in ("1", "4"):
            for first in (64 * 1024, 1024 * 1024):
                path = os.path.join(tmp, f"{name}.kr")
                with open(path, "wb") as f:
                    f.write(text)
                env = dict(os.environ, ICVCONV_CHUNK_BYTES="262144")
                p = subprocess.Popen([ICVCONV, "-j", jobs, path], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
                out = p.stdout.read(first)
                os.truncate(path, cut)
                out += p.stdout.read()
                err = p.stderr.read().decode()
                status = p.wait()
                case = f"{name} -j {jobs} after {first} bytes"
                if status != 3 or "the file shrank" not in err:
                    fail(case, f"status {status}, stderr {err!r}")
                if "illegal" in err or "incomplete" in err:
                    fail(case, f"an error about bytes the file no longer holds: {err!r}")
                # What icvconv wrote is a prefix of the true conversion; the
                # part beyond what the cut file holds was read before the cut.
                if full[:len(out)] != out:
                    fail(case, f"output is not a prefix of the conversion ({len(out)} bytes)")
                if name == "ascii" and b"\0\0" in out:
                    fail(case, "U+0000 in the output")

if failures:
    print(f"shrink: {len(failures)} failed", file=sys.stderr)
    sys.exit(1)
print("shrink: all passed")
