// The forward kernels' token table, made at compile time from the decoder's
// generated row-and-cell index (encodings/ISO2022-KR_tables.inc).
#include "encodings/kernels/run_kernels.h"

namespace {
#include "encodings/ISO2022-KR_tables.inc"

// The KS X 1001 user-defined rows as the decoder maps them: row 0x49 before
// its five added syllables (cells 0x7A..0x7E) and row 0x7E go to private use
// from U+F700. Row and cell count from 0 (0x21). 0: not such a cell.
constexpr uint32_t user_defined_value(unsigned row, unsigned cell)
{
    if (row == 0x49 - 0x21 && cell < 0x7A - 0x21)
        return 0xF700 + cell;
    if (row == 0x7E - 0x21)
        return 0xF75E + cell;
    return 0;
}

constexpr fwd_token_table make_token_table()
{
    fwd_token_table t{};
    for (unsigned r = 0; r < 94; ++r)
        for (unsigned c = 0; c < 94; ++c) {
            const uint32_t u = user_defined_value(r, c);
            const uint32_t v = u != 0 ? u : euc2uni_index[r * 94 + c];
            t.value[(r + 0x21) << 7 | (c + 0x21)] = static_cast<uint16_t>(v);
        }
    for (unsigned c = 0; c < 128; ++c)
        t.value[FWD_ASCII_TOKEN + c] = static_cast<uint16_t>(c);
    return t;
}
} // namespace

constexpr fwd_token_table FWD_TOKEN_TABLE_VALUE = make_token_table();
alignas(64) const fwd_token_table FWD_TOKEN_TABLE = FWD_TOKEN_TABLE_VALUE;
static_assert(FWD_TOKEN_TABLE_VALUE.value[0x30 << 7 | 0x21] == 0xAC00, "the first Hangul syllable");
static_assert(FWD_TOKEN_TABLE_VALUE.value[0x49 << 7 | 0x21] == 0xF700, "the first user-defined cell");
static_assert(FWD_TOKEN_TABLE_VALUE.value[0x22 << 7 | 0x68] == 0, "a pair without a character");
static_assert(FWD_TOKEN_TABLE_VALUE.value[0x21 << 7 | 0x20] == 0, "bytes outside GL have none");

namespace {
constexpr bool gaps_only_in_partial_rows()
{
    for (unsigned r = 0x21; r <= 0x7E; ++r)
        for (unsigned c = 0x21; c <= 0x7E; ++c)
            if (FWD_TOKEN_TABLE_VALUE.value[r << 7 | c] == 0 && (r < FWD_PARTIAL_FIRST || r > FWD_PARTIAL_LAST))
                return false;
    return true;
}
} // namespace
static_assert(gaps_only_in_partial_rows(), "the block loop checks pairs for a character only in these rows");
