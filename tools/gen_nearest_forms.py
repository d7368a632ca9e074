#!/usr/bin/env python3
"""Generate the table of nearest forms that KS X 1001 holds.

Some characters that KS X 1001 lacks have a form in it that stands closer to
them than what normalisation or ASCII folding would give: the em dash is the
horizontal bar that Korean text sets as its dash, the won sign has a
fullwidth form, guillemets have the CJK double angle brackets. Each entry
below lists the alternatives for one character in order of preference; the
first whose every character KS X 1001 (or ASCII) holds is taken. The
repertoire comes from the same source as the encoder's tables
(tools/gen_ksx1001.py), so an entry can never offer what the encoder lacks.
Conjoining Hangul jamo, the parts of a decomposed syllable, become the
compatibility jamo of the same letter. The generator fails when a listed character is already in the repertoire
(its entry could never be used) or when none of its alternatives is.

Regenerate the committed table:

    python3 tools/gen_nearest_forms.py > translit/nearest_forms.inc
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_ksx1001  # noqa: E402
import unicodedata  # noqa: E402

# Longest replacement the table may hold, in characters.
MAX_TARGET = 3

# character: alternatives, best first (each a string of one or more characters)
PREFERENCES = {
    # Dashes: the em dash and its multiples become KS X 1001's horizontal
    # bar; the shorter dashes and hyphens become the ASCII hyphen-minus.
    0x2010: ["-"],                       # hyphen
    0x2011: ["-"],                       # non-breaking hyphen
    0x2012: ["-"],                       # figure dash
    0x2013: ["-"],                       # en dash
    0x2014: ["\u2015", "-"],             # em dash
    0x2043: ["-"],                       # hyphen bullet
    0x2212: ["-"],                       # minus sign
    0x2E3A: ["\u2015\u2015", "--"],      # two-em dash
    0x2E3B: ["\u2015\u2015\u2015", "---"],  # three-em dash
    0x30FC: ["\u2015", "-"],             # prolonged sound mark
    # Tildes and wave dashes: the fullwidth tilde.
    0x2053: ["\uFF5E", "~"],             # swung dash
    0x301C: ["\uFF5E", "~"],             # wave dash
    0x3030: ["\uFF5E", "~"],             # wavy dash
    # Quotation marks: the low and reversed forms become the curly quotes.
    0x201A: ["\u2018", "'"],
    0x201B: ["\u2018", "'"],
    0x201E: ["\u201C", '"'],
    0x201F: ["\u201C", '"'],
    0x301D: ["\u201C", '"'],
    0x301E: ["\u201D", '"'],
    0x301F: ["\u201D", '"'],
    0x00AB: ["\u300A", "<<"],            # guillemets
    0x00BB: ["\u300B", ">>"],
    0x2039: ["\u3008", "<"],
    0x203A: ["\u3009", ">"],
    # Dots and bullets: the middle dot.
    0x2022: ["\u00B7", "*"],             # bullet
    0x2027: ["\u00B7", "-"],             # hyphenation point
    0x2219: ["\u00B7", "*"],             # bullet operator
    0x22C5: ["\u00B7", "*"],             # dot operator
    0x30FB: ["\u00B7", "*"],             # katakana middle dot
    0x2023: ["\u25B6", ">"],             # triangular bullet
    # Lines and slashes.
    0x2016: ["\u2225", "||"],            # double vertical line
    0x2017: ["_"],                       # double low line
    0x203E: ["\uFFE3", "-"],             # overline
    0x02DC: ["~"],                       # small tilde
    0x2044: ["/"],                       # fraction slash
    0x2215: ["/"],                       # division slash
    0x2223: ["|"],                       # divides
    0x2236: [":"],                       # ratio
    # Relations that KS X 1001 writes with its own signs.
    0x2248: ["\u2252", "~"],             # almost equal to
    0x2266: ["\u2264", "<="],
    0x2267: ["\u2265", ">="],
    # Brackets: the white and lenticular forms become the ones it has.
    0x3016: ["\u3010", "["],
    0x3017: ["\u3011", "]"],
    0x3018: ["\u3014", "("],
    0x3019: ["\u3015", ")"],
    0xFF5F: ["\uFF08", "("],             # fullwidth white parentheses
    0xFF60: ["\uFF09", ")"],
    0xFFE4: ["\uFF5C", "|"],             # fullwidth broken bar
    0x00A6: ["|"],                       # broken bar
    # Latin-1 signs that KS X 1001 holds in fullwidth form.
    0x00A2: ["\uFFE0", "c"],             # cent
    0x00A3: ["\uFFE1", "GBP"],           # pound
    0x00A5: ["\uFFE5", "JPY"],           # yen
    0x00AC: ["\uFFE2", "!"],             # not sign
    0x00AF: ["\uFFE3", "-"],             # macron
    0x20A9: ["\uFFE6", "W"],             # won sign
    0x00A9: ["\u24D2", "(C)"],           # copyright sign
}


def conjoining_jamo():
    """Each conjoining jamo (initial, medial or final) whose letter KS X 1001
    holds as a compatibility jamo: the letter of the same name."""
    letters = {}
    for cp in range(0x3131, 0x318F):
        name = unicodedata.name(chr(cp), "")
        if name.startswith("HANGUL LETTER "):
            letters[name[len("HANGUL LETTER "):]] = cp
    found = {}
    for cp in range(0x1100, 0x1200):
        name = unicodedata.name(chr(cp), "")
        for kind in ("HANGUL CHOSEONG ", "HANGUL JUNGSEONG ", "HANGUL JONGSEONG "):
            if name.startswith(kind) and name[len(kind):] in letters:
                found[cp] = [chr(letters[name[len(kind):]])]
    return found


def repertoire():
    have = {uni for _, uni in gen_ksx1001.forward_pairs()}
    have.update(range(0x80))
    return have


def build():
    have = repertoire()
    preferences = dict(PREFERENCES)
    for source, letter in conjoining_jamo().items():
        if source in preferences:
            raise SystemExit(f"U+{source:04X} listed twice")
        preferences[source] = letter
    table = []
    for source in sorted(preferences):
        if source in have:
            raise SystemExit(f"U+{source:04X} is in KS X 1001 already")
        for alternative in preferences[source]:
            values = [ord(c) for c in alternative]
            if len(values) > MAX_TARGET:
                raise SystemExit(f"U+{source:04X}: replacement longer than {MAX_TARGET}")
            if all(v in have for v in values):
                table.append((source, values))
                break
        else:
            raise SystemExit(f"U+{source:04X}: no alternative that KS X 1001 holds")
    return table


def main():
    table = build()
    out = sys.stdout
    out.write("// Generated by tools/gen_nearest_forms.py; do not edit.\n")
    out.write("// Regenerate: python3 tools/gen_nearest_forms.py > translit/nearest_forms.inc\n\n")
    out.write("// Character that KS X 1001 lacks, sorted, and its nearest form there:\n")
    out.write(f"// up to {MAX_TARGET} characters, unused places 0.\n")
    out.write(f"constexpr nearest_form NEAREST_FORMS[{len(table)}] = {{\n")
    for source, values in table:
        padded = values + [0] * (MAX_TARGET - len(values))
        out.write(f"    {{0x{source:04X}, {len(values)}, {{" + ", ".join(f"0x{v:04X}" for v in padded) + "}},\n")
    out.write("};\n")


if __name__ == "__main__":
    main()
