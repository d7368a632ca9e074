#!/usr/bin/env python3
"""Python's own codecs as a peer of bench_convert: each row's input (written
by bench_convert with ICV_BENCH_TEXTS=DIR, listed in DIR/rows.tsv) decoded
and encoded again, bytes.decode('iso2022_kr').encode('utf-8') and the like,
best of a few runs; writes ROW<TAB>Python<TAB>MB/s of input, the form of
bench_convert's ICV_BENCH_TSV, for tools/bench.sh's table. A header line
is converted many times, a call each; Python has no string entry apart
from a kept decoder, so both line rows time the same calls. A benchmark: it
prints, checks nothing (Python's encoder places its shifts its own way).

Usage: bench/peer_python.py TEXTS_DIR OUT_TSV [RUNS]
"""
import sys
import time

CODEC = {"ISO-2022-KR": "iso2022_kr", "UCS-2LE": "utf-16-le", "UTF-8": "utf-8"}


def best(fn, runs):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    texts, out = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    rows = []
    for line in open(f"{texts}/rows.tsv", encoding="utf-8"):
        row, kind, frm, to, path = line.rstrip("\n").split("\t")
        data = open(path, "rb").read()
        dec, enc = CODEC[frm], CODEC[to]
        if kind == "whole":
            calls = 1
        else:
            calls = 20000

        def work(data=data, dec=dec, enc=enc, calls=calls):
            for _ in range(calls):
                data.decode(dec).encode(enc)

        try:
            work()
        except UnicodeError:
            continue  # no row where Python's codec refuses the text
        rows.append((row, len(data) * calls / best(work, runs) / 1e6))
    with open(out, "w", encoding="utf-8") as f:
        for row, mbs in rows:
            f.write(f"{row}\tPython\t{mbs:.1f}\n")


if __name__ == "__main__":
    main()
