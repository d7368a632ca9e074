// Helpers shared by the encodings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "generic_iconv/icv_assert.h"

// Packs up to four bytes into an inc, first byte highest.
inline uint32_t mb_to_inc(const unsigned char *bytes, size_t len)
{
    ICV_ASSERT(len <= 4);
    uint32_t inc = 0;
    for (size_t k = 0; k < len; ++k)
        inc = (inc << 8) + bytes[k];
    return inc;
}
