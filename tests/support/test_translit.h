// What the tests' transliteration library does, keyed by the UCS-4 value of
// a single character. Anything else: no transliteration (result 0).
#pragma once

#include <link.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace test_translit {
constexpr uint32_t TO_A = 0x0100;          // "A"
constexpr uint32_t TO_ABC = 0x0102;        // "ABC"
constexpr uint32_t TO_NOTHING = 0x0104;    // success with an empty result
constexpr uint32_t DECLINED = 0x0106;      // returns 0
constexpr uint32_t TOO_LONG = 0x0108;      // reports 48 bytes (12 values)
constexpr uint32_t RAGGED = 0x010A;        // reports 6 bytes
constexpr uint32_t UNCONVERTIBLE = 0x010C; // "A" then U+10000
constexpr uint32_t TO_ELEVEN = 0x010E;     // "abcdefghijk", the most allowed

// Loading the library sets errno to LOAD_ERRNO and unloading it to
// UNLOAD_ERRNO, as a real library's own initialisation may, so that tests
// see whether the engine keeps the caller's errno across dlopen and dlclose.
// Only the first dlopen and the last dlclose run them.
constexpr int LOAD_ERRNO = ELIBBAD;
constexpr int UNLOAD_ERRNO = ESTALE;

// Whether the library is loaded in this process now. A test that relies on
// it being loaded or unloaded checks this: a descriptor left open elsewhere
// keeps it loaded.
inline bool loaded()
{
    return dl_iterate_phdr(
               [](dl_phdr_info *info, size_t, void *) -> int {
                   const char *slash = std::strrchr(info->dlpi_name, '/');
                   return std::strcmp(slash ? slash + 1 : info->dlpi_name, "libtest_translit.so") == 0;
               },
               nullptr) != 0;
}
} // namespace test_translit
