// UTF-8 encoding: the functions behind utf8_desc, declared for the engine's
// tests, and what its private block means between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "encodings/encoding_traits.h"

// The private block: the current word and the copy that the engine saves
// before each character and restores when a call fails.
struct utf8_udata {
    uint32_t word;
    uint32_t saved;
};
static_assert(sizeof(utf8_udata) == 8, "the private state is two 32-bit words");

namespace utf8_word {
// Set once the reader has consumed input since open or reset: only a U+FEFF
// at the very start of the input is a signature.
constexpr uint32_t STARTED = 0x1;
}  // namespace utf8_word

int init_utf8_udata(void **udata);
void save_utf8_udata(void *udata);
void restore_utf8_udata(void *udata);
int read_utf8_char(conv_state *st, const unsigned char *inbuf, size_t inbytesleft, uint32_t *inc);
int output_utf8_char(conv_state *st, uint32_t inc, unsigned char *outbuf, size_t outbytesleft);
int utf8_inc_to_ucs4(uint32_t *ucs4, int *ucs4_len, uint32_t inc);
int ucs4_to_utf8_inc(uint32_t *inc, const uint32_t *ucs4, int ucs4_len);

// For hosts: a reader that has consumed nothing still takes a leading
// signature, one that has does not, so only the first converts as a fresh
// one. The writer keeps no state.
inline bool utf8_reader_in_initial_state(const void *udata)
{
    uint32_t word;
    std::memcpy(&word, udata, sizeof word);
    return (word & utf8_word::STARTED) == 0;
}

// The writer keeps no state and has no shift.
static_assert(alignof(utf8_udata) <= alignof(std::max_align_t));
inline constexpr encoding_traits utf8_traits = {
    .desc = &utf8_desc,
    .extras = {.forget_output_shift = nullptr, .udata_size = sizeof(utf8_udata)},
    .source_in_initial_state = utf8_reader_in_initial_state,
    .target_in_initial_state = udata_always_initial,
    .target_in_initial_shift = udata_always_initial,
};
