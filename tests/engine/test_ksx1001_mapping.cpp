// The KS X 1001 mapping: the content of both pair tables checked against
// the published row layout and reference checkpoints, the user-defined rows,
// the search, and the hexadecimal-digit slot of both descriptors.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "encodings/ISO2022-KR.h"
#include "encodings/UCS-2.h"
#include "support/ksx1001_pairs.h"

namespace {

// Lies above U+10FFFF, so it cannot be mistaken for a converted character; an output that still
// holds it was left alone.
constexpr uint32_t UNTOUCHED = 0xDEADBEEFu;
// Entries in each of the two pair tables, and the sum of the counts in row_ranges.
constexpr int TOTAL = 8231;

// A run of rows that share the same cell layout, in EUC form, where both bytes have the high bit
// set.
struct RowRange {
    unsigned first_row, last_row;
    std::vector<std::pair<unsigned, unsigned>> cells;  // per row, inclusive
    int count;                                         // entries in the whole range
};

// The ranges cover rows 0xA1 to 0xFE without gap or overlap. Row 0xA5, for example, has 10 + 10 +
// 24 + 24 = 68 cells, and rows 0xCA to 0xFD are 52 rows of 94 cells, 4888. An empty cell list
// states that the table must hold nothing there, as for row 0xFE, whose values are computed
// instead.
const RowRange row_ranges[] = {
    {0xA1, 0xA1, {{0xA1, 0xFE}}, 94},
    {0xA2, 0xA2, {{0xA1, 0xE7}}, 71},
    {0xA3, 0xA3, {{0xA1, 0xFE}}, 94},
    {0xA4, 0xA4, {{0xA1, 0xFE}}, 94},
    {0xA5, 0xA5, {{0xA1, 0xAA}, {0xB0, 0xB9}, {0xC1, 0xD8}, {0xE1, 0xF8}}, 68},
    {0xA6, 0xA6, {{0xA1, 0xE4}}, 68},
    {0xA7, 0xA7, {{0xA1, 0xEF}}, 79},
    {0xA8, 0xA8, {{0xA1, 0xA4}, {0xA6, 0xA6}, {0xA8, 0xAF}, {0xB1, 0xFE}}, 91},
    {0xA9, 0xA9, {{0xA1, 0xFE}}, 94},
    {0xAA, 0xAA, {{0xA1, 0xF3}}, 83},
    {0xAB, 0xAB, {{0xA1, 0xF6}}, 86},
    {0xAC, 0xAC, {{0xA1, 0xC1}, {0xD1, 0xF1}}, 66},
    {0xAD, 0xAF, {}, 0},
    {0xB0, 0xC8, {{0xA1, 0xFE}}, 2350},
    {0xC9, 0xC9, {{0xFA, 0xFE}}, 5},
    {0xCA, 0xFD, {{0xA1, 0xFE}}, 4888},
    {0xFE, 0xFE, {}, 0},
};

// Both bounds are inclusive, and a range without cells accepts nothing.
bool cell_listed(const RowRange &r, unsigned cell)
{
    for (auto [lo, hi] : r.cells)
        if (cell >= lo && cell <= hi)
            return true;
    return false;
}

// The forward table pairs an EUC code in column 0 with its Unicode value in column 1.
const uint32_t (*fwd())[2] { return iso2022kr_euc2uni_tbl(); }
// The reverse table has the columns swapped: Unicode value first, EUC code second.
const uint32_t (*rev())[2] { return iso2022kr_uni2euc_tbl(); }

TEST(Ksx1001Table, RowRangesHoldExactlyTheListedCells)
{
    // Stops the test on a mismatch, since the code below indexes the table up to TOTAL - 1.
    ASSERT_EQ(iso2022kr_euc2uni_len(), TOTAL);
    const auto *t = fwd();
    EXPECT_EQ(t[0][0], 0xA1A1u);
    EXPECT_EQ(t[TOTAL - 1][0], 0xFDFEu);

    int accounted = 0;
    for (const RowRange &r : row_ranges) {
        SCOPED_TRACE(testing::Message() << "rows 0x" << std::hex << r.first_row << "..0x" << r.last_row);
        int listed = 0;
        for (auto [lo, hi] : r.cells)
            listed += static_cast<int>(hi - lo + 1);
        // Checks the expectations against themselves first, so that a typing error in row_ranges
        // is not taken for a table error. Rows 0xB0 to 0xC8 give 94 * 25 = 2350.
        ASSERT_EQ(listed * static_cast<int>(r.last_row - r.first_row + 1), r.count) << "test data";

        int in_range = 0;
        for (int i = 0; i < TOTAL; ++i) {
            const unsigned row = t[i][0] >> 8, cell = t[i][0] & 0xFF;
            if (row < r.first_row || row > r.last_row)
                continue;
            ++in_range;
            EXPECT_TRUE(cell_listed(r, cell)) << "unexpected cell 0x" << std::hex << t[i][0];
        }
        // An equal count together with the cell check above means that no listed cell is missing,
        // provided codes do not repeat, which the next test establishes.
        EXPECT_EQ(in_range, r.count);
        accounted += in_range;
    }
    // An entry in a row outside all the ranges is skipped by each pass of the loop, so it would
    // leave this sum short.
    EXPECT_EQ(accounted, TOTAL) << "entries outside rows 0xA1..0xFE";
}

TEST(Ksx1001Table, CodesStrictlyAscendingValuesUniqueAndInRange)
{
    const auto *t = fwd();
    std::vector<uint32_t> values;
    int compat = 0;
    for (int i = 0; i < TOTAL; ++i) {
        if (i > 0) {
            // Strict order is what the binary search relies on, and it also rules out duplicate
            // codes.
            EXPECT_LT(t[i - 1][0], t[i][0]) << "at index " << i;
        }
        EXPECT_GE(t[i][0] & 0xFF, 0xA1u);
        EXPECT_LE(t[i][0] & 0xFF, 0xFEu);
        const uint32_t v = t[i][1];
        EXPECT_FALSE(v >= 0xD800 && v <= 0xDFFF) << std::hex << t[i][0] << " -> surrogate " << v;
        // Private use values do not belong in the table: the user-defined rows get theirs by
        // arithmetic.
        EXPECT_FALSE(v >= 0xE000 && v <= 0xF8FF) << std::hex << t[i][0] << " -> private use " << v;
        if (v >= 0xF900 && v <= 0xFA0B) {
            ++compat;
            EXPECT_GE(t[i][0], 0xCAA1u) << "compatibility ideograph outside the Hanja rows";
        }
        values.push_back(v);
    }
    // U+F900 to U+FA0B is 268 values, so with the uniqueness check below this count means that
    // each of them occurs.
    EXPECT_EQ(compat, 268);
    // Sorting puts equal values next to each other for adjacent_find and leaves the smallest and
    // largest at the ends.
    std::sort(values.begin(), values.end());
    EXPECT_EQ(std::adjacent_find(values.begin(), values.end()), values.end()) << "a Unicode value occurs twice";
    // The smallest value lies above 0x7F, so ASCII is not in the table; the conversions handle it
    // separately.
    EXPECT_EQ(values.front(), 0x00A1u);
    EXPECT_EQ(values.back(), 0xFFE6u);
}

// Covers rows 0xB0 to 0xC8 only. The five added syllables sit in row 0xC9 with values from the
// middle of this range, so they would break the order.
TEST(Ksx1001Table, HangulRowsAscendWithTheCode)
{
    const auto *t = fwd();
    const int first = iso2022kr_binsearch(0xB0A1, t, TOTAL);
    const int last = iso2022kr_binsearch(0xC8FE, t, TOTAL);
    ASSERT_GE(first, 0);
    // Also fails when the last code is not found, as -1 cannot give this count.
    ASSERT_EQ(last - first + 1, 2350);
    EXPECT_EQ(t[first][1], 0xAC00u);
    EXPECT_EQ(t[last][1], 0xD79Du);
    for (int i = first + 1; i <= last; ++i)
        EXPECT_LT(t[i - 1][1], t[i][1]) << "at 0x" << std::hex << t[i][0];
}

// An inc and its expected character. Double-byte incs are mostly in GL form, with the high bits
// clear: 0x3021 stands for EUC 0xB0A1.
struct Mapped {
    uint32_t inc;
    uint32_t ucs4;
};

// Reference values of the published KS X 1001 mapping: first and last
// cells of each row range, the entries that set this mapping apart, the
// user-defined rows and the five added syllables.
const Mapped checkpoints[] = {
    {0x00, 0x0000}, {0x41, 0x0041}, {0x7F, 0x007F},
    {0x2121, 0x3000}, {0x217E, 0xFFE2},
    {0x2221, 0x21D2}, {0x2265, 0x2121}, {0x2266, 0x20AC}, {0x2267, 0x00AE}, {0x222E, 0x00A1},
    {0x2321, 0xFF01}, {0x235C, 0xFFE6}, {0x237E, 0xFFE3},
    {0x2421, 0x3131}, {0x2454, 0x3164}, {0x247E, 0x318E},
    {0x2521, 0x2170}, {0x252A, 0x2179}, {0x2530, 0x2160}, {0x2539, 0x2169},
    {0x2541, 0x0391}, {0x2558, 0x03A9}, {0x2561, 0x03B1}, {0x2578, 0x03C9},
    {0x2621, 0x2500}, {0x2664, 0x254A},
    {0x2721, 0x3395}, {0x276F, 0x33C6},
    {0x2821, 0x00C6}, {0x2824, 0x0126}, {0x2826, 0x0132}, {0x2828, 0x013F}, {0x282F, 0x014A},
    {0x2831, 0x3260}, {0x287E, 0x215E},
    {0x2921, 0x00E6}, {0x297E, 0x2084},
    {0x2A21, 0x3041}, {0x2A73, 0x3093},
    {0x2B21, 0x30A1}, {0x2B76, 0x30F6},
    {0x2C21, 0x0410}, {0x2C41, 0x042F}, {0x2C51, 0x0430}, {0x2C71, 0x044F},
    {0x3021, 0xAC00}, {0x307E, 0xAD06}, {0x4821, 0xD624}, {0x487E, 0xD79D},
    {0x4A21, 0x4F3D}, {0x4A7E, 0x9F95}, {0x4B50, 0xF900}, {0x7C29, 0xFA0B}, {0x7D21, 0x723B}, {0x7D7E, 0x8A70},
    // Distinguishing entries.
    {0x2124, 0x00B7}, {0x2129, 0x00AD}, {0x212A, 0x2015}, {0x212C, 0xFF3C}, {0x212D, 0x223C},
    {0x214B, 0xFFE0}, {0x214C, 0xFFE1}, {0x214D, 0xFFE5}, {0x2226, 0xFF5E},
    // User-defined rows, and the added syllables at the end of row 0x49.
    {0x4921, 0xF700}, {0x4950, 0xF72F}, {0x4979, 0xF758},
    {0x497A, 0xB894}, {0x497B, 0xC330}, {0x497C, 0xC3BC}, {0x497D, 0xC4D4}, {0x497E, 0xCB2C},
    {0x7E21, 0xF75E}, {0x7E50, 0xF78D}, {0x7E7E, 0xF7BB},
    // The EUC form is accepted as well.
    {0xB0A1, 0xAC00}, {0xA1A1, 0x3000}, {0xC9A1, 0xF700}, {0xC9FE, 0xCB2C}, {0xFEFE, 0xF7BB},
};

TEST(Ksx1001IncToUcs4, Checkpoints)
{
    for (const Mapped &m : checkpoints) {
        uint32_t ucs4 = UNTOUCHED;
        // A length that no conversion returns, so the check below proves that it was set.
        int len = -7;
        // Both the result and the length are 4, the size in bytes of one UCS-4 value.
        EXPECT_EQ(iso2022kr_inc_to_ucs4(&ucs4, &len, m.inc), 4) << std::hex << "inc 0x" << m.inc;
        EXPECT_EQ(ucs4, m.ucs4) << std::hex << "inc 0x" << m.inc;
        EXPECT_EQ(len, 4);
    }
}

TEST(Ksx1001IncToUcs4, UnmappedCodesHaveNoValue)
{
    // Several of these sit right beside a valid cell, such as 0x2120 before 0x2121 and 0x252B
    // after 0x252A, to catch bounds that are off by one. 0x0080 is the first value past the ASCII
    // range.
    const uint32_t unmapped[] = {
        0x2268, 0x2D21, 0x2B77,                  // named gaps
        0x2120, 0x217F, 0x227E,                  // outside the cells of a row
        0x252B, 0x252F, 0x253A, 0x2540, 0x2559, 0x2560, 0x2579, 0x257E,
        0x2665, 0x2770, 0x2825, 0x2827, 0x2830, 0x2A74, 0x2C42, 0x2C50, 0x2C72,
        0x2D7E, 0x2E21, 0x2F7E,                  // empty rows 0x2D..0x2F
        0x4920,                                  // below the user-defined cells
        0x0080, 0x00FF, 0x8080,
    };
    for (uint32_t inc : unmapped) {
        uint32_t ucs4 = UNTOUCHED;
        int len = -7;
        EXPECT_EQ(iso2022kr_inc_to_ucs4(&ucs4, &len, inc), 0) << std::hex << "inc 0x" << inc;
        // A failed lookup must write neither output.
        EXPECT_EQ(ucs4, UNTOUCHED);
        EXPECT_EQ(len, -7);
    }
}

// Over every pair of GL bytes: a value exactly for the table's codes and
// the two user-defined rows.
TEST(Ksx1001IncToUcs4, EveryGlCode)
{
    const auto *t = fwd();
    for (uint32_t row = 0x21; row <= 0x7E; ++row) {
        for (uint32_t cell = 0x21; cell <= 0x7E; ++cell) {
            const uint32_t inc = row << 8 | cell;
            uint32_t expected = 0;
            bool has = true;
            // Cells 0x21 to 0x79 hold 89 computed values, U+F700 to U+F758. Cells 0x7A to 0x7E of
            // this row are the added syllables and take the table branch. Row 0x7E continues at
            // U+F75E, which is 0xF700 + 94, as if row 0x49 had been computed in full.
            if (row == 0x49 && cell <= 0x79)
                expected = 0xF700 + (cell - 0x21);
            else if (row == 0x7E)
                expected = 0xF75E + (cell - 0x21);
            else {
                // Setting the high bits turns the GL code into the table's EUC form, for example
                // 0x3021 into 0xB0A1.
                const int k = iso2022kr_binsearch(inc | 0x8080, t, TOTAL);
                has = k >= 0;
                if (has)
                    expected = t[k][1];
            }
            uint32_t ucs4 = UNTOUCHED;
            int len = 0;
            const int r = iso2022kr_inc_to_ucs4(&ucs4, &len, inc);
            // A fatal assertion, so a broken mapping stops at the first bad code rather than
            // reporting up to 8836 of them.
            ASSERT_EQ(r, has ? 4 : 0) << std::hex << "inc 0x" << inc;
            if (has) {
                ASSERT_EQ(ucs4, expected) << std::hex << "inc 0x" << inc;
            }
        }
    }
}

// Equal length, distinct keys and a hit for each forward entry together leave no place for extra
// entries in the reverse table.
TEST(Ksx1001ReverseTable, IsTheInverseSortedByUnicode)
{
    ASSERT_EQ(iso2022kr_uni2euc_len(), TOTAL);
    const auto *r = rev();
    // The order is checked first because the searches below depend on it.
    for (int i = 1; i < TOTAL; ++i)
        ASSERT_LT(r[i - 1][0], r[i][0]) << "at index " << i;
    const auto *t = fwd();
    for (int i = 0; i < TOTAL; ++i) {
        const int k = iso2022kr_binsearch(t[i][1], r, TOTAL);
        ASSERT_GE(k, 0) << std::hex << "U+" << t[i][1] << " missing";
        EXPECT_EQ(r[k][1], t[i][0]) << std::hex << "U+" << t[i][1];
    }
}

TEST(Ksx1001Ucs4ToInc, EveryForwardValueConvertsBack)
{
    const auto *t = fwd();
    for (int i = 0; i < TOTAL; ++i) {
        uint32_t inc = UNTOUCHED;
        const uint32_t v = t[i][1];
        ASSERT_EQ(ucs4_to_iso2022kr_inc(&inc, &v, 4), 4) << std::hex << "U+" << v;
        // The encoder's incs are in GL form, so the high bits of the table's code are dropped:
        // 0xB0A1 becomes 0x3021.
        ASSERT_EQ(inc, t[i][0] & 0x7F7F) << std::hex << "U+" << v;
    }
}

// Expected outcome of a reverse conversion: result 4 with the inc, or result 0 with the output
// left as it was.
struct Reverse {
    uint32_t ucs4;
    int result;
    uint32_t inc;
};

TEST(Ksx1001Ucs4ToInc, Checkpoints)
{
    // Besides the neighbours of mapped values, the list has 0x1AC00 and 0x1F700. Their low 16 bits
    // are mapped, so a lookup that truncated the value would wrongly return 0x3021 or 0x4921.
    const Reverse cases[] = {
        {0x0000, 4, 0x00}, {0x0041, 4, 0x41}, {0x007F, 4, 0x7F},
        {0x3000, 4, 0x2121}, {0xAC00, 4, 0x3021}, {0x20AC, 4, 0x2266}, {0x00A1, 4, 0x222E},
        {0xFFE6, 4, 0x235C}, {0xF900, 4, 0x4B50}, {0x8A70, 4, 0x7D7E},
        {0xB894, 4, 0x497A}, {0xCB2C, 4, 0x497E},
        {0xF700, 4, 0x4921}, {0xF758, 4, 0x4979},
        {0xF75E, 4, 0x7E21}, {0xF7BB, 4, 0x7E7E},
        // No code; U+F759..U+F75D would name the cells of the added syllables.
        {0xF759, 0, UNTOUCHED}, {0xF75B, 0, UNTOUCHED}, {0xF75D, 0, UNTOUCHED},
        {0x0080, 0, UNTOUCHED}, {0x00A0, 0, UNTOUCHED}, {0x327E, 0, UNTOUCHED}, {0xAC03, 0, UNTOUCHED},
        {0xE000, 0, UNTOUCHED}, {0xF6FF, 0, UNTOUCHED}, {0xF7BC, 0, UNTOUCHED}, {0xF8FF, 0, UNTOUCHED},
        {0xD800, 0, UNTOUCHED}, {0xFFFF, 0, UNTOUCHED}, {0x10000, 0, UNTOUCHED}, {0x1AC00, 0, UNTOUCHED},
        {0x1F700, 0, UNTOUCHED}, {0xFFFFFFFF, 0, UNTOUCHED},
    };
    for (const Reverse &c : cases) {
        uint32_t inc = UNTOUCHED;
        EXPECT_EQ(ucs4_to_iso2022kr_inc(&inc, &c.ucs4, 4), c.result) << std::hex << "U+" << c.ucs4;
        EXPECT_EQ(inc, c.inc) << std::hex << "U+" << c.ucs4;
    }
}

TEST(Ksx1001Ucs4ToInc, LengthIsNotExamined)
{
    const uint32_t v = 0xAC00;
    // The value is read in full whatever length is passed, even 0 or a negative one.
    for (int len : {0, 4, 8, -1}) {
        uint32_t inc = UNTOUCHED;
        EXPECT_EQ(ucs4_to_iso2022kr_inc(&inc, &v, len), 4);
        EXPECT_EQ(inc, 0x3021u);
    }
}

// The private use values are arithmetic in both directions, except the five
// whose cells hold the added syllables: they have no code, so that nothing
// silently becomes a syllable.
TEST(Ksx1001Ucs4ToInc, UserDefinedValuesRoundTrip)
{
    // The range is 188 values, two rows of 94 cells; 183 of them convert back and forth.
    for (uint32_t v = 0xF700; v <= 0xF7BB; ++v) {
        uint32_t inc = UNTOUCHED;
        const int r = ucs4_to_iso2022kr_inc(&inc, &v, 4);
        // By plain arithmetic U+F759 would fall on cell 0x21 + 0x59 = 0x7A of row 0x49, which
        // already stands for U+B894.
        if (v >= 0xF759 && v <= 0xF75D) {
            EXPECT_EQ(r, 0) << std::hex << "U+" << v;
            continue;
        }
        ASSERT_EQ(r, 4) << std::hex << "U+" << v;
        uint32_t back = UNTOUCHED;
        int len = 0;
        ASSERT_EQ(iso2022kr_inc_to_ucs4(&back, &len, inc), 4) << std::hex << "inc 0x" << inc;
        EXPECT_EQ(back, v) << std::hex << "U+" << v;
    }
}

TEST(Ksx1001Binsearch, EdgeCases)
{
    // The comparison is unsigned, and only count entries are searched.
    const uint32_t small[5][2] = {{0x10, 1}, {0x20, 2}, {0x30, 3}, {0x80000000u, 4}, {0xFFFFFFFFu, 5}};
    // The count limits the search even where the key is present further on: 0x80000000 is at index
    // 3 but is not found when count is 3.
    struct {
        uint32_t key;
        int count;
        int expected;
    } cases[] = {
        {0x10, 0, -1}, {0x10, 1, 0}, {0x20, 1, -1}, {0x0F, 1, -1},
        {0x10, 5, 0}, {0x20, 5, 1}, {0x30, 5, 2}, {0x80000000u, 5, 3}, {0xFFFFFFFFu, 5, 4},
        {0x00, 5, -1}, {0x0F, 5, -1}, {0x25, 5, -1}, {0x7FFFFFFF, 5, -1}, {0xFFFFFFFEu, 5, -1},
        {0x30, 3, 2}, {0x31, 3, -1}, {0x80000000u, 3, -1}, {0xFFFFFFFFu, 4, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(iso2022kr_binsearch(c.key, small, c.count), c.expected)
            << std::hex << "key 0x" << c.key << std::dec << " count " << c.count;

    const auto *t = fwd();
    EXPECT_EQ(iso2022kr_binsearch(0xA1A1, t, 0), -1);
    EXPECT_EQ(iso2022kr_binsearch(0xA1A1, t, TOTAL), 0);
    EXPECT_EQ(iso2022kr_binsearch(0xFDFE, t, TOTAL), TOTAL - 1);
    // The keys 0xA1A0 and 0xFDFF lie one below the first and one above the last code, so the
    // search must end cleanly at both edges.
    EXPECT_EQ(iso2022kr_binsearch(0xA1A0, t, TOTAL), -1);
    EXPECT_EQ(iso2022kr_binsearch(0xFDFF, t, TOTAL), -1);
    EXPECT_EQ(iso2022kr_binsearch(0, t, TOTAL), -1);
    EXPECT_EQ(iso2022kr_binsearch(0xFFFFFFFFu, t, TOTAL), -1);
    // Each code must be found at its own index, which is well defined because codes do not repeat.
    for (int i = 0; i < TOTAL; ++i)
        ASSERT_EQ(iso2022kr_binsearch(t[i][0], t, TOTAL), i);
}

TEST(Iso2022krDescriptor, MappingSlots)
{
    EXPECT_EQ(iso2022kr_desc.inc_to_ucs4, &iso2022kr_inc_to_ucs4);
    EXPECT_EQ(iso2022kr_desc.ucs4_to_inc, &ucs4_to_iso2022kr_inc);
}

TEST(AsciiHexToInt, ThroughBothDescriptors)
{
    // The rejected incs include both neighbours of each accepted range, such as 0x2F and 0x3A
    // around the digits. Others, such as 0x130 and 0x10041, have a digit or letter in the low byte
    // and catch a conversion that looks at that byte alone. The fullwidth forms 0xFF10 and 0xFF21
    // are not hexadecimal digits either.
    const struct {
        uint32_t inc;
        int value;
    } cases[] = {
        {0x30, 0}, {0x35, 5}, {0x39, 9}, {0x41, 10}, {0x43, 12}, {0x46, 15}, {0x61, 10}, {0x63, 12}, {0x66, 15},
        {0x2F, -1}, {0x3A, -1}, {0x40, -1}, {0x47, -1}, {0x60, -1}, {0x67, -1}, {0x00, -1}, {0x20, -1},
        {0xFF10, -1}, {0xFF21, -1}, {0x130, -1}, {0x141, -1}, {0x10041, -1}, {0xFFFFFF30u, -1}, {0xFFFFFFFFu, -1},
    };
    // One table serves both descriptors, since the two encodings must agree on these incs.
    for (const encoding_desc *d : {&iso2022kr_desc, &ucs2le_desc}) {
        // Stops the test before a null function pointer would be called.
        ASSERT_NE(d->hex_to_int, nullptr);
        for (const auto &c : cases)
            EXPECT_EQ(d->hex_to_int(c.inc), c.value)
                << (d == &iso2022kr_desc ? "iso2022kr_desc" : "ucs2le_desc") << std::hex << " inc 0x" << c.inc;
    }
}

} // namespace
