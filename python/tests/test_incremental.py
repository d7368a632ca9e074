"""Incremental codecs, their state, the stream classes and codecs.open."""
import codecs
import io
import sys
import threading
import time

import pytest

import mailtext

NAME = "iso2022_kr_icv"
D = b"\x1b$)C"
# Designator, shifts, Hangul, Hanja, ASCII, a line end and an illegal byte.
SAMPLE = D + b"Mail \x0e\x30\x21\x33\x2a\x0f ok\n\x0e\x4a\x21\x0f\x80!\x0e\x22\x68\x0f."


def decoder(errors="strict"):
    return codecs.getincrementaldecoder(NAME)(errors)


def encoder(errors="strict"):
    return codecs.getincrementalencoder(NAME)(errors)


def test_every_split_in_two_and_three_equals_one_call():
    whole = SAMPLE.decode(NAME, "replace")
    for i in range(len(SAMPLE) + 1):
        for j in range(i, len(SAMPLE) + 1):
            d = decoder("replace")
            got = d.decode(SAMPLE[:i]) + d.decode(SAMPLE[i:j]) + d.decode(SAMPLE[j:], final=True)
            assert got == whole, (i, j)


def test_byte_by_byte_equals_one_call_on_mail_text():
    data = mailtext.mail_text(3000, 5).encode(NAME)
    d = decoder()
    assert "".join(d.decode(data[i:i + 1]) for i in range(len(data))) + d.decode(b"", True) == data.decode(NAME)


def test_cut_pair_is_held_until_final():
    d = decoder()
    assert d.decode(D + b"\x0e\x30") == ""
    buffered, flag = d.getstate()
    assert buffered == b"\x30" and flag != 0  # SO is in effect
    assert d.decode(b"\x21\x0f") == "\uac00"
    assert d.getstate()[0] == b""
    d.decode(b"\x0e\x30")
    with pytest.raises(UnicodeDecodeError) as info:
        d.decode(b"", final=True)
    assert info.value.reason == "incomplete multibyte sequence"
    r = decoder("replace")
    assert r.decode(b"a\x0e\x30") == "a" and r.decode(b"", True) == "\ufffd"


def test_decoder_state_moves_to_a_new_decoder_at_every_split():
    whole = SAMPLE.decode(NAME, "replace")
    for i in range(len(SAMPLE) + 1):
        first = decoder("replace")
        head = first.decode(SAMPLE[:i])
        second = decoder("replace")
        second.setstate(first.getstate())
        assert head + second.decode(SAMPLE[i:], True) == whole, i


def test_decoder_reset_and_initial_state():
    d = decoder()
    assert d.getstate() == (b"", 0)
    d.decode(D + b"\x0e\x30")
    d.reset()
    assert d.getstate() == (b"", 0)
    assert d.decode(b"\x30\x21") == "0!"  # back in ASCII
    d.decode(D + b"\x0e\x30")
    d.setstate((b"", 0))
    assert d.decode(b"\x30\x21") == "0!"


def test_encoder_every_split_and_state_transfer():
    text = "a\n\uac00\ub098 b\u4f73\n\uac00"
    whole = text.encode(NAME)
    for i in range(len(text) + 1):
        e = encoder()
        assert e.encode(text[:i]) + e.encode(text[i:], final=True) == whole, i
        first = encoder()
        head = first.encode(text[:i])
        second = encoder()
        second.setstate(first.getstate())
        assert head + second.encode(text[i:], True) == whole, i


def test_encoder_state_and_reset():
    e = encoder()
    assert e.getstate() == 0
    assert e.encode("\uac00") == D + b"\x0e\x30\x21"
    assert e.getstate() != 0
    assert e.encode("", final=True) == b"\x0f"
    assert e.getstate() == 0
    e.encode("\uac00")
    e.reset()
    # After a reset the designator is written again (README: unlike Python's).
    assert e.encode("\uac00", True) == D + b"\x0e\x30\x21\x0f"


def test_incremental_errors_keep_their_handlers():
    e = encoder("xmlcharrefreplace")
    assert e.encode("\uac00\u00e9", True) == D + b"\x0e\x30\x21\x0f&#233;"
    d = decoder("surrogateescape")
    assert d.decode(b"a\x80") + d.decode(b"b", True) == "a\udc80b"


class Trickle(io.RawIOBase):
    """A stream that hands out at most three bytes per read."""

    def __init__(self, data):
        self.data = data

    def readable(self):
        return True

    def readinto(self, b):
        n = min(3, len(b), len(self.data))
        b[:n] = self.data[:n]
        self.data = self.data[n:]
        return n


def test_stream_reader_in_small_reads():
    text = mailtext.mail_text(2000, 9)
    data = text.encode(NAME)
    r = codecs.getreader(NAME)(Trickle(data))
    assert r.read(7) + r.read() == text
    lines = codecs.getreader(NAME)(io.BytesIO(data)).readlines()
    assert lines == text.splitlines(keepends=True)


def test_stream_reader_cut_at_the_end():
    with pytest.raises(UnicodeDecodeError):
        codecs.getreader(NAME)(io.BytesIO(D + b"\x0e\x30\x21\x0f\x0e\x30")).read()
    assert codecs.getreader(NAME)(io.BytesIO(D + b"\x0e\x30\x21\x0f\x0e\x30"), "replace").read() == "\uac00\ufffd"


def test_stream_writer_and_reset():
    out = io.BytesIO()
    w = codecs.getwriter(NAME)(out)
    w.write("\uac00")
    w.write("\ub098")
    w.reset()
    assert out.getvalue() == "\uac00\ub098".encode(NAME)


def test_codecs_open_round_trip(tmp_path):
    text = mailtext.mail_text(5000, 11)
    path = tmp_path / "mail.txt"
    with codecs.open(path, "w", NAME) as f:
        for line in text.splitlines(keepends=True):
            f.write(line)
    # Every line ends in SI before its newline, so the file stands alone.
    assert path.read_bytes() == text.encode(NAME)
    with codecs.open(path, "r", NAME) as f:
        assert f.read() == text


def test_large_conversion_lets_other_threads_run():
    data = mailtext.mail_text(400000, 13).encode(NAME) * 32
    text = data.decode(NAME)

    def ticked_in_the_middle(run):
        span = {}

        def convert():
            span["start"] = time.perf_counter()
            run()
            span["end"] = time.perf_counter()

        ticks = []
        t = threading.Thread(target=convert)
        t.start()
        while t.is_alive():
            ticks.append(time.perf_counter())
        t.join()
        quarter = (span["end"] - span["start"]) / 4
        return any(span["start"] + quarter < x < span["end"] - quarter for x in ticks)

    # With the GIL held by the call, this thread could not run in the middle
    # of it at all, in any attempt: a short switch interval keeps it from
    # ticking long before the call begins. A loaded machine may not schedule
    # it during a call of a few milliseconds, so one attempt in five is enough.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.0001)
    try:
        for run in (lambda: data.decode(NAME), lambda: text.encode(NAME)):
            assert any(ticked_in_the_middle(run) for _ in range(5))
    finally:
        sys.setswitchinterval(interval)


def test_one_object_is_not_entered_twice():
    d = decoder()
    data = (D + b"\x0e" + b"\x30\x21" * 16000000 + b"\x0f")

    def refused_in_the_middle():
        errors = []

        def other():
            try:
                d.decode(b"x")
            except RuntimeError as e:
                errors.append(e)

        t = threading.Thread(target=lambda: d.decode(data))
        t.start()
        while t.is_alive():
            other()
        t.join()
        d.reset()
        return bool(errors) and all("in use" in str(e) for e in errors)

    # As above: a loaded machine may not schedule this thread during a call
    # of a few milliseconds, so one attempt in five is enough; an object
    # that let the second call in would never refuse it.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.0001)
    try:
        assert any(refused_in_the_middle() for _ in range(5))
    finally:
        sys.setswitchinterval(interval)
    assert d.decode(b"", True) == ""  # still usable


@pytest.mark.parametrize("handler", ["ignore", "replace", "backslashreplace", "surrogateescape"])
def test_cut_pair_held_across_calls_meets_each_handler_at_the_end(handler):
    data = D + b"a\x0e\x30\x21\x30"
    try:
        whole = data.decode(NAME, handler)
    except UnicodeDecodeError as e:
        whole = e
    d = decoder(handler)
    got = d.decode(data[:-2]) + d.decode(data[-2:])
    assert d.getstate()[0] == b"\x30"
    try:
        got += d.decode(b"", final=True)
    except UnicodeDecodeError as e:
        # The cut byte 0x30 is below 0x80: surrogateescape refuses it, as
        # in one call, with the range of the held bytes.
        assert isinstance(whole, UnicodeDecodeError) and (e.reason, e.end - e.start) == (whole.reason, 1)
        return
    assert got == whole
