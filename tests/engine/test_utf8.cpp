// UTF-8 on its own: what the reader takes, refuses (one maximal subpart at a
// time) and leaves for more input, the signature at the very start, the
// writer's forms and room, and the UCS-4 range.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "encodings/UTF-8.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Both sentinels lie above 0x10FFFF, so no real character can be mistaken for them. They also
// differ from each other, which separates a reader that stored nothing from one that consumed
// bytes and stored "no character".
constexpr uint32_t NOT_WRITTEN = 0xDEADBEEFu;
constexpr uint32_t NO_CHAR = 0xFFFFFFFFu;

// Takes two digits at a time and skips spaces between bytes: "C2 80" gives {0xC2, 0x80}. Digits
// must come in pairs, because the pointer moves by two and a single last digit would carry it past
// the terminator.
Bytes hex(const char *text)
{
    Bytes out;
    for (const char *p = text; *p != '\0';) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(static_cast<unsigned char>(std::stoul(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

class Utf8EncodingTest : public testing::Test {
protected:
    // Value-initialised so that both udata pointers start null. TearDown runs even when an
    // assertion in SetUp fails, and freeing a pointer that is still null is harmless.
    conv_state st{};

    void SetUp() override
    {
        ASSERT_EQ(init_utf8_udata(&st.from_enc_udata), 1);
        ASSERT_EQ(init_utf8_udata(&st.to_enc_udata), 1);
    }
    void TearDown() override
    {
        std::free(st.from_enc_udata);
        std::free(st.to_enc_udata);
    }

    struct Read {
        int result;
        int err;
        uint32_t inc;
    };
    // Reads one character from the start of the given bytes. The buffer is new at each call but
    // the reader's state in st is not, so consecutive calls act as one stream; the signature tests
    // rely on that.
    Read read(const Bytes &in)
    {
        // Cleared together with inc so that what is returned describes this call and not an
        // earlier refusal.
        st._errno = 0;
        uint32_t inc = NOT_WRITTEN;
        const int n = read_utf8_char(&st, in.data(), in.size(), &inc);
        return {n, st._errno, inc};
    }
};

struct ReadCase {
    const char *what;
    const char *bytes;
    // Bytes consumed, for refused input too, so it has to be judged together with err. E2 82 41
    // gives 2 with EILSEQ: E2 82 is a valid beginning, 41 cannot continue it and stays for the
    // next read.
    int result;
    int err;
    uint32_t inc;  // NOT_WRITTEN where the reader must leave it
};

// Input that begins with a character other than U+FEFF, so that no case
// depends on the signature rule (tested below).
const ReadCase READ_CASES[] = {
    {"ASCII", "41", 1, 0, 0x41},
    {"NUL", "00", 1, 0, 0x00},
    {"smallest two-byte", "C2 80", 2, 0, 0x80},
    {"largest two-byte", "DF BF", 2, 0, 0x7FF},
    {"smallest three-byte", "E0 A0 80", 3, 0, 0x800},
    {"Hangul", "EA B0 80", 3, 0, 0xAC00},
    {"below the surrogates", "ED 9F BF", 3, 0, 0xD7FF},
    {"above the surrogates", "EE 80 80", 3, 0, 0xE000},
    {"U+FFFF", "EF BF BF", 3, 0, 0xFFFF},
    {"smallest four-byte", "F0 90 80 80", 4, 0, 0x10000},
    {"U+10FFFF", "F4 8F BF BF", 4, 0, 0x10FFFF},
    // Refused, one maximal subpart consumed.
    {"overlong NUL", "C0 80", 1, EILSEQ, NOT_WRITTEN},
    {"overlong C1", "C1 BF", 1, EILSEQ, NOT_WRITTEN},
    {"overlong three-byte", "E0 80 AF", 1, EILSEQ, NOT_WRITTEN},
    {"overlong three-byte, top", "E0 9F BF", 1, EILSEQ, NOT_WRITTEN},
    {"overlong four-byte", "F0 80 80 AF", 1, EILSEQ, NOT_WRITTEN},
    {"overlong four-byte, top", "F0 8F BF BF", 1, EILSEQ, NOT_WRITTEN},
    {"high surrogate", "ED A0 80", 1, EILSEQ, NOT_WRITTEN},
    {"low surrogate", "ED BF BF", 1, EILSEQ, NOT_WRITTEN},
    {"above U+10FFFF", "F4 90 80 80", 1, EILSEQ, NOT_WRITTEN},
    {"F5", "F5 80 80 80", 1, EILSEQ, NOT_WRITTEN},
    {"F8", "F8 88 80 80 80", 1, EILSEQ, NOT_WRITTEN},
    {"FE", "FE", 1, EILSEQ, NOT_WRITTEN},
    {"FF", "FF", 1, EILSEQ, NOT_WRITTEN},
    {"lone continuation 80", "80", 1, EILSEQ, NOT_WRITTEN},
    {"lone continuation BF", "BF 41", 1, EILSEQ, NOT_WRITTEN},
    {"two-byte broken by ASCII", "C3 41", 1, EILSEQ, NOT_WRITTEN},
    {"three-byte broken at its third", "E2 82 41", 2, EILSEQ, NOT_WRITTEN},
    {"four-byte broken at its fourth", "F0 9F 98 41", 3, EILSEQ, NOT_WRITTEN},
    {"four-byte broken by a lead byte", "F1 80 C3 A9", 2, EILSEQ, NOT_WRITTEN},
    {"bad second byte before the end", "E0 80", 1, EILSEQ, NOT_WRITTEN},
    {"above U+10FFFF before the end", "F4 90", 1, EILSEQ, NOT_WRITTEN},
    {"surrogate before the end", "ED A0", 1, EILSEQ, NOT_WRITTEN},
};

TEST_F(Utf8EncodingTest, ReadsAndRefusesPerTable)
{
    // A failed expectation does not end the loop, so one run reports every wrong row; c.what tells
    // which row it was.
    for (const ReadCase &c : READ_CASES) {
        ASSERT_EQ(init_utf8_udata(&st.from_enc_udata), 1);  // a fresh state for each
        const Read r = read(hex(c.bytes));
        EXPECT_EQ(r.result, c.result) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(r.inc, c.inc) << c.what;
        EXPECT_EQ(st.ilseq_len, 0u) << c.what << ": the engine takes hex text from the input";
    }
}

// A valid prefix cut by the end of the input: EINVAL, nothing consumed, at
// every byte of every length.
TEST_F(Utf8EncodingTest, CutSequencesAreIncomplete)
{
    for (const char *whole : {"C3 A9", "DF BF", "E0 A0 80", "EA B0 80", "ED 9F BF", "EF BB BF", "F0 90 80 80",
                              "F3 BF BF BF", "F4 8F BF BF"}) {
        const Bytes b = hex(whole);
        // F0 90 80 80 is tried as F0, F0 90 and F0 90 80. The state is not initialised again
        // between cuts: an incomplete read consumes nothing, so one state must stay at its start
        // through the whole loop. EF and EF BB also have to wait, since they may still become the
        // signature.
        for (size_t cut = 1; cut < b.size(); ++cut) {
            const Read r = read(Bytes(b.begin(), b.begin() + cut));
            EXPECT_EQ(r.result, 0) << whole << " cut at " << cut;
            EXPECT_EQ(r.err, EINVAL) << whole << " cut at " << cut;
            EXPECT_EQ(r.inc, NOT_WRITTEN) << whole << " cut at " << cut;
            EXPECT_TRUE(utf8_reader_in_initial_state(st.from_enc_udata)) << "nothing consumed";
        }
    }
}

// EF BB BF at the very start is a signature; after any consumed byte, and
// again after a reset, U+FEFF is the character it is (or the signature).
TEST_F(Utf8EncodingTest, SignatureOnlyAtTheStart)
{
    const Bytes bom = hex("EF BB BF");
    EXPECT_TRUE(utf8_reader_in_initial_state(st.from_enc_udata));
    // The signature is consumed, hence 3, but yields no character. That moves the reader off its
    // start, so the same three bytes read next are U+FEFF.
    Read r = read(bom);
    EXPECT_EQ(r.result, 3);
    EXPECT_EQ(r.inc, NO_CHAR);
    EXPECT_FALSE(utf8_reader_in_initial_state(st.from_enc_udata));
    r = read(bom);
    EXPECT_EQ(r.result, 3);
    EXPECT_EQ(r.inc, 0xFEFFu);

    ASSERT_EQ(init_utf8_udata(&st.from_enc_udata), 1);
    EXPECT_EQ(read(hex("41")).inc, 0x41u);
    EXPECT_EQ(read(bom).inc, 0xFEFFu) << "after a character";

    ASSERT_EQ(init_utf8_udata(&st.from_enc_udata), 1);
    // C0 yields no character, yet its byte is consumed, and that alone ends the start.
    EXPECT_EQ(read(hex("C0")).err, EILSEQ);
    st._errno = 0;
    EXPECT_EQ(read(bom).inc, 0xFEFFu) << "after a refused byte";

    // The engine's save and restore around a failed character bring the
    // start back.
    ASSERT_EQ(init_utf8_udata(&st.from_enc_udata), 1);
    // Must come before the failing read, while the reader is still at its start; the restore then
    // undoes the effect of the consumed C0, and the next EF BB BF is a signature again.
    save_utf8_udata(st.from_enc_udata);
    EXPECT_EQ(read(hex("C0")).err, EILSEQ);
    restore_utf8_udata(st.from_enc_udata);
    EXPECT_TRUE(utf8_reader_in_initial_state(st.from_enc_udata));
    st._errno = 0;
    EXPECT_EQ(read(bom).inc, NO_CHAR);
}

TEST_F(Utf8EncodingTest, WritesShortestFormsInTheRoomTheyNeed)
{
    // Values on both sides of each change of length, such as 0x7FF in two bytes and 0x800 in
    // three. U+FEFF is written like any other character.
    const struct {
        uint32_t inc;
        const char *bytes;
    } cases[] = {{0x00, "00"},
                 {0x7F, "7F"},
                 {0x80, "C2 80"},
                 {0x7FF, "DF BF"},
                 {0x800, "E0 A0 80"},
                 {0xAC00, "EA B0 80"},
                 {0xFEFF, "EF BB BF"},
                 {0xFFFF, "EF BF BF"},
                 {0x10000, "F0 90 80 80"},
                 {0x10FFFF, "F4 8F BF BF"}};
    for (const auto &c : cases) {
        const Bytes want = hex(c.bytes);
        unsigned char out[8];
        // 0xAA is a continuation byte, so no expected form begins with it and an unchanged out[0]
        // shows that nothing was stored.
        std::memset(out, 0xAA, sizeof out);
        st._errno = 0;
        // One byte too few: room 1 for C2 80, room 0 for ASCII. The second call gets exactly the
        // size needed, so asking for spare room would fail there.
        EXPECT_EQ(output_utf8_char(&st, c.inc, out, want.size() - 1), 0) << std::hex << c.inc;
        EXPECT_EQ(st._errno, E2BIG);
        EXPECT_EQ(out[0], 0xAA) << "nothing written without room";
        st._errno = 0;
        ASSERT_EQ(output_utf8_char(&st, c.inc, out, want.size()), static_cast<int>(want.size())) << std::hex << c.inc;
        EXPECT_EQ(Bytes(out, out + want.size()), want) << std::hex << c.inc;
        EXPECT_EQ(st._errno, 0);
    }
}

TEST_F(Utf8EncodingTest, Ucs4RangeIsUnicodeWithoutSurrogates)
{
    // The values sit at the edges of the accepted ranges: D7FF and E000 enclose the surrogates,
    // 10FFFF is the last code point. The noncharacter FFFE is accepted, and inc is the code point
    // itself.
    for (uint32_t v : {0x0u, 0xD7FFu, 0xE000u, 0xFEFFu, 0xFFFEu, 0x10000u, 0x10FFFFu}) {
        uint32_t inc = NOT_WRITTEN;
        EXPECT_EQ(ucs4_to_utf8_inc(&inc, &v, 4), 4) << std::hex << v;
        EXPECT_EQ(inc, v);
    }
    // A refused value returns 0 and must leave inc untouched.
    for (uint32_t v : {0xD800u, 0xDFFFu, 0x110000u, 0xFFFFFFFEu}) {
        uint32_t inc = NOT_WRITTEN;
        EXPECT_EQ(ucs4_to_utf8_inc(&inc, &v, 4), 0) << std::hex << v;
        EXPECT_EQ(inc, NOT_WRITTEN);
    }
    uint32_t ucs4 = NOT_WRITTEN;
    int len = 0;
    // The "no character" marker has no UCS-4 value, so it gives -1 and not a length.
    EXPECT_EQ(utf8_inc_to_ucs4(&ucs4, &len, NO_CHAR), -1);
    EXPECT_EQ(utf8_inc_to_ucs4(&ucs4, &len, 0x10000), 4);
    EXPECT_EQ(ucs4, 0x10000u);
    EXPECT_EQ(len, 4);
}

TEST(Utf8Descriptor, SlotsAndTexts)
{
    EXPECT_EQ(utf8_desc.read_char, &read_utf8_char);
    EXPECT_EQ(utf8_desc.output_char, &output_utf8_char);
    EXPECT_EQ(utf8_desc.read_wchar, nullptr);
    EXPECT_EQ(utf8_desc.output_wchar, nullptr);
    EXPECT_EQ(utf8_desc.reset_shift_state, nullptr);
    EXPECT_EQ(utf8_desc.save_udata, &save_utf8_udata);
    EXPECT_EQ(utf8_desc.restore_udata, &restore_utf8_udata);
    EXPECT_EQ(utf8_desc.hex_to_int('f'), 15);
    ASSERT_EQ(utf8_desc.non_id_chars_len, 4u);
    EXPECT_EQ(utf8_desc.non_id_chars[0], 0x3Fu);
    // The length counts bytes: 16 is four uint32_t values. Asserting it first keeps the memcmp
    // calls below, which compare 16 bytes, within the prefixes.
    ASSERT_EQ(utf8_desc.non_id_replace_prefix_len, 16u);
    ASSERT_EQ(utf8_desc.illegal_replace_prefix_len, 16u);
    const uint32_t ni[4] = {'N', 'I', '-', '-'};
    const uint32_t il[4] = {'I', 'L', '-', '-'};
    EXPECT_EQ(std::memcmp(utf8_desc.non_id_replace_prefix, ni, sizeof ni), 0);
    EXPECT_EQ(std::memcmp(utf8_desc.illegal_replace_prefix, il, sizeof il), 0);
}

}  // namespace
