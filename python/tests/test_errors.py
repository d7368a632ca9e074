"""Every error handler on each kind of bad input, with Python's exception
ranges, in both directions."""
import codecs

import pytest

NAME = "iso2022_kr_icv"
D = b"\x1b$)C"

# (input, start, end, reason, {handler: expected text})
DECODE_CASES = [
    ("illegal byte", b"A\x80B", 1, 2, "illegal multibyte sequence",
     {"ignore": "AB", "replace": "A\ufffdB", "backslashreplace": "A\\x80B", "surrogateescape": "A\udc80B"}),
    ("unmapped pair", D + b"\x0e\x22\x68\x0fZ", 5, 7, "illegal multibyte sequence",
     {"ignore": "Z", "replace": "\ufffdZ", "backslashreplace": "\\x22\\x68Z"}),
    ("bad escape", b"\x1bxA", 0, 2, "illegal multibyte sequence",
     {"ignore": "A", "replace": "\ufffdA", "backslashreplace": "\\x1b\\x78A"}),
    # A pair cut by SI fails at its lead alone; the SI still shifts back,
    # so the text after it stays ASCII.
    ("pair cut by SI", D + b"\x0e\x30\x0fAA", 5, 6, "illegal multibyte sequence",
     {"ignore": "AA", "replace": "\ufffdAA", "backslashreplace": "\\x30AA"}),
    ("cut pair at the end", D + b"a\x0e\x30", 6, 7, "incomplete multibyte sequence",
     {"ignore": "a", "replace": "a\ufffd", "backslashreplace": "a\\x30"}),
    ("cut designator at the end", b"a\x1b$)", 1, 4, "incomplete multibyte sequence",
     {"ignore": "a", "replace": "a\ufffd", "backslashreplace": "a\\x1b\\x24\\x29"}),
]


@pytest.mark.parametrize("case", DECODE_CASES, ids=[c[0] for c in DECODE_CASES])
def test_decode_errors(case):
    _, data, start, end, reason, expected = case
    with pytest.raises(UnicodeDecodeError) as info:
        data.decode(NAME)
    e = info.value
    assert (e.encoding, e.object, e.start, e.end, e.reason) == (NAME, data, start, end, reason)
    for handler, text in expected.items():
        assert data.decode(NAME, handler) == text, handler
    # surrogateescape takes only bytes above 0x7F, as in Python's codecs.
    if "surrogateescape" not in expected:
        with pytest.raises(UnicodeDecodeError):
            data.decode(NAME, "surrogateescape")


def test_decode_agrees_with_python_on_errors_where_both_see_them():
    for name, data, *_ in DECODE_CASES:
        if data.startswith(b"\x1bx"):
            continue  # Python's codec passes a stray ESC through (README)
        if name == "pair cut by SI":
            continue  # Python's codec takes the SI into the pair (README)
        for handler in ("ignore", "replace", "backslashreplace"):
            assert data.decode(NAME, handler) == data.decode("iso2022_kr", handler), (data, handler)


def test_registered_handler_sees_each_range_and_moves_on():
    seen = []

    def mark(e):
        seen.append((type(e).__name__, e.start, e.end))
        return ("<%d>" % (e.end - e.start), e.end)

    codecs.register_error("icv-test-mark", mark)
    data = b"A\x80B" + D + b"\x0e\x22\x68\x30\x21\x0fC\x0e\x30"
    assert data.decode(NAME, "icv-test-mark") == "A<1>B<2>\uac00C<1>"
    assert seen == [("UnicodeDecodeError", 1, 2), ("UnicodeDecodeError", 8, 10), ("UnicodeDecodeError", 15, 16)]
    seen.clear()
    assert "a\u00e9b\U0001F600".encode(NAME, "icv-test-mark") == b"a<1>b<1>"
    assert seen == [("UnicodeEncodeError", 1, 2), ("UnicodeEncodeError", 3, 4)]


def test_handler_position_is_followed():
    def skip_one_more(e):
        return ("|", e.end + 1)

    def back_to_end(e):
        return ("|", -1)  # from the end, as Python counts negative positions

    codecs.register_error("icv-test-skip", skip_one_more)
    codecs.register_error("icv-test-last", back_to_end)
    assert b"A\x80BC".decode(NAME, "icv-test-skip") == "A|C"
    assert b"A\x80BC".decode(NAME, "icv-test-last") == "A|C"
    assert "a\u00e9bc".encode(NAME, "icv-test-skip") == b"a|c"


def test_bad_handler_answers_are_type_errors():
    codecs.register_error("icv-test-bad", lambda e: ("x",))
    with pytest.raises(TypeError):
        b"\x80".decode(NAME, "icv-test-bad")
    with pytest.raises(TypeError):
        "\u00e9".encode(NAME, "icv-test-bad")
    with pytest.raises(LookupError):
        b"\x80".decode(NAME, "icv-test-no-such-handler")


# Characters KS X 1001 lacks, in the BMP and outside it, and a lone
# surrogate; inside double-byte text too, where the replacement needs SI.
ENCODE_TEXTS = ["a\u00e9b", "a\U0001F600b", "\uac00\u00e9\ub098\n", "\uac00\U0001F600", "x\udc80y", "\ufeffA"]
ENCODE_HANDLERS = ["ignore", "replace", "backslashreplace", "xmlcharrefreplace", "namereplace"]


@pytest.mark.parametrize("text", ENCODE_TEXTS)
def test_encode_errors_as_python_codec(text):
    with pytest.raises(UnicodeEncodeError) as info:
        text.encode(NAME)
    with pytest.raises(UnicodeEncodeError) as theirs:
        text.encode("iso2022_kr")
    e, t = info.value, theirs.value
    assert (e.encoding, e.object, e.start, e.end, e.reason) == (NAME, text, t.start, t.end, t.reason)
    for handler in ENCODE_HANDLERS:
        assert text.encode(NAME, handler) == text.encode("iso2022_kr", handler), handler


def test_encode_replace_closes_double_byte_mode():
    assert "\uac00\u00e9\ub098".encode(NAME, "replace") == b"\x1b$)C\x0e\x30\x21\x0f?\x0e\x33\x2a\x0f"


def test_surrogateescape_round_trip():
    data = b"mail \x80\xff " + D + b"\x0e\x30\x21\x0f\n"
    text = data.decode(NAME, "surrogateescape")
    assert text == "mail \udc80\udcff \uac00\n"
    assert text.encode(NAME, "surrogateescape") == data
    with pytest.raises(UnicodeEncodeError):
        "\udc41".encode(NAME, "surrogateescape")  # not an escaped byte


def test_replacement_the_codec_cannot_write_fails():
    codecs.register_error("icv-test-latin", lambda e: ("\u00e9", e.end))
    with pytest.raises(UnicodeEncodeError):
        "\u00e8".encode(NAME, "icv-test-latin")


def test_decoding_many_errors_is_linear_enough():
    # One exception object for the whole input: 200000 bad bytes with a
    # Python handler must not copy the input per error.
    data = b"\x80" * 200000
    assert data.decode(NAME, "backslashreplace") == "\\x80" * 200000
    assert data.decode(NAME, "surrogateescape").encode(NAME, "surrogateescape") == data


def test_encoding_many_errors_is_linear_enough():
    # A 2-byte string whose pieces hold many characters KS X 1001 lacks:
    # each piece goes through the engine in vain at most once, not once per
    # error (200000 of them took hours that way).
    text = "\uac00" + "\u00e9" * 200000 + "\ub098"
    assert text.encode(NAME, "replace") == b"\x1b$)C\x0e\x30\x21\x0f" + b"?" * 200000 + b"\x0e\x33\x2a\x0f"
    assert text.encode(NAME, "ignore") == b"\x1b$)C\x0e\x30\x21\x33\x2a\x0f"


def test_dense_errors_and_handlers_that_skip_ahead_across_pieces():
    # Errors every few characters from some point on, and a handler that
    # resumes past the end of the error, across the ends of the pieces that
    # went through the engine in vain.
    import mailtext

    codecs.register_error("icv-test-skip", lambda e: ("<%d>" % e.start, e.end + e.start % 3))
    base = list(mailtext.mail_text(200000, 31))
    for at in list(range(60000, 70000, 7)) + list(range(131000, 131100)) + [196607, 196608]:
        base[at] = "\u00e9"
    text = "".join(base)
    for handler in ("icv-test-skip", "xmlcharrefreplace", "ignore"):
        assert text.encode(NAME, handler) == text.encode("iso2022_kr", handler), handler


@pytest.mark.parametrize("extra", ["\u00e9", "\U0001F600", "\ufeff", "\udc80"])
def test_bad_characters_across_the_encoders_pieces(extra):
    # Long strings go to the engine in pieces (64 Ki characters straight
    # from a 2-byte string's storage, 8 Ki widened from the other kinds);
    # bad characters at and around the piece edges, in each storage kind.
    import mailtext

    base = mailtext.mail_text(140000, 17)
    ascii_only = base.encode("ascii", "ignore").decode("ascii")
    for text in (base, ascii_only * (len(base) // len(ascii_only) + 1)):
        chars = list(text)
        for at in (0, 8191, 8192, 65535, 65536, 65537, 131072, len(chars) - 1):
            chars[at] = extra
        bad = "".join(chars)
        for handler in ("replace", "xmlcharrefreplace", "ignore"):
            assert bad.encode(NAME, handler) == bad.encode("iso2022_kr", handler), handler
        with pytest.raises(UnicodeEncodeError) as info:
            bad.encode(NAME)
        assert (info.value.start, info.value.end) == (0, 1)
        chars[0] = "a"
        with pytest.raises(UnicodeEncodeError) as info:
            "".join(chars).encode(NAME)
        assert (info.value.start, info.value.end) == (8191, 8192)


@pytest.mark.parametrize("length", [1, 31, 32, 33, 150])
def test_byte_order_mark_anywhere_is_refused(length):
    # U+FEFF, which the engine would drop as a byte-order mark, at each
    # place of a 2-byte string: in and after whole blocks of the scan that
    # looks for it before the string goes to the engine.
    import mailtext

    base = ("\uac00" + mailtext.mail_text(length, 5))[:length]
    for at in range(length):
        text = base[:at] + "\ufeff" + base[at + 1:]
        with pytest.raises(UnicodeEncodeError) as info:
            text.encode(NAME)
        assert (info.value.start, info.value.end) == (at, at + 1), at
        for handler in ("replace", "ignore"):
            assert text.encode(NAME, handler) == text.encode("iso2022_kr", handler), (at, handler)


@pytest.mark.parametrize("prefix", ["\u00e9", "\U0001F600"])
def test_replacements_longer_than_the_room_first_asked_for(prefix):
    # The output's room is first sized for the text as plain characters;
    # longer replacements use it up, and the engine then runs out of room
    # (E2BIG) at a place each count of them moves, in either mode, in
    # short conversions and in long ones taken in pieces without the GIL.
    import mailtext

    short = mailtext.mail_text(3000, 23)
    for count in list(range(1, 70)) + [700]:
        text = prefix * count + short
        assert text.encode(NAME, "xmlcharrefreplace") == text.encode("iso2022_kr", "xmlcharrefreplace"), count
    long = mailtext.mail_text(150000, 29)
    for count in range(8, 16):
        text = prefix * count + long
        assert text.encode(NAME, "xmlcharrefreplace") == text.encode("iso2022_kr", "xmlcharrefreplace"), count


def test_dense_errors_decode_as_the_modules_policies(icvconv):
    # After an error the codec reads on without the engine while errors and
    # single-byte characters follow each other (and unmapped pairs in SO):
    # random mixtures of every kind of byte, short and across the scratch
    # buffer, must give what the modules' own policies give: -c drops each
    # bad sequence, as 'ignore' does; --replace writes '?' where 'replace'
    # writes U+FFFD.
    import random

    rng = random.Random(5)
    atoms = [b"a", b" ", b"\n", b"\x00", b"\x7f", b"\x80", b"\xa1", b"\xff", b"\x0e", b"\x0f", b"\x1b", D,
             b"\x1bx", b"\x30\x21", b"\x22\x69", b"\x49\x21", b"\x21\x24", b"\x30", b"\x7e\x7e"]
    inputs = [b"".join(rng.choice(atoms) for _ in range(rng.randrange(1, 60))) for _ in range(150)]
    inputs.append(b"".join(rng.choice(atoms) for _ in range(40000)))
    inputs.append(b"\xb0\xa1 " * 30000 + D + b"\x0e" + b"\x22\x69\x30\x21" * 20000)
    for data in inputs:
        data += b"\x0f\x0fA\n"  # nothing cut at the end
        utf16 = lambda b: b.decode("utf-16-le")  # noqa: E731
        assert data.decode(NAME, "ignore") == utf16(icvconv(data, "-c")), data
        assert data.decode(NAME, "replace").replace("\ufffd", "?") == utf16(icvconv(data, "--replace")), data
