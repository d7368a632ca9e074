#!/usr/bin/env bash
# icvconv -j N against one thread: for every case the same output bytes,
# standard error and exit status with 2, 3 and 8 threads. Small chunk and
# block sizes make small inputs cross many chunk ends, and the chunk trace
# tells whether chunks were converted again from the true state.
# Usage: jobs_test.sh ICVCONV
# With JOBS_TEST_SANITIZED set (a sanitizer build), resident sizes are not
# checked.
set -euo pipefail

ICVCONV=${1:?usage: jobs_test.sh ICVCONV}
ICVCONV=$(cd "$(dirname "$ICVCONV")" && pwd)/$(basename "$ICVCONV")
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

passed=0
failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=$((failed + 1))
}
ok() { passed=$((passed + 1)); }

command -v python3 >/dev/null || { echo "jobs_test.sh: python3 is needed" >&2; exit 1; }
command -v iconv >/dev/null || { echo "jobs_test.sh: the platform iconv is needed" >&2; exit 1; }

# run TAG CHUNK BLOCK ARGS...: icvconv with the given chunk and block sizes
# ("-" keeps the built-in size); stdout, stderr and status in TAG.out,
# TAG.err and TAG.status.
run() {
    local tag=$1 chunk=$2 block=$3 status=0
    shift 3
    local env=()
    [[ $chunk != - ]] && env+=("ICVCONV_CHUNK_BYTES=$chunk")
    [[ $block != - ]] && env+=("ICVCONV_BLOCK_BYTES=$block")
    env "${env[@]}" "$ICVCONV" "$@" >"$tag.out" 2>"$tag.err" || status=$?
    echo "$status" >"$tag.status"
}

# agree NAME CHUNK BLOCK EXPECT FILE ARGS...
# One thread and -j 2, 3, 8 must give the same stdout, stderr and status.
# The file must be read as several chunks; EXPECT says whether chunks are
# converted again: "none" (every assumed line-start state was right),
# "some", or "any" (with sizes this small, lines longer than two chunks
# are cut at block offsets, where the state is rarely a line start's).
agree() {
    local name=$1 chunk=$2 block=$3 expect=$4 file=$5 n
    shift 5
    run one "$chunk" "$block" "$@" "$file"
    for n in 2 3 8; do
        rm -f trace
        ICVCONV_TRACE_CHUNKS=$WORK/trace run many "$chunk" "$block" -j "$n" "$@" "$file"
        if [[ ! -s trace ]]; then
            fail "$name -j $n: the file was not converted in chunks"
            continue
        fi
        local chunks again
        read -r _ chunks _ again <trace
        if ! cmp -s one.out many.out; then
            fail "$name -j $n: output differs at $(cmp one.out many.out 2>&1 | head -c 200)"
        elif ! cmp -s one.err many.err; then
            fail "$name -j $n: stderr \"$(head -c 300 many.err)\", one thread: \"$(head -c 300 one.err)\""
        elif ! cmp -s one.status many.status; then
            fail "$name -j $n: exit status $(cat many.status), one thread $(cat one.status)"
        elif ((chunks < 3)); then
            fail "$name -j $n: only $chunks chunks"
        elif [[ $expect == none && $again != 0 ]]; then
            fail "$name -j $n: $again of $chunks chunks converted again, expected none"
        elif [[ $expect == some && $again == 0 ]]; then
            fail "$name -j $n: no chunk of $chunks converted again"
        else
            ok
        fi
    done
}

# expect_one NAME STATUS MESSAGE: what the last one-thread run gave.
expect_one() {
    local name=$1 status=$2 msg=$3
    if [[ $(cat one.status) != "$status" ]]; then
        fail "$name: one thread exited $(cat one.status), expected $status; stderr: $(head -c 300 one.err)"
    elif [[ -n $msg ]] && ! grep -qF -- "$msg" one.err; then
        fail "$name: one thread's stderr lacks \"$msg\": $(head -c 300 one.err)"
    else
        ok
    fi
}

# --- Fixtures ---------------------------------------------------------------
python3 "$HERE/gen_mixed_kr.py" mixed.kr 300K 7
python3 "$HERE/gen_mixed_kr.py" big.kr 6M 11
iconv -f ISO-2022-KR -t UCS-2LE <mixed.kr >mixed.ucs
python3 - <<'EOF'
import random
rng = random.Random(5)
mixed = open("mixed.kr", "rb").read()
ucs = open("mixed.ucs", "rb").read()

def pairs(n):
    return bytes(b for _ in range(n) for b in (rng.randrange(0x30, 0x48), rng.randrange(0x21, 0x7F)))

# Lines that stay in SO across their newline (a newline there is illegal),
# among ordinary ones.
body = bytearray(b"\x1b$)C")
for k in range(3000):
    if k % 3 == 0:
        body += b"open %d \x0e" % k + pairs(3) + b"\n" + pairs(2) + b"\x0f tail\n"
    else:
        body += b"line %d \x0e" % k + pairs(k % 7 + 1) + b"\x0f\n"
open("so-across.kr", "wb").write(body)

# Korean text with no designator anywhere.
open("no-designator.kr", "wb").write(mixed.replace(b"\x1b$)C", b""))

# Reverse: a long stretch of ASCII lines before the first Korean, then more
# ASCII after Korean.
ascii = "".join("plain line %d\n" % k for k in range(3000))
kor = "".join("한국어 %d 줄\n" % k for k in range(500))
open("ascii-first.ucs", "wb").write((ascii + kor + ascii).encode("utf-16-le"))

# Hex text for --from-hex: whole, broken by a newline, and one long line of
# hex text with no line end, which chunks must cut inside the text.
hex_lines = "".join("x IL--41 y NI--0E z IL--4\nIL--\n%d IL--c3IL--A1\n" % k for k in range(1500))
long_line = "IL--41NI--42" * 2000
hex_text = hex_lines + long_line + "\n" + hex_lines
open("hex.kr", "wb").write(b"\x1b$)C" + hex_text.encode("ascii"))
open("hex.ucs", "wb").write(hex_text.encode("utf-16-le"))

# One long line whose 16-byte blocks end just after SI, with an illegal
# byte just after: cut there, --hex must still name the SI before it.
open("si-cut.kr", "wb").write(b"\x1b$)C" + b"x" * 12 + b"\x80abcdefghijk\x0e0!\x0f" * 200 + b"\n" + mixed[:3000])

# An illegal byte in the middle of the third 4096-byte chunk.
at = mixed.index(b" ", 10240)
open("illegal-third.kr", "wb").write(mixed[:at] + b"\x80" + mixed[at:])

# Reverse: characters that ISO-2022-KR lacks (U+0E01) all along, and a lone
# surrogate in the third 4096-byte chunk: --verbose counts up to the
# failing call only.
lines = ["%d 한\u0e01 a\u0e01\u0e01 b\n" % k for k in range(4000)]
text = "".join(lines).encode("utf-16-le")
cut = (10240 // 2) * 2
text = text[:cut] + "\ud800".encode("utf-16-le", "surrogatepass") + text[cut:]
open("surrogate.ucs", "wb").write(text)
open("nonid.ucs", "wb").write("".join(lines).encode("utf-16-le"))

# A designator cut by block ends (block 128: bytes 126..129 of each line),
# so the carried tail is the start of a designator, which leaves the state
# as it was.
open("carried-tail.kr", "wb").write((b"a" * 126 + b"\x1b$)C" + b"a" * 200 + b"\n") * 60)

# Every line ends in SI, then the newline: --hex keeps a record of the SI,
# which the newline clears, so every assumed line start is right.
open("si-end.kr", "wb").write(b"\x1b$)C" + b"".join(b"w%d \x0e" % k + pairs(k % 5 + 1) + b"\x0f\n"
                                                      for k in range(4000)))

# Input cut short at the end.
open("cut-esc.kr", "wb").write(mixed + b"\x1b$")
open("cut-pair.kr", "wb").write(mixed + b"\x0e\x30")
open("cut-unit.ucs", "wb").write(ucs + b"A")
EOF

# --- Cases ------------------------------------------------------------------
# Each row: NAME CHUNK BLOCK EXPECT FILE ARGS...
while read -r name chunk block expect file args; do
    [[ -z $name || $name == \#* ]] && continue
    # shellcheck disable=SC2086 # ARGS split into options
    agree "$name" "$chunk" "$block" "$expect" "$file" $args
done <<'EOF'
# Mixed Korean text, both ways, with every policy.
mixed-tiny          64    16   any  mixed.kr
mixed-small         1000  256  none mixed.kr        --verbose
mixed-c             64    16   any  mixed.kr        -c
mixed-hex           500   100  none mixed.kr        --hex
mixed-rev           64    16   any  mixed.ucs       -f UCS-2LE -t ISO-2022-KR
mixed-rev-verbose   1000  256  none mixed.ucs       -f UCS-2LE -t ISO-2022-KR --verbose --hex
si-cut-hex          64    16   some si-cut.kr       --hex
# Chunks that begin inside SO: converted again.
so-across-c         64    16   some so-across.kr    -c --verbose
so-across-replace   300   64   some so-across.kr    --replace
so-across-hex       64    16   some so-across.kr    --hex
so-across-stop      64    16   any  so-across.kr
no-designator       64    16   any  no-designator.kr
no-designator-hex   1000  256  none no-designator.kr --hex
# Reverse with no Korean before many chunks: the designator is still due.
ascii-first         64    16   some ascii-first.ucs -f UCS-2LE -t ISO-2022-KR
ascii-first-c       1000  256  some ascii-first.ucs -f UCS-2LE -t ISO-2022-KR -c
# Hex text held at chunk ends.
hex-from            64    16   some hex.kr          --from-hex
hex-from-small      500   128  some hex.kr          --from-hex --verbose
hex-from-rev        64    16   some hex.ucs         -f UCS-2LE -t ISO-2022-KR --from-hex
hex-from-rev-small  500   128  some hex.ucs         -f UCS-2LE -t ISO-2022-KR --from-hex --hex
# Errors in the middle of the third chunk, with the counts up to them.
illegal-third       4096  1000 none illegal-third.kr --verbose
illegal-third-tiny  4096  16   none illegal-third.kr --verbose
surrogate-verbose   4096  1000 none surrogate.ucs   -f UCS-2LE -t ISO-2022-KR --verbose
surrogate-tiny      4096  16   none surrogate.ucs   -f UCS-2LE -t ISO-2022-KR --verbose
nonid-verbose       1000  16   none nonid.ucs       -f UCS-2LE -t ISO-2022-KR --verbose
# Blocks longer than chunks: a failing block takes back the counts of the
# chunks before that it began in; odd blocks cut UCS-2 units, and a block
# whose call ends in a cut unit loses its count too.
surrogate-blocks    300   1000 none surrogate.ucs   -f UCS-2LE -t ISO-2022-KR --verbose
nonid-odd-blocks    300   999  none nonid.ucs       -f UCS-2LE -t ISO-2022-KR --verbose
surrogate-odd       300   999  none surrogate.ucs   -f UCS-2LE -t ISO-2022-KR --verbose
# Carried tails that leave the state unchanged; lines that end in SI.
carried-tail        64    128  any  carried-tail.kr
carried-tail-hex    64    128  any  carried-tail.kr --hex
si-end-hex          500   100  none si-end.kr       --hex
si-end-hex-small    300   64   none si-end.kr       --hex --verbose
# Input cut short at the end.
cut-esc             64    16   any  cut-esc.kr
cut-pair            1000  256  none cut-pair.kr     --verbose
cut-unit            64    16   any  cut-unit.ucs    -f UCS-2LE -t ISO-2022-KR
cut-pair-hex        64    16   any  cut-pair.kr     --hex
EOF

# The error cases end as one thread says they should, at the same place.
run one 4096 1000 --verbose illegal-third.kr
off=$(python3 -c 'import sys; print(open(sys.argv[1], "rb").read().index(b"\x80"))' illegal-third.kr)
expect_one illegal-third 1 "illegal input sequence at byte offset $off"
run one 4096 1000 -f UCS-2LE -t ISO-2022-KR surrogate.ucs
expect_one surrogate 1 "illegal input sequence at byte offset 10240"
run one 64 16 cut-pair.kr
expect_one cut-pair 1 "incomplete character or shift sequence at end of input"
run one 64 16 so-across.kr
expect_one so-across-stop 1 "illegal input sequence at byte offset"

# --verbose loses the count of the failing block only: with 16-byte blocks
# the count is that of every unit before the block of the bad unit.
nonid_before=$(python3 - <<'EOF'
data = open("surrogate.ucs", "rb").read()[: (10240 // 16) * 16]
units = [data[i:i + 2] for i in range(0, len(data), 2)]
print(2 * sum(u == b"\x01\x0e" for u in units))
EOF
)
run one 4096 16 -f UCS-2LE -t ISO-2022-KR --verbose surrogate.ucs
expect_one surrogate-count 1 "icvconv: $nonid_before bytes of input replaced or dropped"

# A file is converted from its mapping, a stream through reads: the same
# calls, so the same output, messages and counts.
for args in "illegal-third.kr" "surrogate.ucs -f UCS-2LE -t ISO-2022-KR" "cut-pair.kr" "so-across.kr -c" \
    "hex.kr --from-hex"; do
    set -- $args
    file=$1
    shift
    for block in - 16 999; do
        run one - "$block" --verbose "$@" "$file"
        run many - "$block" --verbose "$@" <"$file"
        if cmp -s one.out many.out && cmp -s one.err many.err && cmp -s one.status many.status; then
            ok
        else
            fail "stream $file, block $block: differs from the mapped file; stderr \"$(head -c 300 many.err)\", mapped: \"$(head -c 300 one.err)\""
        fi
    done
done

# The block size changes how input is read, not what comes out.
for file in mixed.kr so-across.kr hex.kr; do
    run one - - -c --from-hex "$file"
    mv one.out default.out
    run one 64 16 -c --from-hex "$file"
    cmp -s one.out default.out && ok || fail "block sizes: $file converts differently with 16-byte blocks"
done

# Built-in sizes: a 6 MiB file, against the platform converter too.
iconv -f ISO-2022-KR -t UCS-2LE <big.kr >big.ref
agree big - - none big.kr
cmp -s one.out big.ref && ok || fail "big: output differs from the platform converter"
cp big.ref big.ucs
agree big-rev - - none big.ucs -f UCS-2LE -t ISO-2022-KR
iconv -f ISO-2022-KR -t UCS-2LE <one.out >big.back
cmp -s big.back big.ref && ok || fail "big-rev: the output does not read back"

# The UTF-8 modules: Korean text with U+FEFF at line starts, which only
# the input's first bytes take as a signature, bad bytes and characters
# ISO-2022-KR lacks; and hex text restored into UTF-8.
python3 -c '
import sys
lines = "".join("\ufeff%d 한국어 é \U0001F600 줄\n" % k for k in range(4000)).encode()
sys.stdout.buffer.write(b"\xef\xbb\xbf" + lines.replace(b"7 ", b"7 \xe0\x80 "))' >sig.utf8
agree utf8-rev 4096 - none sig.utf8 --hex -f UTF-8 -t ISO-2022-KR
# The signature and then U+FEFF open the file: one hex text, then every line's.
[[ $(head -c 20 one.out) == "NI--EFNI--BBNI--BF0 " ]] && ok || fail "utf8-rev: the leading signature was not consumed"
[[ $(grep -c '^NI--EFNI--BBNI--BF' one.out) == 4000 ]] && ok || fail "utf8-rev: U+FEFF at line starts"
agree utf8-rev-replace 4096 - none sig.utf8 --replace -f UTF-8 -t ISO-2022-KR
[[ $(grep -c '^?' one.out) == 4000 ]] && ok || fail "utf8-rev-replace: U+FEFF at line starts"
agree utf8-fwd 4096 - any hex.kr --from-hex -f ISO-2022-KR -t UTF-8

# Damaged UTF-8 along the whole file, the first illegal sequence in the
# third 4096-byte chunk; characters that ISO-2022-KR lacks of 2, 3 and 4
# bytes, and their count and first offset; a sequence cut at the end; and
# one line longer than two chunks, cut at block offsets inside characters.
# Damaged ISO-2022-KR into UTF-8.
python3 - <<'EOF'
bad = [b"\xc0\x80", b"\xe0\x80\xaf", b"\xf0\x80\x80\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xf5", b"\xff",
       b"\x80", b"\xe0\x80"]
plain = "".join("%d 한국어 줄 text\n" % k for k in range(3000)).encode()
at = plain.index(b"\n", 10240) + 1
damaged = plain[:at] + b"".join(b"%d x%s y\n" % (k, bad[k % len(bad)]) + plain[k * 40:k * 40 + 200]
                                for k in range(300)) + plain[at:]
open("damaged.utf8", "wb").write(damaged + "끝".encode()[:2])
lacking = "".join("%d 가 é %s \ufeff 줄\n" % (k, "\U0001F600" if k % 3 else "ü") for k in range(3000)).encode()
open("lacking.utf8", "wb").write(lacking)
open("lacking.first", "w").write("%d %d\n" % (3 * lacking.count(b"\n"), lacking.index("é".encode())))
long_line = ("가나다라" * 3000 + "é" + "마바사" * 2000).encode()
open("long-line.utf8", "wb").write(plain[:5000] + long_line + b"\n" + plain[:5000])
kr = open("mixed.kr", "rb").read()
a, b = kr.index(b"\n", 12000) + 1, kr.index(b"\n", 20000) + 1
open("damaged.kr", "wb").write(kr[:a] + b"\x80" + kr[a:b] + b"\x0e\x22\x68\x0f" + kr[b:] + b"\x0e\x30")
open("damaged.kr.at", "w").write("%d\n" % a)
EOF
while read -r name chunk block expect file args; do
    [[ -z $name || $name == \#* ]] && continue
    # shellcheck disable=SC2086 # ARGS split into options
    agree "$name" "$chunk" "$block" "$expect" "$file" $args
done <<'EOF'
utf8-damaged-stop   4096  1000 none damaged.utf8    -f UTF-8 -t ISO-2022-KR --verbose
utf8-damaged-c      4096  16   none damaged.utf8    -f UTF-8 -t ISO-2022-KR -c --verbose
utf8-damaged-rep    4096  17   none damaged.utf8    -f UTF-8 -t ISO-2022-KR --replace
utf8-damaged-hex    4096  1000 none damaged.utf8    -f UTF-8 -t ISO-2022-KR --hex
utf8-lacking        4096  1000 none lacking.utf8    -f UTF-8 -t ISO-2022-KR
utf8-lacking-tiny   1000  16   none lacking.utf8    -f UTF-8 -t ISO-2022-KR --verbose
utf8-long-line      4096  16   any  long-line.utf8  -f UTF-8 -t ISO-2022-KR
utf8-long-line-hex  4096  17   any  long-line.utf8  -f UTF-8 -t ISO-2022-KR --hex
kr-damaged-stop     4096  1000 none damaged.kr      -t UTF-8 --verbose
kr-damaged-c        4096  16   any  damaged.kr      -t UTF-8 -c
kr-damaged-hex      4096  1000 any  damaged.kr      -t UTF-8 --hex
EOF
run one 4096 1000 -f UTF-8 -t ISO-2022-KR damaged.utf8
off=$(python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); print(d.index(b"\xc0"))' damaged.utf8)
expect_one utf8-damaged-stop 1 "illegal input sequence at byte offset $off"
run one 4096 1000 -f UTF-8 -t ISO-2022-KR -c damaged.utf8
expect_one utf8-damaged-cut 1 "incomplete character or shift sequence at end of input"
read -r count first <lacking.first
lacks="icvconv: $count characters that ISO-2022-KR lacks were replaced or dropped, the first at byte offset $first"
run one 4096 1000 -f UTF-8 -t ISO-2022-KR lacking.utf8
expect_one utf8-lacking 1 "$lacks"
run one - - -f UTF-8 -t ISO-2022-KR <lacking.utf8
expect_one utf8-lacking-stream 1 "$lacks"
run one 4096 1000 -t UTF-8 damaged.kr
expect_one kr-damaged-stop 1 "illegal input sequence at byte offset $(cat damaged.kr.at)"

# Memory stays flat: four times the input, about the same peak resident
# size, on one thread (from the mapping) and on four (both inputs long
# enough for every chunk in flight and pages given back). Sanitizers keep
# memory of their own for what the program touches, so not under them.
if [[ -x /usr/bin/time && -z ${JOBS_TEST_SANITIZED:-} ]]; then
    for k in 1 2 3 4; do cat big.kr; done >big4.kr
    for k in 1 2 3 4; do cat big4.kr; done >big16.kr
    # The same into UTF-8 and back, with a character that ISO-2022-KR lacks
    # at the start and the end, whose count goes over the whole file again.
    "$ICVCONV" -t UTF-8 -o big4.utf8 big4.kr
    "$ICVCONV" -t UTF-8 -o big16.utf8 big16.kr
    for f in big4.utf8 big16.utf8; do
        { printf '\xc3\xa9\n'; cat "$f"; printf '\xc3\xa9\n'; } >lacks.utf8
        mv lacks.utf8 "$f"
    done
    for n in 1 4; do
        for form in "kr" "kr -t UTF-8" "utf8 -f UTF-8 -t ISO-2022-KR"; do
            set -- $form
            ext=$1
            shift
            /usr/bin/time -f %M -o rss1 "$ICVCONV" -j "$n" "$@" -o /dev/null "big4.$ext" 2>/dev/null || true
            /usr/bin/time -f %M -o rss4 "$ICVCONV" -j "$n" "$@" -o /dev/null "big16.$ext" 2>/dev/null || true
            small=$(tail -1 rss1) large=$(tail -1 rss4)
            if ((large > small + 8192)); then
                fail "flat memory -j $n $*: peak ${small} KiB for 24 MiB, ${large} KiB for 96 MiB"
            else
                ok
            fi
        done
    done
    rm big4.kr big16.kr big4.utf8 big16.utf8
fi

# A file that shrinks while icvconv waits to write: an input error, status
# 3. (Large enough that -j 3 has not taken it all in by then.)
for k in 1 2 3 4; do cat big.kr; done >big4.kr
for n in 1 3; do
    cp big4.kr shrinking.kr
    set +e
    "$ICVCONV" -j "$n" shrinking.kr 2>shrink.err | {
        dd bs=4096 count=1 of=/dev/null 2>/dev/null
        truncate -s 100 shrinking.kr
        cat >/dev/null
    }
    status=${PIPESTATUS[0]}
    set -e
    if [[ $status == 3 ]] && grep -qF "icvconv: cannot read shrinking.kr" shrink.err; then
        ok
    else
        fail "shrinking file -j $n: status $status, stderr \"$(head -c 300 shrink.err)\""
    fi
done
rm big4.kr shrinking.kr

# What is not one regular file goes through one thread, still right.
run one - - -j 4 <big.kr
cmp -s one.out big.ref && ok || fail "stdin with -j: output differs"
run one - - -j 4 big.kr big.kr
cat big.ref big.ref >big2.ref
cmp -s one.out big2.ref && ok || fail "two files with -j: output differs"

# Bad job counts are usage errors.
for bad in 0 x 257 -1 ""; do
    run one - - -j "$bad" mixed.kr
    expect_one "jobs '$bad'" 2 "icvconv: invalid job count"
done

echo "jobs: $passed passed, $failed failed"
((failed == 0))
