// Composition while reading and decomposition while writing, on the engine
// with the real descriptors and test-only tables. On the reading side the
// ISO-2022-KR letters a..d stand for the sequence values and the KS X 1001
// incs 0x3021 / 0x3022 (U+AC00 / U+AC01) for the composed values, so every
// value converts to UCS-2LE and the reader has a shift state to get wrong.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "encodings/encoding_traits.h"
#include "generic_iconv/generic_iconv.h"

using namespace std::string_literals;

namespace {

constexpr size_t CMP_ROOM = 256;
constexpr char CMP_SENTINEL = '\x5A';
constexpr uint32_t CMP_X = 0x3021;
constexpr uint32_t CMP_Y = 0x3022;

// Expected UCS-2LE text in symbols: X and Y are the composed values,
// anything else stands for itself.
std::string cmp_text(const std::string &symbols)
{
    std::string out;
    for (char c : symbols) {
        if (c == 'X')
            out += "\x00\xAC"s;
        else if (c == 'Y')
            out += "\x01\xAC"s;
        else
            out += std::string{c, '\0'};
    }
    return out;
}

// A table entry from letters: cmp_entry("ab", CMP_X) is {a, b} -> X.
compose_entry cmp_entry(const char *seq, uint32_t composed)
{
    compose_entry e{};
    e.seq_len = static_cast<uint32_t>(std::strlen(seq));
    for (uint32_t k = 0; k < e.seq_len; ++k)
        e.seq[k] = static_cast<unsigned char>(seq[k]);
    e.composed = composed;
    return e;
}

struct cmp_state {
    conv_state st{};
    std::vector<compose_entry> table;
    cmp_state(const encoding_desc *from, const encoding_desc *to, std::vector<compose_entry> tbl, int mode,
              int flags = 0)
        : table(std::move(tbl))
    {
        st.from_enc = from;
        st.to_enc = to;
        EXPECT_EQ(_generic_iconv_open(&st), 1);
        st.flags = flags;
        st.compose_tbl = table.data();
        st.compose_tbl_len = static_cast<uint32_t>(table.size());
        st.compose_mode = mode;
    }
    ~cmp_state() { _generic_iconv_close(&st); }
    cmp_state(const cmp_state &) = delete;
    cmp_state &operator=(const cmp_state &) = delete;
};

struct cmp_result {
    size_t ret;
    int err;
    std::string out;
    size_t left;
};

cmp_result cmp_call(conv_state *st, const std::string &in, size_t room)
{
    std::string buf(room + 8, CMP_SENTINEL);
    const char *ip = in.data();
    size_t il = in.size();
    char *op = buf.data();
    size_t ol = room;
    errno = 0;
    size_t r = _generic_iconv(st, &ip, &il, &op, &ol);
    int e = errno;
    EXPECT_EQ(ip, in.data() + (in.size() - il));
    EXPECT_EQ(op, buf.data() + (room - ol));
    EXPECT_EQ(buf.substr(room), std::string(8, CMP_SENTINEL)) << "written past the output area";
    return {r, e, buf.substr(0, room - ol), il};
}

cmp_result cmp_reset(conv_state *st, size_t room)
{
    std::string buf(room + 8, CMP_SENTINEL);
    char *op = buf.data();
    size_t ol = room;
    errno = 0;
    size_t r = _generic_iconv(st, nullptr, nullptr, &op, &ol);
    int e = errno;
    EXPECT_EQ(op, buf.data() + (room - ol));
    return {r, e, buf.substr(0, room - ol), 0};
}

const encoding_desc *const KR = &iso2022kr_desc;
const encoding_desc *const U2 = &ucs2le_desc;

// ---- Composition while reading -------------------------------------------

struct cmp_call_case {
    std::string in;
    const char *out;  // symbols written by this call
};

struct cmp_case {
    const char *name;
    std::vector<compose_entry> table;
    std::vector<cmp_call_case> calls;
    const char *flushed;  // symbols written by the reset after the calls
};

void PrintTo(const cmp_case &c, std::ostream *os) { *os << c.name; }

const std::vector<compose_entry> AB_X = {cmp_entry("ab", CMP_X)};
const std::vector<compose_entry> ABC_Y = {cmp_entry("abc", CMP_Y)};
const std::vector<compose_entry> ABC_Y_THEN_AB_X = {cmp_entry("abc", CMP_Y), cmp_entry("ab", CMP_X)};
const std::vector<compose_entry> AB_X_THEN_ABC_Y = {cmp_entry("ab", CMP_X), cmp_entry("abc", CMP_Y)};

const cmp_case CMP_CASES[] = {
    {"pair_then_other", AB_X, {{"abc", "Xc"}}, ""},
    {"first_alone_then_next_tried_alone", AB_X, {{"ac", "ac"}}, ""},
    {"first_alone_then_next_starts_pair", AB_X, {{"aab", "aX"}}, ""},
    {"pair_at_end_held", AB_X, {{"ba", "b"}}, "a"},
    {"one_value_sequence", {cmp_entry("a", CMP_X)}, {{"bab", "bXb"}}, ""},
    {"four_value_sequence", {cmp_entry("abcd", CMP_Y)}, {{"abcd", "Y"}, {"abc", ""}, {"d", "Y"}}, ""},
    {"split_then_completed", AB_X, {{"a", ""}, {"b", "X"}}, ""},
    {"split_then_flushed", AB_X, {{"a", ""}}, "a"},
    {"longer_first_partial_then_broken", ABC_Y_THEN_AB_X, {{"abd", "abd"}}, ""},
    {"longer_first_complete", ABC_Y_THEN_AB_X, {{"abc", "Y"}}, ""},
    {"longer_first_held_then_flushed", ABC_Y_THEN_AB_X, {{"ab", ""}}, "ab"},
    {"shorter_first_then_other", AB_X_THEN_ABC_Y, {{"abd", "Xd"}}, ""},
    {"shorter_first_hides_longer", AB_X_THEN_ABC_Y, {{"abc", "Xc"}}, ""},
    {"held_one_broken_by_next_call", AB_X, {{"a", ""}, {"c", "ac"}}, ""},
    {"held_two_broken_by_next_call", ABC_Y, {{"ab", ""}, {"d", "abd"}}, ""},
    {"held_over_two_calls_then_completed", ABC_Y, {{"a", ""}, {"b", ""}, {"c", "Y"}}, ""},
    {"held_completed_then_new_hold", ABC_Y, {{"ab", ""}, {"cab", "Y"}}, "ab"},
    // What is left of a broken hold may still start a sequence with what
    // follows, as it would had the text come in one call.
    {"rest_of_broken_hold_starts_sequence",
     {cmp_entry("abc", CMP_Y), cmp_entry("bd", CMP_X)},
     {{"ab", ""}, {"d", "aX"}},
     ""},
    // Held values left after the oldest is released are matched again on
    // their own first: here "b" alone is an entry.
    {"rest_of_broken_hold_is_an_entry_itself",
     {cmp_entry("abc", CMP_X), cmp_entry("b", CMP_Y)},
     {{"a", ""}, {"b", ""}, {"b", "aYY"}},
     ""},
    {"held_broken_by_double_byte_character", AB_X, {{"a", ""}, {"\x0e\x30\x21", "aX"}}, ""},
    {"shift_bytes_between_held_and_completion", AB_X, {{"a", ""}, {"\x0e", ""}, {"\x0f", ""}, {"b", "X"}}, ""},
    // Shift bytes alone neither break nor complete a gathering.
    {"shift_byte_neither_breaks_nor_completes", AB_X, {{"a\x0e", ""}, {"\x30\x21", "aX"}}, ""},
    {"shift_byte_inside_a_sequence", AB_X, {{"a\x0e\x0f" "b", "X"}}, ""},
    // The reads beyond a first character that goes alone must not leave the
    // reader in double-byte mode for the characters read again.
    {"reader_state_back_after_first_alone", ABC_Y, {{"ab\x0e\x30\x21", "abX"}}, ""},
    {"reader_state_back_after_held_released", ABC_Y, {{"a", ""}, {"b\x0e\x30\x21", "abX"}}, ""},
    // ... and must leave it in double-byte mode when the first character
    // itself switched to it.
    {"reader_state_after_double_byte_first_alone",
     {compose_entry{{CMP_X, 0x3023, 0, 0}, 2, 'Z'}},
     {{"\x0e\x30\x21\x30\x22", "XY"}},
     ""},
};

class CmpCompose : public ::testing::TestWithParam<cmp_case> {};

TEST_P(CmpCompose, WritesWhatEachCallAndTheFlushShould)
{
    const cmp_case &c = GetParam();
    cmp_state s(KR, U2, c.table, 0);
    for (size_t k = 0; k < c.calls.size(); ++k) {
        SCOPED_TRACE("call " + std::to_string(k));
        cmp_result r = cmp_call(&s.st, c.calls[k].in, CMP_ROOM);
        EXPECT_EQ(r.ret, 0u);
        EXPECT_EQ(r.err, 0);
        EXPECT_EQ(r.left, 0u);
        EXPECT_EQ(r.out, cmp_text(c.calls[k].out));
    }
    cmp_result f = cmp_reset(&s.st, CMP_ROOM);
    EXPECT_EQ(f.ret, 0u);
    EXPECT_EQ(f.out, cmp_text(c.flushed));
    EXPECT_EQ(s.st.compose_len, 0);
}

std::string cmp_expected_total(const cmp_case &c)
{
    std::string symbols;
    for (const cmp_call_case &call : c.calls)
        symbols += call.out;
    return cmp_text(symbols + c.flushed);
}

// A failed call puts the composition back as it was before the character
// that failed, so repeating it after E2BIG gives the same text whatever
// the room of the first attempt.
TEST_P(CmpCompose, RetryAfterE2bigAtAnyPointGivesTheSameText)
{
    const cmp_case &c = GetParam();
    const std::string expected = cmp_expected_total(c);
    for (size_t first_room = 1; first_room <= expected.size(); ++first_room) {
        SCOPED_TRACE("first room " + std::to_string(first_room));
        cmp_state s(KR, U2, c.table, 0);
        std::string got;
        for (const cmp_call_case &call : c.calls) {
            cmp_result r = cmp_call(&s.st, call.in, first_room);
            got += r.out;
            if (r.ret == static_cast<size_t>(-1)) {
                ASSERT_EQ(r.err, E2BIG);
                cmp_result again = cmp_call(&s.st, call.in.substr(call.in.size() - r.left), CMP_ROOM);
                EXPECT_EQ(again.ret, 0u);
                EXPECT_EQ(again.left, 0u);
                got += again.out;
            } else {
                EXPECT_EQ(r.left, 0u);
            }
        }
        cmp_result f = cmp_reset(&s.st, first_room);
        got += f.out;
        if (f.ret == static_cast<size_t>(-1)) {
            ASSERT_EQ(f.err, E2BIG);
            got += cmp_reset(&s.st, CMP_ROOM).out;
        }
        EXPECT_EQ(got, expected);
    }
}

std::string cmp_whole_input(const cmp_case &c)
{
    std::string text;
    for (const cmp_call_case &call : c.calls)
        text += call.in;
    return text;
}

INSTANTIATE_TEST_SUITE_P(Compose, CmpCompose, ::testing::ValuesIn(CMP_CASES),
                         [](const ::testing::TestParamInfo<cmp_case> &i) { return std::string(i.param.name); });

// The cases whose text is plain ASCII, where every byte is a character
// boundary and the text may be split anywhere.
std::vector<cmp_case> cmp_ascii_cases()
{
    std::vector<cmp_case> out;
    for (const cmp_case &c : CMP_CASES) {
        bool ascii = true;
        for (char ch : cmp_whole_input(c))
            ascii = ascii && static_cast<unsigned char>(ch) >= 0x20 && static_cast<unsigned char>(ch) < 0x80;
        if (ascii)
            out.push_back(c);
    }
    return out;
}

class CmpComposeSplit : public ::testing::TestWithParam<cmp_case> {};

// Text in ASCII gives the same result however the calls split it.
TEST_P(CmpComposeSplit, SplittingTheTextBetweenCallsChangesNothing)
{
    const cmp_case &c = GetParam();
    const std::string text = cmp_whole_input(c);
    const std::string expected = cmp_expected_total(c);

    auto run = [&](const std::vector<std::string> &parts) {
        cmp_state s(KR, U2, c.table, 0);
        std::string got;
        for (const std::string &p : parts) {
            cmp_result r = cmp_call(&s.st, p, CMP_ROOM);
            EXPECT_EQ(r.ret, 0u);
            got += r.out;
        }
        got += cmp_reset(&s.st, CMP_ROOM).out;
        return got;
    };

    EXPECT_EQ(run({text}), expected) << "in one call";
    std::vector<std::string> singles;
    for (char ch : text)
        singles.emplace_back(1, ch);
    EXPECT_EQ(run(singles), expected) << "one character per call";
    for (size_t cut = 1; cut < text.size(); ++cut)
        EXPECT_EQ(run({text.substr(0, cut), text.substr(cut)}), expected) << "split after " << cut;
}

INSTANTIATE_TEST_SUITE_P(Compose, CmpComposeSplit, ::testing::ValuesIn(cmp_ascii_cases()),
                         [](const ::testing::TestParamInfo<cmp_case> &i) { return std::string(i.param.name); });

// A read after the first that fails ends the gather like a mismatch: the
// first value goes alone and the failing input meets the policy afterwards.
struct cmp_error_case {
    const char *name;
    int flags;
    std::string in;
    const char *out;
    int err;
    size_t left;
};

void PrintTo(const cmp_error_case &c, std::ostream *os) { *os << c.name; }

const cmp_error_case CMP_ERROR_CASES[] = {
    {"illegal_byte_no_policy", 0, "a\x80" "b", "a", EILSEQ, 2},
    {"illegal_byte_dropped", ILLEGAL_DROP, "a\x80" "b", "ab", 0, 0},
    {"illegal_byte_replaced", BAD_TO_REPLACEMENT, "a\x80" "b", "a?b", 0, 0},
};

class CmpGatherError : public ::testing::TestWithParam<cmp_error_case> {};

TEST_P(CmpGatherError, FirstValueGoesAloneAndTheErrorIsMetAgain)
{
    const cmp_error_case &c = GetParam();
    cmp_state s(KR, U2, AB_X, 0, c.flags);
    cmp_result r = cmp_call(&s.st, c.in, CMP_ROOM);
    EXPECT_EQ(r.ret, c.err ? static_cast<size_t>(-1) : 0u);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, cmp_text(c.out));
    EXPECT_EQ(r.left, c.left);
    EXPECT_EQ(s.st.compose_len, 0);
    EXPECT_EQ(cmp_reset(&s.st, CMP_ROOM).out, "");
}

INSTANTIATE_TEST_SUITE_P(Compose, CmpGatherError, ::testing::ValuesIn(CMP_ERROR_CASES),
                         [](const ::testing::TestParamInfo<cmp_error_case> &i) { return std::string(i.param.name); });

// A character cut short by the end of the input may still complete the
// sequence: what was gathered stays held, and the call stops at the cut
// character, which the caller completes.
TEST(CmpComposeHeld, CharacterCutShortKeepsTheGatheredValuesHeld)
{
    cmp_state s(KR, U2, AB_X, 0);
    cmp_result r = cmp_call(&s.st, "a\x1b$", CMP_ROOM);
    EXPECT_EQ(r.err, EINVAL);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.left, 2u);
    EXPECT_EQ(s.st.compose_len, 1);
    EXPECT_EQ(cmp_call(&s.st, "\x1b$)Cb", CMP_ROOM).out, cmp_text("X"));
}

// A composed value that the target cannot take is not made: its parts go on
// their own, in one call or across calls alike.
TEST(CmpComposeHeld, CompositionTheTargetCannotTakeIsNotMade)
{
    const std::vector<compose_entry> unmapped = {compose_entry{{'a', 'b', 0, 0}, 2, 0x2268}};
    cmp_state joined(KR, U2, unmapped, 0);
    EXPECT_EQ(cmp_call(&joined.st, "abc", CMP_ROOM).out, cmp_text("abc"));
    cmp_state split(KR, U2, unmapped, 0);
    EXPECT_EQ(cmp_call(&split.st, "a", CMP_ROOM).out, "");
    EXPECT_EQ(cmp_call(&split.st, "bc", CMP_ROOM).out, cmp_text("abc"));
}

// Bad input ends a held composition: the held value is written before the
// call fails at the bad byte, so nothing joins across it.
TEST(CmpComposeHeld, HeldValueGoesOutBeforeAnIllegalByte)
{
    cmp_state s(KR, U2, AB_X, 0);
    ASSERT_EQ(cmp_call(&s.st, "a", CMP_ROOM).out, "");

    cmp_result r = cmp_call(&s.st, "\x80" "b", CMP_ROOM);
    EXPECT_EQ(r.ret, static_cast<size_t>(-1));
    EXPECT_EQ(r.err, EILSEQ);
    EXPECT_EQ(r.out, cmp_text("a"));
    EXPECT_EQ(r.left, 2u);
    EXPECT_EQ(s.st.compose_len, 0);
    EXPECT_EQ(cmp_call(&s.st, "b", CMP_ROOM).out, cmp_text("b"));

    // Dropped, the bad byte still separates what is on either side of it.
    cmp_state d(KR, U2, AB_X, 0, ILLEGAL_DROP);
    ASSERT_EQ(cmp_call(&d.st, "a", CMP_ROOM).out, "");
    EXPECT_EQ(cmp_call(&d.st, "\x80" "b", CMP_ROOM).out, cmp_text("ab"));

    // Input cut short outside string mode may still be completed: the held
    // value waits.
    cmp_state t(KR, U2, AB_X, 0);
    ASSERT_EQ(cmp_call(&t.st, "a", CMP_ROOM).out, "");
    r = cmp_call(&t.st, "\x1b$", CMP_ROOM);
    EXPECT_EQ(r.err, EINVAL);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(t.st.compose_len, 1);
    EXPECT_EQ(cmp_call(&t.st, "\x1b$)Cb", CMP_ROOM).out, cmp_text("X"));
}

// E2BIG on a character that takes up held values leaves them held.
struct cmp_e2big_case {
    const char *name;
    std::vector<compose_entry> table;
    std::string held_in;
    std::string in;
    size_t room;
    const char *out;       // written by the failing call
    int compose_len;       // values still held after it
    const char *retry_out; // written by the retry with room
};

void PrintTo(const cmp_e2big_case &c, std::ostream *os) { *os << c.name; }

const cmp_e2big_case CMP_E2BIG_CASES[] = {
    {"completing_character_does_not_fit", AB_X, "a", "b", 1, "", 1, "X"},
    {"released_value_does_not_fit", AB_X, "a", "c", 1, "", 1, "ac"},
    {"second_released_value_does_not_fit", ABC_Y, "ab", "d", 3, "a", 1, "bd"},
};

class CmpHeldE2big : public ::testing::TestWithParam<cmp_e2big_case> {};

TEST_P(CmpHeldE2big, KeepsTheCompositionForTheRetry)
{
    const cmp_e2big_case &c = GetParam();
    cmp_state s(KR, U2, c.table, 0);
    ASSERT_EQ(cmp_call(&s.st, c.held_in, CMP_ROOM).out, "");

    cmp_result r = cmp_call(&s.st, c.in, c.room);
    EXPECT_EQ(r.ret, static_cast<size_t>(-1));
    EXPECT_EQ(r.err, E2BIG);
    EXPECT_EQ(r.out, cmp_text(c.out));
    EXPECT_EQ(r.left, c.in.size());
    EXPECT_EQ(s.st.compose_len, c.compose_len);

    cmp_result again = cmp_call(&s.st, c.in, CMP_ROOM);
    EXPECT_EQ(again.ret, 0u);
    EXPECT_EQ(again.out, cmp_text(c.retry_out));
    EXPECT_EQ(cmp_reset(&s.st, CMP_ROOM).out, "");
}

INSTANTIATE_TEST_SUITE_P(Compose, CmpHeldE2big, ::testing::ValuesIn(CMP_E2BIG_CASES),
                         [](const ::testing::TestParamInfo<cmp_e2big_case> &i) { return std::string(i.param.name); });

TEST(CmpComposeHeld, FlushWithoutRoomKeepsTheCompositionForTheRetry)
{
    cmp_state s(KR, U2, ABC_Y, 0);
    ASSERT_EQ(cmp_call(&s.st, "ab", CMP_ROOM).out, "");

    cmp_result r = cmp_reset(&s.st, 3);
    EXPECT_EQ(r.ret, static_cast<size_t>(-1));
    EXPECT_EQ(r.err, E2BIG);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(s.st.compose_len, 2);

    cmp_result again = cmp_reset(&s.st, 4);
    EXPECT_EQ(again.ret, 0u);
    EXPECT_EQ(again.out, cmp_text("ab"));
    EXPECT_EQ(s.st.compose_len, 0);
    EXPECT_EQ(cmp_reset(&s.st, CMP_ROOM).out, "");
}

// A reset without output keeps the held value for the next call, which
// writes it as it stands: text after the reset does not join it.
TEST(CmpComposeHeld, ResetWithoutOutputEndsTheHeldComposition)
{
    cmp_state s(KR, U2, AB_X, 0);
    ASSERT_EQ(cmp_call(&s.st, "a", CMP_ROOM).out, "");
    EXPECT_EQ(_generic_iconv(&s.st, nullptr, nullptr, nullptr, nullptr), 0u);
    cmp_result r = cmp_call(&s.st, "b", 2);  // room for the held value only
    EXPECT_EQ(r.err, E2BIG);
    EXPECT_EQ(r.out, cmp_text("a"));
    EXPECT_EQ(cmp_call(&s.st, "b", CMP_ROOM).out, cmp_text("b"));
    EXPECT_EQ(s.st.compose_len, 0);
    EXPECT_EQ(cmp_reset(&s.st, CMP_ROOM).out, "");
}

// ---- Decomposition while writing -----------------------------------------

constexpr uint32_t CMP_PQ = 0xFFFF0001;
constexpr uint32_t CMP_UNKNOWN = 0xFFFF0002;
constexpr uint32_t CMP_EMPTY = 0xFFFF0003;
constexpr uint32_t CMP_PQRS = 0xFFFF0004;
constexpr uint32_t CMP_TWICE = 0xFFFF0005;
constexpr uint32_t CMP_LOW = 0x42;  // "B", below the composed range

const std::vector<compose_entry> CMP_DECOMPOSE = {
    cmp_entry("PQ", CMP_PQ),   cmp_entry("", CMP_EMPTY), cmp_entry("PQRS", CMP_PQRS),
    cmp_entry("R", CMP_TWICE), cmp_entry("S", CMP_TWICE), cmp_entry("P", CMP_LOW),
};

struct cmp_run_case {
    const char *name;
    std::vector<uint32_t> run;
    size_t room;
    std::string out;  // empty with fits false: nothing written, E2BIG
    bool fits;
};

void PrintTo(const cmp_run_case &c, std::ostream *os) { *os << c.name; }

const cmp_run_case CMP_RUN_CASES[] = {
    {"pair", {CMP_PQ}, 16, "P\0Q\0"s, true},
    {"unknown_composed_value_writes_nothing", {CMP_UNKNOWN}, 16, "", true},
    {"empty_sequence_writes_nothing", {CMP_EMPTY}, 16, "", true},
    {"four_values", {CMP_PQRS}, 16, "P\0Q\0R\0S\0"s, true},
    {"first_entry_decides", {CMP_TWICE}, 16, "R\0"s, true},
    {"value_below_range_unchanged", {CMP_LOW}, 16, "B\0"s, true},
    {"between_plain_values", {'a', CMP_PQ, CMP_UNKNOWN, 'b'}, 16, "a\0P\0Q\0b\0"s, true},
    {"exact_room", {'a', CMP_PQ}, 6, "a\0P\0Q\0"s, true},
    {"second_value_does_not_fit", {CMP_PQ}, 3, "", false},
    {"sequence_after_plain_value_does_not_fit", {'a', CMP_PQ}, 5, "", false},
    {"last_of_four_does_not_fit", {CMP_PQRS}, 7, "", false},
};

class CmpDecompose : public ::testing::TestWithParam<cmp_run_case> {};

TEST_P(CmpDecompose, WritesTheSequenceWholeOrNothing)
{
    const cmp_run_case &c = GetParam();
    cmp_state s(U2, U2, CMP_DECOMPOSE, 1);
    std::string buf(c.room, CMP_SENTINEL);
    char *op = buf.data();
    size_t ol = c.room;
    generic_output_str(&s.st, c.run.data(), static_cast<int>(c.run.size() * 4), &op, &ol);
    EXPECT_EQ(buf.substr(0, c.room - ol), c.out);
    EXPECT_EQ(op, buf.data() + (c.room - ol));
    EXPECT_EQ(s.st._errno, c.fits ? 0 : E2BIG);
    if (!c.fits) {
        EXPECT_EQ(ol, c.room);
    }
}

INSTANTIATE_TEST_SUITE_P(Compose, CmpDecompose, ::testing::ValuesIn(CMP_RUN_CASES),
                         [](const ::testing::TestParamInfo<cmp_run_case> &i) { return std::string(i.param.name); });

TEST(CmpDecomposeOff, ComposedRangeGoesToTheTargetAsIsWhenNotDecomposing)
{
    struct {
        const char *name;
        bool table;
        int mode;
    } const cases[] = {{"mode 0", true, 0}, {"mode 2", true, 2}, {"no table", false, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cmp_state s(U2, U2, CMP_DECOMPOSE, c.mode);
        if (!c.table)
            s.st.compose_tbl = nullptr;
        char buf[8];
        char *op = buf;
        size_t ol = sizeof buf;
        const uint32_t v = CMP_PQ;
        generic_output_str(&s.st, &v, 4, &op, &ol);
        // UCS-2 writes the low 16 bits of whatever it is given.
        EXPECT_EQ(std::string(buf, op), "\x01\x00"s);
    }
}

// The encoder's shift and designation state is taken back with the bytes
// when a decomposed sequence does not fit.
TEST(CmpDecomposeStateful, FailedSequenceLeavesTheEncoderStateAsBefore)
{
    cmp_state s(U2, KR, {compose_entry{{CMP_X, 'A', 0, 0}, 2, CMP_PQ}}, 1);
    const std::string whole = "\x1B\x24\x29\x43\x0E\x30\x21\x0F\x41";

    char buf[16];
    char *op = buf;
    size_t ol = whole.size() - 1;
    const uint32_t composed = CMP_PQ;
    generic_output_str(&s.st, &composed, 4, &op, &ol);
    EXPECT_EQ(s.st._errno, E2BIG);
    EXPECT_EQ(op, buf);
    EXPECT_EQ(ol, whole.size() - 1);

    // Still single-byte and undesignated: a plain letter needs no SI, and
    // the sequence then writes the designator.
    s.st._errno = 0;
    op = buf;
    ol = sizeof buf;
    const uint32_t run[] = {'A', CMP_PQ};
    generic_output_str(&s.st, run, sizeof run, &op, &ol);
    EXPECT_EQ(s.st._errno, 0);
    EXPECT_EQ(std::string(buf, op), "A" + whole);
}

// A direct converter that yields a composed value brings decomposition into
// the conversion loop.
int cmp_x_to_pq(uint32_t *target, uint32_t source)
{
    *target = source == 'x' ? CMP_PQ : source;
    return 1;
}

TEST(CmpDecomposeLoop, ComposedValueFromTheConverterIsWrittenWholeOrNotAtAll)
{
    cmp_state s(KR, U2, {cmp_entry("PQ", CMP_PQ)}, 1);
    s.st.inc_to_inc = cmp_x_to_pq;

    cmp_result r = cmp_call(&s.st, "axb", 5);
    EXPECT_EQ(r.ret, static_cast<size_t>(-1));
    EXPECT_EQ(r.err, E2BIG);
    EXPECT_EQ(r.out, "a\0"s);
    EXPECT_EQ(r.left, 2u);

    cmp_result again = cmp_call(&s.st, "xb", CMP_ROOM);
    EXPECT_EQ(again.ret, 0u);
    EXPECT_EQ(again.out, "P\0Q\0b\0"s);
}

// ---- Broken contracts ----------------------------------------------------

TEST(CmpDeathTest, TableWithoutEntriesIsABrokenContract)
{
    EXPECT_DEATH(
        {
            cmp_state s(KR, U2, AB_X, 0);
            s.st.compose_tbl_len = 0;
            cmp_call(&s.st, "ab", CMP_ROOM);
        },
        "compose_match: Assertion `buf_len && comp_len && inc' failed");
}

TEST(CmpDeathTest, HeldCompositionBetweenTheSameDescriptorIsABrokenContract)
{
    EXPECT_DEATH(
        {
            cmp_state s(KR, KR, AB_X, 0);
            if (cmp_call(&s.st, "a", CMP_ROOM).ret == 0 && s.st.compose_len == 1)
                cmp_reset(&s.st, CMP_ROOM);
        },
        "generic_iconv_reset: Assertion `st->from_enc != st->to_enc' failed");
}

} // namespace
