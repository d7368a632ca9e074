// A reference model of hex restoration for text made only of characters
// that convert one to one (ASCII) and of byte strings that read as no
// character (designators, SI, byte-order marks), run over the same ops as a
// host run, so that restoration is checked across any split, reset and
// change of flags rather than only for determinism.
//
// The rules it follows, one read at a time:
//   - held characters whose sequence has ended (a reset without output
//     came after them, or neither restoration flag is on) are written as
//     they stand before anything else the next call does;
//   - with ILLEGAL_FROM_HEX or NONID_FROM_HEX on, a character goes on with
//     the held ones (or, with none held, begins anew) when the first of
//     them chooses "IL--" (I, illegal flag) or "NI--" (N, non-identical
//     flag) and the character is the next of the prefix, or at positions 4
//     and 5 a hex digit (either case); it is then held (consumed, nothing
//     written), and the sixth writes the byte they name, raw;
//   - a character that does not go on breaks the held text: the held
//     characters are written on their own first, and the character is
//     then tried as a new start;
//   - a read of no character neither breaks nor completes the text, and
//     neither does a character cut short by the end of a call's input (it
//     is carried to the next call whole);
//   - a flush with an output buffer writes the held characters; one
//     without ends their sequence;
//   - after a raw byte a stateful target may state its shift before the
//     next character and at the next flush (shift_after_raw).
#pragma once

#include <functional>
#include <vector>

#include "host_loop.h"

namespace fuzz {

struct HexModel {
    size_t unit = 1;                                    // bytes per source character, little-endian
    std::vector<Bytes> no_char;                         // byte strings that read as no character
    std::function<bool(uint32_t)> plain;                // a character that converts to itself alone
    std::function<void(Bytes &, uint32_t)> put_char;    // the target form of a character
    int shift_after_raw = -1;                           // the byte written first after a raw byte, or -1
};

// Whether the model handles data: plain characters and the model's
// no-character strings, with at most a piece of a character or of such a
// string cut short at the end.
bool hex_model_applies(const HexModel &model, const Bytes &data);

// The output a host run of `ops` over plan.data must produce, including
// its closing flush.
Bytes hex_model_output(const HexModel &model, const Plan &plan, const std::vector<Op> &ops);

} // namespace fuzz
