// The forward conversion looks double-byte codes up by row and cell; its
// answer must be that of searching the pair table, for every inc.
#include <gtest/gtest.h>

#include <cstdint>

#include "encodings/ISO2022-KR.h"
#include "support/ksx1001_pairs.h"

namespace {

// The conversion as written against the pair table alone.
int reference_inc_to_ucs4(uint32_t *ucs4, uint32_t inc)
{
    if (inc < 0x80) {
        *ucs4 = inc;
        return 4;
    }
    const uint32_t e = inc | 0x8080;
    const uint32_t row = (e >> 8) & 0xFF, cell = e & 0xFF;
    if (!(e >= 0xC9FA && e <= 0xC9FE) && (row == 0xC9 || row == 0xFE)) {
        int offset = static_cast<int>(cell) - (row == 0xC9 ? 0xA1 : 0x43);
        if (offset < 0 || offset > 511)
            return 0;
        *ucs4 = 0xF700 + static_cast<uint32_t>(offset);
        return 4;
    }
    int k = iso2022kr_binsearch(e, iso2022kr_euc2uni_tbl(), iso2022kr_euc2uni_len());
    if (k < 0)
        return 0;
    *ucs4 = iso2022kr_euc2uni_tbl()[k][1];
    return 4;
}

TEST(MappingLookup, AgreesWithTheTableSearchForEveryInc)
{
    // Every 16-bit inc, then high incs whose low bytes look like codes.
    auto check = [](uint32_t inc) {
        uint32_t got = 0xDEADBEEF, want = 0xDEADBEEF;
        int len = 0;
        int r = iso2022kr_inc_to_ucs4(&got, &len, inc);
        int w = reference_inc_to_ucs4(&want, inc);
        ASSERT_EQ(r, w) << std::hex << "inc 0x" << inc;
        if (w > 0) {
            ASSERT_EQ(got, want) << std::hex << "inc 0x" << inc;
            ASSERT_EQ(len, 4);
        }
    };
    for (uint32_t inc = 0; inc <= 0xFFFF; ++inc)
        ASSERT_NO_FATAL_FAILURE(check(inc));
    for (uint32_t high : {0x10000u, 0x1C900u, 0x7E0000u, 0xFFFF0000u})
        for (uint32_t low = 0; low <= 0xFFFF; low += 7)
            ASSERT_NO_FATAL_FAILURE(check(high | low));
}

// The reverse conversion looks codes up in two levels; its answer must be
// that of searching the reverse pair table, for every value.
TEST(MappingLookup, ReverseAgreesWithTheTableSearchForEveryValue)
{
    for (uint32_t v = 0; v <= 0x10000; ++v) {
        uint32_t got = 0xDEADBEEF;
        const int r = ucs4_to_iso2022kr_inc(&got, &v, 4);
        if (v < 0x80) {
            ASSERT_EQ(r, 4);
            ASSERT_EQ(got, v);
            continue;
        }
        if (v >= 0xF700 && v <= 0xF8FF)
            continue;  // arithmetic, tested on its own
        const int k = iso2022kr_binsearch(v, iso2022kr_uni2euc_tbl(), iso2022kr_uni2euc_len());
        ASSERT_EQ(r, k < 0 ? 0 : 4) << std::hex << "U+" << v;
        if (k >= 0) {
            ASSERT_EQ(got, iso2022kr_uni2euc_tbl()[k][1] & 0x7F7F) << std::hex << "U+" << v;
        }
    }
}

// The reverse kernels look every unit from U+0080 on up in the two-level
// table and leave those without a code to the per-character path: the
// table must have none for the units that path treats otherwise than by
// the table (byte-order marks, surrogates, the user-defined rows' private
// use) nor below U+0080.
TEST(MappingLookup, ReverseTableHasNoCodeForUnitsThePerCharacterPathHandles)
{
    struct range {
        uint32_t first, last;
    };
    for (const range r : {range{0x0000, 0x007F}, range{0xD800, 0xDFFF}, range{0xF700, 0xF8FF}, range{0xFEFF, 0xFEFF},
                          range{0xFFFE, 0xFFFF}})
        for (uint32_t v = r.first; v <= r.last; ++v)
            ASSERT_EQ(iso2022kr_uni2gl_blocks[iso2022kr_uni2gl_page[v >> 8]][v & 0xFF], 0u) << std::hex << "U+" << v;
}

} // namespace
