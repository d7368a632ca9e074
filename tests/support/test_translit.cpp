// A transliteration library for the tests, loaded through the same dlopen
// path as the real one.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "test_translit.h"

// Answers a single UCS-4 value with a reply fixed by its switch, so a test picks a good, empty,
// malformed or refused result by the character it converts. The load and unload hooks only leave
// marker values in errno.
__attribute__((constructor)) static void disturb_errno_on_load()
{
    errno = test_translit::LOAD_ERRNO;
}

__attribute__((destructor)) static void disturb_errno_on_unload()
{
    errno = test_translit::UNLOAD_ERRNO;
}

extern "C" __attribute__((visibility("default"))) int transliterate(uint32_t *result, int *result_len,
                                                                    const uint32_t *ucs4, int ucs4_len)
{
    using namespace test_translit;
    // Lengths are in bytes: 4 is exactly one value, and two values (8) are declined with both
    // outputs untouched.
    if (ucs4_len != 4)
        return 0;
    auto put = [&](const char *text) {
        int n = static_cast<int>(std::strlen(text));
        for (int k = 0; k < n; ++k)
            result[k] = static_cast<unsigned char>(text[k]);
        *result_len = n * 4;
        return 1;
    };
    switch (ucs4[0]) {
    case TO_A:
        return put("A");
    case TO_ABC:
        return put("ABC");
    case TO_NOTHING:
        *result_len = 0;
        return 1;
    case TOO_LONG:
        // Claims more than the caller's area holds; writes only what fits.
        put("abcdefghijk");
        *result_len = 48;
        return 1;
    case RAGGED:
        // put reports 8 bytes for two values; the 6 set next ends halfway through the second.
        put("AB");
        *result_len = 6;
        return 1;
    case UNCONVERTIBLE:
        result[0] = 'A';
        // One past 0xFFFF, so it fits no single 16-bit unit, while the value before it does.
        result[1] = 0x10000;
        *result_len = 8;
        return 1;
    case TO_ELEVEN:
        return put("abcdefghijk");
    default:
        return 0;
    }
}
