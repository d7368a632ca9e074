#!/usr/bin/env python3
"""icvconv between ISO-2022-KR and UTF-8 on the UTF-8 modules, which it
takes by default, against the chain through the platform's iconv(3) that
ICVCONV_DIRECT=0 asks for, and against iconv(1) where the two should agree.

Usage: utf8_test.py ICVCONV

Each case says what the direct path must write, its exit status and its
message, the same from a pipe, from a mapped file and with blocks that end
inside characters; whether the chain gives the same (where it does not, the
note says why the direct answer is the right one); and whether iconv(1)
stops at the same byte. The cases with no designator in their output are
run again after a long prefix, so that offsets count the whole input.
"""
import os
import re
import subprocess
import sys
import tempfile

ICVCONV = sys.argv[1]
failures = []

REV = ["-f", "UTF-8", "-t", "ISO-2022-KR"]
FWD = ["-t", "UTF-8"]
KR = b"\x1b$)C"
SO, SI = b"\x0e", b"\x0f"
GA_KR = KR + SO + b"\x30\x21" + SI  # U+AC00 as the encoder writes it first


def fail(name, detail):
    failures.append(name)
    print(f"FAIL: {name}: {detail}", file=sys.stderr)


def icv(args, data, env=None, path=None):
    full_env = dict(os.environ)
    full_env.pop("ICVCONV_DIRECT", None)
    full_env.update(env or {})
    if path is not None:
        with open(path, "wb") as f:
            f.write(data)
        return subprocess.run([ICVCONV] + args + [path], capture_output=True, env=full_env)
    return subprocess.run([ICVCONV] + args, input=data, capture_output=True, env=full_env)


def illegal(at):
    return f"icvconv: illegal input sequence at byte offset {at}\n"


INCOMPLETE = "icvconv: incomplete character or shift sequence at end of input\n"
NO_TL = "icvconv: warning: --translit has no effect: the module has no transliteration library loaded\n"


def lacks(n, at):
    s = "character that ISO-2022-KR lacks was" if n == 1 else "characters that ISO-2022-KR lacks were"
    return f"icvconv: {n} {s} replaced or dropped, the first at byte offset {at}\n"


# Why the chain differs, where it does.
GLIBC_BEYOND = "glibc reads F4 90 80 80 as a character beyond U+10FFFF, not as illegal input"
GLIBC_CUT = "glibc calls a stretch at the end that no character completes incomplete"
CHAIN_UCS2 = "the chain cannot carry a character outside the BMP through UCS-2LE"
CHAIN_FEFF = "the UCS-2LE module drops U+FEFF anywhere; from UTF-8 only the leading signature is dropped"
CHAIN_HEX = "the chain's hex text is of the UCS-2LE bytes between, which --from-hex cannot give back as UTF-8"

# (options, input, output, status, stderr, chain: None when the same, else
#  why not; iconv: the offset where iconv(1) must stop too, "end" for a
#  cut at the end, or None where it does not apply)
# from UTF-8:
REV_CASES = [
    ([], b"A\xc0\x80B\n", b"A", 1, illegal(1), None, 1),              # overlong, 2 bytes
    ([], b"A\xe0\x80\xafB\n", b"A", 1, illegal(1), None, 1),          # overlong, 3 bytes
    ([], b"A\xf0\x80\x80\xafB\n", b"A", 1, illegal(1), None, 1),      # overlong, 4 bytes
    ([], b"A\xed\xa0\x80B\n", b"A", 1, illegal(1), None, 1),          # surrogate
    ([], b"A\xf4\x90\x80\x80B\n", b"A", 1, illegal(1), GLIBC_BEYOND, 1),
    ([], b"A\xf5B\n", b"A", 1, illegal(1), None, 1),
    ([], b"A\xffB\n", b"A", 1, illegal(1), None, 1),
    ([], b"A\x80B\n", b"A", 1, illegal(1), None, 1),                  # lone continuation
    ([], b"A\xea\xb0", b"A", 1, INCOMPLETE, None, "end"),             # cut U+AC00
    ([], b"A\xf0\x9f\x98", b"A", 1, INCOMPLETE, None, "end"),         # cut 4-byte form
    ([], b"A\xe0\x80", b"A", 1, illegal(1), GLIBC_CUT, None),
    ([], b"A\xf8", b"A", 1, illegal(1), GLIBC_CUT, None),
    ([], b"A\xf0\x9f\x98\x80B\n", b"A?B\n", 1, lacks(1, 1), CHAIN_UCS2, None),
    ([], b"\xef\xbb\xbfA\xea\xb0\x80\n", b"A" + GA_KR + b"\n", 0, "", None, None),  # signature
    ([], b"A\xef\xbb\xbfB\n", b"A?B\n", 1, lacks(1, 1), CHAIN_FEFF, 1),
    ([], b"A\xc3\xa9B\n", b"A?B\n", 1, lacks(1, 1), None, 1),
    # Characters of 2, 3 and 4 bytes that ISO-2022-KR lacks count as one each.
    ([], "Aé가\U0001F600\ufeffé\n".encode(), b"A?" + GA_KR + b"???\n", 1, lacks(4, 1), CHAIN_UCS2, None),
    (["-c"], b"A\xc0\x80B\xf4\x90\x80\x80\n", b"AB\n", 0, "", None, None),
    (["-c"], "A\U0001F600B\ufeff\n".encode(), b"AB\n", 0, "", None, None),
    (["-c"], b"A\xe0\x80", b"A", 0, "", GLIBC_CUT, None),
    (["-c"], b"A\xea\xb0", b"A", 1, INCOMPLETE, None, None),
    (["--replace"], b"A\xc0\x80B\xe0\x80\xafC\n", b"A??B???C\n", 0, "", None, None),
    (["--replace"], b"A\xed\xa0\x80B\xf0\x80\x80\xaf\n", b"A???B????\n", 0, "", None, None),
    (["--replace"], b"A\xf4\x90\x80\x80B\n", b"A????B\n", 0, "", GLIBC_BEYOND, None),
    (["--replace"], b"A\xf0\x9f\x98\x80\xf5\x80\n", b"A???\n", 0, "", CHAIN_UCS2, None),
    (["--replace"], b"A\xe0\x80", b"A??", 0, "", GLIBC_CUT, None),
    (["--replace"], b"A\xef\xbb\xbfB\n", b"A?B\n", 0, "", CHAIN_FEFF, None),
    (["--hex"], b"A\xc0\x80B\xffC\n", b"AIL--C0IL--80BIL--FFC\n", 0, "", None, None),
    (["--hex"], b"A\xf4\x90\x80\x80\n", b"AIL--F4IL--90IL--80IL--80\n", 0, "", GLIBC_BEYOND, None),
    (["--hex"], "A\U0001F600\n".encode(), b"ANI--F0NI--9FNI--98NI--80\n", 0, "", None, None),
    (["--hex"], b"A\xc3\xa9\n", b"ANI--C3NI--A9\n", 0, "", CHAIN_HEX, None),
    (["--hex"], b"A\xef\xbb\xbf\n", b"ANI--EFNI--BBNI--BF\n", 0, "", CHAIN_FEFF, None),
    (["--hex"], b"A\xe0\x80", b"AIL--E0IL--80", 0, "", GLIBC_CUT, None),
    (["--translit"], b"A\xc3\xa9B\n", b"A?B\n", 0, NO_TL, None, None),
    (["--verbose", "-c"], b"A\xc3\xa9B\n", b"AB\n", 0, "icvconv: 2 bytes of input replaced or dropped\n", None, None),
]

# into UTF-8: the chain and the module read ISO-2022-KR alike.
FWD_CASES = [
    ([], b"A" + GA_KR + b"B\n", "A가B\n".encode(), 0, "", None, "same"),
    ([], b"A\x80B\n", b"A", 1, illegal(1), None, 1),
    ([], b"A" + KR + SO + b"\x22\x68" + SI + b"\n", b"A", 1, illegal(6), None, None),
    ([], b"A" + KR + SO + b"\x30", b"A", 1, INCOMPLETE, None, "end"),
    ([], b"A" + KR[:3], b"A", 1, INCOMPLETE, None, "end"),
    ([], b"A" + KR + SO + b"\x30\x21\n" + SI + b"B\n", "A가".encode(), 1, illegal(8), None, 8),
    ([], b"A" + KR + SO + b"\x49\x7a" + SI + b"\n", "A\ub894\n".encode(), 0, "", None, None),
    (["-c"], b"A\x80B" + KR + SO + b"\x30\x21\n" + SI + b"\n", "AB가\n".encode(), 0, "", None, None),
    (["--replace"], b"A\x80B" + KR + SO + b"\x22\x68" + SI + b"\n", b"A?B?\n", 0, "", None, None),
    (["--hex"], b"A\x80B\x1b$)D\n", b"AIL--80BIL--1BIL--24)D\n", 0, "", None, None),
]

# Block ends inside characters and shift runs; the default blocks.
BLOCKS = [{}, {"ICVCONV_BLOCK_BYTES": "16"}, {"ICVCONV_BLOCK_BYTES": "17"}]
REV_PREFIX = "가나다 line 한국어 and more\n".encode() * 3000
FWD_PREFIX = (b"line " + KR + SO + b"\x30\x21\x30\x22" * 20 + SI + b"\n") * 3000


def shift_offsets(text, by):
    return re.sub(r"byte offset (\d+)", lambda m: f"byte offset {int(m.group(1)) + by}", text)


def iconv_stop(r):
    """Where iconv(1) stopped: an offset, "end" or None (it did not stop)."""
    msg = r.stderr.decode(errors="replace")
    m = re.search(r"illegal input sequence at position (\d+)", msg)
    if m:
        return int(m.group(1))
    return "end" if "incomplete character" in msg else None


def run_case(name, base, work, case, prefix=b"", prefix_out=b""):
    opts, data, want, status, msg, chain, iconv_at = case
    data = prefix + data
    want = prefix_out + want
    msg = shift_offsets(msg, len(prefix))
    args = opts + base
    path = os.path.join(work, "in")
    runs = [("pipe", icv(args, data)), ("file", icv(args, data, path=path))]
    runs += [(f"pipe-{e}", icv(args, data, env=e)) for e in BLOCKS[1:]]
    for how, r in runs:
        got = (r.stdout, r.returncode, r.stderr.decode(errors="replace"))
        if got != (want, status, msg):
            fail(f"{name} ({how})", f"got {got[0][-60:]!r} status {got[1]} stderr {got[2]!r}; "
                                    f"expected {want[-60:]!r} status {status} stderr {msg!r}")
    r = icv(args, data, env={"ICVCONV_DIRECT": "0"})
    same = (r.stdout, r.returncode, r.stderr.decode(errors="replace")) == (want, status, msg)
    if chain is None and not same:
        fail(f"{name} (chain)", f"got {r.stdout[-60:]!r} status {r.returncode} stderr {r.stderr!r}")
    elif chain is not None and same:
        fail(f"{name} (chain)", f"the same as direct, but the table says: {chain}")
    if iconv_at is not None and not prefix:
        frm, to = ("UTF-8", "ISO-2022-KR") if base is REV else ("ISO-2022-KR", "UTF-8")
        r = subprocess.run(["iconv", "-f", frm, "-t", to], input=data, capture_output=True)
        if iconv_at == "same":
            if r.returncode != 0 or r.stdout != want:
                fail(f"{name} (iconv)", f"status {r.returncode}, output {r.stdout!r}")
        elif r.returncode != 1 or iconv_stop(r) != iconv_at:
            fail(f"{name} (iconv)", f"status {r.returncode}, stderr {r.stderr!r}, expected a stop at {iconv_at}")


with tempfile.TemporaryDirectory() as work:
    rev_prefix_out = icv(REV, REV_PREFIX).stdout
    fwd_prefix_out = icv(FWD, FWD_PREFIX).stdout
    for base, cases, prefix, prefix_out in [(REV, REV_CASES, REV_PREFIX, rev_prefix_out),
                                            (FWD, FWD_CASES, FWD_PREFIX, fwd_prefix_out)]:
        for k, case in enumerate(cases):
            name = f"{'rev' if base is REV else 'fwd'}-{k}-{' '.join(case[0])}-{case[1][:12].hex()}"
            run_case(name, base, work, case)
            # The leading signature is one only at the input's start; an
            # output with a designator would hold it twice.
            if case[1].startswith(b"\xef\xbb\xbf") or KR in case[2]:
                continue
            run_case(name + "-after-prefix", base, work, case, prefix, prefix_out)

    # Hex text and its restoration give back the damaged input, both ways;
    # the chain refuses --from-hex into UTF-8 (restored bytes would land in
    # the UCS-2LE text between).
    damaged_utf8 = b"A\xc0\x80\xf4\x90\x80\x80\xed\xa0\x80\xc3\xa9\xef\xbb\xbf" + "\U0001F600".encode() + b"\xe0\x80"
    hexed = icv(["--hex"] + REV, damaged_utf8)
    restored = icv(["--from-hex"] + FWD, hexed.stdout)
    if (hexed.returncode, restored.returncode, restored.stdout) != (0, 0, damaged_utf8):
        fail("hex-round-utf8", f"status {hexed.returncode}/{restored.returncode}, {restored.stdout!r}")
    damaged_kr = b"A\x80B" + KR + SO + b"\x22\x68\x30\x21" + SI + b"\n"
    hexed = icv(["--hex"] + FWD, damaged_kr)
    restored = icv(["--from-hex"] + REV, hexed.stdout)
    # The encoder writes its own shifts; read back, the text is the same.
    if (hexed.returncode, restored.returncode) != (0, 0) or icv(["--hex"] + FWD, restored.stdout).stdout != hexed.stdout:
        fail("hex-round-kr", f"status {hexed.returncode}/{restored.returncode}, {restored.stdout!r}")
    r = icv(["--from-hex"] + FWD, b"AIL--80\n", env={"ICVCONV_DIRECT": "0"})
    if r.returncode != 2 or b"--from-hex cannot be used" not in r.stderr:
        fail("from-hex-chain", f"status {r.returncode}, stderr {r.stderr!r}")

if failures:
    print(f"utf8: {len(failures)} failed", file=sys.stderr)
    sys.exit(1)
print("utf8: all passed")
