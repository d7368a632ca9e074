// UCS-2 little-endian encoding: the functions behind ucs2le_desc, declared
// for the engine's tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "generic_iconv/generic_iconv.h"

// The private block that init_unicode_udata allocates: two 32-bit words.
constexpr size_t UNICODE_UDATA_SIZE = 8;
int init_unicode_udata(void **udata);
int read_ucs2_char(conv_state *st, const unsigned char *inbuf, size_t inbytesleft, uint32_t *inc);
int output_ucs2_char(conv_state *st, uint32_t inc, unsigned char *outbuf, size_t outbytesleft);
int ucs2_inc_to_ucs4(uint32_t *ucs4, int *ucs4_len, uint32_t inc);
int ucs4_to_ucs2_inc(uint32_t *inc, const uint32_t *ucs4, int ucs4_len);

// For run kernels: whether a UCS-2 state reads or writes little-endian with
// no byte-order mark due (settled), is still fresh (the first character
// settles it that way), or neither.
enum class ucs2_state { fresh, settled_le, other };
ucs2_state ucs2_state_of(const void *udata);
// Settles a fresh state as the first character read or written would.
void settle_ucs2(void *udata);
