// UCS-2 little-endian encoding: the functions behind ucs2le_desc, declared
// for the engine's tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "encodings/encoding_traits.h"

// Whether a value is a UCS-2 unit that stands for a character: below
// 0x10000, not a surrogate, and neither U+FFFE nor U+FFFF. The reader, the
// encoder's conversion from UCS-4 and the run kernels ask this.
constexpr bool ucs2_unit_is_character(uint32_t v)
{
    return v < 0xFFFE && (v < 0xD800 || v > 0xDFFF);
}

// The private block that init_unicode_udata allocates: two 32-bit words.
constexpr size_t UNICODE_UDATA_SIZE = 8;
int init_unicode_udata(void **udata);
int read_ucs2_char(conv_state *st, const unsigned char *inbuf, size_t inbytesleft, uint32_t *inc);
int output_ucs2_char(conv_state *st, uint32_t inc, unsigned char *outbuf, size_t outbytesleft);
int ucs2_inc_to_ucs4(uint32_t *ucs4, int *ucs4_len, uint32_t inc);
int ucs4_to_ucs2_inc(uint32_t *inc, const uint32_t *ucs4, int ucs4_len);

// The first word of the private block holds three 4-bit fields in its low
// bits: byte order assigned, little-endian, byte-order mark written (or
// never due). The first character read or written sets all three.
namespace ucs2_word {
constexpr uint32_t ENDIANNESS_ASSIGNED = 0x00F;
constexpr uint32_t LITTLE_ENDIAN_FIELD = 0x0F0;
constexpr uint32_t BOM_WRITTEN = 0xF00;
constexpr uint32_t ALL_FIELDS = ENDIANNESS_ASSIGNED | LITTLE_ENDIAN_FIELD | BOM_WRITTEN;
constexpr uint32_t SETTLED_LE = 0x111;
} // namespace ucs2_word

// For run kernels and hosts: whether a UCS-2 state reads or writes
// little-endian with no byte-order mark due (settled), is still fresh (the
// first character settles it that way, so it converts alike), or neither.
enum class ucs2_state { fresh, settled_le, other };
inline ucs2_state ucs2_state_of(const void *udata)
{
    uint32_t word;
    std::memcpy(&word, udata, sizeof word);
    const uint32_t fields = word & ucs2_word::ALL_FIELDS;
    if (fields == 0)
        return ucs2_state::fresh;
    return fields == ucs2_word::SETTLED_LE ? ucs2_state::settled_le : ucs2_state::other;
}
// Settles a fresh state as the first character read or written would.
void settle_ucs2(void *udata);

// A settled little-endian state converts as a fresh one, on either side;
// UCS-2 has no shift.
inline bool ucs2_in_initial_state(const void *udata)
{
    return ucs2_state_of(udata) != ucs2_state::other;
}
inline constexpr encoding_traits ucs2le_traits = {
    .desc = &ucs2le_desc,
    .extras = {.forget_output_shift = nullptr, .udata_size = UNICODE_UDATA_SIZE},
    .source_in_initial_state = ucs2_in_initial_state,
    .target_in_initial_state = ucs2_in_initial_state,
    .target_in_initial_shift = udata_always_initial,
};
