// Encodings that exist only for the engine fuzzer, to reach what the
// module's own pair never does: non-identical characters, characters
// without a UCS-4 value, a stateful target with a closing shift, the
// wide-character slots, the direct converter, composition both ways.
//
// "fz", the source (and, read and written by the same descriptor, a target):
//   0x0E / 0x0F   shift in / out; a run of them is a read of its own that
//                 yields no character (like ISO-2022-KR's SO/SI)
//   0x1B x        a two-byte character, inc 0x100 + x (x < 0x80), U+0100 + x;
//                 ESC at the end of the input: EINVAL; x >= 0x80: EILSEQ (2)
//   0x1C n ...    a long character, 2 + (n & 0x1F) bytes in all, whatever
//                 they are: inc 0x15F (the character of ESC 0x5F) for
//                 n < 0x80, else EILSEQ over all of them; cut short: EINVAL.
//                 Its hex text may be too long to write.
//   shifted:      0x21..0x7E is inc 0x200 + b, U+3000 + b, except that an
//                 inc with (inc & 7) == 0 has no UCS-4 value; other bytes
//                 are illegal (EILSEQ, 1)
//   unshifted:    0x00..0x7F is itself; 0x80..0xFF is illegal (EILSEQ, 1)
//   incs 0x300..0x30F are composed values (composition tables below),
//   U+00C0 + (inc - 0x300).
//   read_wchar:   a 16-bit little-endian unit is the inc; U+FEFF reads as no
//                 character, surrogates are illegal; a lone byte is EINVAL.
//   It keeps no bytes in ilseq_bytes, so hex text comes from the bytes of
//   the character's own read.
// "ascii7", a target: U+0000..U+007F, one byte each; anything else is
//   non-identical. A byte counter in its private state, saved and restored
//   around runs.
// "shifty", a target with shift state: ASCII as one byte (SI first when
//   shifted), other values up to U+FFFF as SO (when not shifted) and two
//   bytes big-endian; U+0100..U+015F and values ending in 0xF in
//   U+3000..U+30FF are non-identical; U+0160..U+0167 become the composed
//   target values 0xFFFF0001.., which decomposition (mode 1) expands.
//   Values of 0xFFFF0000 and above that reach output_char are written as
//   ESC 'Z' and their low byte. reset_shift_state writes SI. output_wchar
//   writes two bytes little-endian.
#pragma once

#include <cstdint>

#include "generic_iconv/generic_iconv.h"

namespace fzdesc {

extern const encoding_desc fz_desc;
extern const encoding_desc ascii7_desc;
extern const encoding_desc shifty_desc;

// Direct converters from fz incs to each target: ASCII stays; other incs
// are, by a rule on their low bits, illegal (-1), non-identical (0) or
// converted.
int fz_to_ascii7(uint32_t *target_inc, uint32_t source_inc);
int fz_to_shifty(uint32_t *target_inc, uint32_t source_inc);

// Composition entries to choose tables from. The reading side's sequences
// are fz incs; `ascii` entries hold only ASCII values, which every target
// and both converters take (the flush converts held values and requires
// that they convert).
struct pool_entry {
    compose_entry e;
    bool ascii;
};
extern const pool_entry read_pool[];
extern const int read_pool_len;
// The writing side: composed shifty values and the target incs they stand for.
extern const compose_entry write_pool[];
extern const int write_pool_len;

} // namespace fzdesc
