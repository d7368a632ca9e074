"""The codec's state as Python sees it (getstate/setstate, and through them
tell() and seek() of text files), the checks on what handlers and callers
pass in, the storage kind of decoded strings and the memory decoding
takes, and icv.install()."""
import codecs
import io
import os
import subprocess
import sys
import tracemalloc

import pytest

import mailtext

NAME = "iso2022_kr_icv"
D = b"\x1b$)C"


def decoder():
    return codecs.getincrementaldecoder(NAME)()


def encoder():
    return codecs.getincrementalencoder(NAME)()


# ---- tell() and seek() on text files ----------------------------------------

TEXTS = {
    "ascii": "plain ASCII mail\nsecond line\n\nthird, after a blank line\n" * 40,
    "korean": mailtext.mail_text(6000, 41),
}


@pytest.mark.parametrize("which", sorted(TEXTS))
def test_text_file_tell_and_seek_on_reading(tmp_path, which):
    text = TEXTS[which]
    path = tmp_path / "mail.txt"
    path.write_bytes(text.encode(NAME))
    lines = text.splitlines(keepends=True)
    with open(path, encoding=NAME) as f:
        marks = []
        while True:
            at = f.tell()
            line = f.readline()
            if not line:
                break
            marks.append((at, line))
        assert [line for _, line in marks] == lines
        for at, line in reversed(marks):
            f.seek(at)
            assert f.readline() == line
        # Part way through a line, and the rest from there.
        f.seek(0)
        f.read(len(lines[0]) + 3)
        at = f.tell()
        rest = f.read()
        f.seek(at)
        assert f.read() == rest == text[len(lines[0]) + 3:]


@pytest.mark.parametrize("which", sorted(TEXTS))
def test_text_file_tell_and_seek_on_writing(tmp_path, which):
    text = TEXTS[which]
    lines = text.splitlines(keepends=True)
    half = len(lines) // 2
    path = tmp_path / "mail.txt"
    with open(path, "w+", encoding=NAME) as f:
        marks = []
        for line in lines:
            f.write(line)
            marks.append(f.tell())
        # Back to the middle: the rest is written again, differently.
        f.seek(marks[half - 1])
        f.truncate()
        tail = "".join(reversed(lines[half:]))
        f.write(tail)
        f.seek(0)
        assert f.read() == "".join(lines[:half]) + tail
    assert path.read_bytes().decode(NAME) == "".join(lines[:half]) + tail


# ---- getstate and setstate -----------------------------------------------------

# (input so far, the decoder's state after it, input that follows)
DECODER_STATES = [
    (b"", (b"", 0), b"\x30\x21A"),
    (b"plain", (b"", 0), b"\x30\x21A"),
    (D + b"\x0e\x30\x21", (b"", 1), b"\x30\x21\x0fA"),
    (D + b"\x0e\x30\x21\x0f", (b"", 0), b"\x30\x21A"),
    (D + b"\x0e\x30", (b"\x30", 1), b"\x21\x0fA"),
    (b"a\x1b$", (b"\x1b$", 0), b")C\x0e\x30\x21\x0fA"),
    (b"\x0e\x1b$)", (b"\x1b$)", 1), b"C\x30\x21\x0e\x30\x21\x0fA"),
    (b"\x0e\x0e\x30\x21", (b"", 1), b"\x30\x21\x0fA"),
]


@pytest.mark.parametrize("data,state,rest", DECODER_STATES)
def test_decoder_state_is_small_and_moves(data, state, rest):
    d = decoder()
    head = d.decode(data)
    assert d.getstate() == state
    # The same state set on a new decoder decodes the rest alike.
    fresh = decoder()
    fresh.setstate(state)
    tail = fresh.decode(rest, True)
    assert tail == d.decode(rest, True) and head + tail == (data + rest).decode(NAME)


# (input so far, the encoder's state after it, what "가a" then gives)
ENCODER_STATES = [
    ("", 0, D + b"\x0e\x30\x21\x0fa"),
    ("abc", 0, D + b"\x0e\x30\x21\x0fa"),
    ("\uac00", 2, b"\x30\x21\x0fa"),
    ("\uac00a", 1, b"\x0e\x30\x21\x0fa"),
]


@pytest.mark.parametrize("text,state,then", ENCODER_STATES)
def test_encoder_state_is_small_and_moves(text, state, then):
    e = encoder()
    e.encode(text)
    assert e.getstate() == state
    fresh = encoder()
    fresh.setstate(state)
    assert fresh.getstate() == state
    assert fresh.encode("\uac00a") == then == e.encode("\uac00a")


@pytest.mark.parametrize("state,error", [
    (123, TypeError), (None, TypeError), ((b"",), TypeError), (("", 0), TypeError), ((b"", None), TypeError),
    ((bytearray(b""), 0), TypeError), ((b"", 2), ValueError), ((b"", -1), ValueError),
    ((b"", 0x100000000), ValueError), ((b"", 2 ** 70), ValueError),
    # Held bytes that no decoder in that state could hold: a whole
    # character, a whole designator, a pair's lead outside SO, nine bytes.
    ((b"\x30", 0), ValueError), ((b"\x0f", 1), ValueError), ((D, 0), ValueError), ((b"\x30\x30", 1), ValueError),
    ((b"\x1b$)" + b"\x30" * 6, 0), ValueError), ((b"\x80", 1), ValueError),
])
def test_decoder_setstate_refuses_what_it_could_not_have_made(state, error):
    d = decoder()
    d.decode(D + b"\x0e\x30")
    before = d.getstate()
    with pytest.raises(error):
        d.setstate(state)
    assert d.getstate() == before
    assert d.decode(b"\x21\x0f", True) == "\uac00"


@pytest.mark.parametrize("state,error", [
    (None, TypeError), ("1", TypeError), (1.0, TypeError), ((0,), TypeError),
    (3, ValueError), (-1, ValueError), (0x11100000000, ValueError), (2 ** 64, ValueError),
])
def test_encoder_setstate_refuses_what_it_could_not_have_made(state, error):
    e = encoder()
    e.encode("\uac00")
    with pytest.raises(error):
        e.setstate(state)
    assert e.getstate() == 2
    assert e.encode("a", True) == b"\x0fa"


# ---- what handlers and callers pass in ---------------------------------------------


@pytest.mark.parametrize("position", [sys.maxsize + 1, -sys.maxsize - 2, 2 ** 100, 6, -7])
def test_handler_position_out_of_range_is_an_index_error(position):
    codecs.register_error("icv-test-far", lambda e: ("x", position))
    with pytest.raises(IndexError):
        b"A\x80BCD".decode(NAME, "icv-test-far")
    with pytest.raises(IndexError):
        "a\u00e9bcd".encode(NAME, "icv-test-far")
    with pytest.raises(IndexError):
        codecs.getincrementaldecoder(NAME)("icv-test-far").decode(b"A\x80BCD", True)


def test_error_handler_name_with_nul_is_refused():
    with pytest.raises(ValueError):
        b"A\x80".decode(NAME, "replace\0junk")
    with pytest.raises(ValueError):
        "\u00e9".encode(NAME, "replace\0junk")
    with pytest.raises(ValueError):
        codecs.getincrementaldecoder(NAME)("ignore\0").decode(b"\x80", True)
    with pytest.raises(ValueError):
        codecs.getincrementalencoder(NAME)("ignore\0").encode("\u00e9", True)


# ---- decoded strings and their memory ---------------------------------------------


def emoji_at_cut(e):
    return ("\U0001F600", e.end)


codecs.register_error("icv-test-emoji", emoji_at_cut)
LONG = b"ascii " * 20000  # longer than the scratch buffer the narrow kinds go through
MIDDOT = D + b"\x0e\x21\x24\x0f"  # U+00B7, a KS X 1001 character in Latin-1
HANGUL = D + b"\x0e\x30\x21\x0f"
KIND_CASES = [
    ("ascii", LONG, "strict"),
    ("latin-1 late", LONG + MIDDOT + LONG, "strict"),
    ("latin-1 then BMP", LONG + MIDDOT + LONG + HANGUL + LONG, "strict"),
    ("BMP first", HANGUL + LONG, "strict"),
    ("replacement late", LONG + b"\x80" + LONG, "replace"),
    ("surrogate escape", LONG + b"\xff" + MIDDOT, "surrogateescape"),
    ("astral late, then more", LONG + b"\x80" + LONG + HANGUL + MIDDOT + LONG, "icv-test-emoji"),
    ("astral first", b"\x80" + LONG + MIDDOT, "icv-test-emoji"),
]


@pytest.mark.parametrize("data,errors", [c[1:] for c in KIND_CASES], ids=[c[0] for c in KIND_CASES])
def test_decoded_string_has_the_kind_python_would_give(data, errors):
    ours = data.decode(NAME, errors)
    # The same text as Python builds it, from code points.
    theirs = "".join(chr(ord(c)) for c in ours)
    assert ours == theirs and hash(ours) == hash(theirs)
    assert sys.getsizeof(ours) == sys.getsizeof(theirs)
    d = decoder()
    d.errors = errors
    pieces = [d.decode(data[i:i + 50000]) for i in range(0, len(data), 50000)]
    assert "".join(pieces) + d.decode(b"", True) == ours


def test_decoding_ascii_takes_no_more_memory_than_pythons_codec():
    data = b"ASCII mail text, line after line.\n" * 300000  # 10 MB

    def peak(name):
        tracemalloc.start()
        try:
            text = data.decode(name)
            return tracemalloc.get_traced_memory()[1], text
        finally:
            tracemalloc.stop()

    ours, text = peak(NAME)
    theirs, _ = peak("iso2022_kr")
    assert text == data.decode("ascii")
    # The string itself and nothing in proportion to the input besides
    # (a few hundred bytes of the call differ either way).
    assert ours <= theirs + 4096 and ours < len(data) * 1.01


# ---- icv.install() ------------------------------------------------------------------

INSTALL_SCRIPT = r"""
import codecs, email, email.policy, encodings
import icv
names = ["iso2022_kr", "ISO-2022-KR", "iso-2022-kr", "csISO2022KR", "iso2022kr", "ISO_2022_KR", "iso 2022 kr"]
assert all(codecs.lookup(n).name == "iso2022_kr" for n in names)  # Python's, and now in its caches
data = b"\x0e\x30\x21\x0f"
assert data.decode("iso-2022-kr") == "0!"
icv.install()
icv.install()
assert all(codecs.lookup(n).name == "iso2022_kr_icv" for n in names), [codecs.lookup(n).name for n in names]
assert encodings.search_function("iso2022_kr").name == "iso2022_kr_icv"
assert data.decode("iso-2022-kr") == "\uac00" and "\uac00".encode("csISO2022KR") == b"\x1b$)C\x0e\x30\x21\x0f"
assert codecs.getincrementaldecoder("ISO-2022-KR")().decode(data) == "\uac00"
msg = email.message_from_bytes(b"Subject: =?ISO-2022-KR?B?DjAhDw==?=\n\n", policy=email.policy.default)
assert msg["Subject"] == "\uac00", msg["Subject"]
assert codecs.lookup("utf-8").name == "utf-8" and codecs.lookup("euc_kr").name == "euc_kr"
print("ok")
"""


def test_install_makes_the_standard_names_this_codec():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", INSTALL_SCRIPT], capture_output=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout == b"ok\n"
