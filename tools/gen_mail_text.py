#!/usr/bin/env python3
"""Korean mail text for the benchmark: words of Hangul syllables and ASCII
words, lines of about 70 characters. Writes DIR/mail.utf8 and, encoded by
Python's own iso2022_kr codec (which shifts back to ASCII for each space),
DIR/mail.python.iso2022kr. For counts of a line a call
(tools/count-instructions.sh --lines), also DIR/mail.lines.iso2022kr, each
line encoded on its own as a mail header is, with its designator, and
DIR/mail.ucs2le. Deterministic for a given size.

Usage: tools/gen_mail_text.py DIR [BYTES]
"""
import os
import random
import sys


def main():
    out = sys.argv[1]
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 4 << 20
    rng = random.Random(2024)
    # The Hangul syllables of KS X 1001 (rows 0x30..0x48 of EUC-KR).
    syllables = [bytes([r, c]).decode("euc-kr") for r in range(0xB0, 0xC9) for c in range(0xA1, 0xFF)]
    ascii_words = ["the", "meeting", "at", "10", "room", "ok", "re:", "http://example.org", "Mail", "2024",
                   "thanks", "-", "PDF", "attached", "a", "is", "on", "(", ")", "Kim"]
    lines, line, total = [], [], 0
    while total < size:
        if rng.random() < 0.65:
            word = "".join(rng.choice(syllables) for _ in range(rng.randint(1, 5)))
        else:
            word = rng.choice(ascii_words)
        line.append(word)
        if sum(len(w) + 1 for w in line) > 35:
            text = " ".join(line) + "\n"
            lines.append(text)
            total += len(text.encode("utf-8"))
            line = []
    text = "".join(lines)
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "mail.utf8"), "wb") as f:
        f.write(text.encode("utf-8"))
    with open(os.path.join(out, "mail.python.iso2022kr"), "wb") as f:
        f.write(text.encode("iso2022_kr"))
    with open(os.path.join(out, "mail.lines.iso2022kr"), "wb") as f:
        f.write(b"".join(line.encode("iso2022_kr") for line in lines))
    with open(os.path.join(out, "mail.ucs2le"), "wb") as f:
        f.write(text.encode("utf-16-le"))


if __name__ == "__main__":
    main()
