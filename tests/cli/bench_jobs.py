#!/usr/bin/env python3
"""Wall time and peak resident size (/usr/bin/time -v) of icvconv -j N, and
of the platform's iconv(1) on the same input, writing to /dev/null and to
a file.

Usage: bench_jobs.py ICVCONV [--size 64M] [--runs 5] [--cpus 0,1]
                     [--block BYTES ...] [--work DIR] [--mail]

The input is mostly Korean ISO-2022-KR text from gen_mixed_kr.py (with
--mail, its mail text: SO and SI around every word). The output file is
opened (and truncated) by this script and stays open after each run, so
"to a file" leaves out what truncating the previous output and starting
its write-back cost. Each
figure is the median of the runs; the peak resident size is the largest
seen. --cpus pins every run to those CPUs (taskset). --block runs the
one-thread path once per block size given (ICVCONV_BLOCK_BYTES).
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def measure(cmd, out_path, runs, work, env=None):
    """Median wall time, and the peak resident size in KiB that
    /usr/bin/time -v reports."""
    times, peak = [], 0
    report = os.path.join(work, "time-v")
    for _ in range(runs):
        with open(out_path, "wb") as out:
            start = time.perf_counter()
            subprocess.run(["/usr/bin/time", "-v", "-o", report] + cmd, stdout=out, env=env, check=True)
            times.append(time.perf_counter() - start)
        with open(report) as f:
            for line in f:
                if "Maximum resident set size" in line:
                    peak = max(peak, int(line.split(":")[1]))
    return statistics.median(times), peak


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("icvconv")
    ap.add_argument("--size", default="64M")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--cpus")
    ap.add_argument("--block", type=int, action="append", default=[])
    ap.add_argument("--work", default="/tmp/icvconv-bench")
    ap.add_argument("--mail", action="store_true")
    args = ap.parse_args()

    os.makedirs(args.work, exist_ok=True)
    src = os.path.join(args.work, "%s-%s.kr" % ("mail" if args.mail else "mixed", args.size))
    if not os.path.exists(src):
        gen = [sys.executable, os.path.join(HERE, "gen_mixed_kr.py")] + (["--mail"] if args.mail else [])
        subprocess.run(gen + [src, args.size], check=True)
    pin = ["taskset", "-c", args.cpus] if args.cpus else []
    out_file = os.path.join(args.work, "out")

    rows = []
    for n in (1, 2, 4, 8):
        rows.append(("icvconv -j %d" % n, pin + [args.icvconv, "-j", str(n), src], None))
    for block in args.block:
        env = dict(os.environ, ICVCONV_BLOCK_BYTES=str(block))
        rows.append(("icvconv, %d KiB blocks" % (block // 1024), pin + [args.icvconv, src], env))
    rows.append(("iconv -f ISO-2022-KR -t UCS-2LE", pin + ["iconv", "-f", "ISO-2022-KR", "-t", "UCS-2LE", src], None))

    mib = os.path.getsize(src) / (1 << 20)
    print("input: %s, %.1f MiB; %d runs each, median wall time; CPUs: %s (nproc %d)"
          % (src, mib, args.runs, args.cpus or "all", os.cpu_count()))
    print("| command | to /dev/null | to a file | peak RSS |")
    print("|---|---|---|---|")
    for name, cmd, env in rows:
        t_null, rss_null = measure(cmd, os.devnull, args.runs, args.work, env)
        t_file, rss_file = measure(cmd, out_file, args.runs, args.work, env)
        print("| %s | %.3f s (%.0f MiB/s) | %.3f s | %.1f MiB |"
              % (name, t_null, mib / t_null, t_file, max(rss_null, rss_file) / 1024))
        sys.stdout.flush()


main()
