"""Deterministic Korean mail text for the tests and the benchmark.

The characters are those that both this codec and Python's own iso2022_kr
map (every KS X 1001 pair but rows 0x49 and 0x7E), so the text is
well-formed for both: Hangul most of the time, some Hanja and symbols,
ASCII words, punctuation, and line ends every few dozen characters.
"""
import random


def ksx1001_pairs():
    """Every pair (row, cell) of KS X 1001 with the character Python's own
    codec gives it, skipping pairs it has none for."""
    pairs = {}
    for row in range(0x21, 0x7F):
        for cell in range(0x21, 0x7F):
            data = b"\x1b$)C\x0e" + bytes((row, cell)) + b"\x0f"
            try:
                pairs[(row, cell)] = data.decode("iso2022_kr")
            except UnicodeDecodeError:
                pass
    return pairs


_PAIRS = None


def _classes():
    global _PAIRS
    if _PAIRS is None:
        pairs = ksx1001_pairs()
        _PAIRS = (
            [ch for (row, _), ch in sorted(pairs.items()) if 0x30 <= row <= 0x48],  # Hangul
            [ch for (row, _), ch in sorted(pairs.items()) if 0x4A <= row <= 0x7D],  # Hanja
            [ch for (row, _), ch in sorted(pairs.items()) if row <= 0x2F],  # symbols, kana, Cyrillic...
        )
    return _PAIRS


WORDS = ["mail", "Re:", "ok", "2024-05-01", "ISO-2022-KR", "http://example.org/", "(x)", "--", "a", "the"]


def mail_text(chars, seed=1):
    """About chars characters of mail-like text, ending in a newline."""
    rng = random.Random(seed)
    hangul, hanja, symbols = _classes()
    out = []
    n = 0
    line = 0
    while n < chars:
        parts = []
        for _ in range(rng.randrange(1, 12)):
            r = rng.random()
            if r < 0.55:
                parts.append("".join(rng.choice(hangul) for _ in range(rng.randrange(1, 8))))
            elif r < 0.6:
                parts.append("".join(rng.choice(hanja) for _ in range(rng.randrange(1, 4))))
            elif r < 0.65:
                parts.append(rng.choice(symbols))
            else:
                parts.append(rng.choice(WORDS))
        text = " ".join(parts) + rng.choice(["", ".", ",", "?", "!"]) + "\n"
        if line % 7 == 6:
            text = "\n"  # paragraph breaks
        out.append(text)
        n += len(text)
        line += 1
    return "".join(out)
