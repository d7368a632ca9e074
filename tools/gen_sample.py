#!/usr/bin/env python3
"""Write the bundled ISO-2022-KR sample from plain text.

KS X 1001 characters are taken from their double-byte EUC form (Python's
cp949 codec, as the mapping generator does), shifted in with SO/SI after one
ESC $ ) C at the start. Deterministic; regenerate with

    python3 tools/gen_sample.py > samples/hello.iso2022kr
"""

import sys

TEXT = """ISO-2022-KR sample / 예제
안녕하세요, 세계! 한국어 텍스트입니다.
전자 우편은 7비트로 전송됩니다: ASCII와 KS X 1001.
漢字도 들어 있습니다: 大韓民國.
기호: ①②③ ★ ※ ￦1,000
"""


def encode(text):
    out = bytearray(b"\x1b$)C")
    shifted = False
    for ch in text:
        if ord(ch) < 0x80:
            if shifted:
                out.append(0x0F)
                shifted = False
            out.append(ord(ch))
            continue
        euc = ch.encode("cp949")
        if len(euc) != 2 or not all(0xA1 <= b <= 0xFE for b in euc):
            raise SystemExit(f"{ch!r} is not a KS X 1001 character")
        if not shifted:
            out.append(0x0E)
            shifted = True
        out += bytes(b & 0x7F for b in euc)
    if shifted:
        out.append(0x0F)
    return bytes(out)


if __name__ == "__main__":
    sys.stdout.buffer.write(encode(TEXT))
