// KS X 1001 leaves rows 0x49 and 0x7E (EUC 0xC9 and 0xFE) to its users.
// This encoding maps them onto private use from U+F700, 94 cells a row,
// row 0x49 first (U+F700..U+F75D, then U+F75E..U+F7BB), except cells
// 0x7A..0x7E of row 0x49: five added Hangul syllables have codes there, and
// their private-use values U+F759..U+F75D have no code. The block
// U+F700..U+F8FF belongs to these rows alone: the generated tables hold
// nothing in it (tools/gen_ksx1001.py checks so), and what the rows do not
// use of it has no code.
//
// One rule for everything that maps the rows: the decoder, the encoder,
// the run kernels' pair table and the transliteration library's repertoire.
#pragma once

#include <cstdint>

namespace ksx1001 {

constexpr uint32_t USER_ROWS_FIRST = 0xF700;
constexpr uint32_t USER_ROWS_BLOCK_LAST = 0xF8FF;
constexpr uint32_t USER_ROW_CELLS = 94;
// EUC codes of the five added syllables, at the end of row 0xC9.
constexpr uint32_t ADDED_FIRST = 0xC9FA;
constexpr uint32_t ADDED_LAST = 0xC9FE;

// The private-use value of an EUC code in a user-defined row, or 0 when
// the code is not one (another row, a cell below 0xA1 of row 0xC9, or an
// added syllable). Only the second byte and the row byte above it are
// looked at, so that any inc with the EUC bits set may be passed; cells
// outside 0xA1..0xFE of row 0xFE count on from the row's start, as they
// always have for the decoder.
constexpr uint32_t user_row_value(uint32_t euc)
{
    const uint32_t row = (euc >> 8) & 0xFF;
    const uint32_t cell = euc & 0xFF;
    if (euc >= ADDED_FIRST && euc <= ADDED_LAST)
        return 0;
    if (row == 0xC9)
        return cell >= 0xA1 ? USER_ROWS_FIRST + (cell - 0xA1) : 0;
    if (row == 0xFE)
        return USER_ROWS_FIRST + USER_ROW_CELLS + cell - 0xA1;
    return 0;
}

// Whether a Unicode value lies in the block that the user-defined rows own.
constexpr bool in_user_rows_block(uint32_t v)
{
    return v >= USER_ROWS_FIRST && v <= USER_ROWS_BLOCK_LAST;
}

// The GL code (0x4921..0x7E7E) of a value in the block, or 0 when it has
// none (the added syllables' cells, the rest of the block, any value
// outside it).
constexpr uint32_t user_row_code(uint32_t v)
{
    if (!in_user_rows_block(v))
        return 0;
    const uint32_t o = v - USER_ROWS_FIRST;
    if (o >= ADDED_FIRST - 0xC9A1 && o <= ADDED_LAST - 0xC9A1)
        return 0;
    if (o < USER_ROW_CELLS)
        return 0x4921 + o;
    if (o < 2 * USER_ROW_CELLS)
        return 0x7E21 + (o - USER_ROW_CELLS);
    return 0;
}

static_assert(user_row_value(0xC9A1) == 0xF700 && user_row_value(0xC9F9) == 0xF758);
static_assert(user_row_value(0xC9FA) == 0 && user_row_value(0xC9A0) == 0);
static_assert(user_row_value(0xFEA1) == 0xF75E && user_row_value(0xFEFE) == 0xF7BB);
static_assert(user_row_code(0xF700) == 0x4921 && user_row_code(0xF758) == 0x4979);
static_assert(user_row_code(0xF759) == 0 && user_row_code(0xF75D) == 0);
static_assert(user_row_code(0xF75E) == 0x7E21 && user_row_code(0xF7BB) == 0x7E7E);
static_assert(user_row_code(0xF7BC) == 0 && user_row_code(0xF6FF) == 0);

} // namespace ksx1001
