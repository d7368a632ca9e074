// What the tests' transliteration library does, keyed by the UCS-4 value of
// a single character. Anything else: no transliteration (result 0).
#pragma once

#include <cstdint>

namespace test_translit {
constexpr uint32_t TO_A = 0x0100;          // "A"
constexpr uint32_t TO_ABC = 0x0102;        // "ABC"
constexpr uint32_t TO_NOTHING = 0x0104;    // success with an empty result
constexpr uint32_t DECLINED = 0x0106;      // returns 0
constexpr uint32_t TOO_LONG = 0x0108;      // reports 48 bytes (12 values)
constexpr uint32_t RAGGED = 0x010A;        // reports 6 bytes
constexpr uint32_t UNCONVERTIBLE = 0x010C; // "A" then U+10000
constexpr uint32_t TO_ELEVEN = 0x010E;     // "abcdefghijk", the most allowed
} // namespace test_translit
