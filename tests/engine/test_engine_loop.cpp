// The conversion loop on the engine itself: characters committed one at a
// time and all or nothing, where a call stops and what it leaves behind,
// NUL, and the wide-character and same-descriptor paths.
#include <gtest/gtest.h>

#include <cerrno>

#include "encodings/ISO2022-KR.h"
#include "support/test_descriptors.h"

using namespace tdesc;

namespace {

unsigned iso_gstate(const conv_state *st)
{
    return static_cast<const iso2022kr_udata *>(st->from_enc_udata)->curr_states._gstate;
}

constexpr unsigned G0 = 0;
constexpr unsigned G2 = 2;

const bytes AC00 = {0x00, 0xAC};  // KS X 1001 0x3021
const bytes AC01 = {0x01, 0xAC};  // KS X 1001 0x3022

class iso_ucs2 : public descriptor_test {
protected:
    void SetUp() override
    {
        descriptor_test::SetUp();
        ASSERT_EQ(1, s.open());
    }
    engine_state s{&iso2022kr_desc, &ucs2le_desc};
};

// --- where a call stops ------------------------------------------------------

struct stop_case {
    const char *name;
    bytes input;
    size_t room;
    outcome want;
    unsigned gstate;  // decoder state after the call
};

class loop_stops : public iso_ucs2, public ::testing::WithParamInterface<stop_case> {};

TEST_P(loop_stops, result_pointers_and_source_state)
{
    const stop_case &c = GetParam();
    const conversion got = s.convert(c.input, c.room);
    expect_outcome(got, c.want);
    EXPECT_EQ(c.want.err, s->_errno);
    EXPECT_EQ(c.gstate, iso_gstate(s.get()));
}

const stop_case stop_cases[] = {
    // Success clears errno (the helper sets it non-zero before each call).
    {"exact_fill_at_end_of_input", {0x41, 0x42}, 4, {0, 0, 2, ucs2le("AB")}, G0},
    {"exact_fill_with_a_pair", {0x41, 0x0E, 0x30, 0x21}, 4, {0, 0, 4, cat({ucs2le("A"), AC00})}, G2},
    {"full_after_a_character_letter_left", {0x41, 0x42}, 2, {FAIL, E2BIG, 1, ucs2le("A")}, G0},
    // Shift bytes and designators write nothing, so they need no room.
    {"full_after_a_character_shift_left", {0x41, 0x0E}, 2, {0, 0, 2, ucs2le("A")}, G2},
    {"full_after_a_pair_shift_left", {0x0E, 0x30, 0x21, 0x0F}, 2, {0, 0, 4, AC00}, G0},
    {"full_after_a_character_designator_left", {0x41, 0x1B, 0x24, 0x29, 0x43}, 2, {0, 0, 5, ucs2le("A")}, G0},
    // The pair does not fit in the one byte left: input stays at the pair,
    // with the SO before it consumed and in effect.
    {"character_does_not_fit", {0x41, 0x0E, 0x30, 0x21}, 3, {FAIL, E2BIG, 2, ucs2le("A")}, G2},
    {"nothing_fits", {0x0E, 0x30, 0x21}, 1, {FAIL, E2BIG, 1, {}}, G2},
    {"no_input", {}, 4, {0, 0, 0, {}}, G0},
    {"no_output_room", {0x41}, 0, {FAIL, E2BIG, 0, {}}, G0},
    {"no_output_room_only_shift_bytes", {0x0E, 0x0F}, 0, {0, 0, 2, {}}, G0},
    {"only_escape_and_shift_bytes", {0x1B, 0x24, 0x29, 0x43, 0x0E, 0x0F, 0x0E}, 4, {0, 0, 7, {}}, G2},
    {"nul_outside_string_mode", {0x41, 0x00, 0x42}, 6, {0, 0, 3, ucs2le(std::string_view("A\0B", 3))}, G0},
    // Failures stop at the bad character's first byte; the shift byte
    // before it is consumed and stays in effect.
    {"eilseq_after_shift", {0x41, 0x0E, 0x8E}, 8, {FAIL, EILSEQ, 2, ucs2le("A")}, G2},
    {"einval_inside_pair", {0x41, 0x0E, 0x30}, 8, {FAIL, EINVAL, 2, ucs2le("A")}, G2},
    {"unmapped_pair", {0x41, 0x0E, 0x22, 0x68}, 8, {FAIL, EILSEQ, 2, ucs2le("A")}, G2},
    {"unmapped_pair_after_designator", {0x61, 0x62, 0x63, 0x1B, 0x24, 0x29, 0x43, 0x0E, 0x22, 0x68, 0x0F}, 16,
     {FAIL, EILSEQ, 8, ucs2le("abc")}, G2},
    {"illegal_byte_after_shift_bytes", {0x78, 0x0F, 0x0F, 0x80}, 8, {FAIL, EILSEQ, 3, ucs2le("x")}, G0},
    {"einval_inside_escape", {0x0E, 0x30, 0x21, 0x1B, 0x24}, 8, {FAIL, EINVAL, 3, AC00}, G2},
    {"eilseq_broken_pair", {0x0E, 0x30, 0x21, 0x30, 0x0F}, 8, {FAIL, EILSEQ, 3, AC00}, G2},
    {"eilseq_broken_escape", {0x41, 0x1B, 0x28, 0x42}, 8, {FAIL, EILSEQ, 1, ucs2le("A")}, G0},
};

INSTANTIATE_TEST_SUITE_P(cases, loop_stops, ::testing::ValuesIn(stop_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A failed character is read again from the restored state: the same call
// on what is left fails the same way without consuming anything, and input
// that completes the character then converts it.
TEST_F(iso_ucs2, failed_character_is_read_again_from_the_snapshot)
{
    const bytes cut = {0x41, 0x0E, 0x30};
    expect_outcome(s.convert(cut, 8), {FAIL, EINVAL, 2, ucs2le("A")});
    expect_outcome(s.convert({0x30}, 8), {FAIL, EINVAL, 0, {}});
    EXPECT_EQ(G2, iso_gstate(s.get()));
    expect_outcome(s.convert({0x30, 0x21}, 8), {0, 0, 2, AC00});

    expect_outcome(s.convert({0x30, 0x22, 0x8E}, 8), {FAIL, EILSEQ, 2, AC01});
    expect_outcome(s.convert({0x8E}, 8), {FAIL, EILSEQ, 0, {}});
    EXPECT_EQ(G2, iso_gstate(s.get()));
}

// Converting a text through output areas of every small size, calling again
// after each E2BIG, writes every character exactly once.
TEST_F(iso_ucs2, retries_after_e2big_write_each_character_once)
{
    const bytes input = {0x41, 0x0E, 0x30, 0x21, 0x30, 0x22, 0x0F, 0x42, 0x0E, 0x0F, 0x43};
    const bytes whole = cat({ucs2le("A"), AC00, AC01, ucs2le("BC")});
    for (size_t room = 2; room <= 5; ++room) {
        SCOPED_TRACE("room " + std::to_string(room));
        ASSERT_EQ(0u, s.reset(8).ret);
        bytes rest = input;
        bytes out;
        for (int call = 0; !rest.empty(); ++call) {
            ASSERT_LT(call, 20) << "no progress";
            const conversion c = s.convert(rest, room);
            if (c.ret == FAIL) {
                ASSERT_EQ(E2BIG, c.err);
                // Stopped on a character boundary, with no room for the next.
                EXPECT_LT(room - c.out.size(), 2u);
            } else {
                EXPECT_EQ(0u, c.ret);
            }
            ASSERT_GT(c.consumed, 0u);
            out.insert(out.end(), c.out.begin(), c.out.end());
            rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(c.consumed));
        }
        EXPECT_EQ(whole, out);
    }
}

TEST_F(iso_ucs2, retry_with_more_room_writes_the_failed_character_once)
{
    const bytes input = {0x41, 0x0E, 0x30, 0x21, 0x0F, 0x42};
    const conversion first = s.convert(input, 3);
    expect_outcome(first, {FAIL, E2BIG, 2, ucs2le("A")});
    const conversion second = s.convert(bytes(input.begin() + 2, input.end()), 8);
    expect_outcome(second, {0, 0, 4, cat({AC00, ucs2le("B")})});
}

TEST_F(descriptor_test, null_descriptor_gives_ebadf)
{
    const char in_bytes[] = "A";
    const char *in = in_bytes;
    size_t in_left = 1;
    char out_bytes[4];
    char *out = out_bytes;
    size_t out_left = sizeof out_bytes;

    errno = 0;
    EXPECT_EQ(FAIL, _generic_iconv(nullptr, &in, &in_left, &out, &out_left));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(in_bytes, in);
    EXPECT_EQ(1u, in_left);
    EXPECT_EQ(out_bytes, out);

    errno = 0;
    EXPECT_EQ(FAIL, _generic_iconv(nullptr, nullptr, nullptr, &out, &out_left));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(sizeof out_bytes, out_left);
}

// --- string mode and NUL ------------------------------------------------------

struct nul_case {
    const char *name;
    int via_iconvstr;
    int flags;
    bytes input;
    outcome want;
};

class loop_nul : public iso_ucs2, public ::testing::WithParamInterface<nul_case> {};

TEST_P(loop_nul, ends_skips_or_writes)
{
    const nul_case &c = GetParam();
    s->via_iconvstr = c.via_iconvstr;
    s->flags = c.flags;
    expect_outcome(s.convert(c.input, 16), c.want);
    EXPECT_EQ(0, s->_errno);
}

const nul_case nul_cases[] = {
    {"string_mode_ends_at_nul", 1, 0, {0x41, 0x00, 0x42}, {0, 0, 1, ucs2le("A")}},
    {"string_mode_nul_first", 1, 0, {0x00, 0x41}, {0, 0, 0, {}}},
    // The SI before the NUL is consumed; the NUL is not.
    {"string_mode_nul_after_shift", 1, 0, {0x0E, 0x30, 0x21, 0x0F, 0x00, 0x41}, {0, 0, 4, AC00}},
    {"string_mode_skips_nul", 1, NUL_SKIP, {0x41, 0x00, 0x42, 0x00}, {0, 0, 4, ucs2le("AB")}},
    {"nul_skip_ignored_outside_string_mode", 0, NUL_SKIP, {0x41, 0x00}, {0, 0, 2, ucs2le(std::string_view("A\0", 2))}},
};

INSTANTIATE_TEST_SUITE_P(cases, loop_nul, ::testing::ValuesIn(nul_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A NUL is written as inc 0 without going through UCS-4: a source that has
// no UCS-4 value for it still gets it through.
TEST_F(descriptor_test, nul_bypasses_the_ucs4_conversion)
{
    bytes_cfg.ucs4[0] = NO_UCS4;
    engine_state s(&bytes_desc, &ascii7_desc);
    ASSERT_EQ(1, s.open());
    expect_outcome(s.convert({'A', 0x00, 'B'}, 8), {0, 0, 3, {'A', 0x00, 'B'}});
}

// --- all or nothing -------------------------------------------------------------

// The hex text of one illegal byte is a run of six incs of four bytes each
// in the quad target: either all 24 bytes go out or none.
TEST_F(descriptor_test, a_run_that_does_not_fit_writes_nothing)
{
    bytes_cfg.rule[0xEE] = {read_kind::illegal, 1};
    const bytes input = {'A', 0xEE, 'B'};
    const bytes a = {0, 0, 0, 'A'};
    bytes hex;
    for (char ch : std::string("IL--EE"))
        hex.insert(hex.end(), {0, 0, 0, static_cast<unsigned char>(ch)});
    const bytes b = {0, 0, 0, 'B'};

    struct room_case {
        size_t room;
        outcome want;
    };
    const room_case rooms[] = {
        {4 + 1, {FAIL, E2BIG, 1, a}},
        {4 + 22, {FAIL, E2BIG, 1, a}},
        {4 + 23, {FAIL, E2BIG, 1, a}},
        {4 + 24, {FAIL, E2BIG, 2, cat({a, hex})}},
        {4 + 24 + 3, {FAIL, E2BIG, 2, cat({a, hex})}},
        {4 + 24 + 4, {0, 0, 3, cat({a, hex, b})}},
    };
    for (const room_case &r : rooms) {
        SCOPED_TRACE("room " + std::to_string(r.room));
        engine_state s(&bytes_desc, &quad_desc);
        ASSERT_EQ(1, s.open());
        s->flags = ILLEGAL_TO_HEX;
        expect_outcome(s.convert(input, r.room), r.want);
        EXPECT_EQ(r.want.consumed, bytes_position(s.get())) << "source state at the snapshot";
    }
}

// A run that does not fit is also taken back from the target's state.
TEST_F(descriptor_test, a_run_that_does_not_fit_restores_the_target_state)
{
    bytes_cfg.rule[0xEE] = {read_kind::illegal, 1};
    engine_state s(&bytes_desc, &ascii7_desc);
    ASSERT_EQ(1, s.open());
    s->flags = ILLEGAL_TO_HEX;
    expect_outcome(s.convert({'A', 0xEE}, 1 + 5), {FAIL, E2BIG, 1, ascii("A")});
    EXPECT_EQ(1u, ascii7_written(s.get()));
    expect_outcome(s.convert({0xEE}, 6), {0, 0, 1, ascii("IL--EE")});
    EXPECT_EQ(7u, ascii7_written(s.get()));
}

// Whatever stops a call, the source state is the one after the last
// character that went through. The bytes reader moves its position on every
// read, failed or not, so only the engine's restore puts it back.
TEST_F(descriptor_test, every_failure_restores_the_source_snapshot)
{
    struct failure_case {
        const char *name;
        byte_rule rule;
        uint32_t ucs4;
        int flags;
        size_t room;
        int err;
    };
    const failure_case cases[] = {
        {"illegal", {read_kind::illegal, 1}, 0x45, 0, 8, EILSEQ},
        {"illegal_of_three_bytes", {read_kind::illegal, 3}, 0x45, 0, 8, EILSEQ},
        {"truncated", {read_kind::truncated, 1}, 0x45, 0, 8, EINVAL},
        {"character_longer_than_input", {read_kind::character, 5}, 0x45, 0, 8, EINVAL},
        {"no_ucs4_value", {read_kind::character, 1}, NO_UCS4, 0, 8, EILSEQ},
        {"hex_text_does_not_fit", {read_kind::illegal, 1}, 0x45, ILLEGAL_TO_HEX, 2 + 5, E2BIG},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_test_descriptors();
        bytes_cfg.rule[0xEE] = c.rule;
        bytes_cfg.ucs4[0xEE] = c.ucs4;
        engine_state s(&bytes_desc, &ascii7_desc);
        ASSERT_EQ(1, s.open());
        s->flags = c.flags;
        expect_outcome(s.convert({'a', 'b', 0xEE, 'c', 'd'}, c.room), {FAIL, c.err, 2, ascii("ab")});
        EXPECT_EQ(2u, bytes_position(s.get()));
    }
}

// --- wide-character slots and a source that is also the target -------------

struct pair_case {
    const char *name;
    const encoding_desc *from;
    const encoding_desc *to;
    int from_wchar;
    int to_wchar;
    bytes input;
    size_t room;
    outcome want;
};

class loop_pairs : public descriptor_test, public ::testing::WithParamInterface<pair_case> {};

TEST_P(loop_pairs, read_and_write_through_the_chosen_slots)
{
    const pair_case &c = GetParam();
    engine_state s(c.from, c.to);
    s->from_wchar = c.from_wchar;
    s->to_wchar = c.to_wchar;
    ASSERT_EQ(1, s.open());
    expect_outcome(s.convert(c.input, c.room), c.want);
}

const pair_case pair_cases[] = {
    {"read_char", &wide_desc, &ascii7_desc, 0, 0, {'A', 0, 'B', 0}, 8, {0, 0, 4, {'A', 0, 'B', 0}}},
    {"read_wchar", &wide_desc, &ascii7_desc, 1, 0, {'A', 0, 'B', 0}, 8, {0, 0, 4, ascii("AB")}},
    {"read_wchar_truncated", &wide_desc, &ascii7_desc, 1, 0, {'A', 0, 'B'}, 8, {FAIL, EINVAL, 2, ascii("A")}},
    {"output_char", &bytes_desc, &wide_desc, 0, 0, ascii("AB"), 8, {0, 0, 2, ascii("AB")}},
    {"output_wchar", &bytes_desc, &wide_desc, 0, 1, ascii("AB"), 8, {0, 0, 2, {'A', 0, 'B', 0}}},
    {"output_wchar_does_not_fit", &bytes_desc, &wide_desc, 0, 1, ascii("AB"), 3, {FAIL, E2BIG, 1, {'A', 0}}},
};

INSTANTIATE_TEST_SUITE_P(cases, loop_pairs, ::testing::ValuesIn(pair_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// With one descriptor on both sides nothing goes through UCS-4: a byte
// without a UCS-4 value is still copied.
TEST_F(descriptor_test, same_descriptor_skips_the_pivot)
{
    bytes_cfg.ucs4[static_cast<unsigned char>('A')] = NO_UCS4;
    engine_state s(&bytes_desc, &bytes_desc);
    ASSERT_EQ(1, s.open());
    expect_outcome(s.convert(ascii("AA"), 8), {0, 0, 2, ascii("AA")});
}

} // namespace
