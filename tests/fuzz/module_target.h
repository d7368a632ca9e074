// The fuzz case shared by the two module targets: a real module, loaded
// through the host layer, driven by a streaming host.
//
// Fuzz input layout:
//   byte 0   flags: bit k selects the k-th of NUL_SKIP, BAD_TO_REPLACEMENT,
//            ILLEGAL_DROP, ILLEGAL_TO_HEX, ILLEGAL_FROM_HEX, NONID_DROP,
//            NONID_TO_HEX, NONID_FROM_HEX
//   byte 1   bit 0 NONID_TRANSLIT; bit 1 also a flag bit without meaning
//            (0x10000); bit 2 well-formed mode (the data is first mapped
//            into well-formed text); bit 3 skip one byte on EILSEQ and go
//            on (else stop); bit 4 open with _icv_open when the flags are 0;
//            bit 5 (reverse) the module built with the test
//            transliteration library; bit 6 hex-text mode (the data is
//            first mapped onto the characters of hex escapes and a few
//            others, as ASCII bytes or UCS-2LE units, and onto what reads
//            as no character: the designator and SI, or a byte-order mark)
//   then the schedule (host_loop.h), then the data.
//
// What each case asserts:
//   - every call: the checks of host_loop.h (counts, pointers, guard
//     bytes, errno, progress, termination, control requests against a
//     model of the flags, a flush that leaves nothing behind);
//   - the run equals a run of the same schedule with 4096 bytes of room
//     per call (output does not depend on the room);
//   - that run equals a run with neighbouring chunks joined: output,
//     error and incomplete-tail offsets, and the non-identical counts
//     added up (when no call failed in either run) do not depend on the
//     split, whatever the flags, resets, control requests and skips;
//   - text of ASCII characters (but SO, SI and ESC) and of what reads as
//     no character (forward: designators and SI; reverse: byte-order
//     marks), always so in hex-text mode: the output equals the reference
//     model of hex restoration (hex_model.h) run over the same ops,
//     whatever the flags;
//   - well-formed mode, forward, no restoration flag ever on: no error, no
//     incomplete tail, and the output equals the platform's iconv(3) on
//     the whole text (resets are left out of the schedule in this mode,
//     and restoration bits out of the control requests);
//   - well-formed mode, reverse, no non-identical or restoration flag ever
//     on: converting the output back with the forward module gives the
//     input (byte-order marks removed), except for characters written as
//     "?", each of which the platform cannot encode as a shared code
//     (resets without output buffer, which drop the shift state without
//     writing SI, are left out of the schedule in this mode).
#pragma once

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "host/icv_host.h"

namespace fuzz {

enum class Direction { forward, reverse };

// The module in the build's bin directory (the reverse one also as built
// with the test transliteration library), loaded once for the process.
const icvhost::Module &module_for(Direction dir, bool test_translit = false);

void module_init(Direction dir);
int module_case(Direction dir, const uint8_t *data, size_t size);

} // namespace fuzz
