"""The codec against Python's own iso2022_kr and the platform's iconv(3) on
mixed Korean mail text, both directions, in one run.

Usage: bench_codec.py [MEGABYTES] [REPETITIONS]

Figures are MB/s of ISO-2022-KR bytes (the input of decoding, the output of
encoding), best of the repetitions, which run in random order so that a
burst of load on the machine hits every converter alike. iconv(3) works
from bytes to bytes (UCS-2LE), no Python str: it shows what the platform's
converter does with the same text, not a codec.
"""
import ctypes
import ctypes.util
import pathlib
import random
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import mailtext  # noqa: E402

import icv  # noqa: E402,F401

NAME = "iso2022_kr_icv"


def platform_iconv(tocode, fromcode):
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    libc.iconv_open.restype = ctypes.c_void_p
    libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    libc.iconv.restype = ctypes.c_size_t
    libc.iconv.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t),
                           ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t)]
    libc.iconv_close.argtypes = [ctypes.c_void_p]

    def convert(data):
        cd = libc.iconv_open(tocode.encode(), fromcode.encode())
        if cd == ctypes.c_void_p(-1).value:
            raise OSError(ctypes.get_errno(), "iconv_open")
        out = ctypes.create_string_buffer(len(data) * 2 + 16)
        inp = ctypes.c_char_p(data)
        inleft = ctypes.c_size_t(len(data))
        outp = ctypes.cast(out, ctypes.c_char_p)
        outleft = ctypes.c_size_t(len(out))
        r = libc.iconv(cd, ctypes.byref(inp), ctypes.byref(inleft), ctypes.byref(outp), ctypes.byref(outleft))
        libc.iconv_close(cd)
        if r == ctypes.c_size_t(-1).value or inleft.value:
            raise OSError(ctypes.get_errno(), "iconv")
        return out.raw[:len(out) - outleft.value]

    return convert


def main():
    megabytes = float(sys.argv[1]) if len(sys.argv) > 1 else 4
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    text = mailtext.mail_text(int(megabytes * 1024 * 1024 * 0.58), 1)
    data = text.encode("iso2022_kr")
    ucs2 = text.encode("utf-16-le")
    assert data.decode(NAME) == text and text.encode(NAME) == data
    iconv_decode = platform_iconv("UCS-2LE", "ISO-2022-KR")
    iconv_encode = platform_iconv("ISO-2022-KR", "UCS-2LE")
    assert iconv_decode(data) == ucs2
    jobs = {
        ("decode", "icv"): lambda: data.decode(NAME),
        ("decode", "python"): lambda: data.decode("iso2022_kr"),
        ("decode", "iconv"): lambda: iconv_decode(data),
        ("encode", "icv"): lambda: text.encode(NAME),
        ("encode", "python"): lambda: text.encode("iso2022_kr"),
        ("encode", "iconv"): lambda: iconv_encode(ucs2),
    }
    best = {k: float("inf") for k in jobs}
    order = [k for k in jobs for _ in range(reps)]
    random.Random(0).shuffle(order)
    for k in order:
        t = time.perf_counter()
        jobs[k]()
        best[k] = min(best[k], time.perf_counter() - t)
    mbs = {k: len(data) / v / 1e6 for k, v in best.items()}
    print("mixed mail text: %.1f MB of ISO-2022-KR, %d characters, best of %d" % (len(data) / 1e6, len(text), reps))
    print()
    print("| direction | iso2022_kr_icv MB/s | Python iso2022_kr MB/s | iconv(3) MB/s | icv / Python | icv / iconv(3) |")
    print("|---|---|---|---|---|---|")
    for d, label in (("decode", "bytes.decode"), ("encode", "str.encode")):
        print("| %s | %.0f | %.0f | %.0f | %.2f× | %.2f× |" % (
            label, mbs[(d, "icv")], mbs[(d, "python")], mbs[(d, "iconv")],
            mbs[(d, "icv")] / mbs[(d, "python")], mbs[(d, "icv")] / mbs[(d, "iconv")]))


main()
