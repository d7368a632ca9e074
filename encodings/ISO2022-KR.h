// ISO-2022-KR encoding: private state and the functions behind
// iso2022kr_desc, declared for the engine's tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "generic_iconv/generic_iconv.h"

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

// What of the block lasts between calls, for hosts (host/icv_state.cpp).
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

// The engine's run kernels between ISO-2022-KR and UCS-2LE.
size_t iso2022kr_to_ucs2le_run(conv_state *st, const unsigned char *in, size_t inleft, unsigned char *out,
                               size_t outleft, size_t *written);
size_t ucs2le_to_iso2022kr_run(conv_state *st, const unsigned char *in, size_t inleft, unsigned char *out,
                               size_t outleft, size_t *written);

// The encoder's table and its search, for the tests (the forward pairs
// live on the test side: tests/support/ksx1001_pairs.h).
int iso2022kr_binsearch(uint32_t key, const uint32_t (*tbl)[2], int count);
