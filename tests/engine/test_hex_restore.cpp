// Hex text in the input ("IL--" / "NI--" and two digits) turned back into
// the byte it names, on the engine with the real descriptors: within one
// call, across calls, broken sequences, the flush of held characters and
// the E2BIG paths that must neither lose nor repeat anything.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "encodings/encoding_traits.h"
#include "generic_iconv/generic_iconv.h"

using namespace std::string_literals;

namespace {

constexpr size_t HX_ROOM = 256;
constexpr char HX_SENTINEL = '\x5A';

// ASCII text as UCS-2LE.
std::string hx_u16(const std::string &ascii)
{
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

struct hx_state {
    conv_state st{};
    hx_state(const encoding_desc *from, const encoding_desc *to, int flags)
    {
        st.from_enc = from;
        st.to_enc = to;
        EXPECT_EQ(_generic_iconv_open(&st), 1);
        st.flags = flags;
    }
    ~hx_state() { _generic_iconv_close(&st); }
    hx_state(const hx_state &) = delete;
    hx_state &operator=(const hx_state &) = delete;
};

struct hx_result {
    size_t ret;
    int err;
    std::string out;  // what the call wrote
    size_t left;      // input bytes the call left
};

// One call of the engine. Checks that the pointers and counts moved
// together and that nothing was written past what the call reports.
hx_result hx_call(conv_state *st, const std::string &in, size_t room)
{
    std::string buf(room + 8, HX_SENTINEL);
    const char *ip = in.data();
    size_t il = in.size();
    char *op = buf.data();
    size_t ol = room;
    errno = 0;
    size_t r = _generic_iconv(st, &ip, &il, &op, &ol);
    int e = errno;
    EXPECT_EQ(ip, in.data() + (in.size() - il));
    EXPECT_EQ(op, buf.data() + (room - ol));
    EXPECT_EQ(buf.substr(room), std::string(8, HX_SENTINEL)) << "written past the output area";
    return {r, e, buf.substr(0, room - ol), il};
}

// A reset: with an output area of `room` bytes, or none at all.
hx_result hx_reset(conv_state *st, size_t room, bool with_output = true)
{
    std::string buf(room + 8, HX_SENTINEL);
    char *op = buf.data();
    size_t ol = room;
    errno = 0;
    size_t r = with_output ? _generic_iconv(st, nullptr, nullptr, &op, &ol)
                           : _generic_iconv(st, nullptr, nullptr, nullptr, nullptr);
    int e = errno;
    EXPECT_EQ(op, buf.data() + (room - ol));
    EXPECT_EQ(buf.substr(room), std::string(8, HX_SENTINEL)) << "written past the output area";
    return {r, e, buf.substr(0, room - ol), 0};
}

struct hx_call_case {
    std::string in;
    std::string out;  // written by this call
};

struct hx_case {
    const char *name;
    const encoding_desc *to;
    int flags;
    std::vector<hx_call_case> calls;
    std::string flushed;  // written by the reset that follows the calls
};

void PrintTo(const hx_case &c, std::ostream *os) { *os << c.name; }

const encoding_desc *const KR = &iso2022kr_desc;
const encoding_desc *const U2 = &ucs2le_desc;
constexpr int IL = ILLEGAL_FROM_HEX;
constexpr int NI = NONID_FROM_HEX;

// ISO-2022-KR text in; the target is UCS-2LE unless it is ISO-2022-KR
// itself (the engine then writes held characters without converting them).
const hx_case HX_CASES[] = {
    {"whole_sequence_between_letters", U2, IL, {{"AIL--41B", "A\0"s "A" "B\0"s}}, ""},
    {"lower_and_mixed_case_digits", U2, IL, {{"IL--4aIL--fF", "\x4A\xFF"}}, ""},
    {"sequence_after_double_byte_text", U2, IL, {{"\x0e\x30\x21\x0fIL--41", "\x00\xAC"s "A"}}, ""},
    {"bad_second_digit", U2, IL, {{"IL--4G", hx_u16("IL--4G")}}, ""},
    {"bad_first_digit", U2, IL, {{"IL--G4", hx_u16("IL--G4")}}, ""},
    {"bad_prefix_character", U2, IL, {{"IL-+41", hx_u16("IL-+41")}}, ""},
    {"ni_prefix_without_its_flag", U2, IL, {{"NI--41", hx_u16("NI--41")}}, ""},
    {"ni_prefix_with_its_flag", U2, NI, {{"NI--41", "A"}}, ""},
    {"il_prefix_without_its_flag", U2, NI, {{"IL--41", hx_u16("IL--41")}}, ""},
    {"both_flags_both_prefixes", U2, IL | NI, {{"IL--41NI--42", "AB"}}, ""},
    {"second_start_inside_prefix", U2, IL, {{"IIL--41", hx_u16("I") + "A"}}, ""},
    {"split_then_completed", U2, IL, {{"IL-", ""}, {"-41", "A"}}, ""},
    {"split_at_every_character", U2, IL, {{"I", ""}, {"L", ""}, {"-", ""}, {"-", ""}, {"4", ""}, {"1", "A"}}, ""},
    {"split_then_broken", U2, IL, {{"IL-", ""}, {"x", hx_u16("IL-x")}}, ""},
    {"split_then_continued_and_broken", U2, IL, {{"IL", ""}, {"-x", hx_u16("IL-x")}}, ""},
    {"mismatch_after_shift_into_double_byte", U2, IL, {{"IL-\x0e\x30\x21", hx_u16("IL-") + "\x00\xAC"s}}, ""},
    {"split_then_broken_by_new_start", U2, IL, {{"IL-", ""}, {"IL--41", hx_u16("IL-") + "A"}}, ""},
    {"split_broken_then_whole_sequence", U2, IL, {{"IL-", ""}, {"xIL--41", hx_u16("IL-x") + "A"}}, ""},
    {"held_then_flushed", U2, IL, {{"IL--4", ""}}, hx_u16("IL--4")},
    {"text_before_held_then_flushed", U2, IL, {{"AIL--", hx_u16("A")}}, hx_u16("IL--")},
    // After a raw byte the encoder states its shift again.
    {"same_descriptor_sequence", KR, IL, {{"AIL--41B", "AA\x0F" "B"}}, ""},
    {"same_descriptor_split_then_broken", KR, IL, {{"IL-", ""}, {"x", "IL-x"}}, ""},
    {"same_descriptor_held_then_flushed", KR, IL, {{"IL--4", ""}}, "IL--4"},
};

class HxRestoreCase : public ::testing::TestWithParam<hx_case> {};

TEST_P(HxRestoreCase, WritesWhatEachCallAndTheFlushShould)
{
    const hx_case &c = GetParam();
    hx_state s(KR, c.to, c.flags);
    for (size_t k = 0; k < c.calls.size(); ++k) {
        SCOPED_TRACE("call " + std::to_string(k));
        hx_result r = hx_call(&s.st, c.calls[k].in, HX_ROOM);
        EXPECT_EQ(r.ret, 0u);
        EXPECT_EQ(r.err, 0);
        EXPECT_EQ(r.left, 0u);
        EXPECT_EQ(r.out, c.calls[k].out);
    }
    hx_result f = hx_reset(&s.st, HX_ROOM);
    EXPECT_EQ(f.ret, 0u);
    EXPECT_EQ(f.out, c.flushed);
    EXPECT_EQ(s.st.hexres_len, 0);
}

// However little room a call starts with, repeating it with more room after
// E2BIG must give the same text: nothing lost, nothing written twice.
class HxRestoreRetry : public ::testing::TestWithParam<hx_case> {};

TEST_P(HxRestoreRetry, RetryAfterE2bigAtAnyPointGivesTheSameText)
{
    const hx_case &c = GetParam();
    std::string expected;
    for (const hx_call_case &call : c.calls)
        expected += call.out;
    expected += c.flushed;

    for (size_t first_room = 1; first_room <= expected.size(); ++first_room) {
        SCOPED_TRACE("first room " + std::to_string(first_room));
        hx_state s(KR, c.to, c.flags);
        std::string got;
        for (const hx_call_case &call : c.calls) {
            hx_result r = hx_call(&s.st, call.in, first_room);
            got += r.out;
            if (r.ret == static_cast<size_t>(-1)) {
                ASSERT_EQ(r.err, E2BIG);
                hx_result again = hx_call(&s.st, call.in.substr(call.in.size() - r.left), HX_ROOM);
                EXPECT_EQ(again.ret, 0u);
                EXPECT_EQ(again.left, 0u);
                got += again.out;
            } else {
                EXPECT_EQ(r.left, 0u);
            }
        }
        hx_result f = hx_reset(&s.st, first_room);
        got += f.out;
        if (f.ret == static_cast<size_t>(-1)) {
            ASSERT_EQ(f.err, E2BIG);
            hx_result again = hx_reset(&s.st, HX_ROOM);
            EXPECT_EQ(again.ret, 0u);
            got += again.out;
        }
        EXPECT_EQ(got, expected);
    }
}

std::vector<hx_case> hx_retry_cases()
{
    return std::vector<hx_case>(std::begin(HX_CASES), std::end(HX_CASES));
}

INSTANTIATE_TEST_SUITE_P(Hex, HxRestoreCase, ::testing::ValuesIn(HX_CASES),
                         [](const ::testing::TestParamInfo<hx_case> &i) { return std::string(i.param.name); });
INSTANTIATE_TEST_SUITE_P(Hex, HxRestoreRetry, ::testing::ValuesIn(hx_retry_cases()),
                         [](const ::testing::TestParamInfo<hx_case> &i) { return std::string(i.param.name); });

TEST(HxRestore, OneByteOfRoomStillTakesTheRestoredByte)
{
    hx_state s(KR, U2, IL);
    hx_result r = hx_call(&s.st, "IL--41", 1);
    EXPECT_EQ(r.ret, 0u);
    EXPECT_EQ(r.left, 0u);
    EXPECT_EQ(r.out, "A");

    // With more input behind it the output is then full.
    hx_result more = hx_call(&s.st, "IL--42B", 1);
    EXPECT_EQ(more.ret, static_cast<size_t>(-1));
    EXPECT_EQ(more.err, E2BIG);
    EXPECT_EQ(more.out, "B");
    EXPECT_EQ(more.left, 1u);
}

TEST(HxRestore, FlushWithoutRoomKeepsHeldCharactersForTheRetry)
{
    for (size_t room : {size_t{0}, size_t{1}, size_t{9}}) {
        SCOPED_TRACE("room " + std::to_string(room));
        hx_state s(KR, U2, IL);
        ASSERT_EQ(hx_call(&s.st, "IL--4", HX_ROOM).out, "");
        ASSERT_EQ(s.st.hexres_len, 5);

        hx_result r = hx_reset(&s.st, room);
        EXPECT_EQ(r.ret, static_cast<size_t>(-1));
        EXPECT_EQ(r.err, E2BIG);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(s.st.hexres_len, 5);

        hx_result again = hx_reset(&s.st, 10);
        EXPECT_EQ(again.ret, 0u);
        EXPECT_EQ(again.out, hx_u16("IL--4"));
        EXPECT_EQ(s.st.hexres_len, 0);
        EXPECT_EQ(hx_reset(&s.st, HX_ROOM).out, "");
    }
}

TEST(HxRestore, HeldCharactersThatDoNotFitAtAMismatchFailTheCallWhole)
{
    hx_state s(KR, U2, IL);
    ASSERT_EQ(hx_call(&s.st, "IL-", HX_ROOM).out, "");

    hx_result r = hx_call(&s.st, "x", 5);
    EXPECT_EQ(r.ret, static_cast<size_t>(-1));
    EXPECT_EQ(r.err, E2BIG);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.left, 1u);
    EXPECT_EQ(s.st.hexres_len, 3);

    hx_result again = hx_call(&s.st, "x", 8);
    EXPECT_EQ(again.ret, 0u);
    EXPECT_EQ(again.left, 0u);
    EXPECT_EQ(again.out, hx_u16("IL-x"));
    EXPECT_EQ(s.st.hexres_len, 0);
    EXPECT_EQ(hx_reset(&s.st, HX_ROOM).out, "");
}

// Held characters that a character breaks go out first, on their own, as
// soon as they fit; the breaking character then stands or fails by itself,
// so a host whose buffer holds the held text but not the text and the next
// character still moves on.
TEST(HxRestore, HeldCharactersGoOutOnTheirOwnBeforeTheCharacterThatBreaksThem)
{
    hx_state s(KR, U2, IL);
    ASSERT_EQ(hx_call(&s.st, "IL--4", HX_ROOM).out, "");

    hx_result r = hx_call(&s.st, "x", 10);  // the held five, not the x
    EXPECT_EQ(r.ret, static_cast<size_t>(-1));
    EXPECT_EQ(r.err, E2BIG);
    EXPECT_EQ(r.out, hx_u16("IL--4"));
    EXPECT_EQ(r.left, 1u);
    EXPECT_EQ(s.st.hexres_len, 0);

    hx_result again = hx_call(&s.st, "x", 2);
    EXPECT_EQ(again.ret, 0u);
    EXPECT_EQ(again.out, hx_u16("x"));

    // Too little room even for the held text: nothing moves, nothing is lost.
    ASSERT_EQ(hx_call(&s.st, "IL-", HX_ROOM).out, "");
    r = hx_call(&s.st, "x", 5);
    EXPECT_EQ(r.err, E2BIG);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.left, 1u);
    EXPECT_EQ(s.st.hexres_len, 3);
    EXPECT_EQ(hx_call(&s.st, "x", HX_ROOM).out, hx_u16("IL-x"));
}

// The character that breaks a held sequence is itself tried as the start of
// a new one, so the restored bytes never depend on where calls end.
TEST(HxRestore, BreakingCharacterIsTriedAsANewStart)
{
    {
        hx_state joined(KR, U2, IL);
        EXPECT_EQ(hx_call(&joined.st, "HIIL--80", HX_ROOM).out, hx_u16("HI") + "\x80");
    }
    {
        hx_state split(KR, U2, IL);
        EXPECT_EQ(hx_call(&split.st, "HI", HX_ROOM).out, hx_u16("H"));
        EXPECT_EQ(hx_call(&split.st, "IL--80", HX_ROOM).out, hx_u16("I") + "\x80");
    }
    // Room for the held text and the restored byte exactly; then too little
    // for the held text, and a retry.
    hx_state s(KR, U2, IL);
    ASSERT_EQ(hx_call(&s.st, "IL-", HX_ROOM).out, "");
    hx_result r = hx_call(&s.st, "IL--41", 7);
    EXPECT_EQ(r.ret, 0u);
    EXPECT_EQ(r.out, hx_u16("IL-") + "A");

    ASSERT_EQ(hx_call(&s.st, "IL-", HX_ROOM).out, "");
    r = hx_call(&s.st, "IL--41", 5);
    EXPECT_EQ(r.err, E2BIG);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.left, 6u);
    EXPECT_EQ(hx_call(&s.st, "IL--41", HX_ROOM).out, hx_u16("IL-") + "A");
}

// An illegal byte that breaks a held sequence fails the call at itself,
// with the held characters already written: a caller that skips the byte
// does not join the text on either side of it.
TEST(HxRestore, IllegalByteBreaksAHeldSequenceAndStillFails)
{
    hx_state s(KR, U2, IL);
    ASSERT_EQ(hx_call(&s.st, "IL-", HX_ROOM).out, "");

    hx_result r = hx_call(&s.st, "\x80-41", HX_ROOM);
    EXPECT_EQ(r.ret, static_cast<size_t>(-1));
    EXPECT_EQ(r.err, EILSEQ);
    EXPECT_EQ(r.out, hx_u16("IL-"));
    EXPECT_EQ(r.left, 4u);
    EXPECT_EQ(s.st.hexres_len, 0);
    EXPECT_EQ(hx_call(&s.st, "-41", HX_ROOM).out, hx_u16("-41"));
    EXPECT_EQ(hx_reset(&s.st, HX_ROOM).out, "");
}

// A reset without an output buffer keeps the held characters for the next
// call but ends their sequence: the next call writes them as they stand.
TEST(HxRestore, ResetWithoutOutputEndsTheHeldSequence)
{
    for (bool null_pointer_to_buffer : {false, true}) {
        SCOPED_TRACE(null_pointer_to_buffer ? "*outbuf null" : "outbuf null");
        hx_state s(KR, U2, IL);
        ASSERT_EQ(hx_call(&s.st, "IL-", HX_ROOM).out, "");

        size_t r;
        if (null_pointer_to_buffer) {
            char *op = nullptr;
            size_t ol = 16;
            r = _generic_iconv(&s.st, nullptr, nullptr, &op, &ol);
            EXPECT_EQ(ol, 16u);
        } else {
            r = hx_reset(&s.st, 0, false).ret;
        }
        EXPECT_EQ(r, 0u);

        hx_result next = hx_call(&s.st, "-41", HX_ROOM);
        EXPECT_EQ(next.ret, 0u);
        EXPECT_EQ(next.out, hx_u16("IL-") + hx_u16("-41"));
        EXPECT_EQ(s.st.hexres_len, 0);
        EXPECT_EQ(hx_reset(&s.st, HX_ROOM).out, "");
    }
}

// Held characters that can no longer become a byte are written before
// anything that comes after them.
TEST(HxRestore, HeldCharactersGoOutFirstOnceRestorationIsSwitchedOff)
{
    hx_state s(KR, U2, IL);
    ASSERT_EQ(hx_call(&s.st, "IL-", HX_ROOM).out, "");
    s.st.flags = 0;
    EXPECT_EQ(hx_call(&s.st, "-41", HX_ROOM).out, hx_u16("IL--41"));
    EXPECT_EQ(s.st.hexres_len, 0);
    EXPECT_EQ(hx_reset(&s.st, HX_ROOM).out, "");

    // The same when only the other prefix's flag is left.
    ASSERT_EQ(hx_call(&s.st, "x", HX_ROOM).out, hx_u16("x"));
    s.st.flags = IL;
    ASSERT_EQ(hx_call(&s.st, "IL-", HX_ROOM).out, "");
    s.st.flags = NONID_FROM_HEX;
    EXPECT_EQ(hx_call(&s.st, "-41", HX_ROOM).out, hx_u16("IL--41"));
}

// Whatever the splits, the same output: a read that yields only a designator
// or shift bytes neither breaks nor completes a held sequence (fuzz finding,
// also a seed of the forward target).
TEST(HxRestore, OutputDoesNotDependOnWhereCallsEnd)
{
    const std::string text = "IL\x1B$)C--41N\t--7e";
    const int flags = IL | NONID_FROM_HEX;
    std::string whole;
    {
        hx_state s(KR, U2, flags);
        whole = hx_call(&s.st, text, HX_ROOM).out + hx_reset(&s.st, HX_ROOM).out;
    }
    // Appended, not "A" + ...: GCC 12 warns (-Wrestrict) on inlining the
    // operator that inserts in front of a temporary.
    std::string want = "A";
    want += hx_u16("N\t--7e");
    EXPECT_EQ(whole, want);
    for (size_t i = 0; i <= text.size(); ++i) {
        for (size_t j = i; j <= text.size(); ++j) {
            SCOPED_TRACE("cut at " + std::to_string(i) + " and " + std::to_string(j));
            hx_state s(KR, U2, flags);
            // As a host does: what a call leaves (a character cut short)
            // goes ahead of the next piece.
            std::string out, rest;
            for (const std::string &piece : {text.substr(0, i), text.substr(i, j - i), text.substr(j)}) {
                rest += piece;
                const hx_result r = hx_call(&s.st, rest, HX_ROOM);
                out += r.out;
                rest = rest.substr(rest.size() - r.left);
            }
            EXPECT_TRUE(rest.empty());
            out += hx_reset(&s.st, HX_ROOM).out;
            ASSERT_EQ(out, whole);
        }
    }
}

// A source whose two prefixes begin with the same value: the illegal one
// wins when both flags are set, and the prefixes are the descriptor's own.
const uint32_t HX_IX_PREFIX[4] = {'I', 'X', '-', '-'};

encoding_desc hx_shared_first_value_desc()
{
    encoding_desc d = iso2022kr_desc;
    d.non_id_replace_prefix = HX_IX_PREFIX;
    return d;
}

TEST(HxRestore, IllegalPrefixWinsWhenBothBeginAlike)
{
    const encoding_desc from = hx_shared_first_value_desc();
    struct {
        int flags;
        const char *in;
        std::string out;
    } const cases[] = {
        {IL | NI, "IL--41", "A"},
        {IL | NI, "IX--41", hx_u16("IX--41")},
        {NI, "IX--41", "A"},
        {NI, "NI--41", hx_u16("NI--41")},
        {IL, "IX--41", hx_u16("IX--41")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.in) + " flags " + std::to_string(c.flags));
        hx_state s(&from, U2, c.flags);
        hx_result r = hx_call(&s.st, c.in, HX_ROOM);
        EXPECT_EQ(r.ret, 0u);
        EXPECT_EQ(r.out, c.out);
    }
}

// Bad input written as hex text by one conversion, carried through the
// encoder as ISO-2022-KR text, and read back with restoration: the bad
// bytes come back raw among the converted characters.
struct hx_round_trip {
    const char *name;
    std::string in;
    std::string restored;
};

void PrintTo(const hx_round_trip &c, std::ostream *os) { *os << c.name; }

const hx_round_trip HX_ROUND_TRIPS[] = {
    {"bad_byte_between_letters", "\x41\x8E\x42", "\x41\x00\x8E\x42\x00"s},
    {"two_bad_bytes", "\xFF\xFE", "\xFF\xFE"},
    {"bad_pair_after_designator_and_so", "\x1B\x24\x29\x43\x0E\x21\x7F\x30\x21\x0F\x41"s,
     "\x1B\x24\x29\x43\x0E\x21\x7F\x00\xAC\x41\x00"s},
    {"bad_pair_after_so_without_designator", "\x0E\x21\x7F\x0F\x41"s, "\x0E\x21\x7F\x41\x00"s},
    {"bad_pair_after_earlier_double_byte_text", "\x0E\x30\x21\x0F\x41\x0E\x21\x7F"s,
     "\x00\xAC\x41\x00\x0E\x21\x7F"s},
    {"high_byte_in_double_byte_mode", "\x0E\x30\x21\xA1\x30\x22"s, "\x00\xAC\xA1\x01\xAC"s},
};

class HxRoundTrip : public ::testing::TestWithParam<hx_round_trip> {};

std::string hx_convert_all(const encoding_desc *from, const encoding_desc *to, int flags, const std::string &in)
{
    hx_state s(from, to, flags);
    hx_result r = hx_call(&s.st, in, HX_ROOM);
    EXPECT_EQ(r.ret, 0u);
    EXPECT_EQ(r.left, 0u);
    hx_result f = hx_reset(&s.st, HX_ROOM);
    EXPECT_EQ(f.ret, 0u);
    return r.out + f.out;
}

TEST_P(HxRoundTrip, RestoresTheBadBytes)
{
    const hx_round_trip &c = GetParam();
    std::string ucs2 = hx_convert_all(KR, U2, ILLEGAL_TO_HEX, c.in);
    ASSERT_NE(ucs2.find(hx_u16("IL--")), std::string::npos) << "no hex text written";
    std::string text = hx_convert_all(U2, KR, 0, ucs2);
    EXPECT_EQ(hx_convert_all(KR, U2, ILLEGAL_FROM_HEX, text), c.restored);
}

INSTANTIATE_TEST_SUITE_P(Hex, HxRoundTrip, ::testing::ValuesIn(HX_ROUND_TRIPS),
                         [](const ::testing::TestParamInfo<hx_round_trip> &i) { return std::string(i.param.name); });

} // namespace
