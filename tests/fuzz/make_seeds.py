#!/usr/bin/env python3
"""Writes the committed seed corpus of every fuzz target, deterministically.

Regenerate with:  python3 tests/fuzz/make_seeds.py
(it replaces the files in tests/fuzz/corpus/<target>/).

The layouts are those the targets read: module_target.h (fuzz_forward,
fuzz_reverse), host_loop.h (the schedule), fuzz_iconvstr.cpp,
fuzz_engine.cpp and fuzz_utf8.cpp. Files named repro-* reproduce findings of earlier runs.
For fuzz_kernels, fuzz_kernels_to_utf8 and fuzz_kernels_from_utf8 (layouts in
their sources) it writes only the seeds below and leaves the other files
there as they are.
"""

import os
import random
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))

# Flag bits as the first fuzz byte selects them.
NUL_SKIP, BAD, IL_DROP, IL_TO_HEX, IL_FROM_HEX, NI_DROP, NI_TO_HEX, NI_FROM_HEX = (1 << k for k in range(8))
# The same flags as int values, for the string target.
F = {"NUL_SKIP": 0x1, "BAD": 0x2, "IL_DROP": 0x100, "IL_TO_HEX": 0x200, "IL_FROM_HEX": 0x400,
     "NI_DROP": 0x800, "NI_TO_HEX": 0x1000, "NI_FROM_HEX": 0x2000, "NI_TRANSLIT": 0x4000}

DESIG = b"\x1b$)C"
SO, SI = b"\x0e", b"\x0f"


# --- schedule (host_loop.h) -------------------------------------------------

def chunk(n):
    return bytes([0, n, 0])


def reset(room):
    return bytes([5, 0, room])


def reset_null_outbuf():
    return bytes([6, 1, 0])


def reset_null_outptr():
    return bytes([6, 0, 0])


def ctl(request, flag_byte=0, translit=False):
    want = 0x80 if translit else 0
    a = next(a for a in range(256) if a % 10 == request + 1 and (a & 0x80) == want)
    return bytes([7, a, flag_byte])


def schedule(ops, rooms):
    assert 1 <= len(ops) <= 16 and 1 <= len(rooms) <= 8
    return bytes([len(ops) - 1]) + b"".join(ops) + bytes([len(rooms) - 1]) + bytes(rooms)


AMPLE = 255  # room code for 4096 bytes


# --- module targets (module_target.h) ---------------------------------------

def module_seed(flags=0, translit=False, meaningless=False, wellformed=False, skip=False, plain=False,
                test_translit=False, hex_text=False, ops=None, rooms=None, data=b""):
    b1 = (1 if translit else 0) | (2 if meaningless else 0) | (4 if wellformed else 0) | \
         (8 if skip else 0) | (16 if plain else 0) | (32 if test_translit else 0) | (64 if hex_text else 0)
    return bytes([flags, b1]) + schedule(ops or [chunk(255)], rooms or [AMPLE]) + data


def ucs2(text):
    return text.encode("utf-16-le")


# The alphabet of hex-text mode (module_target.cpp); hex_text_of() gives
# the fuzz bytes that map onto a text written in it. After the letters come
# what reads as no character: the designator (forward) or a byte-order mark
# (reverse), then SI (forward).
HEX_ALPHABET = b"ILN--0123456789abcdefABCDEFGz \0"
HEX_SILENT = bytes([len(HEX_ALPHABET)])
HEX_SI = bytes([len(HEX_ALPHABET) + 1])


def hex_text_of(text):
    return bytes(HEX_ALPHABET.index(c) for c in text)


def forward_seeds(rng):
    s = {}
    s["ascii-text"] = module_seed(data=b"Hello, world.\n")
    s["plain-open"] = module_seed(plain=True, data=b"plain open")
    s["hangul-split-bytewise"] = module_seed(
        ops=[chunk(1)], rooms=[1, 2, 3],
        data=b"A" + DESIG + SO + b"\x30\x21\x30\x22" + SI + b"B")
    s["shifts-and-designators"] = module_seed(
        ops=[chunk(3), chunk(2)], rooms=[2, 5],
        data=DESIG + SO + SO + b"\x30\x21" + SI + SI + DESIG + b"x" + SO + SI + b"\x00y")
    s["illegal-stop"] = module_seed(data=b"A\x8eB")
    s["illegal-skip"] = module_seed(skip=True, ops=[chunk(2)], data=b"A\x8eB" + SO + b"\x22\x68C")
    s["illegal-drop"] = module_seed(IL_DROP, data=b"A\x8eB" + SO + b"\x21\x7f" + SI)
    s["illegal-replace"] = module_seed(BAD, rooms=[3], data=b"A\x8eB\x1b(B")
    s["illegal-hex-tight-room"] = module_seed(IL_TO_HEX, rooms=[11, 12, 30], data=b"A\x8eB" + DESIG + SO + b"\x21\x7f")
    s["unmapped-pair-hex"] = module_seed(IL_TO_HEX | BAD, ops=[chunk(4)], data=SO + b"\x22\x68\x2d\x21" + SI)
    s["incomplete-tail"] = module_seed(ops=[chunk(2)], data=b"A\x1b$")
    s["incomplete-pair"] = module_seed(ops=[chunk(1)], data=b"A" + SO + b"\x30")
    s["from-hex"] = module_seed(IL_FROM_HEX, ops=[chunk(3)], data=b"AIL--41BIIL--4aIL--4G")
    s["from-hex-split-broken"] = module_seed(IL_FROM_HEX | NI_FROM_HEX, ops=[chunk(3), reset(1), chunk(6)],
                                             rooms=[1, 4], data=b"IL-IL--41NI--7e")
    s["from-hex-held-at-flush"] = module_seed(IL_FROM_HEX, ops=[chunk(5), reset_null_outbuf(), chunk(1)],
                                              rooms=[1], data=b"IL--4x")
    s["resets"] = module_seed(ops=[chunk(3), reset(0), chunk(2), reset_null_outbuf(), chunk(2), reset_null_outptr()],
                              data=DESIG + SO + b"\x30\x21\x30\x22" + SI)
    s["control-requests"] = module_seed(
        IL_DROP, meaningless=True,
        ops=[ctl(1), ctl(2), ctl(3), ctl(7), ctl(4, IL_TO_HEX | BAD), chunk(2), ctl(5, 1), ctl(2),
             ctl(6, 1, True), ctl(3), ctl(5, 0), ctl(0), ctl(8), ctl(-1), ctl(1), chunk(4)],
        data=b"A\x8eB\x8f")
    s["control-turns-restoration-on"] = module_seed(ops=[chunk(4), ctl(4, IL_FROM_HEX), chunk(6)],
                                                    data=b"IL--IL--41")
    s["nul-and-controls"] = module_seed(NUL_SKIP, data=b"a\x00b\r\n\x7f")
    s["hex-text-mode"] = module_seed(IL_FROM_HEX | NI_FROM_HEX, hex_text=True,
                                     ops=[chunk(3), chunk(4), reset_null_outbuf(), chunk(2), ctl(4, 0), chunk(5),
                                          ctl(4, NI_FROM_HEX), chunk(7), reset(1)],
                                     rooms=[1, 2, 9], data=hex_text_of(b"IL--41IIL--4aNI--7fzIL-IL--00NI--"))
    rnd = bytes(rng.randrange(256) for _ in range(160))
    s["wellformed"] = module_seed(wellformed=True, ops=[chunk(7), chunk(1)], rooms=[1, 9, AMPLE], data=rnd)
    s["wellformed-flags"] = module_seed(IL_TO_HEX | NI_TO_HEX | BAD, translit=True, wellformed=True,
                                        ops=[chunk(13), ctl(4, IL_DROP)], rooms=[4], data=rnd[::-1])
    # Finding: hex text of illegal input depended on the output room (a
    # record kept from the attempt that did not fit was read as shift bytes).
    s["repro-hex-record-after-e2big"] = module_seed(IL_TO_HEX, ops=[chunk(2)], rooms=[17], data=b"\x1b\x0e")
    # Designators and SI between the characters of hex text, across calls,
    # resets and a change of flags.
    s["hex-text-silent-reads"] = module_seed(
        IL_FROM_HEX | NI_FROM_HEX, hex_text=True,
        ops=[chunk(3), chunk(5), chunk(7), chunk(1), reset_null_outbuf(), chunk(4), ctl(4, NI_FROM_HEX), chunk(3),
             chunk(6), chunk(3), chunk(4), reset(0), chunk(255)],
        rooms=[0, 1, 2],
        data=hex_text_of(b"I") + HEX_SILENT + hex_text_of(b"L-") + HEX_SI + hex_text_of(b"-4") + HEX_SILENT +
        hex_text_of(b"1IL--7") + HEX_SI + hex_text_of(b"NI") + HEX_SILENT + hex_text_of(b"-") + HEX_SI +
        hex_text_of(b"-7ezNI--0") + HEX_SILENT + hex_text_of(b"0"))
    s["no-room-for-shift-bytes"] = module_seed(ops=[chunk(6), chunk(3)], rooms=[0, 0, 1, 0, 2],
                                               data=b"a" + DESIG + SO + SI + SO + b"\x30\x21" + SI + SI + b"b")
    # Finding of an earlier run: hex text held across calls with a
    # designator read among its characters, then text that breaks it.
    s["repro-held-hex-across-designator"] = module_seed(
        IL_FROM_HEX | NI_FROM_HEX, ops=[chunk(6), chunk(1), chunk(6), chunk(1), chunk(2)],
        data=b"IL" + DESIG + b"--41N\t--7e")
    return s


def reverse_seeds(rng):
    s = {}
    s["ascii-text"] = module_seed(data=ucs2("Hello, world.\n"))
    s["hangul-split-bytewise"] = module_seed(ops=[chunk(1)], rooms=[1, 2, 7],
                                             data=ucs2("A\uac00\uac01B\uac02"))
    s["designator-room"] = module_seed(rooms=[6, 7], data=ucs2("\uac00"))
    s["bom-and-nul"] = module_seed(data=b"\xff\xfe" + ucs2("a\x00b") + b"\xff\xfe")
    s["surrogate-stop"] = module_seed(data=ucs2("A") + b"\x00\xd8" + ucs2("B"))
    s["surrogate-skip"] = module_seed(skip=True, ops=[chunk(3)], data=ucs2("A") + b"\x00\xd8" + ucs2("B"))
    s["illegal-hex"] = module_seed(IL_TO_HEX, rooms=[11, 30], data=ucs2("A") + b"\xfe\xff" + ucs2("B"))
    s["odd-tail"] = module_seed(ops=[chunk(3)], data=ucs2("AB") + b"C")
    s["nonid-default"] = module_seed(data=ucs2("A\u0100\u00e9"))
    s["nonid-drop"] = module_seed(NI_DROP, data=ucs2("x\u0100y"))
    s["nonid-hex"] = module_seed(NI_TO_HEX, rooms=[5, 12], data=ucs2("x\u0100y\u0101"))
    s["nonid-translit"] = module_seed(translit=True, test_translit=True,
                                      data=ucs2("\u0100\u0102\u0104\u0106\u0108\u010a\u010c\u010e\uac00"))
    s["nonid-translit-tight"] = module_seed(translit=True, test_translit=True, ops=[chunk(2)], rooms=[1, 2, 3],
                                            data=ucs2("\uac00\u0102\u010e\uac01"))
    s["from-hex"] = module_seed(IL_FROM_HEX | NI_FROM_HEX, ops=[chunk(5)], data=ucs2("AIL--41NI--e9IL-x"))
    # A chunk boundary inside a UCS-2 unit of an escape does not break it.
    s["from-hex-unit-cut"] = module_seed(IL_FROM_HEX | NI_FROM_HEX, ops=[chunk(5), chunk(5), chunk(2)],
                                         data=ucs2("IL--41"))
    s["hex-text-mode"] = module_seed(IL_FROM_HEX | NI_FROM_HEX, hex_text=True, ops=[chunk(5), chunk(4), chunk(7)],
                                     rooms=[1, 3], data=hex_text_of(b"IL--41NI--7fIIL--4zIL--"))
    # Byte-order marks between the characters of hex text, one cut by a
    # call's end; restored bytes leave the shift unknown, so SI is stated.
    s["hex-text-byte-order-marks"] = module_seed(
        IL_FROM_HEX | NI_FROM_HEX, hex_text=True,
        ops=[chunk(3), chunk(6), chunk(9), chunk(7), reset_null_outptr(), chunk(5), chunk(255)], rooms=[0, 1, 4],
        data=hex_text_of(b"I") + HEX_SILENT + hex_text_of(b"L-") + HEX_SILENT + hex_text_of(b"-4") + HEX_SILENT +
        hex_text_of(b"1aNI-") + HEX_SILENT + hex_text_of(b"-62I"))
    s["user-defined-rows"] = module_seed(data=ucs2("\uf700\uf758\uf75e\uf7bb\uf7bc\ub894\ucb2c"))
    s["shift-state-resets"] = module_seed(ops=[chunk(2), reset(0), chunk(2), reset_null_outbuf()],
                                          data=ucs2("\uac00a\uac01b"))
    s["control-requests"] = module_seed(ops=[ctl(4, NI_DROP), chunk(4), ctl(5, 0), chunk(4), ctl(6, 1, True), ctl(3)],
                                        test_translit=True, data=ucs2("\u0100a\u0100b"))
    rnd = bytes(rng.randrange(256) for _ in range(200))
    s["wellformed"] = module_seed(wellformed=True, ops=[chunk(5), reset(0)], rooms=[3, AMPLE], data=rnd)
    s["wellformed-hangul"] = module_seed(wellformed=True, ops=[chunk(9)], rooms=[7],
                                         data=b"".join(bytes([k, 0xac + (k % 8)]) for k in range(0, 120, 3)))
    return s


# --- string target (fuzz_iconvstr.cpp) ---------------------------------------

def utf8_seeds(rng):
    """fuzz_utf8 (fuzz_utf8.cpp): byte 1 bit 0 the direction, bit 1 fragment
    mode, bit 3 skip on EILSEQ."""
    def seed(flags=0, reverse=False, fragments=False, skip=False, ops=None, rooms=None, data=b""):
        b1 = (1 if reverse else 0) | (2 if fragments else 0) | (8 if skip else 0)
        return bytes([flags, b1]) + schedule(ops or [chunk(255)], rooms or [AMPLE]) + data
    text = "한국어 mail é \U0001F600 줄\n".encode()
    bad = b"A\xc0\x80B\xe0\x80\xafC\xed\xa0\x80D\xf4\x90\x80\x80E\xf5\xff\x80F\xe2\x82G\xf0\x9f\x98"
    split = [chunk(1), chunk(2), chunk(3), chunk(5), chunk(255)]
    seeds = {
        "text": seed(data=text),
        "signature": seed(data=b"\xef\xbb\xbf" + text + b"\xef\xbb\xbf"),
        "bad": seed(data=bad),
        "bad-split": seed(ops=split, rooms=[1, 2, 7], data=bad),
        "bad-skip": seed(skip=True, ops=split, data=bad),
        "bad-replace": seed(flags=BAD, ops=split, data=bad),
        "bad-hex": seed(flags=IL_TO_HEX | NI_TO_HEX, ops=split, rooms=[3, AMPLE], data=bad + text),
        "bad-drop": seed(flags=IL_DROP | NI_DROP, data=bad + text),
        "cut-at-end": seed(data=text + b"\xf0\x9f\x98"),
        "fragments": seed(fragments=True, data=bytes(rng.randrange(256) for _ in range(64))),
        "fragments-hex": seed(flags=IL_TO_HEX | NI_TO_HEX, fragments=True, ops=split,
                              data=bytes(rng.randrange(256) for _ in range(64))),
        "reverse": seed(reverse=True, ops=split, rooms=[1, 5], data=DESIG + SO + b"0!0\"" + SI + b"x\n"),
        "reverse-from-hex": seed(flags=IL_FROM_HEX | NI_FROM_HEX, reverse=True, ops=split,
                                 data=b"NI--C3NI--A9 IL--F0IL--9 IL--e0\n"),
        "reverse-reset": seed(reverse=True, ops=[chunk(4), reset(2), reset_null_outbuf(), chunk(255)],
                              data=DESIG + SO + b"0!" + SI + b"A"),
        # glibc takes FD for the lead of an old 6-byte form: cut, not illegal.
        "repro-glibc-long-lead": seed(data=b"A\xfd\x8f\x8c\x8f"),
    }
    return seeds


def str_seed(flags=0, reverse=False, room=4000, data=b""):
    return bytes([flags & 0xFF, (flags >> 8) & 0xFF, (flags >> 16) & 0xFF, 1 if reverse else 0,
                  room & 0xFF, room >> 8]) + data


def iconvstr_seeds(rng):
    s = {}
    s["nul-stops"] = str_seed(data=b"AB\x00C")
    s["nul-skip"] = str_seed(F["NUL_SKIP"], data=b"AB\x00C")
    s["nul-at-full-room"] = str_seed(room=4, data=b"AB\x00C")
    s["illegal"] = str_seed(data=b"A\x80B")
    s["illegal-replace"] = str_seed(F["BAD"], data=b"A\x80B")
    s["cut-short"] = str_seed(data=b"A\x1b$")
    s["cut-short-replace"] = str_seed(F["BAD"], data=b"A" + SO + b"\x30")
    s["other-bits-ignored"] = str_seed(F["IL_DROP"] | F["IL_TO_HEX"] | 0x10000, data=b"A\x80B")
    s["no-room"] = str_seed(room=0, data=b"A")
    # Bytes that write nothing need no room: shift bytes, then an error or a
    # NUL, or shift bytes alone.
    s["no-room-shift-then-illegal"] = str_seed(room=0, data=SI + b"\xa4B")
    s["no-room-shift-then-nul"] = str_seed(room=0, data=DESIG + SO + SI + b"\x00A")
    s["no-room-shift-bytes-only"] = str_seed(room=0, data=DESIG + SO + SI)
    s["reverse-no-room-nul"] = str_seed(reverse=True, room=0, data=b"\xff\xfe" + ucs2("\x00a"))
    s["empty"] = str_seed(data=b"")
    s["hangul"] = str_seed(room=5, data=DESIG + SO + b"\x30\x21\x30\x22" + SI + b"z")
    s["reverse-text"] = str_seed(reverse=True, data=ucs2("a\uac00b"))
    s["reverse-nul"] = str_seed(reverse=True, data=ucs2("\uac00\x00b"))
    s["reverse-odd"] = str_seed(F["BAD"], reverse=True, data=ucs2("\uac00") + b"x")
    s["reverse-no-room-for-si"] = str_seed(reverse=True, room=7, data=ucs2("\uac00") + b"\x00\xdc")
    s["reverse-nonid"] = str_seed(F["BAD"] | F["NI_TRANSLIT"], reverse=True, data=ucs2("\u0100\uac00"))
    return s


# --- engine target (fuzz_engine.cpp) ------------------------------------------

PAIR = {"ascii7": 0, "shifty": 1, "same": 2}


def engine_seed(flags=0, translit=False, pair="ascii7", inc_to_inc=False, read_wide=False, write_wide=False,
                skip=False, clean=False, compose=0, mask=0, reverse=False, ops=None, rooms=None, data=b""):
    b1 = (1 if translit else 0) | (PAIR[pair] << 1) | (8 if inc_to_inc else 0) | (16 if read_wide else 0) | \
         (32 if write_wide else 0) | (64 if skip else 0) | (128 if clean else 0)
    b2 = compose | ((mask & 0x3F) << 2)
    b3 = (mask >> 6) | (16 if reverse else 0)
    return bytes([flags, b1, b2, b3]) + schedule(ops or [chunk(255)], rooms or [AMPLE]) + data


ESC = b"\x1b"
LONG = b"\x1c"
# ESC x reads as U+0100 + x; the test library transliterates these:
TL = b"".join(ESC + bytes([x]) for x in (0x00, 0x02, 0x04, 0x06, 0x08, 0x0A, 0x0C, 0x0E))


def engine_seeds(rng):
    s = {}
    s["ascii7-text"] = engine_seed(data=b"plain text")
    s["ascii7-shifted-nonid"] = engine_seed(ops=[chunk(2)], rooms=[1, 2],
                                            data=b"a" + SO + b"\x21\x28\x2f" + SI + b"b" + ESC + b"A")
    s["ascii7-illegal-policies"] = engine_seed(BAD, ops=[chunk(3), ctl(4, IL_DROP), chunk(3), ctl(4, IL_TO_HEX)],
                                               data=b"a\x80b" + ESC + b"\x90" + SO + b"\x01c" + SI + b"\x81")
    s["hex-of-many-shift-bytes"] = engine_seed(IL_TO_HEX | NI_TO_HEX, rooms=[30, AMPLE],
                                               data=SO + SI * 30 + b"\x80" + SO * 25 + ESC + b"A")
    s["translit-ascii7"] = engine_seed(translit=True, rooms=[1, 3, 11], data=TL)
    s["translit-shifty"] = engine_seed(translit=True, pair="shifty", ops=[chunk(3)], rooms=[2, 12], data=TL + b"z")
    s["nonid-drop-hex"] = engine_seed(NI_DROP, pair="shifty", ops=[chunk(4), ctl(4, NI_TO_HEX)],
                                      data=ESC + b"A" + ESC + b"B" + SO + b"\x2f\x3f" + SI)
    s["shifty-closing-shift"] = engine_seed(pair="shifty", ops=[chunk(3), reset(0), chunk(3)], rooms=[1, 2],
                                            data=SO + b"\x21\x22" + SI + b"a" + SO + b"\x23")
    s["same-descriptor"] = engine_seed(IL_TO_HEX, pair="same", ops=[chunk(2)], rooms=[1, 5],
                                       data=b"a" + SO + b"\x21\x22" + SI + ESC + b"q\x80" + SO + b"\x05")
    s["inc-to-inc"] = engine_seed(BAD, inc_to_inc=True, pair="shifty",
                                  data=b"a" + ESC + b"\x01" + ESC + b"\x02" + ESC + b"\x04" + SO + b"\x28\x29\x2a")
    s["wide-read"] = engine_seed(read_wide=True, ops=[chunk(3)], data=ucs2("ab\ufeffc") + b"\x00\xd8" + b"d")
    s["wide-write"] = engine_seed(pair="shifty", write_wide=True, data=b"ab" + SO + b"\x21" + SI + b"c")
    s["compose-read"] = engine_seed(compose=1, mask=0x3FF, clean=True, ops=[chunk(1), chunk(2)],
                                    data=bytes([0, 1, 2, 0, 1, 9, 4, 5, 6, 7, 8, 0, 2, 1, 3]))
    s["compose-read-reversed"] = engine_seed(compose=1, mask=0x3FF, reverse=True, pair="shifty",
                                             data=b"abcabdab" + SO + b"\x21\x22" + SI + ESC + b"\x70a" + b"wxyz")
    s["compose-read-held-at-flush"] = engine_seed(compose=1, mask=0x08, ops=[chunk(3), reset(0), chunk(2)],
                                                  data=b"wxywx")
    s["decompose-write"] = engine_seed(compose=2, mask=0x3F, pair="shifty", rooms=[1, 2, 3],
                                       data=ESC + b"\x60" + ESC + b"\x61" + ESC + b"\x62" + ESC + b"\x63" +
                                       ESC + b"\x64" + ESC + b"\x66")
    # Finding: values held across calls were handed back one at a time
    # without being matched again, so "a", "b", "b" in three calls gave
    # a b Y where one call gives a Y Y (entries {a,b,c}, {a,c}, {w,x,y,z},
    # {b} -> Y).
    s["repro-compose-held-not-rematched"] = engine_seed(compose=1, mask=0x1E, clean=True, ops=[chunk(1)],
                                                        data=bytes([0, 1, 1]))
    # Composition with hex restoration: held escape characters are flushed
    # before held composition values.
    s["compose-with-from-hex"] = engine_seed(IL_FROM_HEX, pair="shifty", compose=1, mask=0x17, clean=True,
                                             ops=[chunk(1)], data=bytes([0, 8]))
    s["compose-with-nonid-hex"] = engine_seed(NI_TO_HEX | BAD, compose=1, mask=0x3FF, clean=True,
                                              ops=[chunk(1), chunk(2)], data=bytes([0, 1, 2, 0, 2, 4, 5, 6, 7]))
    # A composed character that fails after its first parts were consumed
    # by earlier calls.
    s["compose-fails-across-calls"] = engine_seed(translit=True, pair="shifty", inc_to_inc=True, write_wide=True,
                                                  skip=True, clean=True, compose=1, mask=0x1E, ops=[chunk(1)],
                                                  data=bytes([0, 1, 2]))
    # Long characters (LONG n ...): hex text of 21 bytes fits, of 33 not
    # (non-identical: the replacement; illegal: EILSEQ).
    s["hex-of-long-characters"] = engine_seed(IL_TO_HEX | NI_TO_HEX, ops=[chunk(20), chunk(30)], rooms=[126, 1, AMPLE],
                                              data=LONG + b"\x93" + bytes(range(19)) + LONG + b"\x1f" +
                                              SO * 31 + b"a" + LONG + b"\x9f" + SI * 31 + b"z")
    # SI (clean mode's last choice) among the parts of compositions and
    # of hex text.
    s["clean-silent-reads"] = engine_seed(IL_FROM_HEX, pair="shifty", compose=1, mask=0x08, clean=True,
                                          ops=[chunk(2), chunk(3)],
                                          data=bytes([4, 22, 5, 6, 22, 22, 7, 8, 22, 9, 10, 10, 22, 12, 13, 0]))
    # Byte-order marks read wide among the characters of hex text; a reset
    # without output ends the held "N", so "I--9F" after it is plain text.
    s["clean-wide-byte-order-marks"] = engine_seed(NI_FROM_HEX, read_wide=True, clean=True,
                                                   ops=[chunk(3), chunk(5), chunk(10), chunk(6), reset_null_outbuf(),
                                                        chunk(255)], rooms=[0, 1],
                                                   data=bytes([11, 22, 8, 10, 22, 10, 12, 22, 13, 4, 22, 11, 8, 10, 10,
                                                               15, 17]))
    # Findings: a composed character whose parts came in different calls
    # is counted, and named in hex text, by the bytes of the last call only
    # ("a" then "b": count 1 and NI--62, one call: count 2 and NI--61NI--62);
    s["repro-compose-bytes-of-last-call"] = engine_seed(NI_TO_HEX, compose=1, mask=0x01, ops=[chunk(1)],
                                                        data=b"ab")
    # one without a target value fails at its last part, its first parts
    # still held ("a", "b", "c": EILSEQ at 2, then "ab" flushed; one call:
    # EILSEQ at 0, nothing written);
    s["repro-compose-fails-at-last-part"] = engine_seed(pair="shifty", inc_to_inc=True, compose=1, mask=0x02,
                                                        ops=[chunk(1)], data=b"abc")
    # and a character cut short by the end of a call ends the gathered
    # parts ("a" and half of "b": "ab"; one call: the composed "?").
    s["repro-compose-cut-by-call-end"] = engine_seed(read_wide=True, compose=1, mask=0x01,
                                                     ops=[chunk(3), chunk(1)], data=b"a\0b\0")
    # Finding: a part held for composition that a later call hands back
    # alone does not go on with held hex text ("NI--0", "a", "z" with {a,b}:
    # "NI--0az"; one call: 0A "z").
    s["repro-compose-handed-back-breaks-hex"] = engine_seed(NI_FROM_HEX, compose=1, mask=0x01,
                                                            ops=[chunk(5), chunk(1)], data=b"NI--0az")
    s["compose-mode-unused"] = engine_seed(compose=3, mask=0x3FF, data=b"abab")
    s["from-hex-compose"] = engine_seed(IL_FROM_HEX | NI_FROM_HEX, compose=1, mask=0x80, clean=True,
                                        ops=[chunk(2), chunk(5)], data=bytes(rng.randrange(256) for _ in range(40)))
    s["clean-wide"] = engine_seed(clean=True, read_wide=True, ops=[chunk(3)], rooms=[1],
                                  data=bytes(rng.randrange(256) for _ in range(30)))
    s["controls"] = engine_seed(ops=[ctl(1), ctl(4, BAD), chunk(2), ctl(5, 1), ctl(2), chunk(2), ctl(0), ctl(8)],
                                data=b"\x80a\x81b")
    return s


# --- fuzz_kernels (fuzz_kernels.cpp) ----------------------------------------

KERNEL_TIERS = ("scalar", "sse2", "ssse3", "avx2", "avx512")


def kernel_seed(tier, ops, data, flags=0):
    assert 1 <= len(ops) <= 24
    return bytes([KERNEL_TIERS.index(tier) << 1, flags & 0xFF, flags >> 8, len(ops) - 1]) + b"".join(ops) + data


def kernel_convert(n, room):
    """Converts a chunk of n bytes (1..64) with room code `room`."""
    assert 1 <= n <= 64
    return bytes([0, n - 1, room])


def kernel_seeds():
    # Mail header lines, each converted on its own and then reset, as a
    # mail reader does: designators inside a block, in double-byte mode,
    # between shift bytes, twice, and cut by the end of a call.
    lines = [
        b"Subject: " + DESIG + SO + b"H8@G" + SI + b" " + SO + b"@OA$" + SI + b" 10:30, 3" + SO + b"C~" + SI + b".\n",
        b"From: " + SO + b"0!" + DESIG + b"abc " + SO + b"0\"0#" + SI + b" <a@b>\n",
        b"To: " + SO + SI + DESIG + SO + b"0$" + SI + DESIG + DESIG + b"x\n",
        b"Cc: " + SO + b"0%" + SI + b" \x1b$)",
        b"C" + SO + b"0&0\x1b$)C" + SI + b"\x1b$)D\n",
    ]
    data = b"".join(lines)
    ops = [kernel_convert(len(line), 255) for line in lines] + [bytes([3, 0, 255])]
    s = {}
    for tier in KERNEL_TIERS:
        s["forward-header-lines-" + tier] = kernel_seed(tier, ops, data)
        # Small rooms and chunks that end inside designators, hex text on.
        s["forward-header-lines-split-" + tier] = kernel_seed(
            tier, [kernel_convert(11, 9), kernel_convert(3, 40), bytes([4, 0, 0]), kernel_convert(64, 255)], data,
            flags=1 << 3)
        # Damaged text: EUC-KR bytes, a pair cut by SI, NULs, pairs without a
        # character, dropped and replaced by the runs' lane.
        damaged = (b"Subject: \xc7\xd1\xb1\xb9 \xbe\xee\n" + DESIG + SO + b"0" + SI + b"hello\n\0\0\0" + SO +
                   b"\"i\"i0!\x7f0 0!" + SI + b"\x80\xff" * 12 + b"a" * 33 + b"\xa1")
        for name, flags in (("drop", IL_DROP), ("replace", BAD)):
            s["forward-damaged-" + name + "-" + tier] = kernel_seed(
                tier, [kernel_convert(64, 255), kernel_convert(40, 20), kernel_convert(64, 255), bytes([3, 0, 255])],
                damaged, flags=flags)
    return s


def utf8_kernel_seeds():
    """fuzz_kernels_to_utf8: fuzz_kernels' forward seeds, and mail text longer
    than a batch of the UTF-8 kernels (8192 bytes) with Greek and Cyrillic
    among the Hangul, so that units of one, two and three bytes of UTF-8
    meet, converted in long chunks with plenty of room and with little."""
    s = kernel_seeds()
    rng = random.Random("fuzz_kernels_to_utf8")
    text = DESIG
    while len(text) < 17000:
        if rng.random() < 0.4:
            text += bytes(rng.choice(b"abcdefghij ") for _ in range(rng.randint(1, 9)))
        else:
            row = rng.choice((0x30, 0x31, 0x25, 0x2C))
            text += SO + b"".join(bytes([row, 0x21 + rng.randrange(24)]) for _ in range(rng.randint(1, 12))) + SI
        text += b" "
    for tier in KERNEL_TIERS:
        s["forward-long-mail-" + tier] = kernel_seed(
            tier, [bytes([0, 255, 255]), bytes([0, 230, 250]), bytes([1, 255, 40]), bytes([3, 0, 255])], text)
    return s


# --- fuzz_kernels_from_utf8 (fuzz_kernels_from_utf8.cpp) --------------------

def utf8_kernel_seed(tier, ops, data, flags=0):
    assert 1 <= len(ops) <= 24
    return bytes([KERNEL_TIERS.index(tier), flags & 0xFF, flags >> 8, len(ops) - 1]) + b"".join(ops) + data


def from_utf8_kernel_seeds():
    mail = ("Subject: 회의 일정 안내 (10:30)\n"
            "안녕하세요, Kim 님. meeting room 은 3층 입니다.\n"
            "첨부 파일 attached: http://example.org 확인 부탁 드립니다.\n").encode("utf-8")
    # Bad and special sequences among the text: overlongs, a surrogate,
    # above U+10FFFF, bad leads, stray and missing continuations, beyond
    # the BMP, characters without a code, a signature, NUL, cut at the end.
    damaged = (b"\xef\xbb\xbf" + mail[:40] + b"\xc0\x80 \xe0\x80\xaf \xf0\x80\x80\xaf \xed\xa0\x80 " +
               b"\xf4\x90\x80\x80 \xf5\xff\x80\xbf " + "\U0001F600 \u0e00 \uf759 \ufeff".encode("utf-8") +
               b"\0" + mail[40:] + b"\xea\xb0")
    s = {}
    for tier in KERNEL_TIERS:
        lines = mail.split(b"\n")
        ops = [kernel_convert(min(64, len(line) + 1), 255) for line in lines if line] + [bytes([3, 0, 255])]
        s["mail-lines-" + tier] = utf8_kernel_seed(tier, ops, mail)
        s["mail-whole-small-rooms-" + tier] = utf8_kernel_seed(
            tier, [bytes([0, 203, 9]), bytes([0, 203, 40]), bytes([4, 0, 0]), bytes([0, 210, 255])], mail * 3)
        for name, flags in (("strict", 0), ("drop", IL_DROP | NI_DROP), ("replace", BAD), ("hex", IL_TO_HEX | NI_TO_HEX)):
            s["damaged-" + name + "-" + tier] = utf8_kernel_seed(
                tier, [kernel_convert(64, 255), kernel_convert(17, 20), bytes([0, 205, 254]), bytes([3, 0, 255])],
                damaged, flags=flags)
    return s


def write_added(target, seeds):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


def write(target, seeds):
    d = os.path.join(HERE, "corpus", target)
    if os.path.isdir(d):
        shutil.rmtree(d)
    os.makedirs(d)
    for name, data in seeds.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


def main():
    for target, make in (("fuzz_forward", forward_seeds), ("fuzz_reverse", reverse_seeds),
                         ("fuzz_iconvstr", iconvstr_seeds), ("fuzz_engine", engine_seeds),
                         ("fuzz_utf8", utf8_seeds)):
        write(target, make(random.Random(target)))
    write_added("fuzz_kernels", kernel_seeds())
    write_added("fuzz_kernels_to_utf8", utf8_kernel_seeds())
    write_added("fuzz_kernels_from_utf8", from_utf8_kernel_seeds())


if __name__ == "__main__":
    main()
