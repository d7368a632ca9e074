#!/usr/bin/env bash
# End-to-end checks of icvconv on real files, pipes and devices.
# Usage: cli_test.sh ICVCONV [TRANSLIT_MODULE_DIR [NO_TRANSLIT_MODULE_DIR]]
# TRANSLIT_MODULE_DIR holds a ucs2le_iso2022kr.so built with the tests'
# transliteration library; without it the --translit checks are skipped.
# NO_TRANSLIT_MODULE_DIR holds one whose transliteration library is
# missing, for the warning that --translit then gives.
set -euo pipefail

ICVCONV=${1:?usage: cli_test.sh ICVCONV [TRANSLIT_MODULE_DIR [NO_TRANSLIT_MODULE_DIR]]}
TESTMOD=${2:-}
NOTLMOD=${3:-}

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
IN=$WORK/in      # input files, checked unchanged after each run (see check)
EXP=$WORK/exp    # expected outputs
OUT=$WORK/stdout
ERR=$WORK/stderr
mkdir "$IN" "$EXP"

passed=0
failed=0
skipped=0
fail() {
    echo "FAIL: $*" >&2
    failed=$((failed + 1))
}

# check NAME STATUS MESSAGE CMD...
# Runs CMD with stdout to $OUT and stderr to $ERR. The exit status must be
# STATUS; stderr must contain MESSAGE, or be empty when MESSAGE is "".
# Input files named in CMD must be byte for byte the same afterwards.
check() {
    local name=$1 want=$2 msg=$3 got=0 arg before="" after=""
    shift 3
    local inputs=()
    for arg in "$@"; do
        [[ $arg == "$IN"/* && -f $arg ]] && inputs+=("$arg")
    done
    ((${#inputs[@]})) && before=$(cksum "${inputs[@]}")
    "$@" >"$OUT" 2>"$ERR" || got=$?
    ((${#inputs[@]})) && after=$(cksum "${inputs[@]}")
    if [[ $got != "$want" ]]; then
        fail "$name: exit status $got, expected $want; stderr: $(head -c 400 "$ERR")"
    elif [[ -n $msg ]] && ! grep -qF -- "$msg" "$ERR"; then
        fail "$name: stderr lacks \"$msg\"; stderr: $(head -c 400 "$ERR")"
    elif [[ -z $msg && -s $ERR ]]; then
        fail "$name: unexpected stderr: $(head -c 400 "$ERR")"
    elif [[ $before != "$after" ]]; then
        fail "$name: an input file changed"
    else
        passed=$((passed + 1))
    fi
}

# same NAME ACTUAL EXPECTED: the two files hold the same bytes.
same() {
    if cmp -s "$2" "$3"; then
        passed=$((passed + 1))
    else
        fail "$1: output differs; got $(od -An -tx1 "$2" | head -c 200), expected $(od -An -tx1 "$3" | head -c 200)"
    fi
}

# bytes FILE FORMAT: writes printf FORMAT to FILE.
bytes() {
    printf "$2" >"$1"
}

# Runs icvconv and compares its stdout with printf FORMAT.
# converts NAME FORMAT ICVCONV-ARGS...
converts() {
    local name=$1
    bytes "$EXP/$name" "$2"
    shift 2
    check "$name" 0 "" "$ICVCONV" "$@"
    same "$name" "$OUT" "$EXP/$name"
}

command -v python3 >/dev/null || { echo "cli_test.sh: python3 is needed" >&2; exit 1; }
command -v iconv >/dev/null || { echo "cli_test.sh: the platform iconv is needed" >&2; exit 1; }

SAMPLE_KR='A\x1b$)C\x0e\x30\x21\x0fB\n'
SAMPLE_UCS='A\x00\x00\xacB\x00\n\x00'
bytes "$IN/sample.kr" "$SAMPLE_KR"

# --- Plain conversion: file, stdin, "-", -o --------------------------------
converts file "$SAMPLE_UCS" "$IN/sample.kr"
converts stdin-redirect "$SAMPLE_UCS" <"$IN/sample.kr"
converts stdin-dash "$SAMPLE_UCS" - <"$IN/sample.kr"
check stdin-pipe 0 "" bash -c 'cat "$1" | "$2"' _ "$IN/sample.kr" "$ICVCONV"
same stdin-pipe "$OUT" "$EXP/file"
converts names-loose "$SAMPLE_UCS" -f iso2022kr -t ucs_2le "$IN/sample.kr"

# -o truncates a longer file that is already there, and stdout stays empty.
head -c 1000 /dev/zero >"$WORK/o.ucs"
check output-file 0 "" "$ICVCONV" -o "$WORK/o.ucs" "$IN/sample.kr"
same output-file "$WORK/o.ucs" "$EXP/file"
[[ ! -s $OUT ]] && passed=$((passed + 1)) || fail "output-file: stdout not empty"
check output-long 0 "" "$ICVCONV" --output="$WORK/o2.ucs" "$IN/sample.kr"
same output-long "$WORK/o2.ucs" "$EXP/file"

# The other direction: round trip through the platform converter, and the
# final flushing call closes the double-byte run with SI.
bytes "$IN/sample.ucs" 'A\x00\x00\xacB\x00\x01\xac'
check ucs-to-kr 0 "" "$ICVCONV" -f UCS-2LE -t ISO-2022-KR "$IN/sample.ucs"
cp "$OUT" "$WORK/sample.back.kr"
iconv -f ISO-2022-KR -t UCS-2LE <"$WORK/sample.back.kr" >"$WORK/sample.back.ucs"
same ucs-to-kr-roundtrip "$WORK/sample.back.ucs" "$IN/sample.ucs"
[[ $(tail -c 1 "$WORK/sample.back.kr" | od -An -tx1 | tr -d ' ') == 0f ]] &&
    passed=$((passed + 1)) || fail "ucs-to-kr: output does not end with SI"

# --- Several files are one stream -----------------------------------------
# Every split point of the sample, including inside ESC $ ) C and inside the
# double-byte pair: the cut character must be completed from the next file.
kr_len=$(wc -c <"$IN/sample.kr")
for ((k = 1; k < kr_len; k++)); do
    head -c "$k" "$IN/sample.kr" >"$IN/split$k.a"
    tail -c +"$((k + 1))" "$IN/sample.kr" >"$IN/split$k.b"
    check "split-at-$k" 0 "" "$ICVCONV" "$IN/split$k.a" "$IN/split$k.b"
    same "split-at-$k" "$OUT" "$EXP/file"
done
check split-with-stdin 0 "" "$ICVCONV" "$IN/split6.a" - <"$IN/split6.b"
same split-with-stdin "$OUT" "$EXP/file"

# No reset between files: one SO for Hangul that spans two files.
bytes "$IN/hangul1.ucs" '\x00\xac'
bytes "$IN/hangul2.ucs" '\x01\xac'
check one-stream-state 0 "" "$ICVCONV" -f UCS-2LE -t ISO-2022-KR "$IN/hangul1.ucs" "$IN/hangul2.ucs"
so_count=$(tr -dc '\016' <"$OUT" | wc -c)
[[ $so_count == 1 ]] && passed=$((passed + 1)) || fail "one-stream-state: $so_count SO bytes, expected 1"

# --- Input buffer boundaries ----------------------------------------------
# ESC $ ) C A..A MIDDLE B LF, with MIDDLE placed at offsets 65530..65537 so
# that the 64 KiB boundary cuts the designator and the pairs at every point.
gen_boundary() { # gen_boundary A_COUNT KIND INPUT EXPECTED
    python3 - "$@" <<'EOF'
import sys
a, kind, inp, exp = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
middle, want = {
    "pair": (b"\x0e0!0\"0#0$\x0f", "\uac00\uac01\uac04\uac07"),
    "designator": (b"\x1b$)C\x0e0!\x0f", "\uac00"),
}[kind]
open(inp, "wb").write(b"\x1b$)C" + b"A" * a + middle + b"B\n")
open(exp, "wb").write(("A" * a + want + "B\n").encode("utf-16-le"))
EOF
}
for kind in pair designator; do
    for ((a = 65526; a <= 65533; a++)); do
        gen_boundary "$a" "$kind" "$IN/edge-$kind-$a.kr" "$EXP/edge-$kind-$a"
        check "edge-$kind-$a" 0 "" "$ICVCONV" "$IN/edge-$kind-$a.kr"
        same "edge-$kind-$a" "$OUT" "$EXP/edge-$kind-$a"
    done
done

# Many buffers of mixed Hangul through a pipe, against the platform's
# converter; then back again through the reverse module.
python3 - "$IN/long.kr" <<'EOF'
import sys
cells = bytes(range(0x21, 0x7f))
body = bytearray(b"\x1b$)C")
for line in range(3000):
    body += b"line %d " % line + b"\x0e"
    for k in range(60):
        body += bytes([0x30 + (line + k) % 0x18, cells[(line * 7 + k) % len(cells)]])
    body += b"\x0f\n"
open(sys.argv[1], "wb").write(body)
EOF
iconv -f ISO-2022-KR -t UCS-2LE <"$IN/long.kr" >"$EXP/long.ucs"
check long-pipe 0 "" bash -c 'cat "$1" | "$2"' _ "$IN/long.kr" "$ICVCONV"
same long-pipe "$OUT" "$EXP/long.ucs"
cp "$EXP/long.ucs" "$IN/long.ucs"
check long-reverse 0 "" "$ICVCONV" -f UCS-2LE -t ISO-2022-KR -o "$WORK/long.back.kr" "$IN/long.ucs"
iconv -f ISO-2022-KR -t UCS-2LE <"$WORK/long.back.kr" >"$WORK/long.back.ucs"
same long-reverse "$WORK/long.back.ucs" "$IN/long.ucs"

# Memory stays flat: 64 MiB through a FIFO, peak resident size read while
# icvconv still waits for more input.
mkfifo "$WORK/fifo"
"$ICVCONV" -o /dev/null <"$WORK/fifo" &
conv_pid=$!
exec 3>"$WORK/fifo"
# (An icvconv that dies early breaks the pipe; its status tells below.)
{ head -c 64M /dev/zero | tr '\0' A >&3; } 2>/dev/null || true
peak_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$conv_pid/status" 2>/dev/null || true)
exec 3>&-
conv_status=0
wait "$conv_pid" || conv_status=$?
if [[ $conv_status != 0 || -z $peak_kb ]]; then
    fail "flat-memory: exit status $conv_status"
elif ((peak_kb > 40 * 1024)); then
    fail "flat-memory: peak resident size ${peak_kb} KiB for 64 MiB of input"
else
    passed=$((passed + 1))
fi

# --- Conversion errors: status 1, message, output up to the error ----------
# error_case NAME MESSAGE INPUT-FORMAT EXPECTED-OUTPUT-FORMAT [ARGS...]
error_case() {
    local name=$1 msg=$2
    bytes "$IN/$name" "$3"
    bytes "$EXP/$name" "$4"
    shift 4
    check "$name" 1 "$msg" "$ICVCONV" "$@" "$IN/$name"
    same "$name" "$OUT" "$EXP/$name"
}
error_case illegal-80 "icvconv: illegal input sequence at byte offset 2" 'AB\x80C' 'A\x00B\x00'
error_case illegal-in-pair "icvconv: illegal input sequence at byte offset 7" \
    '\x1b$)C\x0e\x30\x21\x30\x80\x0f' '\x00\xac'
error_case truncated-esc "icvconv: incomplete character or shift sequence at end of input" 'A\x1b$' 'A\x00'
error_case truncated-pair "icvconv: incomplete character or shift sequence at end of input" \
    '\x1b$)C\x0e\x30\x21\x30' '\x00\xac'
error_case truncated-ucs "icvconv: incomplete character or shift sequence at end of input" \
    'A\x00B' 'A' -f UCS-2LE -t ISO-2022-KR
error_case surrogate "icvconv: illegal input sequence at byte offset 2" \
    'A\x00\x00\xd8B\x00' 'A' -f UCS-2LE -t ISO-2022-KR
# The offset is that of the bad character itself: the designator and shift
# bytes before it are consumed.
error_case illegal-after-designator "icvconv: illegal input sequence at byte offset 8" \
    'abc\x1b$)C\x0e\x22\x68\x0f' 'a\x00b\x00c\x00'
error_case illegal-after-shift-bytes "icvconv: illegal input sequence at byte offset 3" 'x\x0f\x0f\x80' 'x\x00'

# The offset counts the whole stream, across buffers and files.
python3 -c 'import sys; open(sys.argv[1], "wb").write(b"A" * 70000 + b"\x80B")' "$IN/late.kr"
python3 -c 'import sys; open(sys.argv[1], "wb").write(("A" * 70000).encode("utf-16-le"))' "$EXP/late"
check illegal-late 1 "icvconv: illegal input sequence at byte offset 70000" "$ICVCONV" "$IN/late.kr"
same illegal-late "$OUT" "$EXP/late"
check illegal-second-file 1 "icvconv: illegal input sequence at byte offset 70011" \
    "$ICVCONV" "$IN/sample.kr" "$IN/late.kr"
bytes "$EXP/late2" "$SAMPLE_UCS"
cat "$EXP/late" >>"$EXP/late2"
same illegal-second-file "$OUT" "$EXP/late2"
check illegal-to-file 1 "illegal input sequence at byte offset 70000" \
    "$ICVCONV" -o "$WORK/late.out" "$IN/late.kr"
same illegal-to-file "$WORK/late.out" "$EXP/late"

# After an error the output is still closed with SI, so it reads back.
bytes "$IN/open-run.ucs" 'A\x00\x00\xac\x00\xd8'
check error-closes-shift 1 "illegal input sequence at byte offset 4" \
    "$ICVCONV" -f UCS-2LE -t ISO-2022-KR "$IN/open-run.ucs"
[[ $(tail -c 1 "$OUT" | od -An -tx1 | tr -d ' ') == 0f ]] &&
    passed=$((passed + 1)) || fail "error-closes-shift: output does not end with SI"
iconv -f ISO-2022-KR -t UCS-2LE <"$OUT" >"$WORK/open-run.back"
bytes "$EXP/open-run" 'A\x00\x00\xac'
same error-closes-shift "$WORK/open-run.back" "$EXP/open-run"

# --- Characters that the output encoding lacks -------------------------------
# Written as "?" as they always were; with no policy option, icvconv says
# how many there were and where the first was, and ends with 1. The same
# report whether the input is mapped, read through a pipe, cut into blocks
# that split its characters (a call that stops at a cut one returns no
# count), converted on several threads, or in a chain; the output is the
# one --replace gives with status 0.
python3 - "$IN" <<'EOF2'
import sys
d = sys.argv[1]
def put(name, text, codec="utf-16-le"):
    open(f"{d}/{name}", "wb").write(text.encode(codec))
put("lack-two.ucs", "A\u0e01B\u0e01")
put("lack-after-ascii.ucs", ("x" * 99 + "\n") * 200 + "\u0e01" + "y\n" * 100 + "\u0e02")
lines = ["line %d \uac00\uac01 ok\n" % k for k in range(3000)]
lines[2500] = "line 2500 \uac00 \u0e01\n"
put("lack-korean-lines.ucs", "".join(lines))
# Double-byte mode across every block end for more than 4 MiB before it.
put("lack-hangul-run.ucs", "\uac00" * 2300000 + "\u0e01" + "\uac01" * 10)
put("lack-utf8.txt", "caf\u00e9 x\u00e9\n" * 3, "utf-8")
EOF2
# lacking NAME COUNT FIRST ARGS... (the input file last)
lacking() {
    local name=$1 count=$2 first=$3 ways way input msg
    shift 3
    input=${*: -1}
    if ((count == 1)); then
        msg="icvconv: 1 character that ISO-2022-KR lacks was replaced or dropped, the first at byte offset $first"
    else
        msg="icvconv: $count characters that ISO-2022-KR lacks were replaced or dropped, the first at byte offset $first"
    fi
    "$ICVCONV" --replace "$@" >"$EXP/$name"
    for way in mapped pipe cut-blocks cut-blocks-pipe jobs; do
        case $way in
        mapped) check "$name $way" 1 "$msg" "$ICVCONV" "$@" ;;
        pipe) check "$name $way" 1 "$msg" bash -c 'cat "$2" | "$1" "${@:3:$#-3}"' _ "$ICVCONV" "$input" "$@" ;;
        cut-blocks) check "$name $way" 1 "$msg" env ICVCONV_BLOCK_BYTES=17 "$ICVCONV" "$@" ;;
        cut-blocks-pipe) check "$name $way" 1 "$msg" bash -c 'cat "$2" | ICVCONV_BLOCK_BYTES=17 "$1" "${@:3:$#-3}"' \
            _ "$ICVCONV" "$input" "$@" ;;
        jobs) check "$name $way" 1 "$msg" env ICVCONV_CHUNK_BYTES=1000 "$ICVCONV" -j 3 "$@" ;;
        esac
        same "$name $way" "$OUT" "$EXP/$name"
    done
}
U2K=(-f UCS-2LE -t ISO-2022-KR)
lacking lack-two 2 2 "${U2K[@]}" "$IN/lack-two.ucs"
lacking lack-after-ascii 2 40000 "${U2K[@]}" "$IN/lack-after-ascii.ucs"
# The offset: the 2500 lines before it and "line 2500 \uac00 ", as UCS-2LE.
lacking lack-korean-lines 1 77804 "${U2K[@]}" "$IN/lack-korean-lines.ucs"
lacking lack-hangul-run 1 4600000 "${U2K[@]}" "$IN/lack-hangul-run.ucs"
lacking lack-utf8 6 3 -f UTF-8 -t ISO-2022-KR "$IN/lack-utf8.txt"
# Counted across files, at offsets of the whole stream.
check lack-second-file 1 "2 characters that ISO-2022-KR lacks were replaced or dropped, the first at byte offset 10" \
    "$ICVCONV" "${U2K[@]}" "$IN/sample.ucs" "$IN/lack-two.ucs"
# A choice made: no report, status 0 (also -c, --hex and --flags below).
converts replace-nonid 'A?B?' --replace "${U2K[@]}" "$IN/lack-two.ucs"
check lack-silent 1 "" "$ICVCONV" -s "${U2K[@]}" "$IN/lack-two.ucs"
# A "//" suffix for the platform's iconv is a choice too, as iconv(1) has it.
check lack-far-translit 0 "" "$ICVCONV" -t ASCII//TRANSLIT "$IN/sample.kr"

# --- Policies ---------------------------------------------------------------
# U+0E01 is not in KS X 1001: a non-identical character for ISO-2022-KR.
bytes "$IN/bad.kr" 'A\x80B'
bytes "$IN/thai.ucs" 'A\x00\x01\x0eB\x00'
converts drop-illegal 'A\x00B\x00' -c "$IN/bad.kr"
converts replace-illegal 'A\x00?\x00B\x00' --replace "$IN/bad.kr"
converts hex-illegal 'A\x00I\x00L\x00-\x00-\x008\x000\x00B\x00' --hex "$IN/bad.kr"
converts drop-nonid 'AB' -c -f UCS-2LE -t ISO-2022-KR "$IN/thai.ucs"
converts hex-nonid 'ANI--01NI--0EB' --hex -f UCS-2LE -t ISO-2022-KR "$IN/thai.ucs"
converts flags-decimal 'AB' --flags=2048 -f UCS-2LE -t ISO-2022-KR "$IN/thai.ucs"
converts flags-hex 'AB' --flags=0x800 -f UCS-2LE -t ISO-2022-KR "$IN/thai.ucs"
converts flags-illegal-drop 'A\x00B\x00' --flags 0x100 "$IN/bad.kr"

# Hex text turns back into the bytes it was made from.
check hex-roundtrip 0 "" bash -c '"$1" --hex -f UCS-2LE -t ISO-2022-KR "$2" | "$1" --from-hex' \
    _ "$ICVCONV" "$IN/thai.ucs"
same hex-roundtrip "$OUT" "$IN/thai.ucs"

# ... and the other way, into the stateful encoding: after restored raw
# bytes the encoder states its shift again, so the bytes read back the same.
bytes "$IN/bad-pair.kr" '\x0e\x22\x68\x0fa'
check hex-roundtrip-stateful 0 "" bash -c \
    '"$1" --hex "$2" | "$1" --from-hex -f UCS-2LE -t ISO-2022-KR' _ "$ICVCONV" "$IN/bad-pair.kr"
same hex-roundtrip-stateful "$OUT" "$IN/bad-pair.kr"
SAMPLES=$(cd "$(dirname "$0")/../../samples" && pwd)
check hex-roundtrip-bad-sample 0 "" bash -c \
    '"$1" --hex "$2" | "$1" --from-hex -f UCS-2LE -t ISO-2022-KR | "$1" --hex' _ "$ICVCONV" \
    "$SAMPLES/bad.iso2022kr"
"$ICVCONV" --hex "$SAMPLES/bad.iso2022kr" >"$WORK/bad-sample.hex"
same hex-roundtrip-bad-sample "$OUT" "$WORK/bad-sample.hex"

# --verbose sums what the module reports over many buffers; as hex text the
# output is far larger than the input.
python3 -c 'import sys; open(sys.argv[1], "wb").write(("\u0e01" * 100000 + "x").encode("utf-16-le"))' \
    "$IN/many-thai.ucs"
check verbose-count 1 "icvconv: 200000 bytes of input replaced or dropped" \
    "$ICVCONV" --verbose -f UCS-2LE -t ISO-2022-KR -o "$WORK/many.out" "$IN/many-thai.ucs"
check verbose-count-hex 0 "icvconv: 200000 bytes of input replaced or dropped" \
    "$ICVCONV" --verbose --hex -f UCS-2LE -t ISO-2022-KR -o "$WORK/many-hex.out" "$IN/many-thai.ucs"
[[ $(wc -c <"$WORK/many-hex.out") == $((100000 * 12 + 1)) ]] &&
    passed=$((passed + 1)) || fail "verbose-count-hex: output size $(wc -c <"$WORK/many-hex.out")"
check verbose-none 0 "icvconv: 0 bytes of input replaced or dropped" "$ICVCONV" --verbose "$IN/sample.kr"

if [[ -n $TESTMOD ]]; then
    # The tests' library transliterates U+0102 to "ABC".
    bytes "$IN/translit.ucs" 'x\x00\x02\x01y\x00'
    converts translit 'xABCy' --translit -m "$TESTMOD" -f UCS-2LE -t ISO-2022-KR "$IN/translit.ucs"
    bytes "$EXP/translit-off" 'x?y'
    check translit-off 1 "lacks was replaced or dropped" "$ICVCONV" -m "$TESTMOD" -f UCS-2LE -t ISO-2022-KR "$IN/translit.ucs"
    same translit-off "$OUT" "$EXP/translit-off"
    # -c and --hex come before transliteration, and icvconv says so.
    bytes "$EXP/translit-drop" 'xy'
    check translit-drop 0 "icvconv: warning: --translit has no effect with -c" \
        "$ICVCONV" -c --translit -m "$TESTMOD" -f UCS-2LE -t ISO-2022-KR "$IN/translit.ucs"
    same translit-drop "$OUT" "$EXP/translit-drop"
    bytes "$EXP/translit-hex" 'xNI--02NI--01y'
    check translit-hex 0 "icvconv: warning: --translit has no effect with --hex" \
        "$ICVCONV" --translit --hex -m "$TESTMOD" -f UCS-2LE -t ISO-2022-KR "$IN/translit.ucs"
    same translit-hex "$OUT" "$EXP/translit-hex"
    # The same from UTF-8 on its module (hex text of the UTF-8 bytes C4 82),
    # and through the chain, on -j chunks too.
    bytes "$IN/translit.utf8" 'x\xc4\x82y'
    converts translit-utf8 'xABCy' --translit -m "$TESTMOD" -f UTF-8 -t ISO-2022-KR "$IN/translit.utf8"
    check translit-utf8-chain 0 "" env ICVCONV_DIRECT=0 "$ICVCONV" --translit -m "$TESTMOD" -f UTF-8 -t ISO-2022-KR \
        "$IN/translit.utf8"
    same translit-utf8-chain "$OUT" "$EXP/translit-utf8"
    check translit-utf8-off 1 "1 character that ISO-2022-KR lacks was replaced or dropped, the first at byte offset 1" \
        "$ICVCONV" -m "$TESTMOD" -f UTF-8 -t ISO-2022-KR "$IN/translit.utf8"
    same translit-utf8-off "$OUT" "$EXP/translit-off"
    bytes "$EXP/translit-utf8-hex" 'xNI--C4NI--82y'
    check translit-utf8-hex 0 "icvconv: warning: --translit has no effect with --hex" \
        "$ICVCONV" --translit --hex -m "$TESTMOD" -f UTF-8 -t ISO-2022-KR "$IN/translit.utf8"
    same translit-utf8-hex "$OUT" "$EXP/translit-utf8-hex"
    python3 -c 'import sys; open(sys.argv[1], "wb").write("x\u0102y 가\n".encode() * 3000)' "$IN/translit-many.utf8"
    # The designator once, before the first double-byte character.
    python3 -c 'import sys; open(sys.argv[1], "wb").write(b"xABCy \x1b$)C\x0e0!\x0f\n" + b"xABCy \x0e0!\x0f\n" * 2999)' \
        "$EXP/translit-many-utf8"
    check translit-utf8-jobs 0 "" env ICVCONV_CHUNK_BYTES=1000 "$ICVCONV" -j 3 --translit -m "$TESTMOD" -f UTF-8 \
        -t ISO-2022-KR "$IN/translit-many.utf8"
    same translit-utf8-jobs "$OUT" "$EXP/translit-many-utf8"
else
    skipped=$((skipped + 1))
fi

if [[ -n $NOTLMOD ]]; then
    # No library: a warning, once, and the conversion goes on as without it.
    bytes "$EXP/translit-missing-out" 'x?y'
    check translit-missing-out 1 "lacks was replaced or dropped" "$ICVCONV" -m "$NOTLMOD" -f UCS-2LE -t ISO-2022-KR \
        "$IN/translit.ucs"
    same translit-missing-out "$OUT" "$EXP/translit-missing-out"
    check translit-missing 0 "icvconv: warning: --translit has no effect" \
        "$ICVCONV" --translit -m "$NOTLMOD" -f UCS-2LE -t ISO-2022-KR "$IN/translit.ucs"
    same translit-missing "$OUT" "$EXP/translit-missing-out"
    check translit-missing-flags 0 "icvconv: warning: --translit has no effect" \
        "$ICVCONV" --flags=0x4000 -m "$NOTLMOD" -f UCS-2LE -t ISO-2022-KR "$IN/translit.ucs"
    python3 -c 'import sys; open(sys.argv[1], "wb").write(("x\u0102y\n" * 3000).encode("utf-16-le"))' \
        "$IN/translit-many.ucs"
    check translit-missing-jobs 0 "icvconv: warning: --translit has no effect" env ICVCONV_CHUNK_BYTES=1000 \
        "$ICVCONV" -j 3 --translit -m "$NOTLMOD" -f UCS-2LE -t ISO-2022-KR "$IN/translit-many.ucs"
    warnings=$(grep -c warning "$ERR" || true)
    [[ $warnings == 1 ]] && passed=$((passed + 1)) || fail "translit-missing-jobs: $warnings warnings"
else
    skipped=$((skipped + 1))
fi

# --- Installed layout: modules in <prefix>/<libdir>/icv ----------------------
# ICV_MODULEDIR_FROM_BINDIR: that directory seen from bin/ (../lib/icv, or
# ../lib/<triplet>/icv for a build configured for /usr).
PREFIX=$WORK/prefix
MODDIR=$PREFIX/bin/${ICV_MODULEDIR_FROM_BINDIR:-../lib/icv}
mkdir -p "$PREFIX/bin" "$MODDIR"
cp "$ICVCONV" "$PREFIX/bin/icvconv"
BIN_DIR=$(dirname "$ICVCONV")
cp "$BIN_DIR/iso2022kr_ucs2le.so" "$BIN_DIR/ucs2le_iso2022kr.so" "$MODDIR/"
check installed 0 "" "$PREFIX/bin/icvconv" "$IN/sample.kr"
same installed "$OUT" "$EXP/file"
check installed-reverse 0 "" "$PREFIX/bin/icvconv" -f UCS-2LE -t ISO-2022-KR "$EXP/file"
same installed-reverse "$OUT" "$IN/sample.kr"
# -m still wins, and a module next to the program comes first.
check installed-m 2 "icvconv: cannot load module: " "$PREFIX/bin/icvconv" -m "$WORK/no-such-dir" "$IN/sample.kr"
cp "$IN/sample.kr" "$PREFIX/bin/iso2022kr_ucs2le.so"
check installed-beside-first 2 "$PREFIX/bin/iso2022kr_ucs2le.so" "$PREFIX/bin/icvconv" "$IN/sample.kr"
rm "$PREFIX/bin/iso2022kr_ucs2le.so" "$MODDIR/iso2022kr_ucs2le.so"
check installed-missing 2 "$PREFIX/bin/iso2022kr_ucs2le.so" "$PREFIX/bin/icvconv" "$IN/sample.kr"

# --- Usage errors: status 2 -------------------------------------------------
check unknown-long 2 "icvconv: unknown option '--bogus'" "$ICVCONV" --bogus "$IN/sample.kr"
check unknown-short 2 "icvconv: unknown option -- 'z'" "$ICVCONV" -z "$IN/sample.kr"
check missing-argument 2 "icvconv: option requires an argument -- 'f'" "$ICVCONV" -f
check unsupported-pair 2 "icvconv: conversion from UTF-8 to UTF-16 is not supported" \
    "$ICVCONV" -f UTF-8 -t UTF-16 "$IN/sample.kr"
check bad-flags 2 "icvconv: invalid flag value '12x'" "$ICVCONV" --flags=12x "$IN/sample.kr"
check bad-module-dir 2 "icvconv: cannot load module: " "$ICVCONV" -m "$WORK/no-such-dir" "$IN/sample.kr"
check not-a-module 2 "icvconv: cannot load module: " "$ICVCONV" --module-dir="$IN" "$IN/sample.kr"
cp "$IN/sample.kr" "$WORK/victim.kr"
check output-is-input 2 "icvconv: output file $WORK/victim.kr is also an input" \
    "$ICVCONV" -o "$WORK/victim.kr" "$WORK/victim.kr"
same output-is-input "$WORK/victim.kr" "$IN/sample.kr"

# --- Inputs that cannot be opened: left out, status 1 ------------------------
# As in iconv(1), the other inputs are converted; the output is created or
# truncated only once an input is open, so a run whose every input fails
# leaves it as it was, on every path (one thread, the chain, -j).
ABSENT=$WORK/absent.kr
cat "$EXP/file" "$EXP/file" >"$EXP/file-twice"
# left_out NAME MESSAGE EXPECTED-OUTPUT ARGS...: status 1, MESSAGE, and
# $WORK/kept (which held "precious") holds EXPECTED-OUTPUT ("-": unchanged).
left_out() {
    local name=$1 msg=$2 want=$3
    shift 3
    echo precious >"$WORK/kept"
    [[ $want == - ]] && want=$WORK/precious && echo precious >"$want"
    check "$name" 1 "$msg" "$ICVCONV" -o "$WORK/kept" "$@"
    same "$name" "$WORK/kept" "$want"
}
for path in "" "-t UTF-16LE" "-j 4"; do
    # shellcheck disable=SC2086 # the path's options are words
    left_out "missing ${path:-direct}" "icvconv: cannot open $ABSENT: No such file or directory" - $path "$ABSENT"
    # shellcheck disable=SC2086
    left_out "directory ${path:-direct}" "icvconv: cannot read $IN: Is a directory" - $path "$IN"
    # shellcheck disable=SC2086
    left_out "missing-first ${path:-direct}" "icvconv: cannot open $ABSENT" "$EXP/file" $path "$ABSENT" "$IN/sample.kr"
done
left_out missing-between "icvconv: cannot open $ABSENT" "$EXP/file-twice" "$IN/sample.kr" "$ABSENT" "$IN/sample.kr"
check missing-not-created 1 "icvconv: cannot open $ABSENT" "$ICVCONV" -o "$WORK/never" "$ABSENT"
[[ ! -e $WORK/never ]] && passed=$((passed + 1)) || fail "missing-not-created: $WORK/never was created"
check missing-to-stdout 1 "icvconv: cannot open $ABSENT" "$ICVCONV" "$IN/sample.kr" "$ABSENT" "$IN/sample.kr"
same missing-to-stdout "$OUT" "$EXP/file-twice"

# --- An output that is also an input: status 2, nothing written ---------------
# As cat refuses: appended to its own input, icvconv would read its output
# back without end. Standard output and -o alike, on every path.
cp "$IN/sample.kr" "$WORK/victim.kr"
for path in "" "-t UTF-8" "-j 2" "-f UTF-8 -t ISO-2022-KR"; do
    check "append-to-input ${path:-direct}" 2 "icvconv: input file $WORK/victim.kr is also standard output" \
        bash -c '"$1" $3 "$2" >>"$2"' _ "$ICVCONV" "$WORK/victim.kr" "$path"
    same "append-to-input ${path:-direct}" "$WORK/victim.kr" "$IN/sample.kr"
done
check append-to-stdin 2 "icvconv: input file standard input is also standard output" \
    bash -c '"$1" <"$2" >>"$2"' _ "$ICVCONV" "$WORK/victim.kr"
same append-to-stdin "$WORK/victim.kr" "$IN/sample.kr"
check append-among-several 2 "is also standard output" \
    bash -c '"$1" "$3" "$2" >>"$2"' _ "$ICVCONV" "$WORK/victim.kr" "$IN/sample.kr"
same append-among-several "$WORK/victim.kr" "$IN/sample.kr"
# Devices are not files that grow: /dev/null both ways is fine.
check null-both-ways 0 "" bash -c '"$1" /dev/null >/dev/null' _ "$ICVCONV"

# --- Input and output errors: status 3 --------------------------------------
check output-dir-missing 3 "icvconv: cannot open $WORK/no/out" "$ICVCONV" -o "$WORK/no/out" "$IN/sample.kr"
if [[ -w /dev/full ]]; then
    check dev-full 3 "icvconv: write error: No space left on device" "$ICVCONV" -o /dev/full "$IN/sample.kr"
    check dev-full-stdout 3 "icvconv: write error: No space left on device" \
        bash -c '"$1" "$2" >/dev/full' _ "$ICVCONV" "$IN/sample.kr"
    check help-dev-full 3 "icvconv: write error: No space left on device" \
        bash -c '"$1" --help >/dev/full' _ "$ICVCONV"
else
    skipped=$((skipped + 1))
fi

# --- iconv(1)'s option names and messages --------------------------------------
converts code-options "$SAMPLE_UCS" --from-code=ISO-2022-KR --to-code UCS-2LE "$IN/sample.kr"
converts output-empty "$SAMPLE_UCS" --output= "$IN/sample.kr"
converts unique-prefix 'A\x00?\x00B\x00' --repl "$IN/bad.kr"
converts same-option-prefix "$SAMPLE_UCS" --from-c=ISO-2022-KR "$IN/sample.kr"
# option-error NAME MESSAGE ARGS...: status 2 and getopt's own wording.
option_error() {
    local name=$1 msg=$2
    shift 2
    check "$name" 2 "$msg" "$ICVCONV" "$@" "$IN/sample.kr"
}
option_error ambiguous "icvconv: option '--fr' is ambiguous; possibilities: '--from' '--from-code' '--from-hex'" --fr=x
option_error ambiguous-no-value "icvconv: option '--t' is ambiguous" --t
option_error no-argument "icvconv: option '--version' doesn't allow an argument" --version=3
option_error no-argument-prefix "icvconv: option '--verbose' doesn't allow an argument" --verb=1
option_error short-after-long "icvconv: unknown option -- 'z'" --verbose -zq
option_error unknown-with-value "icvconv: unknown option '--bogus=1'" --bogus=1
# ICV_KERNELS: the modules say nothing of a value they do not know;
# icvconv warns, unless -s.
check kernels-unknown 0 "icvconv: warning: ICV_KERNELS=avx3 names no kernel tier (scalar, sse2, ssse3, avx2, avx512)" \
    env ICV_KERNELS=avx3 "$ICVCONV" "$IN/sample.kr"
same kernels-unknown "$OUT" "$EXP/file"
check kernels-unknown-version 0 "ICV_KERNELS=AVX2 names no kernel tier" env ICV_KERNELS=AVX2 "$ICVCONV" -V
check kernels-unknown-silent 0 "" env ICV_KERNELS=avx3 "$ICVCONV" --silent "$IN/sample.kr"
check kernels-known 0 "" env ICV_KERNELS=scalar "$ICVCONV" "$IN/sample.kr"
check list 0 "" "$ICVCONV" -l
for line in "ISO-2022-KR: also csISO2022KR, ISO2022KR" "UCS-2LE: also UNICODELITTLE, UCS2LE"; do
    grep -qF -- "$line" "$OUT" && passed=$((passed + 1)) || fail "list: no line \"$line\""
done

# --- The UTF-8 modules, and the chain on request ----------------------------------
# UTF-8 has modules of its own: the module reads the UTF-8 bytes themselves,
# so hex text is of them and --from-hex can write them. ICVCONV_DIRECT=0
# asks for the chain through the platform's iconv, whose hex text is that
# of the UCS-2LE text between, and -l lists the modules apart; =1 takes
# every module; another value gets a warning and the default.
printf 'A\xc3\xa9\n' >"$IN/e-acute.utf8"
printf 'ANI--C3NI--A9\n' >"$EXP/utf8-direct"
for direct in "" 1 01; do
    warn=""
    [[ $direct == 01 ]] && warn="warning: ICVCONV_DIRECT=01 is neither 0 (the platform's iconv) nor 1 (every module)"
    check "utf8-direct-'$direct'" 0 "$warn" env ICVCONV_DIRECT="$direct" "$ICVCONV" --hex -f UTF8 -t ISO-2022-KR \
        "$IN/e-acute.utf8"
    same "utf8-direct-'$direct'" "$OUT" "$EXP/utf8-direct"
done
check utf8-direct-silent 0 "" env ICVCONV_DIRECT=yes "$ICVCONV" -s --hex -f UTF8 -t ISO-2022-KR "$IN/e-acute.utf8"
same utf8-direct-silent "$OUT" "$EXP/utf8-direct"
check utf8-chain 0 "" env ICVCONV_DIRECT=0 "$ICVCONV" --hex -f UTF-8 -t ISO-2022-KR "$IN/e-acute.utf8"
printf 'ANI--E9NI--00\n' >"$EXP/utf8-chain"
same utf8-chain "$OUT" "$EXP/utf8-chain"
printf 'ANI--C3NI--A9\n' >"$IN/e-acute.hex"
check utf8-from-hex-chain 2 "cannot be used with the platform's iconv" \
    env ICVCONV_DIRECT=0 "$ICVCONV" --from-hex -f ISO-2022-KR -t UTF-8 "$IN/e-acute.hex"
check utf8-from-hex-direct 0 "" "$ICVCONV" --from-hex -f ISO-2022-KR -t utf-8 "$IN/e-acute.hex"
same utf8-from-hex-direct "$OUT" "$IN/e-acute.utf8"
# The UCS-2LE modules stay with ICVCONV_DIRECT=0: no chain stands in for them.
check utf8-chain-ucs2le 0 "" env ICVCONV_DIRECT=0 "$ICVCONV" "$IN/sample.kr"
same utf8-chain-ucs2le "$OUT" "$EXP/file"
check list-chain 0 "" env ICVCONV_DIRECT=0 "$ICVCONV" -l
grep -q '^Direct unless ICVCONV_DIRECT=0' "$OUT" && grep -q '^  UTF-8 to ISO-2022-KR (utf8_iso2022kr.so)' "$OUT" &&
    grep -q '^  ISO-2022-KR to UCS-2LE (iso2022kr_ucs2le.so)' "$OUT" && ! grep -q '^  UTF-8: ' "$OUT" &&
    passed=$((passed + 1)) || fail "list-chain: $(cat "$OUT")"
for direct in "" 1; do
    check "list-direct-'$direct'" 0 "" env ICVCONV_DIRECT="$direct" "$ICVCONV" -l
    ! grep -q '^Direct with\|^Direct unless' "$OUT" && grep -q '^  UTF-8 to ISO-2022-KR (utf8_iso2022kr.so)' "$OUT" &&
        grep -q '^  UTF-8: also UTF8' "$OUT" && passed=$((passed + 1)) || fail "list-direct-'$direct': $(cat "$OUT")"
done

# --- -o -, --version ------------------------------------------------------------
# As in iconv(1), the output "-" is standard output, not a file named "-".
bytes "$IN/dash.kr" "$SAMPLE_KR"
bytes "$EXP/dash" "$SAMPLE_UCS"
ABS_ICVCONV=$(cd "$(dirname "$ICVCONV")" && pwd)/$(basename "$ICVCONV")
cd "$WORK"
check output-dash 0 "" "$ABS_ICVCONV" -o - "$IN/dash.kr"
cd - >/dev/null
same output-dash "$OUT" "$EXP/dash"
[[ ! -e $WORK/- ]] && passed=$((passed + 1)) || fail "output-dash: a file named - was written"
for opt in --version -V; do
    check "version$opt" 0 "" "$ICVCONV" "$opt"
    grep -qxF "icvconv ${ICV_VERSION:?the project version}" "$OUT" && passed=$((passed + 1)) ||
        fail "version$opt: $(head -c 200 "$OUT")"
    grep -qxE 'kernels: (scalar|sse2|ssse3|avx2|avx512)' "$OUT" && passed=$((passed + 1)) ||
        fail "version$opt: no kernels line: $(head -c 200 "$OUT")"
done

# --- Help ---------------------------------------------------------------------
check help 0 "" "$ICVCONV" --help
for word in "Usage: icvconv" --from --to --output --module-dir " -c " --replace " --hex" --from-hex \
    --translit --flags --verbose --jobs "Exit status"; do
    grep -qF -- "$word" "$OUT" && passed=$((passed + 1)) || fail "help: no mention of \"$word\""
done

echo "cli: $passed passed, $failed failed, $skipped skipped"
((failed == 0))
