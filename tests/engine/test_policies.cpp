// What becomes of illegal input and of characters the target cannot
// represent: the flags and their precedence, hex text, the count of
// non-identical bytes, transliteration through the tests' library, and the
// direct converter.
#include <gtest/gtest.h>

#include <cerrno>

#include "encodings/ISO2022-KR.h"
#include "support/test_descriptors.h"
#include "support/test_translit.h"

using namespace tdesc;
namespace tl = test_translit;

namespace {

constexpr int DROP = ILLEGAL_DROP;
constexpr int REPL = BAD_TO_REPLACEMENT;
constexpr int HEX = ILLEGAL_TO_HEX;

// Text as the UCS-2LE target writes it.
bytes u(std::string_view text)
{
    return ucs2le(text);
}

// --- illegal input, ISO-2022-KR to UCS-2LE -----------------------------------

struct illegal_case {
    const char *name;
    bytes input;
    int via_iconvstr;
    int flags;
    outcome want;
};

class illegal_policy : public descriptor_test, public ::testing::WithParamInterface<illegal_case> {};

TEST_P(illegal_policy, applies_the_first_flag_that_is_set)
{
    const illegal_case &c = GetParam();
    engine_state s(&iso2022kr_desc, &ucs2le_desc);
    ASSERT_EQ(1, s.open());
    s->via_iconvstr = c.via_iconvstr;
    s->flags = c.flags;
    expect_outcome(s.convert(c.input, 128), c.want);
    EXPECT_EQ(c.want.err, s->_errno);
}

const bytes BAD_BYTE = {0x41, 0x8E, 0x42};
const bytes UNMAPPED = {0x0E, 0x22, 0x68, 0x0F, 0x41};  // KS X 1001 0x2268 has no value
const bytes CUT_SHORT = {0x41, 0x0E, 0x30};

const illegal_case illegal_cases[] = {
    {"byte_no_flag", BAD_BYTE, 0, 0, {FAIL, EILSEQ, 1, u("A")}},
    {"byte_drop", BAD_BYTE, 0, DROP, {0, 0, 3, u("AB")}},
    {"byte_replacement", BAD_BYTE, 0, REPL, {0, 0, 3, u("A?B")}},
    {"byte_hex", BAD_BYTE, 0, HEX, {0, 0, 3, u("AIL--8EB")}},
    {"byte_drop_over_replacement", BAD_BYTE, 0, DROP | REPL, {0, 0, 3, u("AB")}},
    {"byte_drop_over_hex", BAD_BYTE, 0, DROP | HEX, {0, 0, 3, u("AB")}},
    {"byte_replacement_over_hex", BAD_BYTE, 0, REPL | HEX, {0, 0, 3, u("A?B")}},
    {"byte_all_three", BAD_BYTE, 0, DROP | REPL | HEX, {0, 0, 3, u("AB")}},
    {"byte_non_identical_flags_do_not_apply", BAD_BYTE, 0, NONID_DROP | NONID_TO_HEX | NONID_TRANSLIT,
     {FAIL, EILSEQ, 1, u("A")}},

    {"unmapped_no_flag", UNMAPPED, 0, 0, {FAIL, EILSEQ, 1, {}}},  // at the pair, SO consumed
    {"unmapped_drop", UNMAPPED, 0, DROP, {0, 0, 5, u("A")}},
    {"unmapped_replacement", UNMAPPED, 0, REPL, {0, 0, 5, u("?A")}},
    // The decoder keeps SO and the pair for the hex text.
    {"unmapped_hex", UNMAPPED, 0, HEX, {0, 0, 5, u("IL--0EIL--22IL--68A")}},
    {"unmapped_drop_over_replacement", UNMAPPED, 0, DROP | REPL, {0, 0, 5, u("A")}},
    {"unmapped_drop_over_hex", UNMAPPED, 0, DROP | HEX, {0, 0, 5, u("A")}},
    {"unmapped_replacement_over_hex", UNMAPPED, 0, REPL | HEX, {0, 0, 5, u("?A")}},
    {"unmapped_non_identical_flags_do_not_apply", UNMAPPED, 0, NONID_DROP | NONID_TO_HEX,
     {FAIL, EILSEQ, 1, {}}},

    // Input cut short inside a character: a policy only in string mode,
    // and then it consumes all of the input that is left.
    {"cut_no_flag", CUT_SHORT, 1, 0, {FAIL, EINVAL, 2, u("A")}},
    {"cut_replacement", CUT_SHORT, 1, REPL, {0, 0, 3, u("A?")}},
    {"cut_drop", CUT_SHORT, 1, DROP, {0, 0, 3, u("A")}},
    {"cut_drop_over_replacement", CUT_SHORT, 1, DROP | REPL, {0, 0, 3, u("A")}},
    {"cut_replacement_over_hex", CUT_SHORT, 1, REPL | HEX, {0, 0, 3, u("A?")}},
    // A read cut short keeps no bytes: the hex text names the shift byte
    // read before it and the bytes left.
    {"cut_hex", CUT_SHORT, 1, HEX, {0, 0, 3, u("AIL--0EIL--30")}},
    {"cut_outside_string_mode_replacement", CUT_SHORT, 0, REPL, {FAIL, EINVAL, 2, u("A")}},
    {"cut_outside_string_mode_drop", CUT_SHORT, 0, DROP, {FAIL, EINVAL, 2, u("A")}},
};

INSTANTIATE_TEST_SUITE_P(cases, illegal_policy, ::testing::ValuesIn(illegal_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- hex text ---------------------------------------------------------------------

// A bytes reader keeps no bytes, so the hex text is made of what the read
// consumed: the prefix before every byte, upper-case digits.
TEST_F(descriptor_test, hex_text_of_the_consumed_bytes)
{
    struct hex_case {
        bytes input;
        byte_rule rule;  // of the first byte
        int flags;
        const char *text;
    };
    const hex_case cases[] = {
        {{0x0E, 0xA1}, {read_kind::illegal, 2}, ILLEGAL_TO_HEX, "IL--0EIL--A1"},
        {{0xAB}, {read_kind::illegal, 1}, ILLEGAL_TO_HEX, "IL--AB"},
        {{0x00}, {read_kind::illegal, 1}, ILLEGAL_TO_HEX, "IL--00"},
        {{0xF0, 0x0A, 0xFF}, {read_kind::illegal, 3}, ILLEGAL_TO_HEX, "IL--F0IL--0AIL--FF"},
        // 0xAB and 0xC5 read as U+012B and U+0145: non-identical in ascii7.
        {{0xAB}, {read_kind::character, 1}, NONID_TO_HEX, "NI--AB"},
        {{0xC5, 0x9D}, {read_kind::character, 2}, NONID_TO_HEX, "NI--C5NI--9D"},
    };
    for (const hex_case &c : cases) {
        SCOPED_TRACE(c.text);
        reset_test_descriptors();
        bytes_cfg.rule[c.input[0]] = c.rule;
        engine_state s(&bytes_desc, &ascii7_desc);
        ASSERT_EQ(1, s.open());
        s->flags = c.flags;
        const size_t counted = c.flags == NONID_TO_HEX ? c.input.size() : 0;
        expect_outcome(s.convert(c.input, 256), {counted, 0, c.input.size(), ascii(c.text)});
    }
}

// The bytes the ISO-2022-KR decoder keeps win over what the read consumed:
// a designator and SO that ended the previous buffer are named again before
// the broken pair in the next.
TEST_F(descriptor_test, hex_text_of_the_kept_bytes)
{
    const std::string text = hex_text("IL--", {0x1B, 0x24, 0x29, 0x43, 0x0E, 0x21, 0x7F});
    ASSERT_EQ("IL--1BIL--24IL--29IL--43IL--0EIL--21IL--7F", text);
    {
        engine_state s(&iso2022kr_desc, &ucs2le_desc);
        ASSERT_EQ(1, s.open());
        s->flags = ILLEGAL_TO_HEX;
        expect_outcome(s.convert({0x1B, 0x24, 0x29, 0x43, 0x0E, 0x21, 0x7F}, 256), {0, 0, 7, u(text)});
    }
    {
        engine_state s(&iso2022kr_desc, &ucs2le_desc);
        ASSERT_EQ(1, s.open());
        s->flags = ILLEGAL_TO_HEX;
        expect_outcome(s.convert({0x1B, 0x24, 0x29, 0x43, 0x0E}, 256), {0, 0, 5, {}});
        expect_outcome(s.convert({0x21, 0x7F}, 256), {0, 0, 2, u(text)});
        // Kept bytes go with the character they were kept for, not the next.
        expect_outcome(s.convert({0x21, 0x7F}, 256), {0, 0, 2, u("IL--21IL--7F")});
    }
}

// Hex text that does not fit is not written in part: the call stops before
// the character, and a second call with room writes all of it once.
TEST_F(descriptor_test, hex_text_that_does_not_fit_waits_for_room)
{
    const bytes input = {0x41, 0x8E, 0x42};
    const bytes whole = u("AIL--8EB");
    struct room_case {
        size_t room;
        size_t consumed;
        size_t written;
    };
    const room_case rooms[] = {{3, 1, 2}, {8, 1, 2}, {13, 1, 2}, {14, 2, 14}, {15, 2, 14}};
    for (const room_case &r : rooms) {
        SCOPED_TRACE("room " + std::to_string(r.room));
        engine_state s(&iso2022kr_desc, &ucs2le_desc);
        ASSERT_EQ(1, s.open());
        s->flags = ILLEGAL_TO_HEX;
        const conversion first = s.convert(input, r.room);
        expect_outcome(first, {FAIL, E2BIG, r.consumed, bytes(whole.begin(), whole.begin() + r.written)});
        const conversion second = s.convert(bytes(input.begin() + r.consumed, input.end()), 64);
        EXPECT_EQ(0u, second.ret);
        EXPECT_EQ(whole, cat({first.out, second.out}));
    }
}

// Hex text of more bytes than the character buffer takes (21): illegal
// input then stays unconverted and fails; a non-identical character gets
// the replacement.
TEST_F(descriptor_test, hex_text_longer_than_the_character_buffer)
{
    struct overflow_case {
        const char *name;
        read_kind kind;
        unsigned consume;  // bytes the read of 0xEE takes
        int flags;
        bool fits;  // the hex text is written
        outcome want;  // out: written before the character and after it
    };
    const overflow_case cases[] = {
        {"illegal_21_bytes", read_kind::illegal, 21, ILLEGAL_TO_HEX, true, {0, 0, 23, ascii("AB")}},
        {"illegal_22_bytes", read_kind::illegal, 22, ILLEGAL_TO_HEX, false, {FAIL, EILSEQ, 1, ascii("A")}},
        {"illegal_22_bytes_dropped", read_kind::illegal, 22, ILLEGAL_TO_HEX | ILLEGAL_DROP, false,
         {0, 0, 24, ascii("AB")}},
        {"illegal_22_bytes_replaced", read_kind::illegal, 22, ILLEGAL_TO_HEX | BAD_TO_REPLACEMENT, false,
         {0, 0, 24, ascii("A?B")}},
        {"non_identical_21_bytes", read_kind::character, 21, NONID_TO_HEX, true, {21, 0, 23, ascii("AB")}},
        {"non_identical_22_bytes", read_kind::character, 22, NONID_TO_HEX, false, {22, 0, 24, ascii("A?B")}},
    };
    for (const overflow_case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_test_descriptors();
        bytes_cfg.rule[0xEE] = {c.kind, c.consume};
        bytes character = {0xEE};
        for (unsigned k = 1; k < c.consume; ++k)
            character.push_back(static_cast<unsigned char>(k));
        engine_state s(&bytes_desc, &ascii7_desc);
        ASSERT_EQ(1, s.open());
        s->flags = c.flags;
        outcome want = c.want;
        if (c.fits) {
            const bool nonid = c.kind == read_kind::character;
            const bytes text = ascii(hex_text(nonid ? "NI--" : "IL--", character));
            ASSERT_EQ(126u, text.size());
            want.out = cat({ascii("A"), text, ascii("B")});
        }
        expect_outcome(s.convert(cat({ascii("A"), character, ascii("B")}), 512), want);
    }
}

// --- non-identical characters ------------------------------------------------------

struct nonid_case {
    const char *name;
    int flags;
    const char *out;
};

class nonid_policy : public descriptor_test, public ::testing::WithParamInterface<nonid_case> {};

// UCS-2LE "A", U+0100, "B" into ascii7: U+0100 has no ascii7 character and
// the tests' library transliterates it as "A".
TEST_P(nonid_policy, applies_the_first_flag_that_is_set)
{
    const nonid_case &c = GetParam();
    engine_state s(&ucs2le_desc, &ascii7_desc);
    ASSERT_EQ(1, s.open());
    s->flags = c.flags;
    expect_outcome(s.convert(ucs2le_units({'A', tl::TO_A, 'B'}), 64), {2, 0, 6, ascii(c.out)});
    EXPECT_EQ(2, s->num_non_identical);
}

const nonid_case nonid_cases[] = {
    {"no_flag", 0, "A?B"},
    {"drop", NONID_DROP, "AB"},
    {"hex", NONID_TO_HEX, "ANI--00NI--01B"},
    {"translit", NONID_TRANSLIT, "AAB"},
    {"drop_over_hex", NONID_DROP | NONID_TO_HEX, "AB"},
    {"drop_over_translit", NONID_DROP | NONID_TRANSLIT, "AB"},
    {"hex_over_translit", NONID_TO_HEX | NONID_TRANSLIT, "ANI--00NI--01B"},
    {"all_three", NONID_DROP | NONID_TO_HEX | NONID_TRANSLIT, "AB"},
    {"illegal_flags_do_not_apply", ILLEGAL_DROP | BAD_TO_REPLACEMENT | ILLEGAL_TO_HEX, "A?B"},
};

INSTANTIATE_TEST_SUITE_P(cases, nonid_policy, ::testing::ValuesIn(nonid_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The result of a successful call is the number of source bytes of its
// non-identical characters (shift bytes included), counted afresh by every
// call.
TEST_F(descriptor_test, non_identical_bytes_are_the_result)
{
    engine_state s(&iso2022kr_desc, &ascii7_desc);
    ASSERT_EQ(1, s.open());
    // The bytes of the two pairs: the shift bytes around them are reads of
    // their own, so the count does not depend on where a call begins.
    expect_outcome(s.convert({0x41, 0x0E, 0x30, 0x21, 0x30, 0x22, 0x0F, 0x42}, 16), {4, 0, 8, ascii("A??B")});
    EXPECT_EQ(4, s->num_non_identical);
    expect_outcome(s.convert(ascii("C"), 16), {0, 0, 1, ascii("C")});
    EXPECT_EQ(0, s->num_non_identical);
    // Dropped characters count as well.
    s->flags = NONID_DROP;
    expect_outcome(s.convert({0x0E, 0x30, 0x21, 0x0F}, 16), {2, 0, 4, {}});
    // A call that fails returns no count.
    s->flags = 0;
    expect_outcome(s.convert({0x0E, 0x30, 0x21, 0x30, 0x22}, 1), {FAIL, E2BIG, 3, ascii("?")});
}

// A character that failed leaves no record of source bytes behind: the
// designator read before it is not named in the hex text of what the caller
// hands in next.
TEST_F(descriptor_test, failed_character_leaves_no_record_for_the_next_call)
{
    engine_state s(&iso2022kr_desc, &ascii7_desc);
    ASSERT_EQ(1, s.open());
    s->flags = NONID_TO_HEX;
    expect_outcome(s.convert({0x1B, 0x24, 0x29, 0x43, 0x80}, 64), {FAIL, EILSEQ, 4, {}});
    expect_outcome(s.convert({0x0E, 0x30, 0x21}, 64), {2, 0, 3, ascii("NI--0ENI--30NI--21")});
}

// --- transliteration --------------------------------------------------------------

struct translit_case {
    const char *name;
    uint32_t ch;
    size_t room;
    outcome want;
};

class transliteration : public descriptor_test, public ::testing::WithParamInterface<translit_case> {};

TEST_P(transliteration, through_the_test_library)
{
    const translit_case &c = GetParam();
    engine_state s(&ucs2le_desc, &ascii7_desc);
    ASSERT_EQ(1, s.open());
    ASSERT_NE(nullptr, s->translit);
    s->flags = NONID_TRANSLIT;
    expect_outcome(s.convert(ucs2le_units({'x', static_cast<uint16_t>(c.ch), 'y'}), c.room), c.want);
}

const translit_case translit_cases[] = {
    {"single", tl::TO_A, 64, {2, 0, 6, ascii("xAy")}},
    {"several", tl::TO_ABC, 64, {2, 0, 6, ascii("xABCy")}},
    {"eleven", tl::TO_ELEVEN, 64, {2, 0, 6, ascii("xabcdefghijky")}},
    {"empty_result_drops", tl::TO_NOTHING, 64, {2, 0, 6, ascii("xy")}},
    {"declined", tl::DECLINED, 64, {2, 0, 6, ascii("x?y")}},
    {"unknown_to_the_library", 0x0110, 64, {2, 0, 6, ascii("x?y")}},
    {"longer_than_the_result_area", tl::TOO_LONG, 64, {2, 0, 6, ascii("x?y")}},
    {"not_whole_values", tl::RAGGED, 64, {2, 0, 6, ascii("x?y")}},
    // "A" converts, U+10000 does not: the replacement, not "A?".
    {"value_the_target_lacks", tl::UNCONVERTIBLE, 64, {2, 0, 6, ascii("x?y")}},
    {"does_not_fit", tl::TO_ABC, 3, {FAIL, E2BIG, 2, ascii("x")}},
    {"fits_exactly", tl::TO_ABC, 4, {FAIL, E2BIG, 4, ascii("xABC")}},
};

INSTANTIATE_TEST_SUITE_P(cases, transliteration, ::testing::ValuesIn(translit_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(descriptor_test, transliteration_without_the_function_gives_the_replacement)
{
    engine_state s(&ucs2le_desc, &ascii7_desc);
    ASSERT_EQ(1, s.open());
    s->translit = nullptr;
    s->flags = NONID_TRANSLIT;
    expect_outcome(s.convert(ucs2le_units({'x', tl::TO_A, 'y'}), 64), {2, 0, 6, ascii("x?y")});
}

// --- the direct converter ------------------------------------------------------------

struct direct_case {
    const char *name;
    unsigned char middle;  // between 'a' and 'c'
    int answer;            // of the direct converter for it
    int flags;
    outcome want;
};

class direct_converter : public descriptor_test, public ::testing::WithParamInterface<direct_case> {};

// The direct converter upper-cases what it converts, which the UCS-4 pivot
// would not.
TEST_P(direct_converter, answer_decides)
{
    const direct_case &c = GetParam();
    inc_to_inc_cfg.result[c.middle] = c.answer;
    engine_state s(&bytes_desc, &ascii7_desc);
    ASSERT_EQ(1, s.open());
    s->inc_to_inc = upcasing_inc_to_inc;
    s->flags = c.flags;
    expect_outcome(s.convert({'a', c.middle, 'c'}, 64), c.want);
}

const direct_case direct_cases[] = {
    {"converted", 'b', 4, 0, {0, 0, 3, ascii("ABC")}},
    {"any_other_value_converts", 'b', 1, 0, {0, 0, 3, ascii("ABC")}},
    {"large_value_converts", 'b', 99, 0, {0, 0, 3, ascii("ABC")}},
    {"illegal", 'b', -1, 0, {FAIL, EILSEQ, 1, ascii("A")}},
    {"illegal_dropped", 'b', -1, ILLEGAL_DROP, {0, 0, 3, ascii("AC")}},
    {"illegal_replaced", 'b', -1, BAD_TO_REPLACEMENT, {0, 0, 3, ascii("A?C")}},
    {"illegal_hex", 'b', -1, ILLEGAL_TO_HEX, {0, 0, 3, ascii("AIL--62C")}},
    {"non_identical", 'b', 0, 0, {1, 0, 3, ascii("A?C")}},
    {"non_identical_hex", 'b', 0, NONID_TO_HEX, {1, 0, 3, ascii("ANI--62C")}},
    {"non_identical_dropped", 'b', 0, NONID_DROP, {1, 0, 3, ascii("AC")}},
    // The transliteration gets the UCS-4 value of the source inc: byte
    // 0x82 is U+0102, "ABC" in the tests' library.
    {"non_identical_translit", 0x82, 0, NONID_TRANSLIT, {1, 0, 3, ascii("AABCC")}},
};

INSTANTIATE_TEST_SUITE_P(cases, direct_converter, ::testing::ValuesIn(direct_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
