#!/usr/bin/env python3
"""icvconv --progress on a real pseudo-terminal.

Usage: progress_test.py ICVCONV

Each run is slowed down, by input fed slowly through a pipe or by output
read slowly, so that the line is drawn several times; then the test checks
that it appears, moves forward, and is erased at the end, before any
message and when Ctrl-C ends the run. Without a terminal, or without the
option, nothing is written.
"""
import os
import pty
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

ICVCONV = sys.argv[1]
ERASE = b"\r\x1b[K"
failures = []


def fail(name, detail):
    failures.append(name)
    print(f"FAIL: {name}: {detail}", file=sys.stderr)


def feed_slowly(pipe, chunks, pause):
    try:
        for chunk in chunks:
            pipe.write(chunk)
            pipe.flush()
            time.sleep(pause)
    except BrokenPipeError:
        pass
    finally:
        try:
            pipe.close()
        except BrokenPipeError:
            pass


def read_slowly(pipe, size, pause):
    while pipe.read(size):
        time.sleep(pause)


def run(args, terminal=True, chunks=None, pause=0.05, infile=None, slow_output=False, interrupt=None):
    """Runs icvconv with stderr on a pseudo-terminal (or a pipe); returns
    (status, what it wrote to stderr). With interrupt, SIGINT is sent after
    that many seconds."""
    if terminal:
        master, slave = pty.openpty()
        err_target = slave
    else:
        err_target = subprocess.PIPE
    stdin = open(infile, "rb") if infile else subprocess.PIPE
    proc = subprocess.Popen([ICVCONV] + args, stdin=stdin, stderr=err_target,
                            stdout=subprocess.PIPE if slow_output else subprocess.DEVNULL)
    threads = []
    if infile:
        stdin.close()
    else:
        threads.append(threading.Thread(target=feed_slowly, args=(proc.stdin, chunks, pause)))
    if slow_output:
        threads.append(threading.Thread(target=read_slowly, args=(proc.stdout, 64 * 1024, 0.02)))
    if interrupt is not None:
        threads.append(threading.Timer(interrupt, proc.send_signal, args=(signal.SIGINT,)))
    for t in threads:
        t.start()
    got = bytearray()
    if terminal:
        os.close(slave)
        while True:
            try:
                data = os.read(master, 4096)
            except OSError:  # EIO: every writer of the terminal is gone
                break
            if not data:
                break
            got += data
        os.close(master)
    else:
        got += proc.stderr.read()
    status = proc.wait(timeout=120)
    for t in threads:
        t.join()
    return status, bytes(got)


FRAME = re.compile(rb"icvconv: ([0-9.]+) MB(?: of ([0-9.]+) MB, (\d+)%)?, ([0-9.]+) MB/s(?:, (\d+):(\d\d) left)?")


def check_frames(name, got, sized, total=None, after=b""):
    """The line is drawn at least twice, moves forward, and is erased, with
    only `after` following the erasure."""
    frames = [m for m in FRAME.finditer(got)]
    if len(frames) < 2:
        fail(name, f"{len(frames)} progress lines in {got[:300]!r}")
        return
    done = [float(m.group(1)) for m in frames]
    if done != sorted(done) or done[-1] <= done[0]:
        fail(name, f"bytes done do not grow: {done}")
    for m in frames:
        if sized and (m.group(2) is None or m.group(5) is None):
            fail(name, f"no share of the input or time left in {m.group(0)!r}")
            return
        if not sized and m.group(2) is not None:
            fail(name, f"a share of an input of unknown size in {m.group(0)!r}")
            return
    if sized:
        shares = [int(m.group(3)) for m in frames]
        if shares != sorted(shares) or shares[-1] > 100 or abs(float(frames[0].group(2)) - total / 1e6) > 0.06:
            fail(name, f"shares {shares} of {frames[0].group(2)} MB, the input being {total} bytes")
    tail = got[frames[-1].end():]
    if not tail.startswith(b"\x1b[K" + ERASE):
        fail(name, f"the last line is not erased: {tail[:80]!r}")
    elif tail[len(b"\x1b[K" + ERASE):].replace(b"\r\n", b"\n") != after:
        fail(name, f"after the erased line: {tail[len(ERASE) + 3:]!r}, expected {after!r}")


BLOCK = 64 * 1024
ascii_chunks = [b"A" * BLOCK] * 30

# Input of unknown size through a pipe, direct and through the platform.
for args in [["--progress"], ["--progress", "-t", "UTF-8"], ["--progress", "-j", "2"]]:
    status, got = run(args, chunks=ascii_chunks)
    if status != 0:
        fail(f"pipe {args}", f"exit status {status}")
    check_frames(f"pipe {args}", got, sized=False)

# A regular file, slowed by its reader: the share and the time left too;
# one thread, several threads, and through the platform.
with tempfile.TemporaryDirectory() as work:
    path = os.path.join(work, "in.kr")
    line = b"\x1b$)Cline \x0e" + b"\x30\x21" * 100 + b"\x0f\n"
    with open(path, "wb") as f:
        f.write(line * (3 * 1024 * 1024 // len(line)))
    size = os.path.getsize(path)
    for args in [["--progress"], ["--progress", "-j", "2"], ["--progress", "-t", "UTF-16"],
                 ["--progress", "-j", "2", "-t", "UTF-8"]]:
        status, got = run(args + [path], infile=os.devnull, slow_output=True)
        if status != 0:
            fail(f"file {args}", f"exit status {status}")
        check_frames(f"file {args}", got, sized=True, total=size)
    # From UTF-8 on the module, with a character that ISO-2022-KR lacks at
    # the end: the line is erased before the count.
    utf8 = os.path.join(work, "in.utf8")
    with open(utf8, "wb") as f:
        f.write(("line " + "가" * 100 + "\n").encode() * (8 * 1024 * 1024 // 306) + "é".encode())
    size = os.path.getsize(utf8)
    for args in [["--progress", "-f", "UTF-8", "-t", "ISO-2022-KR"], ["--progress", "-j", "2", "-f", "UTF8", "-t", "ISO2022KR"]]:
        status, got = run(args + [utf8], infile=os.devnull, slow_output=True)
        if status != 1:
            fail(f"file {args}", f"exit status {status}")
        check_frames(f"file {args}", got, sized=True, total=size,
                     after=b"icvconv: 1 character that ISO-2022-KR lacks was replaced or dropped, the first at byte offset %d\n"
                     % (size - 2))

# An error after a few lines: the line is erased before the message.
bad_chunks = ascii_chunks[:20] + [b"A\x80"]
for args in [["--progress"], ["--progress", "-t", "UTF-8"], ["--progress", "-f", "UTF-8", "-t", "ISO-2022-KR"]]:
    status, got = run(args, chunks=bad_chunks)
    want = b"icvconv: illegal input sequence at byte offset %d\n" % (20 * BLOCK + 1)
    if status != 1:
        fail(f"error {args}", f"exit status {status}")
    check_frames(f"error {args}", got, sized=False, after=want)

# Ctrl-C while the line is shown: the line is erased and the run ends by
# the signal; on one thread from a pipe, and on two from a file.
status, got = run(["--progress"], chunks=ascii_chunks * 4, interrupt=1.5)
if status != -signal.SIGINT:
    fail("interrupted pipe", f"exit status {status}")
check_frames("interrupted pipe", got, sized=False)
with tempfile.TemporaryDirectory() as work:
    path = os.path.join(work, "in.kr")
    with open(path, "wb") as f:
        f.write((b"A" * 99 + b"\n") * 100000)
    status, got = run(["--progress", "-j", "2", path], infile=os.devnull, slow_output=True, interrupt=1.5)
    if status != -signal.SIGINT:
        fail("interrupted -j 2", f"exit status {status}")
    check_frames("interrupted -j 2", got, sized=True, total=os.path.getsize(path))

# Nothing without a terminal, and nothing without the option.
status, got = run(["--progress"], terminal=False, chunks=ascii_chunks[:20])
if status != 0 or got:
    fail("no-terminal", f"exit status {status}, stderr {got[:200]!r}")
status, got = run([], chunks=ascii_chunks[:20])
if status != 0 or got:
    fail("no-option", f"exit status {status}, terminal got {got[:200]!r}")

if failures:
    print(f"progress: {len(failures)} failed", file=sys.stderr)
    sys.exit(1)
print("progress: all passed")
