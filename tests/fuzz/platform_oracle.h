// The platform's own iconv(3) as an independent oracle, and generators that
// turn arbitrary fuzz bytes into text both sides must convert alike.
#pragma once

#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "tests/support/platform_iconv.h"

namespace fuzz {

using PlatformResult = PlatformResultOf<Bytes>;

// One whole conversion with the platform's iconv (tests/support/
// platform_iconv.h), flushed at the end; a pair that the platform cannot
// open ends the run.
PlatformResult platform_convert(const char *to, const char *from, const Bytes &in);

// GL code pairs (first byte << 8 | second) that the platform decodes and
// that this module maps too: the platform's set without its extra cell
// 0x2268 and without the user-defined rows 0x49 and 0x7E, which the
// platform lacks. Aborts when the platform has no ISO-2022-KR decoder.
const std::vector<uint16_t> &shared_ks_codes();

// Well-formed ISO-2022-KR built from fuzz bytes: optional designator at the
// start, ASCII (NUL included, no ESC/SO/SI) and redundant SI or designators
// in single-byte mode, KS X 1001 pairs from shared_ks_codes() and redundant
// SO in double-byte mode, an optional SI at the end. No designator is ever
// written in double-byte mode, where the two decoders part.
Bytes wellformed_iso2022kr(const Bytes &seed);

// Well-formed UCS-2LE: the fuzz bytes as 16-bit units, with surrogates,
// U+FFFE and U+FFFF folded into ASCII, and U+000E, U+000F and U+001B
// (which ISO-2022-KR cannot carry as characters) turned into "A", and
// U+F759..U+F75D (written with the codes that read back as the five added
// syllables) into "B"; an odd last byte is dropped.
Bytes wellformed_ucs2le(const Bytes &seed);

// Whether the platform encodes the BMP character u into ISO-2022-KR as a
// code this module shares (see shared_ks_codes), or as ASCII.
bool platform_encodes_shared(uint16_t u);

} // namespace fuzz
