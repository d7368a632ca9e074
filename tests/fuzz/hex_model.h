// A reference model of hex restoration for text made only of characters
// that convert one to one (ASCII), run over the same ops as a host run, so
// that restoration is checked across any split, reset and change of flags
// rather than only for determinism.
//
// The rules it follows, per converting call, at every character:
//   - with ILLEGAL_FROM_HEX or NONID_FROM_HEX on, collect from the held
//     characters on: the first one chooses "IL--" (I, illegal flag) or
//     "NI--" (N, non-identical flag); positions 0..3 must equal the prefix,
//     4 and 5 be hex digits (either case);
//   - six collected: the byte they name is written; all of it consumed;
//   - the call's input ends first (at its end, not inside a character):
//     what was collected is held for the next call;
//   - anything else, a character cut short by the end of the input
//     included: the held characters are written as they are, then the
//     first character of this attempt, and the next attempt starts after
//     that character;
//   - a flush with an output buffer writes the held characters; one
//     without keeps them.
#pragma once

#include <functional>
#include <vector>

#include "host_loop.h"

namespace fuzz {

struct HexModel {
    size_t unit = 1;                                    // bytes per source character, little-endian
    std::function<void(Bytes &, uint32_t)> put_char;    // the target form of a character
};

// Whether every character of data is one the model handles: a value below
// 0x80 other than SO, SI and ESC.
bool hex_model_applies(const Bytes &data, size_t unit);

// The output a host run of `ops` over plan.data must produce, including
// its closing flush.
Bytes hex_model_output(const HexModel &model, const Plan &plan, const std::vector<Op> &ops);

} // namespace fuzz
