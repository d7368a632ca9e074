"""The codec against Python's own iso2022_kr and against the modules (icvconv)."""
import codecs

import pytest

import mailtext

NAME = "iso2022_kr_icv"

# Rows that Python's own codec leaves unmapped and ours maps (the README's
# "Behaviour worth knowing"): row 0x49 to U+F700.. but for the five added
# syllables in cells 0x7A..0x7E, row 0x7E to U+F75E...
ADDED_SYLLABLES = {0x7A: "\ub894", 0x7B: "\uc330", 0x7C: "\uc3bc", 0x7D: "\uc4d4", 0x7E: "\ucb2c"}


def ours_for_python_unmapped(row, cell):
    if row == 0x49:
        return ADDED_SYLLABLES.get(cell, chr(0xF700 + cell - 0x21))
    if row == 0x7E:
        return chr(0xF75E + cell - 0x21)
    return None


def test_lookup_names():
    for name in ("iso2022_kr_icv", "iso-2022-kr-icv", "ISO-2022-KR-ICV", "iso 2022 kr icv"):
        assert codecs.lookup(name).name == NAME


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_mail_text_equals_python_codec(seed):
    text = mailtext.mail_text(60000, seed)
    data = text.encode("iso2022_kr")
    assert text.encode(NAME) == data
    assert data.decode(NAME) == text
    assert codecs.decode(bytearray(data), NAME) == text
    assert codecs.decode(memoryview(data), NAME) == text


def test_mail_text_equals_the_modules(icvconv):
    text = mailtext.mail_text(200000, 7)
    data = text.encode(NAME)
    assert icvconv(data) == data.decode(NAME).encode("utf-16-le")
    assert icvconv(text.encode("utf-16-le"), "-f", "UCS-2LE", "-t", "ISO-2022-KR") == data


def test_every_ksx1001_pair_decodes_as_python_or_as_documented():
    for row in range(0x21, 0x7F):
        for cell in range(0x21, 0x7F):
            data = b"\x1b$)C\x0e" + bytes((row, cell)) + b"\x0f"
            try:
                theirs = data.decode("iso2022_kr")
            except UnicodeDecodeError:
                theirs = None
            try:
                ours = data.decode(NAME)
            except UnicodeDecodeError as e:
                assert (e.start, e.end) == (5, 7), (row, cell)
                ours = None
            if theirs is None:
                assert ours == ours_for_python_unmapped(row, cell), (hex(row), hex(cell))
            else:
                assert ours == theirs, (hex(row), hex(cell))
            if ours is not None:
                assert ours.encode(NAME) == data, (hex(row), hex(cell))


def test_every_bmp_character_encodes_as_python_or_as_documented():
    documented = {ours_for_python_unmapped(row, cell) for row in (0x49, 0x7E) for cell in range(0x21, 0x7F)}
    for cp in range(0x10000):
        ch = chr(cp)
        try:
            theirs = ch.encode("iso2022_kr")
        except UnicodeEncodeError:
            theirs = None
        try:
            ours = ch.encode(NAME)
        except UnicodeEncodeError as e:
            assert (e.start, e.end, e.reason) == (0, 1, "illegal multibyte sequence")
            ours = None
        if ch in documented:
            assert theirs is None and ours is not None and ours.decode(NAME) == ch
        else:
            assert ours == theirs, hex(cp)


@pytest.mark.parametrize("data", [b"", b"plain ASCII\n", b"caf\x1b$)C", b"\x0e\x0f", b"\x1b$)C\x0e\x30\x21\x0f"])
def test_results_are_ordinary_strings(data):
    # A str built in the wrong storage kind compares unequal to the same
    # text built by Python; these must be interchangeable with literals.
    ours = data.decode(NAME)
    theirs = data.decode("iso2022_kr")
    assert type(ours) is str
    assert ours == theirs and hash(ours) == hash(theirs) and {theirs: 1}[ours] == 1


def test_text_outside_latin1_and_the_bmp_in_one_call():
    # Strings of each storage kind go to the encoder.
    for text in ["abc\n", "\u00b7\u00b1 x", "\uac00\ub098", "\uac00\U0001F600"]:
        assert text.encode(NAME, "replace") == text.encode("iso2022_kr", "replace")
