#!/usr/bin/env python3
"""Writes deterministic ISO-2022-KR text, mostly Hangul mixed with ASCII.

Usage: gen_mixed_kr.py [--mail] OUTPUT SIZE [SEED]

SIZE is the approximate byte count (suffixes K and M allowed). Lines hold
runs of KS X 1001 Hangul (rows 0x30..0x48) and of symbols and Hanja, between
SO and SI, with ASCII words between the runs; line lengths vary from a few
bytes to a few hundred so that line ends fall everywhere.

With --mail the text is Korean mail as mail encoders write it: lines of
about 70 characters of words of one to four Hangul syllables, some ASCII
words, numbers and punctuation, encoded with Python's ISO-2022-KR codec,
which shifts back to ASCII for every space, so that SO and SI change every
word (every 5 to 7 bytes).
"""
import codecs
import random
import sys


def parse_size(text):
    scale = {"K": 1024, "M": 1024 * 1024}.get(text[-1:].upper(), 1)
    return int(text[:-1] if scale != 1 else text) * scale


def mixed(size, rng):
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
    return bytes(body)


def mail(size, rng):
    # Hangul syllables of KS X 1001 (rows 0x30..0x48), as text.
    syllables = []
    for row in range(0xB0, 0xC9):
        for cell in range(0xA1, 0xFF):
            try:
                syllables.append(bytes([row, cell]).decode("euc_kr"))
            except UnicodeDecodeError:
                pass
    ascii_words = ["mail", "OK", "2024", "10:30", "http://example.kr", "Re:", "PDF", "(1)"]
    enc = codecs.getincrementalencoder("iso2022_kr")()
    body = bytearray()
    while len(body) < size:
        line = []
        width = 0
        while width < rng.randrange(50, 78):
            if rng.random() < 0.8:
                word = "".join(rng.choice(syllables) for _ in range(rng.randrange(1, 5)))
                if rng.random() < 0.15:
                    word += rng.choice(".,?!")
            else:
                word = rng.choice(ascii_words)
            line.append(word)
            width += len(word) + 1
        body += enc.encode(" ".join(line) + "\n")
    return bytes(body)


def main():
    args = sys.argv[1:]
    as_mail = "--mail" in args
    if as_mail:
        args.remove("--mail")
    out, size = args[0], parse_size(args[1])
    rng = random.Random(int(args[2]) if len(args) > 2 else 1)
    with open(out, "wb") as f:
        f.write(mail(size, rng) if as_mail else mixed(size, rng))


main()
