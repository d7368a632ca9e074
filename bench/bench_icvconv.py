#!/usr/bin/env python3
"""Whole processes: icvconv against the platform's iconv(1) on mail text
(tools/gen_mail_text.py, BYTES of it as UTF-8; the ISO-2022-KR side as
Python's codec writes it), each writing a file with -o, one thread. Each
round runs every command once, in turn with its iconv(1) twin, so that a
burst of load on the shared machine hits both; the figure is the median
wall time of the rounds, the ratio iconv(1)'s median over icvconv's. The UTF-8
commands, which icvconv runs on the UTF-8 modules, also run with
ICVCONV_DIRECT=0 (the chain through the platform's iconv(3)). A
command whose output differs from iconv(1)'s (into ISO-2022-KR: once the
designator, which iconv(1) writes at the very start, is set aside) gets no
ratio. Prints a Markdown table.

Usage: bench/bench_icvconv.py BIN_DIR [--bytes N] [--runs N] [--work DIR]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# (the options of both commands, the input file, whether to run it through
# the chain too)
COMMANDS = [
    (["-f", "ISO-2022-KR", "-t", "UCS-2LE"], "mail.python.iso2022kr", False),
    (["-f", "ISO-2022-KR", "-t", "UTF-8"], "mail.python.iso2022kr", True),
    (["-f", "UTF-8", "-t", "ISO-2022-KR"], "mail.utf8", True),
]


def wall(cmd, env):
    start = time.perf_counter()
    subprocess.run(cmd, env=env, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def same(a, b, iso_out):
    x, y = open(a, "rb").read(), open(b, "rb").read()
    if iso_out:
        x, y = x.replace(b"\x1b$)C", b"", 1), y.replace(b"\x1b$)C", b"", 1)
    return x == y


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bindir")
    ap.add_argument("--bytes", type=int, default=64 << 20)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--work")
    args = ap.parse_args()
    icvconv = os.path.join(args.bindir, "icvconv")
    with tempfile.TemporaryDirectory(dir=args.work) as work:
        subprocess.run([sys.executable, os.path.join(HERE, "..", "tools", "gen_mail_text.py"), work,
                        str(args.bytes)], check=True)
        plain = dict(os.environ)
        plain.pop("ICVCONV_DIRECT", None)
        chain = dict(plain, ICVCONV_DIRECT="0")
        # Per command: name -> (argv, env) of each variant; iconv(1) first.
        variants = []
        for opts, src, both in COMMANDS:
            inp = os.path.join(work, src)
            v = [("iconv(1)", ["iconv"] + opts + ["-o", os.path.join(work, "out.iconv"), inp], plain),
                 ("icvconv", [icvconv] + opts + ["-o", os.path.join(work, "out.icvconv"), inp], plain)]
            if both:
                v.append(("chain", [icvconv] + opts + ["-o", os.path.join(work, "out.chain"), inp], chain))
            variants.append((" ".join(opts[2:] if opts[1] == "ISO-2022-KR" else opts), opts[-1] == "ISO-2022-KR", v))
        # Outputs first, once: a ratio only for a conversion that agrees.
        agrees = {}
        for name, iso_out, v in variants:
            for who, cmd, env in v:
                wall(cmd, env)
            for who, cmd, env in v[1:]:
                agrees[(name, who)] = same(os.path.join(work, "out.iconv"), cmd[-2], iso_out)
        times = {}
        for _ in range(args.runs):
            for name, _, v in variants:
                for who, cmd, env in v:
                    times.setdefault((name, who), []).append(wall(cmd, env))
    med = {k: statistics.median(t) for k, t in times.items()}

    def ratio(name, who):
        if (name, who) not in med:
            return "–", "–"
        if not agrees[(name, who)]:
            return f"{med[(name, who)]:.3f} s", "output differs"
        return f"{med[(name, who)]:.3f} s", f"{med[(name, 'iconv(1)')] / med[(name, who)]:.2f}×"

    print(f"{args.bytes >> 20} MiB of mail text as UTF-8 (ISO-2022-KR as Python writes it), to a file (-o), "
          f"one thread; median wall time of {args.runs} rounds")
    print()
    print("| command | icvconv | iconv(1) | ratio | with ICVCONV_DIRECT=0 (the chain) | ratio |")
    print("|---|---|---|---|---|---|")
    for name, _, _ in variants:
        t, r = ratio(name, "icvconv")
        dt, dr = ratio(name, "chain")
        print(f"| `{name}` | {t} | {med[(name, 'iconv(1)')]:.3f} s | {r} | {dt} | {dr} |")


if __name__ == "__main__":
    main()
