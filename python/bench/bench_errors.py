"""The codec against Python's own iso2022_kr on text dense with errors, in
one thread and again while another Python thread spins (`while True: pass`).

Usage: bench_errors.py [KIBIBYTES] [REPETITIONS]

Each row is one input and error handler; the times are the best of the
repetitions in milliseconds, for this codec and for Python's, run in
turns. A thread that holds the GIL makes a converter that gives it up and
takes it back wait a switch interval (5 ms) each time, so the second table
shows how often the codec lets go of the GIL, not only what it computes.
"""
import codecs
import pathlib
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import mailtext  # noqa: E402

import icv  # noqa: E402,F401

NAME = "iso2022_kr_icv"
D = b"\x1b$)C"


def inputs(size):
    text = mailtext.mail_text(size // 2, 3)
    euckr = text.encode("euc-kr")[:size]
    iso = text.encode("iso2022_kr")
    # Every few pairs one that KS X 1001 does not map (22 69), and lone
    # bytes of 0x80 and above between ASCII words.
    unmapped = D + b"\x0e" + b"\x22\x69" * (size // 2) + b"\x0f"
    high = b"\x80" * size
    sprinkled = (b"word \xa1 " * (size // 8 + 1))[:size]
    latin = ("caf\u00e9 na\u00efve " * (size // 12 + 1))[:size]
    emoji = ("\uac00\U0001F600" * (size // 4 + 1))[: size // 2]
    korean_latin = "".join(ch if i % 3 else "\u00e9" for i, ch in enumerate(iso.decode("iso2022_kr")[: size // 2]))
    return [
        ("decode", "EUC-KR mail text", euckr),
        ("decode", "bytes >= 0x80", high),
        ("decode", "unmapped pairs in SO", unmapped),
        ("decode", "ASCII words, lone 0xA1", sprinkled),
        ("encode", "Latin-1 text (caf\u00e9)", latin),
        ("encode", "Hangul and emoji", emoji),
        ("encode", "mail text, every 3rd char \u00e9", korean_latin),
    ]


def best_ms(fn, reps):
    best = float("inf")
    for _ in range(reps):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best * 1e3


def table(cases, handlers, reps, title):
    print(title)
    print()
    print("| direction | input | size | handler | iso2022_kr_icv ms | Python iso2022_kr ms | icv / Python time |")
    print("|---|---|---|---|---|---|---|")
    for direction, label, data in cases:
        for handler in handlers:
            if direction == "decode":
                ours = lambda: data.decode(NAME, handler)  # noqa: E731
                theirs = lambda: data.decode("iso2022_kr", handler)  # noqa: E731
            else:
                ours = lambda: data.encode(NAME, handler)  # noqa: E731
                theirs = lambda: data.encode("iso2022_kr", handler)  # noqa: E731
            a = best_ms(ours, reps)
            b = best_ms(theirs, reps)
            size = len(data) if direction == "decode" else len(data.encode(NAME, handler))
            print("| %s | %s | %d KiB | %s | %.2f | %.2f | %.2f |" % (direction, label, size // 1024, handler, a, b, a / b))
    print()


def main():
    kib = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    cases = inputs(kib * 1024)
    handlers = ("replace", "ignore", "backslashreplace")
    codecs.lookup(NAME)
    table(cases, handlers, reps, "One thread (best of %d)" % reps)
    threading.Thread(target=spin, daemon=True).start()
    time.sleep(0.05)
    table(cases, handlers, reps, "Another thread busy: `while True: pass` (best of %d)" % reps)


def spin():
    while True:
        pass


main()
