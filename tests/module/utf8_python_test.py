#!/usr/bin/env python3
"""The UTF-8 modules, loaded with ctypes and called as a host calls them,
against Python's own codecs and the platform's iconv(3):

- bad UTF-8: refused at the byte where Python's strict decoder refuses it
  (EILSEQ, or EINVAL for a valid prefix cut by the end), and under
  BAD_TO_REPLACEMENT one "?" where Python's 'replace' gives one U+FFFD;
- the platform's iconv(3) from UTF-8 stops at the same byte, except for a
  prefix that no character can complete cut by the end (README);
- mail text: ISO-2022-KR to UTF-8 as decode('iso2022_kr').encode('utf-8'),
  and UTF-8 to ISO-2022-KR as the UCS-2LE module writes the same text;
- the policies: drop, hex text and its restoration, transliteration, and
  the signature at the start.

Usage: utf8_python_test.py MODULE_DIR TESTTL_MODULE_DIR SOURCE_DIR
"""
import ctypes
import errno
import os
import random
import subprocess
import sys
import tempfile
import unittest

MODULE_DIR, TESTTL_DIR, SOURCE_DIR = sys.argv[1:4]
del sys.argv[1:4]

BAD_TO_REPLACEMENT = 0x0002
ILLEGAL_DROP = 0x0100
ILLEGAL_TO_HEX = 0x0200
ILLEGAL_FROM_HEX = 0x0400
NONID_DROP = 0x0800
NONID_TO_HEX = 0x1000
NONID_FROM_HEX = 0x2000
NONID_TRANSLIT = 0x4000
FAIL = ctypes.c_size_t(-1).value

PP = ctypes.POINTER(ctypes.c_void_p)
PS = ctypes.POINTER(ctypes.c_size_t)


def call(fn, cd, data, room):
    """One converting call: (result, errno, bytes consumed, output)."""
    inbuf = ctypes.create_string_buffer(data, len(data) or 1)
    out = ctypes.create_string_buffer(room or 1)
    ip = ctypes.c_void_p(ctypes.addressof(inbuf))
    il = ctypes.c_size_t(len(data))
    op = ctypes.c_void_p(ctypes.addressof(out))
    ol = ctypes.c_size_t(room)
    ctypes.set_errno(0)
    r = fn(cd, ctypes.byref(ip), ctypes.byref(il), ctypes.byref(op), ctypes.byref(ol))
    return r, ctypes.get_errno() if r == FAIL else 0, len(data) - il.value, out.raw[:room - ol.value]


class Module:
    def __init__(self, path):
        self.lib = ctypes.CDLL(path, use_errno=True)
        self.lib._icv_open_attr.restype = ctypes.c_void_p
        self.lib._icv_open_attr.argtypes = [ctypes.c_int, ctypes.c_void_p]
        self.lib._icv_iconv.restype = ctypes.c_size_t
        self.lib._icv_iconv.argtypes = [ctypes.c_void_p, PP, PS, PP, PS]
        self.lib._icv_close.argtypes = [ctypes.c_void_p]

    def open(self, flags):
        cd = self.lib._icv_open_attr(flags, None)
        assert cd not in (None, FAIL), "open failed"
        return cd

    def convert(self, cd, data):
        return call(self.lib._icv_iconv, cd, data, len(data) * 8 + 64)

    def flush(self, cd):
        out = ctypes.create_string_buffer(64)
        op = ctypes.c_void_p(ctypes.addressof(out))
        ol = ctypes.c_size_t(64)
        assert self.lib._icv_iconv(cd, None, None, ctypes.byref(op), ctypes.byref(ol)) != FAIL
        return out.raw[:64 - ol.value]

    def once(self, flags, data):
        """A fresh descriptor, one call and, when it succeeded, the flush."""
        cd = self.open(flags)
        try:
            r, err, used, out = self.convert(cd, data)
            if r != FAIL:
                out += self.flush(cd)
            return r, err, used, out
        finally:
            self.lib._icv_close(cd)


class Platform:
    """iconv(3) of the C library, from UTF-8 to UTF-32LE, which holds every
    character. (Its decoder takes F4 90 80 80 and up; its UTF-32 encoder
    then refuses them, at the same byte.)"""

    def __init__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.iconv_open.restype = ctypes.c_void_p
        self.libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        self.libc.iconv.restype = ctypes.c_size_t
        self.libc.iconv.argtypes = [ctypes.c_void_p, PP, PS, PP, PS]
        self.libc.iconv_close.argtypes = [ctypes.c_void_p]

    def decode(self, data):
        cd = self.libc.iconv_open(b"UTF-32LE", b"UTF-8")
        assert cd not in (None, FAIL)
        try:
            return call(self.libc.iconv, cd, data, len(data) * 4 + 16)
        finally:
            self.libc.iconv_close(cd)


TO_KR = Module(os.path.join(MODULE_DIR, "utf8_iso2022kr.so"))
FROM_KR = Module(os.path.join(MODULE_DIR, "iso2022kr_utf8.so"))
UCS2_TO_KR = Module(os.path.join(MODULE_DIR, "ucs2le_iso2022kr.so"))
TO_KR_TESTTL = Module(os.path.join(TESTTL_DIR, "utf8_iso2022kr.so"))

# Pieces of UTF-8, good and bad, for random inputs.
FRAGMENTS = [
    b"A", b"z", b" ", b"\n", "가".encode(), "한글".encode(), "é".encode(), "\U0001F600".encode(), "\ufeff".encode(),
    "\u00a0".encode(),
    b"\xc0\x80", b"\xc1\xbf", b"\xe0\x80\xaf", b"\xe0\x9f", b"\xf0\x80\x80\xaf", b"\xed\xa0\x80", b"\xed\xbf",
    b"\xf4\x90\x80\x80", b"\xf5", b"\xf8\x88", b"\xfe", b"\xff", b"\x80", b"\xbf", b"\xc3", b"\xe2\x82", b"\xf0\x9f\x98",
    b"\xf1\x80", b"\xf4\x8f\xbf",
]


def random_input(rng, n):
    return b"".join(rng.choice(FRAGMENTS) for _ in range(n))


def as_target(text):
    """What the reverse module writes for text: ISO-2022-KR lacks a character
    -> "?"."""
    out = []
    for ch in text:
        try:
            ch.encode("iso2022_kr")
            out.append(ch)
        except UnicodeEncodeError:
            out.append("?")
    return "".join(out)


def strict_refusal(data):
    """Where and how Python's strict decoder refuses data: (errno, offset),
    or None. A leading signature is consumed as utf-8-sig does."""
    sig = 3 if data.startswith(b"\xef\xbb\xbf") else 0
    try:
        data[sig:].decode("utf-8")
        return None
    except UnicodeDecodeError as e:
        return (errno.EINVAL if e.reason == "unexpected end of data" else errno.EILSEQ), sig + e.start


class BadInput(unittest.TestCase):
    def test_refused_where_python_refuses(self):
        rng = random.Random(30)
        for _ in range(3000):
            data = random_input(rng, rng.randint(1, 8))
            r, err, used, out = TO_KR.once(0, data)
            refusal = strict_refusal(data)
            if refusal is None:
                self.assertNotEqual(r, FAIL, data.hex(" "))
                self.assertEqual(out.decode("iso2022_kr"), as_target(data.decode("utf-8-sig")), data.hex(" "))
            else:
                self.assertEqual(r, FAIL, data.hex(" "))
                self.assertEqual((err, used), refusal, data.hex(" "))

    def test_one_replacement_per_maximal_subpart(self):
        rng = random.Random(31)
        for _ in range(3000):
            # Ended by ASCII: a cut at the very end is EINVAL for iconv,
            # where Python's 'replace' would replace it too.
            data = random_input(rng, rng.randint(1, 8)) + b"."
            r, err, used, out = TO_KR.once(BAD_TO_REPLACEMENT, data)
            self.assertNotEqual(r, FAIL, data.hex(" "))
            want = as_target(data.decode("utf-8-sig", "replace").replace("\ufffd", "?"))
            self.assertEqual(out.decode("iso2022_kr"), want, data.hex(" "))

    def test_platform_refuses_at_the_same_byte(self):
        platform = Platform()
        rng = random.Random(32)
        differ = 0
        for _ in range(3000):
            data = random_input(rng, rng.randint(1, 8))
            if data.startswith(b"\xef\xbb\xbf"):
                continue  # glibc keeps the signature as a character
            ours = TO_KR.once(NONID_DROP, data)
            r, err, used, _ = platform.decode(data)
            if (r == FAIL) != (ours[0] == FAIL) or (err, used) != (ours[1], ours[2]):
                # Known difference: when the input ends in bytes that no
                # character can complete but that a lead byte begins
                # (E0 80, ED A0, F4 90, F5, up to FD of the old 6-byte
                # forms), glibc says EINVAL.
                self.assertEqual((r, err, used), (FAIL, errno.EINVAL, ours[2]), data.hex(" "))
                self.assertEqual(ours[1], errno.EILSEQ, data.hex(" "))
                rest = data[used:]
                self.assertTrue(rest[0] >= 0xC0 and len(rest) < 6 and all(b >= 0x80 for b in rest), data.hex(" "))
                differ += 1
        self.assertGreater(differ, 0, "the known difference should have come up")


class MailText(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tools", "gen_mail_text.py"), cls.tmp.name,
                        str(1 << 20)], check=True, stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def read(self, name):
        with open(os.path.join(self.tmp.name, name), "rb") as f:
            return f.read()

    def test_iso2022kr_to_utf8_as_python(self):
        for name in ("mail.python.iso2022kr", "mail.lines.iso2022kr"):
            data = self.read(name)
            r, err, used, out = FROM_KR.once(0, data)
            self.assertEqual((r, err, used), (0, 0, len(data)), name)
            self.assertEqual(out, data.decode("iso2022_kr").encode("utf-8"), name)

    def test_utf8_to_iso2022kr_as_the_ucs2le_module(self):
        text = self.read("mail.utf8")
        r, err, used, out = TO_KR.once(0, text)
        self.assertEqual((r, err, used), (0, 0, len(text)))
        self.assertEqual(out, UCS2_TO_KR.once(0, text.decode().encode("utf-16-le"))[3])
        self.assertEqual(out.decode("iso2022_kr"), text.decode())

    def test_random_mixed_text_both_ways(self):
        rng = random.Random(33)
        pool = [chr(c) for c in range(0x20, 0x7F)] + list("\n가각한글漢字ÀéØ€…") + ["\U00020000", "\ufeff"]
        for _ in range(300):
            text = "".join(rng.choice(pool) for _ in range(rng.randint(0, 60)))
            r, err, used, kr = TO_KR.once(0, text.encode())
            self.assertNotEqual(r, FAIL, repr(text))
            body = text[1:] if text.startswith("\ufeff") else text
            self.assertEqual(kr.decode("iso2022_kr"), as_target(body), repr(text))
            # The result counts the bytes of the characters replaced.
            self.assertEqual(r, sum(len(c.encode()) for c in body if as_target(c) != c), repr(text))
            r, err, used, back = FROM_KR.once(0, kr)
            self.assertEqual(back, kr.decode("iso2022_kr").encode(), repr(text))


class Policies(unittest.TestCase):
    def text(self, module, flags, data):
        r, err, used, out = module.once(flags, data)
        self.assertNotEqual(r, FAIL, (hex(flags), data.hex(" "), err))
        return out.decode("iso2022_kr")

    def test_each_policy(self):
        cases = [
            (ILLEGAL_DROP, b"A\xc0B\xe0\x80C", "ABC"),
            (ILLEGAL_TO_HEX, b"A\xe0\x80B", "AIL--E0IL--80B"),
            (ILLEGAL_TO_HEX, b"A\xf0\x90\x80B", "AIL--F0IL--90IL--80B"),
            (BAD_TO_REPLACEMENT, b"A\xf0\x90\x80B", "A?B"),
            (NONID_DROP, "AéB\U0001F600".encode(), "AB"),
            (NONID_TO_HEX, "Aé".encode(), "ANI--C3NI--A9"),
            (NONID_TO_HEX, "\U0001F600".encode(), "NI--F0NI--9FNI--98NI--80"),
            (0, "é가\U0001F600".encode(), "?가?"),
        ]
        for flags, data, want in cases:
            self.assertEqual(self.text(TO_KR, flags, data), want, (hex(flags), data.hex(" ")))

    def test_hex_text_restores_the_bytes(self):
        # Whatever the reverse module writes as hex text, the forward module
        # turns back into the UTF-8 bytes, bad ones included.
        rng = random.Random(34)
        for _ in range(500):
            data = b"x" + random_input(rng, rng.randint(1, 8)) + b"."
            r, _, _, kr = TO_KR.once(ILLEGAL_TO_HEX | NONID_TO_HEX, data)
            self.assertNotEqual(r, FAIL, data.hex(" "))
            r, _, _, back = FROM_KR.once(ILLEGAL_FROM_HEX | NONID_FROM_HEX, kr)
            self.assertNotEqual(r, FAIL, data.hex(" "))
            self.assertEqual(back, data, data.hex(" "))

    def test_transliteration(self):
        # The tests' library: U+0100 -> "A", U+0102 -> "ABC", U+0106 declined.
        self.assertEqual(self.text(TO_KR_TESTTL, NONID_TRANSLIT, "x\u0100\u0102\u0106".encode()), "xAABC?")

    def test_signature(self):
        bom = b"\xef\xbb\xbf"
        self.assertEqual(self.text(TO_KR, 0, bom + b"A"), "A")
        self.assertEqual(self.text(TO_KR, 0, bom + bom + b"A"), "?A")
        self.assertEqual(self.text(TO_KR, NONID_TO_HEX, b"A" + bom), "ANI--EFNI--BBNI--BF")
        # Only at the start of what a descriptor converts, and again after a reset.
        cd = TO_KR.open(0)
        try:
            self.assertEqual(TO_KR.convert(cd, bom + b"A")[3], b"A")
            self.assertEqual(TO_KR.convert(cd, bom + b"B")[3], b"?B")
            TO_KR.flush(cd)
            self.assertEqual(TO_KR.convert(cd, bom + b"C")[3], b"C")
        finally:
            TO_KR.lib._icv_close(cd)
        # The forward module never writes one.
        self.assertEqual(FROM_KR.once(0, b"A")[3], b"A")


if __name__ == "__main__":
    unittest.main()
