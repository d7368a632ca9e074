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

// The value of an inc that is a hexadecimal digit of either case, else -1.
// Both encodings' incs are the character codes for ASCII.
inline int ascii_hex_to_int(uint32_t inc)
{
    if (inc >= 0x30 && inc <= 0x39)
        return static_cast<int>(inc - 0x30);
    if (inc >= 0x41 && inc <= 0x46)
        return static_cast<int>(inc - 0x41 + 10);
    if (inc >= 0x61 && inc <= 0x66)
        return static_cast<int>(inc - 0x61 + 10);
    return -1;
}
