#!/usr/bin/env python3
"""Writes the comparison corpus for the adapter into a directory.

ISO-2022-KR texts (iso_*.txt): ASCII words and lines mixed with runs of
KS X 1001 pairs taken from the project's pair table, some with bad input
(a byte above 0x7F, a pair with no character, a pair broken by a control
byte or by SI, a stray escape, a cut pair or designator at the end).
UTF-8 texts (utf8_*.txt): ASCII and characters of KS X 1001, some with
characters that ISO-2022-KR lacks (which become "?"), U+FEFF, U+FFFF and
characters beyond the BMP (illegal on the way to UCS-2).

The same files on every run: one fixed seed per file.

usage: make_corpus.py PAIR_TABLE OUT_DIR
"""
import os
import random
import re
import sys

DESIGNATOR = b"\x1b$)C"
SO, SI = b"\x0e", b"\x0f"


def load_pairs(path):
    """(ISO-2022-KR pair, code point) for every pair in the table."""
    with open(path, encoding="ascii") as f:
        text = f.read()
    start = text.find("euc2uni_tbl[")
    text = text[start:text.find("};", start)]
    pairs = []
    for euc, uni in re.findall(r"\{0x([0-9A-Fa-f]{4}), 0x([0-9A-Fa-f]+)\}", text):
        code = int(euc, 16) - 0x8080
        pairs.append((bytes([code >> 8, code & 0xFF]), int(uni, 16)))
    if len(pairs) < 8000:
        sys.exit("make_corpus.py: too few pairs read from " + path)
    return pairs


def ascii_run(rng):
    words = ["mail", "text", "KS", "X", "1001", "ok", "a", "line", "(c)", "2024,", "x=y+1;"]
    out = " ".join(rng.choice(words) for _ in range(rng.randint(1, 6)))
    return out + rng.choice([" ", "\n", ". ", "\t"])


def iso_text(rng, pairs, size, bad_kinds=()):
    """ISO-2022-KR text of about size bytes; each bad kind goes in once, at a
    random place after the first quarter (a cut goes at the very end)."""
    out = bytearray(DESIGNATOR)
    bad = list(bad_kinds)
    cut = "cut pair" in bad or "cut designator" in bad
    bad = [b for b in bad if not b.startswith("cut")]
    while len(out) < size:
        if bad and len(out) > size // 4 and rng.random() < 0.05:
            kind = bad.pop(0)
            if kind == "high byte":
                out += bytes([rng.randint(0x80, 0xFF)])
            elif kind == "no character":
                out += SO + b"\x22\x68" + SI
            elif kind == "newline in SO":
                out += SO + rng.choice(pairs)[0] + b"\n" + SI
            elif kind == "pair broken by SI":
                out += SO + rng.choice(pairs)[0][:1] + SI + b"a"
            elif kind == "stray escape":
                out += b"\x1b(B"
            continue
        if rng.random() < 0.5:
            out += ascii_run(rng).encode("ascii")
        else:
            out += SO
            for _ in range(rng.randint(1, 12)):
                out += rng.choice(pairs)[0]
            if rng.random() < 0.05:
                out += DESIGNATOR  # back to single-byte mode, as SI would
            else:
                out += SI
        if rng.random() < 0.02:
            out += DESIGNATOR  # repeated designators are allowed
    if bad:
        out += b"\x80"  # kinds that found no place
    if "cut pair" in bad_kinds:
        out += SO + rng.choice(pairs)[0][:1]
    elif "cut designator" in bad_kinds:
        out += DESIGNATOR[:3]
    return bytes(out)


def utf8_text(rng, pairs, size, extras=()):
    """UTF-8 text of about size bytes from ASCII and KS X 1001 characters,
    with the given extra characters sprinkled in."""
    chars = []
    length = 0
    while length < size:
        r = rng.random()
        if r < 0.4:
            s = ascii_run(rng)
        elif extras and r < 0.43:
            s = chr(rng.choice(extras))
        else:
            s = "".join(chr(rng.choice(pairs)[1]) for _ in range(rng.randint(1, 10)))
        chars.append(s)
        length += len(s.encode("utf-8"))
    return "".join(chars).encode("utf-8")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    pairs = load_pairs(sys.argv[1])
    out_dir = sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    known = {cp for _, cp in pairs}
    # Hangul syllables and Latin letters that KS X 1001 lacks.
    lacking = [cp for cp in list(range(0xAC00, 0xAD00)) + list(range(0xC0, 0x100)) if cp not in known][:200]

    iso = {
        "clean_small": (1, 300, ()),
        "clean": (2, 5000, ()),
        "large": (3, 300000, ()),
        "high_byte": (4, 3000, ("high byte",)),
        "no_character": (5, 3000, ("no character",)),
        "newline_in_so": (6, 3000, ("newline in SO",)),
        "broken_pair": (7, 3000, ("pair broken by SI",)),
        "stray_escape": (8, 3000, ("stray escape",)),
        "cut_pair": (9, 3000, ("cut pair",)),
        "cut_designator": (10, 3000, ("cut designator",)),
        "many_bad": (11, 6000, ("high byte", "no character", "newline in SO", "pair broken by SI", "stray escape")),
        "large_bad": (12, 200000, ("no character",)),
        "large_cut": (13, 100000, ("cut pair",)),
    }
    for name, (seed, size, bad) in iso.items():
        with open(os.path.join(out_dir, "iso_%s.txt" % name), "wb") as f:
            f.write(iso_text(random.Random(seed), pairs, size, bad))

    utf8 = {
        "clean_small": (21, 300, ()),
        "clean": (22, 5000, ()),
        "large": (23, 300000, ()),
        "lacking": (24, 5000, tuple(lacking)),
        "bom": (25, 3000, (0xFEFF,)),
        "beyond_bmp": (26, 3000, (0x1F600, 0x20000, 0x10FFFF)),
        "noncharacter": (27, 3000, (0xFFFF,)),
        "large_mixed": (28, 200000, tuple(lacking[:20]) + (0xFEFF, 0x1F600)),
    }
    for name, (seed, size, extras) in utf8.items():
        with open(os.path.join(out_dir, "utf8_%s.txt" % name), "wb") as f:
            f.write(utf8_text(random.Random(seed), pairs, size, list(extras)))


if __name__ == "__main__":
    main()
