// ISO-2022-KR encoding: private state and the functions behind
// iso2022kr_desc, declared for the engine's tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "encodings/encoding_traits.h"
#include "generic_iconv/icv_assert.h"

struct iso2022kr_states {
    uint32_t _gstate : 4;        // decoder state G0..G3
    uint32_t _saved_gstate : 4;  // resting state to return to after an error
    uint32_t _shift : 4;         // 1: SO in effect on the output
    uint32_t _designated : 8;    // the encoder has written ESC $ ) C
    uint32_t _spare : 12;
};

struct iso2022kr_udata {
    iso2022kr_states curr_states;
    iso2022kr_states saved_states;
};
static_assert(sizeof(iso2022kr_udata) == 8, "the private state is two 32-bit words");

// What of the block lasts between calls, for hosts (iso2022kr_traits).
// As a source only the decoder's mode counts (_saved_gstate follows it, and
// _shift and _designated are the encoder's); as a target only the
// encoder's designation and shift. Open and reset leave every field 0.
inline bool iso2022kr_decoder_in_initial_state(const void *udata)
{
    return static_cast<const iso2022kr_udata *>(udata)->curr_states._gstate == 0;
}
inline bool iso2022kr_encoder_in_initial_state(const void *udata)
{
    const iso2022kr_states &cs = static_cast<const iso2022kr_udata *>(udata)->curr_states;
    return cs._shift == 0 && cs._designated == 0;
}
// Whether the encoder's output is in its initial shift state (SI): a reset
// writes nothing for it. An unknown shift (after restored raw bytes) is not.
inline bool iso2022kr_encoder_in_initial_shift(const void *udata)
{
    return static_cast<const iso2022kr_udata *>(udata)->curr_states._shift == 0;
}

// The grammar of the bytes that are no characters, written once for the
// decoder, the encoder and the run kernels.
namespace iso2022kr {

constexpr unsigned char ESC = 0x1B;
constexpr unsigned char SO = 0x0E;
constexpr unsigned char SI = 0x0F;
constexpr unsigned char DESIGNATOR[4] = {0x1B, 0x24, 0x29, 0x43};
enum : uint32_t { G0 = 0, G1 = 1, G2 = 2, G3 = 3 };
// _shift of the encoder when bytes it did not write (restored hex text)
// stand in its output: neither SO (1) nor SI (0), so the next character
// writes its shift byte.
constexpr uint32_t SHIFT_UNKNOWN = 2;

enum class control { none, shift, designator, cut_short };

// The designator or shift byte at p, of the `avail` bytes there, read as
// the decoder reads it: its effect is applied to cs and *len is its length.
// `cut_short`: the start of a designator that the end of the input cuts
// (nothing applied); `none`: any other byte, a failing escape included.
inline control read_control(const unsigned char *p, size_t avail, iso2022kr_states &cs, size_t *len)
{
    const unsigned char b = *p;
    if (b == SO || b == SI) {
        // SO and SI read in double-byte mode also set the shift on record.
        if (cs._gstate == G2)
            cs._shift = b == SO ? 1 : 0;
        cs._gstate = b == SO ? G2 : G0;
        ICV_ASSERT(cs._gstate == G0 || cs._gstate == G2);
        cs._saved_gstate = cs._gstate;  // the resting state after an error
        *len = 1;
        return control::shift;
    }
    if (b != ESC)
        return control::none;
    const size_t after = avail - 1 < 3 ? avail - 1 : 3;
    for (size_t k = 1; k <= after; ++k)
        if (p[k] != DESIGNATOR[k])
            return control::none;
    if (after < 3)
        return control::cut_short;
    // The designator always returns the decoder to single-byte mode.
    cs._gstate = G0;
    cs._saved_gstate = G0;
    *len = 4;
    return control::designator;
}

// The encoder's fields that its shift bytes depend on and change.
struct output_shift {
    uint32_t shift;       // _shift: 0 SI, 1 SO, SHIFT_UNKNOWN
    uint32_t designated;  // _designated
};

// The bytes that the encoder writes before a character of the given mode:
// the designator the first time, then SO; or SI. `next` is its state once
// the character is written. Returns their count (at most 5).
inline size_t shift_prefix(output_shift cs, bool double_byte, unsigned char *seq, output_shift *next)
{
    size_t n = 0;
    *next = cs;
    if (!double_byte) {
        if (cs.shift != 0)  // SO in effect, or unknown
            seq[n++] = SI;
        next->shift = 0;
        return n;
    }
    if (cs.designated == 0) {
        for (; n < 4; ++n)
            seq[n] = DESIGNATOR[n];
        next->designated = 1;
    }
    if (cs.shift != 1)
        seq[n++] = SO;
    next->shift = 1;
    return n;
}

}  // namespace iso2022kr

int init_iso2022kr_udata(void **udata);
void save_iso2022kr_udata(void *udata);
void restore_iso2022kr_udata(void *udata);
int read_iso2022kr_char(conv_state *st, const unsigned char *inbuf, size_t inbytesleft, uint32_t *inc);
int output_iso2022kr_char(conv_state *st, uint32_t inc, unsigned char *outbuf, size_t outbytesleft);
int reset_iso2022kr_shift_state(conv_state *st, unsigned char *outbuf, size_t outbytesleft);
int iso2022kr_inc_to_ucs4(uint32_t *ucs4, int *ucs4_len, uint32_t inc);
int ucs4_to_iso2022kr_inc(uint32_t *inc, const uint32_t *ucs4, int ucs4_len);
// Raw bytes now stand in the encoder's output: its shift is unknown.
void forget_iso2022kr_output_shift(void *udata);

static_assert(alignof(iso2022kr_udata) <= alignof(std::max_align_t));
inline constexpr encoding_traits iso2022kr_traits = {
    .desc = &iso2022kr_desc,
    .extras = {.forget_output_shift = forget_iso2022kr_output_shift, .udata_size = sizeof(iso2022kr_udata)},
    .source_in_initial_state = iso2022kr_decoder_in_initial_state,
    .target_in_initial_state = iso2022kr_encoder_in_initial_state,
    .target_in_initial_shift = iso2022kr_encoder_in_initial_shift,
};

// The encoder's two-level table (GL code of a UCS-2 value v at
// blocks[page[v >> 8]][v & 0xFF], 0: none), for the run kernels.
extern const uint8_t (&iso2022kr_uni2gl_page)[256];
extern const uint16_t (&iso2022kr_uni2gl_blocks)[146][256];

// The encoder's table and its search, for the tests (the forward pairs
// live on the test side: tests/support/ksx1001_pairs.h).
int iso2022kr_binsearch(uint32_t key, const uint32_t (*tbl)[2], int count);
