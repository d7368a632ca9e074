#!/usr/bin/env python3
"""Writes deterministic ISO-2022-KR text, mostly Hangul mixed with ASCII.

Usage: gen_mixed_kr.py OUTPUT SIZE [SEED]

SIZE is the approximate byte count (suffixes K and M allowed). Lines hold
runs of KS X 1001 Hangul (rows 0x30..0x48) and of symbols and Hanja, between
SO and SI, with ASCII words between the runs; line lengths vary from a few
bytes to a few hundred so that line ends fall everywhere.
"""
import random
import sys


def parse_size(text):
    scale = {"K": 1024, "M": 1024 * 1024}.get(text[-1:].upper(), 1)
    return int(text[:-1] if scale != 1 else text) * scale


def main():
    out, size = sys.argv[1], parse_size(sys.argv[2])
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    words = [b"mail", b"ok", b"ISO-2022-KR", b"2024", b"text", b"a", b"line", b"(x)"]
    body = bytearray(b"\x1b$)C")
    line = 0
    while len(body) < size:
        body += b"%d " % line
        for _ in range(rng.randrange(0, 8)):
            if rng.random() < 0.75:
                body += b"\x0e"
                for _ in range(rng.randrange(1, 40)):
                    if rng.random() < 0.9:
                        body += bytes([rng.randrange(0x30, 0x49), rng.randrange(0x21, 0x7F)])
                    else:  # symbols and Hanja
                        body += bytes([rng.choice((0x21, 0x4A, 0x50, 0x60)), rng.randrange(0x21, 0x7F)])
                body += b"\x0f"
            body += b" " + rng.choice(words)
        body += b"\n"
        line += 1
    with open(out, "wb") as f:
        f.write(bytes(body))


main()
