#!/usr/bin/env python3
"""Speed of the UTF-8 modules (the tier that ICV_KERNELS picks) against the
platform's iconv(3) on mail text, one whole-buffer call each, best of N
runs; and our UCS-2LE module followed by iconv(3) from UCS-2LE (and the
other way round), the chain that `icvconv -t UTF-8` and `-f UTF-8` take
with ICVCONV_DIRECT=0. A quick look beside tools/bench.sh: it prints,
checks nothing. The machine is shared: compare the ratios of one run.

Usage: bench/bench_utf8_modules.py MODULE_DIR [BYTES] [RUNS]
"""
import ctypes
import os
import subprocess
import sys
import tempfile
import time

PP = ctypes.POINTER(ctypes.c_void_p)
PS = ctypes.POINTER(ctypes.c_size_t)
FAIL = ctypes.c_size_t(-1).value


class Converter:
    def __init__(self, open_fn, iconv_fn, close_fn, name):
        self.open_fn, self.iconv_fn, self.close_fn, self.name = open_fn, iconv_fn, close_fn, name

    def run(self, data, out):
        """Converts data into out; returns (seconds, bytes written)."""
        cd = self.open_fn()
        inbuf = ctypes.c_char_p(data)
        ip = ctypes.cast(inbuf, ctypes.c_void_p)
        il = ctypes.c_size_t(len(data))
        op = ctypes.c_void_p(ctypes.addressof(out))
        ol = ctypes.c_size_t(len(out))
        t = time.perf_counter()
        r = self.iconv_fn(cd, ctypes.byref(ip), ctypes.byref(il), ctypes.byref(op), ctypes.byref(ol))
        t = time.perf_counter() - t
        self.close_fn(cd)
        assert r != FAIL and il.value == 0, self.name
        return t, len(out) - ol.value


def module(path):
    lib = ctypes.CDLL(path)
    lib._icv_open.restype = ctypes.c_void_p
    lib._icv_iconv.restype = ctypes.c_size_t
    lib._icv_iconv.argtypes = [ctypes.c_void_p, PP, PS, PP, PS]
    lib._icv_close.argtypes = [ctypes.c_void_p]
    return Converter(lib._icv_open, lib._icv_iconv, lib._icv_close, os.path.basename(path))


LIBC = ctypes.CDLL(None)
LIBC.iconv_open.restype = ctypes.c_void_p
LIBC.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
LIBC.iconv.restype = ctypes.c_size_t
LIBC.iconv.argtypes = [ctypes.c_void_p, PP, PS, PP, PS]
LIBC.iconv_close.argtypes = [ctypes.c_void_p]


def platform(to, frm):
    return Converter(lambda: LIBC.iconv_open(to, frm), LIBC.iconv, LIBC.iconv_close,
                     "iconv(3) %s -> %s" % (frm.decode(), to.decode()))


def best(steps, data, runs):
    """Best time of a sequence of steps, each fed the previous one's output."""
    times = []
    for _ in range(runs):
        total, chunk = 0.0, data
        for step in steps:
            out = ctypes.create_string_buffer(len(chunk) * 4 + 64)
            t, n = step.run(chunk, out)
            total += t
            chunk = out.raw[:n]
        times.append(total)
    return min(times)


def main():
    moddir = sys.argv[1]
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 16 << 20
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, os.path.join(src, "tools", "gen_mail_text.py"), tmp, str(size)], check=True,
                       stdout=subprocess.DEVNULL)
        kr = open(os.path.join(tmp, "mail.python.iso2022kr"), "rb").read()
        u8 = open(os.path.join(tmp, "mail.utf8"), "rb").read()
    m = lambda name: module(os.path.join(moddir, name))
    rows = [
        ("ISO-2022-KR -> UTF-8", kr, [
            ("iso2022kr_utf8.so", [m("iso2022kr_utf8.so")]),
            ("iso2022kr_ucs2le.so + iconv(3) UCS-2LE -> UTF-8", [m("iso2022kr_ucs2le.so"),
                                                                 platform(b"UTF-8", b"UCS-2LE")]),
            ("iconv(3)", [platform(b"UTF-8", b"ISO-2022-KR")]),
        ]),
        ("UTF-8 -> ISO-2022-KR", u8, [
            ("utf8_iso2022kr.so", [m("utf8_iso2022kr.so")]),
            ("iconv(3) UTF-8 -> UCS-2LE + ucs2le_iso2022kr.so", [platform(b"UCS-2LE", b"UTF-8"),
                                                                 m("ucs2le_iso2022kr.so")]),
            ("iconv(3)", [platform(b"ISO-2022-KR", b"UTF-8")]),
        ]),
    ]
    print("mail text, %d bytes of UTF-8; MB/s of input, best of %d" % (len(u8), runs))
    for title, data, variants in rows:
        print(title)
        results = [(name, len(data) / best(steps, data, runs) / 1e6) for name, steps in variants]
        base = results[-1][1]
        for name, mbs in results:
            print("  %-50s %8.1f MB/s  %5.2fx iconv(3)" % (name, mbs, mbs / base))


if __name__ == "__main__":
    main()
