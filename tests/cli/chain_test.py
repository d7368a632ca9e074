#!/usr/bin/env python3
"""icvconv with the platform's iconv(3) on the far side of the conversion.

Usage: chain_test.py ICVCONV SAMPLES_DIR

Expected results come from the platform's iconv command, run on what our
own direct conversion gives, or from inputs built here byte by byte so that
the offset of every character is known.
"""
import os
import re
import subprocess
import sys
import tempfile

# UTF-8 has modules of its own; ICVCONV_DIRECT=0 asks for the chain, which
# is what this script tests (utf8_test.py compares the two).
os.environ["ICVCONV_DIRECT"] = "0"
ICVCONV = sys.argv[1]
SAMPLES = sys.argv[2]
HELLO = os.path.join(SAMPLES, "hello.iso2022kr")
failures = []

ESC_DESIGNATE = b"\x1b$)C"
SO, SI = b"\x0e", b"\x0f"
GA, GAK = b"\x30\x21", b"\x30\x22"     # U+AC00, U+AC01 in KS X 1001
HIRA_A = b"\x2a\x22"                   # U+3042


def fail(name, detail):
    failures.append(name)
    print(f"FAIL: {name}: {detail}", file=sys.stderr)


def icv(args, data=None, env=None):
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([ICVCONV] + args, input=data, capture_output=True, env=full_env)


def platform(frm, to, data, drop=False):
    args = ["iconv"] + (["-c"] if drop else []) + ["-f", frm, "-t", to]
    return subprocess.run(args, input=data, capture_output=True).stdout


def expect_ok(name, r, want):
    if r.returncode != 0 or r.stderr:
        fail(name, f"status {r.returncode}, stderr {r.stderr[:300]!r}")
    elif r.stdout != want:
        fail(name, f"output {r.stdout[:120]!r}..., expected {want[:120]!r}...")


def expect_error(name, r, offset, want_out, words="at byte offset"):
    msg = r.stderr.decode(errors="replace")
    m = re.search(r"at byte offset (\d+)", msg)
    if r.returncode != 1:
        fail(name, f"status {r.returncode}, expected 1; stderr {msg[:300]!r}")
    elif words not in msg or m is None or int(m.group(1)) != offset:
        fail(name, f"stderr {msg[:300]!r}, expected an error at byte offset {offset}")
    elif want_out is not None and r.stdout != want_out:
        fail(name, f"output {r.stdout[-80:]!r}, expected ...{want_out[-80:]!r}")


hello = open(HELLO, "rb").read()
hello_ucs = icv([HELLO]).stdout
if not hello_ucs:
    sys.exit("chain_test: the direct conversion of the sample gives nothing")
hello_utf8 = platform("UCS-2LE", "UTF-8", hello_ucs)

# Small blocks put block ends inside characters, shift runs and the
# characters that the far side refuses.
BLOCKS = [{}, {"ICVCONV_BLOCK_BYTES": "16"}, {"ICVCONV_BLOCK_BYTES": "17"}]

# --- Out through the platform: same as our UCS-2LE through iconv(1) ---------
for far in ["UTF-8", "UTF-16", "UTF-16BE", "UTF-7", "EUC-KR", "CP949"]:
    want = platform("UCS-2LE", far, hello_ucs)
    for env in BLOCKS:
        expect_ok(f"to-{far}-{env}", icv(["-t", far, HELLO], env=env), want)
    expect_ok(f"to-{far}-stdin", icv(["-t", far], data=hello), want)

# --- Every name of ours is our module on that side, alone or chained ---------
# ISO-2022-KR to ISO-2022-KR is our decoder, then our encoder: the designator
# comes just before the first double-byte character, not at the start.
hello_kr = icv(["-f", "UCS-2LE", "-t", "ISO-2022-KR"], data=hello_ucs).stdout
expect_ok("ours-iso-to-iso-bytes", icv(["-t", "ISO-2022-KR"], data=b"A\x1b$)C\x0e\x30\x21\x0fB"),
          b"A\x1b$)C\x0e\x30\x21\x0fB")
for kr in ["ISO-2022-KR", "csISO2022KR", "ISO2022KR", "iso_2022_kr", "CSISO2022KR"]:
    for env in BLOCKS:
        expect_ok(f"ours-{kr}-to-itself-{env}", icv(["-f", kr, "-t", kr, HELLO], env=env), hello_kr)
    expect_ok(f"ours-to-{kr}", icv(["-t", kr, HELLO]), hello_kr)
    expect_ok(f"ours-utf8-to-{kr}", icv(["-f", "UTF-8", "-t", kr], data=hello_utf8), hello_kr)
    expect_ok(f"ours-{kr}-to-utf8", icv(["-f", kr, "-t", "UTF-8", HELLO]), hello_utf8)
    for ucs in ["UCS-2LE", "ucs2le", "UNICODELITTLE", "UnicodeLittle"]:
        expect_ok(f"ours-{kr}-to-{ucs}", icv(["-f", kr, "-t", ucs, HELLO]), hello_ucs)
        expect_ok(f"ours-{ucs}-to-{kr}", icv(["-f", ucs, "-t", kr], data=hello_ucs), hello_kr)
# An error in the first module keeps its offset; --from-hex would restore
# bytes into the UCS-2LE text between the modules, so it is refused.
bad_kr = b"ab\x1b$)C\x0e\x30\x21\x22\x68\x0f"
expect_error("ours-iso-to-iso-illegal", icv(["-t", "ISO-2022-KR"], data=bad_kr), 9, b"ab\x1b$)C\x0e\x30\x21\x0f")
r = icv(["--from-hex", "-t", "csISO2022KR"], data=b"a")
if r.returncode != 2 or b"--from-hex" not in r.stderr:
    fail("ours-iso-to-iso-from-hex", f"status {r.returncode}, stderr {r.stderr!r}")

# --- In through the platform, both ways round ---------------------------------
for far in ["UTF-8", "UTF-16", "UTF-16LE", "EUC-KR", "CP949", "JOHAB"]:
    text = platform("UCS-2LE", far, hello_ucs)
    want = icv(["-f", "UCS-2LE", "-t", "ISO-2022-KR"], data=platform(far, "UCS-2LE", text)).stdout
    for env in BLOCKS:
        r = icv(["-f", far, "-t", "ISO-2022-KR"], data=text, env=env)
        expect_ok(f"from-{far}-{env}", r, want)
        expect_ok(f"from-{far}-back-{env}", icv([], data=r.stdout), hello_ucs)
    expect_ok(f"from-{far}-jobs", icv(["-j", "2", "-f", far, "-t", "ISO-2022-KR"], data=text), want)

# --- Illegal input in the middle, from UTF-8: the offset counts UTF-8 bytes ---
with tempfile.TemporaryDirectory() as work:
    for prefix_lines, env in [(0, {}), (3, {}), (3, BLOCKS[1]), (2000, {}), (40, BLOCKS[2])]:
        prefix = hello_utf8[:17] + "é가나다 línea ünd 한국어\n".encode() * prefix_lines + "가".encode()
        for bad in [b"\xff", b"\xe0\x80", b"\xc3("]:
            name = f"from-utf8-illegal-{prefix_lines}-{bad.hex()}-{env}"
            want = icv(["-f", "UCS-2LE", "-t", "ISO-2022-KR"], data=platform("UTF-8", "UCS-2LE", prefix)).stdout
            path = os.path.join(work, "in.utf8")
            open(path, "wb").write(prefix + bad + "끝\n".encode())
            r = icv(["-f", "UTF-8", "-t", "ISO-2022-KR", path], env=env)
            expect_error(name, r, len(prefix), want, "illegal input sequence")
            if not r.stdout.endswith(SI):
                fail(name, "the output does not return to SI")

# A character outside UCS-2, which the chain goes through.
emoji_in = "가X".encode() + "\U0001F600".encode() + "Y나".encode()
at = len("가X".encode())
expect_error("from-utf8-outside-ucs2", icv(["-f", "UTF-8", "-t", "ISO-2022-KR"], data=emoji_in), at,
             icv(["-f", "UTF-8", "-t", "ISO-2022-KR"], data="가X".encode()).stdout, "cannot convert")
for opts, middle in [(["-c"], ""), (["--replace"], "?"), (["--hex"], "NI--F0NI--9FNI--98NI--80")]:
    want = icv(["-f", "UTF-8", "-t", "ISO-2022-KR"], data=("가X" + middle + "Y나").encode()).stdout
    expect_ok(f"from-utf8-outside-ucs2{opts}", icv(opts + ["-f", "UTF-8", "-t", "ISO-2022-KR"], data=emoji_in), want)
for opts, middle in [(["-c"], "AB"), (["--replace"], "A?B"), (["--hex"], "AIL--FFB")]:
    want = icv(["-f", "UTF-8", "-t", "ISO-2022-KR"], data=middle.encode()).stdout
    expect_ok(f"from-utf8-illegal{opts}", icv(opts + ["-f", "UTF-8", "-t", "ISO-2022-KR"], data=b"A\xffB"), want)


# --- A character that the far side lacks, at every block position -------------
def kr(ascii_prefix, pairs):
    """ISO-2022-KR text: designator, ASCII, then a run of KS X 1001 pairs."""
    return ESC_DESIGNATE + ascii_prefix + SO + b"".join(pairs) + SI + b"\n"


for env in BLOCKS:
    for n in range(0, 40, 3 if env else 1):
        text = kr(b"a" * n, [GA])
        name = f"to-ascii-lacks-{n}-{env}"
        r = icv(["-t", "ASCII"], data=text, env=env)
        expect_error(name, r, len(ESC_DESIGNATE) + n + 1, b"a" * n, "cannot convert")

# Korean text with Japanese kana before the character that ISO-2022-JP lacks:
# the output before it is there, and ends in the initial shift state.
long_text = ESC_DESIGNATE + (b"jp " + SO + HIRA_A * 30 + SI + b"\n") * 3000
text = long_text + b"x" + SO + HIRA_A + GA + SI
for env in BLOCKS[:2]:
    r = icv(["-t", "ISO-2022-JP"], data=text, env=env)
    head = platform("UCS-2LE", "ISO-2022-JP", icv([], data=long_text + b"x" + SO + HIRA_A + SI).stdout)
    expect_error(f"to-iso2022jp-lacks-{env}", r, len(text) - 3, head, "cannot convert")

# -c, --replace and --hex against what they should give, built from our
# UCS-2LE and the platform's iconv -c.
mixed = icv(["-f", "UTF-8", "-t", "ISO-2022-KR"],
            data=("head 가각 mid\n" + "ab 한국 cd\n" * 500 + "tail").encode()).stdout
mixed_ucs = icv([], data=mixed).stdout
mixed_str = mixed_ucs.decode("utf-16-le")
for env in BLOCKS:
    expect_ok(f"to-ascii-drop-{env}", icv(["-c", "-t", "ASCII"], data=mixed, env=env),
              platform("UCS-2LE", "ASCII", mixed_ucs, drop=True))
    expect_ok(f"to-ascii-replace-{env}", icv(["--replace", "-t", "ASCII"], data=mixed, env=env),
              "".join(c if ord(c) < 128 else "?" for c in mixed_str).encode())
    expect_ok(f"to-ascii-hex-{env}", icv(["--hex", "-t", "ASCII"], data=mixed, env=env),
              "".join(c if ord(c) < 128 else "".join("NI--%02X" % b for b in c.encode("utf-16-le"))
                      for c in mixed_str).encode())
expect_ok("to-ascii-drop-sample", icv(["-c", "-t", "ASCII", HELLO]), platform("UCS-2LE", "ASCII", hello_ucs, True))

# Illegal input on our side, through the far side: offset and output as
# into UCS-2LE, and the output is converted up to the error.
bad = ESC_DESIGNATE + b"ok " + SO + GA + b"\x30\x80" + SI
direct = icv([], data=bad)
expect_error("to-utf8-illegal", icv(["-t", "UTF-8"], data=bad), len(bad) - 3, platform("UCS-2LE", "UTF-8", direct.stdout),
             "illegal input sequence")
expect_ok("to-utf8-illegal-hex", icv(["--hex", "-t", "UTF-8"], data=bad),
          platform("UCS-2LE", "UTF-8", icv(["--hex"], data=bad).stdout))
r = icv(["-t", "UTF-8"], data=ESC_DESIGNATE + b"A" + SO + b"\x30")
if r.returncode != 1 or b"incomplete character" not in r.stderr or r.stdout != b"A":
    fail("to-utf8-incomplete", f"status {r.returncode}, stderr {r.stderr!r}, output {r.stdout!r}")

# Memory stays flat: 48 MiB of input in both directions, peak resident size
# from the kernel's record of the finished process.
def peak_kib(args, src):
    with open(src, "rb") as inp, open(os.devnull, "wb") as out:
        proc = subprocess.Popen([ICVCONV] + args, stdin=inp, stdout=out)
        _, status, usage = os.wait4(proc.pid, 0)
    return os.waitstatus_to_exitcode(status), usage.ru_maxrss


with tempfile.TemporaryDirectory() as work:
    big = os.path.join(work, "big.kr")
    with open(big, "wb") as f:
        line = b"line " + SO + (GA + GAK + HIRA_A) * 40 + SI + b"\n"
        # In pieces: the child's peak counts what this process held when
        # it forked.
        f.write(ESC_DESIGNATE)
        for _ in range(48):
            f.write(line * (1024 * 1024 // len(line)))
    big_utf8 = os.path.join(work, "big.utf8")
    with open(big, "rb") as inp, open(big_utf8, "wb") as out:
        subprocess.run([ICVCONV, "-t", "UTF-8"], stdin=inp, stdout=out, check=True)
    for args, src in [(["-t", "UTF-8"], big), (["-f", "UTF-8", "-t", "ISO-2022-KR"], big_utf8)]:
        code, kib = peak_kib(args, src)
        if code != 0 or kib > 40 * 1024:
            fail(f"flat-memory-{args}", f"status {code}, peak resident size {kib} KiB")

# --- Names, options and the list ---------------------------------------------
for args, words in [(["-t", "NO-SUCH-ENCODING-X"], b"does not know NO-SUCH-ENCODING-X"),
                    (["-f", "NO-SUCH-ENCODING-X", "-t", "ISO-2022-KR"], b"does not know NO-SUCH-ENCODING-X"),
                    (["-f", "UTF-8", "-t", "UTF-16"], b"is not supported"),
                    (["--from-hex", "-t", "UTF-8"], b"--from-hex")]:
    r = icv(args + [HELLO])
    if r.returncode != 2 or words not in r.stderr or r.stdout:
        fail(f"usage-{args}", f"status {r.returncode}, stderr {r.stderr!r}")

r = icv(["-l"])
for line in [b"ISO-2022-KR to UCS-2LE (iso2022kr_ucs2le.so)", b"UCS-2LE to ISO-2022-KR (ucs2le_iso2022kr.so)",
             b"ISO-2022-KR to ISO-2022-KR", b"ISO-2022-KR: also csISO2022KR", b"UCS-2LE: also UNICODELITTLE"]:
    if line not in r.stdout:
        fail("list-ours", f"{line!r} not in {r.stdout!r}")
listed = re.search(r"available here: (.*)", r.stdout.decode())
if r.returncode != 0 or listed is None:
    fail("list", f"status {r.returncode}, output {r.stdout!r}")
else:
    for name in listed.group(1).split():
        full = subprocess.run(["iconv", "-f", "UCS-2LE", "-t", name], input=hello_ucs, capture_output=True)
        if full.returncode == 0:
            there = icv(["-t", name, HELLO])
            back = icv(["-f", name, "-t", "ISO-2022-KR"], data=there.stdout)
            if there.stdout != full.stdout or icv([], data=back.stdout).stdout != hello_ucs:
                fail(f"list-{name}", f"status {there.returncode}/{back.returncode}, stderr {there.stderr!r}")
        else:
            expect_ok(f"list-{name}-lossy", icv(["-c", "-t", name, HELLO]),
                      platform("UCS-2LE", name, hello_ucs, drop=True))

if failures:
    print(f"chain: {len(failures)} failed", file=sys.stderr)
    sys.exit(1)
print("chain: all passed")
