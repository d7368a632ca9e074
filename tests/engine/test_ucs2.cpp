// UCS-2 little-endian on its own: the writer never puts out a byte-order
// mark, the reader's treatment of marks, surrogates and a lone byte, the
// UCS-4 range, and the descriptor's slots and constant texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <vector>

#include "encodings/UCS-2.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Filler for the output buffer. A byte that still holds it after a call was not stored to, and no
// expected output in these tests contains it.
constexpr unsigned char UNTOUCHED = 0xAA;
// Starting value of result variables, so that "left alone" can be told from a stored 0. It lies
// above the 16-bit range and differs from NO_CHAR, so no expected result collides with it.
constexpr uint32_t NOT_WRITTEN = 0xDEADBEEFu;
// What the reader stores when it consumes a mark: two bytes are used up, but there is no character
// to pass on.
constexpr uint32_t NO_CHAR = 0xFFFFFFFFu;

// A zeroed conversion state with a UCS-2 state on both sides, as open
// leaves them.
class Ucs2EncodingTest : public testing::Test {
protected:
    conv_state st{};
    unsigned char out[8];

    void SetUp() override
    {
        // The pointers start out null because st is value-initialised, so init has to allocate
        // here. TearDown releases the blocks with free.
        ASSERT_EQ(init_unicode_udata(&st.from_enc_udata), 1);
        ASSERT_EQ(init_unicode_udata(&st.to_enc_udata), 1);
        ASSERT_NE(st.from_enc_udata, nullptr);
        ASSERT_NE(st.to_enc_udata, nullptr);
        std::memset(out, UNTOUCHED, sizeof out);
    }
    void TearDown() override
    {
        std::free(st.from_enc_udata);
        std::free(st.to_enc_udata);
    }

    // Runs one output call and returns just the bytes it reported. A negative count fails the test
    // and gives an empty vector, so the range passed to Bytes stays valid.
    Bytes write(uint32_t inc, size_t room = sizeof out)
    {
        std::memset(out, UNTOUCHED, sizeof out);
        const int n = output_ucs2_char(&st, inc, out, room);
        EXPECT_GE(n, 0);
        return Bytes(out, out + (n > 0 ? n : 0));
    }

    bool area_untouched() const
    {
        for (unsigned char b : out)
            if (b != UNTOUCHED)
                return false;
        return true;
    }

    // Result and character of one read. An illegal unit gives result 2 and an incomplete one gives
    // 0; both leave inc at NOT_WRITTEN, and the cause is in st._errno.
    struct Outcome {
        int result;
        uint32_t inc;
    };
    Outcome read(const unsigned char *in, size_t len)
    {
        uint32_t inc = NOT_WRITTEN;
        const int r = read_ucs2_char(&st, in, len, &inc);
        return {r, inc};
    }
    Outcome read(const Bytes &in) { return read(in.data(), in.size()); }
};

struct WriteCase {
    uint32_t inc;
    Bytes bytes;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// WriteCase.
void PrintTo(const WriteCase &c, std::ostream *os) { *os << "inc 0x" << std::hex << c.inc; }

class Ucs2EncodingWrite : public Ucs2EncodingTest, public testing::WithParamInterface<WriteCase> {};

// Each case is the first character written after open: no mark in front.
TEST_P(Ucs2EncodingWrite, FirstCharacterIsTwoBytesLowFirst)
{
    const WriteCase &c = GetParam();
    // Room for exactly two bytes: a mark in front of the character would not fit. The second write
    // has all eight bytes, where an unwanted mark would fit and show up in the comparison.
    EXPECT_EQ(write(c.inc, 2), c.bytes);
    EXPECT_EQ(st._errno, 0);
    EXPECT_EQ(write(c.inc), c.bytes) << "and the same when written again";
}

// U+FEFF as a character goes out as FF FE, the same bytes the reader takes for a mark, so it does
// not survive a round trip.
INSTANTIATE_TEST_SUITE_P(Ucs2, Ucs2EncodingWrite,
                         testing::Values(WriteCase{0x41, {0x41, 0x00}}, WriteCase{0xAC00, {0x00, 0xAC}},
                                         WriteCase{0x3000, {0x00, 0x30}}, WriteCase{0x0000, {0x00, 0x00}},
                                         WriteCase{0xFEFF, {0xFF, 0xFE}}, WriteCase{0xFFFD, {0xFD, 0xFF}},
                                         WriteCase{0x1234, {0x34, 0x12}}));

TEST_F(Ucs2EncodingTest, NoMarkAfterReinit)
{
    EXPECT_EQ(write(0x41), (Bytes{0x41, 0x00}));
    void *before = st.to_enc_udata;
    // A second init on a non-null pointer must keep the block, which is why the old address is
    // compared. The write after it again gets only two bytes of room, so a mark brought back by
    // the reset could not fit.
    ASSERT_EQ(init_unicode_udata(&st.to_enc_udata), 1);
    EXPECT_EQ(st.to_enc_udata, before) << "the block is reused";
    EXPECT_EQ(write(0xAC00, 2), (Bytes{0x00, 0xAC}));
    EXPECT_EQ(st._errno, 0);
}

TEST_F(Ucs2EncodingTest, WriterNeedsTwoBytesOfRoom)
{
    for (size_t room : {0, 1}) {
        std::memset(out, UNTOUCHED, sizeof out);
        // The previous round left E2BIG behind; clearing it shows that this call set the error
        // itself.
        st._errno = 0;
        EXPECT_EQ(output_ucs2_char(&st, 0xAC00, out, room), 0) << "room " << room;
        EXPECT_EQ(st._errno, E2BIG);
        EXPECT_TRUE(area_untouched());
    }
    st._errno = 0;
    std::memset(out, UNTOUCHED, sizeof out);
    // Three bytes of room is one more than needed: the call stores two and must leave the third
    // alone.
    EXPECT_EQ(output_ucs2_char(&st, 0xAC00, out, 3), 2);
    EXPECT_EQ(out[2], UNTOUCHED);
}

struct ReadCase {
    // Also used as the test name suffix, so it has to be unique in the table and made of letters,
    // digits and underscores.
    const char *name;
    Bytes in;
    int result;
    uint32_t inc;
    int err;
};

void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class Ucs2EncodingRead : public Ucs2EncodingTest, public testing::WithParamInterface<ReadCase> {};

TEST_P(Ucs2EncodingRead, FirstRead)
{
    const ReadCase &c = GetParam();
    const Outcome o = read(c.in);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.inc, c.inc);
    EXPECT_EQ(st._errno, c.err);
}

// Bytes are listed low first: {0xFF, 0xD7} is 0xD7FF, the last unit below the surrogates, and
// {0xFE, 0xFF} is 0xFFFE, which is refused instead of switching the byte order. Illegal units
// still report 2, the number of bytes to step over, while a lone byte reports 0 because nothing
// was consumed.
const ReadCase read_cases[] = {
    {"letter", {0x41, 0x00}, 2, 0x41, 0},
    {"hangul", {0x00, 0xAC}, 2, 0xAC00, 0},
    {"nul", {0x00, 0x00}, 2, 0x0000, 0},
    {"only_two_bytes_consumed", {0x41, 0x00, 0x42, 0x00}, 2, 0x41, 0},
    {"little_endian_mark", {0xFF, 0xFE, 0x41, 0x00}, 2, NO_CHAR, 0},
    {"big_endian_mark", {0xFE, 0xFF, 0x00, 0x41}, 2, NOT_WRITTEN, EILSEQ},
    {"ffff", {0xFF, 0xFF}, 2, NOT_WRITTEN, EILSEQ},
    {"high_surrogate_first", {0x00, 0xD8}, 2, NOT_WRITTEN, EILSEQ},
    {"high_surrogate_last", {0xFF, 0xDB}, 2, NOT_WRITTEN, EILSEQ},
    {"low_surrogate_first", {0x00, 0xDC}, 2, NOT_WRITTEN, EILSEQ},
    {"low_surrogate_last", {0xFF, 0xDF}, 2, NOT_WRITTEN, EILSEQ},
    {"below_surrogates", {0xFF, 0xD7}, 2, 0xD7FF, 0},
    {"above_surrogates", {0x00, 0xE0}, 2, 0xE000, 0},
    {"replacement_character", {0xFD, 0xFF}, 2, 0xFFFD, 0},
    {"lone_byte", {0x41}, 0, NOT_WRITTEN, EINVAL},
    {"lone_mark_byte", {0xFF}, 0, NOT_WRITTEN, EINVAL},
};

INSTANTIATE_TEST_SUITE_P(Ucs2, Ucs2EncodingRead, testing::ValuesIn(read_cases),
                         [](const testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

// The engine moves the input by each result; a mark anywhere is no character.
TEST_F(Ucs2EncodingTest, MarksAnywhereProduceNoCharacter)
{
    const Bytes in = {0xFF, 0xFE, 0x41, 0x00, 0xFF, 0xFE, 0xFF, 0xFE, 0x00, 0xAC, 0xFF, 0xFE};
    const uint32_t expected[] = {NO_CHAR, 0x41, NO_CHAR, NO_CHAR, 0xAC00, NO_CHAR};
    size_t pos = 0;
    for (uint32_t e : expected) {
        const Outcome o = read(in.data() + pos, in.size() - pos);
        // Fatal on purpose: pos moves on by a fixed 2, so after any other result the later reads
        // would be out of step with the expected list.
        ASSERT_EQ(o.result, 2) << "at " << pos;
        EXPECT_EQ(o.inc, e) << "at " << pos;
        EXPECT_EQ(st._errno, 0);
        pos += 2;
    }
}

TEST_F(Ucs2EncodingTest, SurrogatePairIsTwoIllegalUnits)
{
    // Units 0xD83D and 0xDC00, which UTF-16 would join into U+1F400. Even with all four bytes
    // available, the first read must report only its own two.
    const Bytes in = {0x3D, 0xD8, 0x00, 0xDC};
    Outcome o = read(in.data(), 4);
    EXPECT_EQ(o.result, 2);
    EXPECT_EQ(st._errno, EILSEQ);
    st._errno = 0;
    o = read(in.data() + 2, 2);
    EXPECT_EQ(o.result, 2);
    EXPECT_EQ(st._errno, EILSEQ);
    EXPECT_EQ(o.inc, NOT_WRITTEN);
    EXPECT_EQ(st.ilseq_len, 0u) << "UCS-2 keeps no bytes of its own";
}

TEST_F(Ucs2EncodingTest, LoneFinalByteAfterACharacter)
{
    const Bytes in = {0x41, 0x00, 0x42};
    Outcome o = read(in.data(), 3);
    EXPECT_EQ(o.result, 2);
    EXPECT_EQ(o.inc, 0x41u);
    // The one byte left over cannot form a unit, so the read consumes nothing and reports EINVAL,
    // not EILSEQ.
    o = read(in.data() + 2, 1);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.inc, NOT_WRITTEN);
    EXPECT_EQ(st._errno, EINVAL);
}

TEST(Ucs2Ucs4ToInc, RangeOfUcs2)
{
    // The edges of the surrogate block and of the 16-bit range. 0x1AC00 is there because cutting
    // it to 16 bits would give 0xAC00, a valid character; it must be refused, not truncated.
    const struct {
        uint32_t ucs4;
        bool converts;
    } cases[] = {
        {0x0000, true},  {0x0041, true},   {0xD7FF, true},   {0xD800, false},     {0xDBFF, false},
        {0xDC00, false}, {0xDFFF, false},  {0xE000, true},   {0xFEFF, true},      {0xFFFD, true},
        {0xFFFE, false}, {0xFFFF, false},  {0x10000, false}, {0x1AC00, false},    {0x10FFFF, false},
        {0xFFFFFFFFu, false},
    };
    for (const auto &c : cases) {
        uint32_t inc = NOT_WRITTEN;
        // The second value is a decoy: the length of 4 bytes covers only the first, and the return
        // value counts bytes as well.
        const uint32_t in[2] = {c.ucs4, 0x41};
        EXPECT_EQ(ucs4_to_ucs2_inc(&inc, in, 4), c.converts ? 4 : 0) << std::hex << "U+" << c.ucs4;
        EXPECT_EQ(inc, c.converts ? c.ucs4 : NOT_WRITTEN) << std::hex << "U+" << c.ucs4;
    }
}

TEST(Ucs2IncToUcs4, NoCharacterAndValues)
{
    uint32_t ucs4 = NOT_WRITTEN;
    // An impossible length, so the check after the call can show that the -1 result leaves both
    // outputs alone.
    int len = -7;
    EXPECT_EQ(ucs2_inc_to_ucs4(&ucs4, &len, NO_CHAR), -1);
    EXPECT_EQ(ucs4, NOT_WRITTEN);
    EXPECT_EQ(len, -7);
    for (uint32_t inc : {0x0000u, 0x0041u, 0xAC00u, 0xFFFDu}) {
        EXPECT_EQ(ucs2_inc_to_ucs4(&ucs4, &len, inc), 4);
        EXPECT_EQ(ucs4, inc);
        EXPECT_EQ(len, 4);
    }
}

// Comparing addresses ties the descriptor to the very functions tested above. The null slots are
// pinned too, so filling one in means changing this test.
TEST(Ucs2Descriptor, Slots)
{
    EXPECT_NE(ucs2le_desc.hex_to_int, nullptr);
    EXPECT_EQ(ucs2le_desc.init_udata, &init_unicode_udata);
    EXPECT_EQ(ucs2le_desc.save_udata, nullptr);
    EXPECT_EQ(ucs2le_desc.restore_udata, nullptr);
    EXPECT_EQ(ucs2le_desc.read_char, &read_ucs2_char);
    EXPECT_EQ(ucs2le_desc.read_wchar, nullptr);
    EXPECT_EQ(ucs2le_desc.output_char, &output_ucs2_char);
    EXPECT_EQ(ucs2le_desc.output_wchar, nullptr);
    EXPECT_EQ(ucs2le_desc.reset_shift_state, nullptr);
    EXPECT_EQ(ucs2le_desc.inc_to_ucs4, &ucs2_inc_to_ucs4);
    EXPECT_EQ(ucs2le_desc.ucs4_to_inc, &ucs4_to_ucs2_inc);
}

TEST(EncodingDescriptors, ConstantTexts)
{
    const std::vector<uint32_t> question = {0x3F};
    const std::vector<uint32_t> ni = {'N', 'I', '-', '-'};
    const std::vector<uint32_t> il = {'I', 'L', '-', '-'};
    for (const encoding_desc *d : {&iso2022kr_desc, &ucs2le_desc}) {
        SCOPED_TRACE(d == &iso2022kr_desc ? "iso2022kr_desc" : "ucs2le_desc");
        // Lengths are in bytes: 4 is one uint32_t and 16 is four. They and the pointers are
        // asserted before the vectors below read one and four elements through them.
        ASSERT_EQ(d->non_id_chars_len, 4u);
        ASSERT_EQ(d->non_id_replace_prefix_len, 16u);
        ASSERT_EQ(d->illegal_replace_prefix_len, 16u);
        ASSERT_NE(d->non_id_chars, nullptr);
        ASSERT_NE(d->non_id_replace_prefix, nullptr);
        ASSERT_NE(d->illegal_replace_prefix, nullptr);
        EXPECT_EQ(std::vector<uint32_t>(d->non_id_chars, d->non_id_chars + 1), question);
        EXPECT_EQ(std::vector<uint32_t>(d->non_id_replace_prefix, d->non_id_replace_prefix + 4), ni);
        EXPECT_EQ(std::vector<uint32_t>(d->illegal_replace_prefix, d->illegal_replace_prefix + 4), il);
    }
}

using Ucs2EncodingDeathTest = Ucs2EncodingTest;

// GoogleTest runs suites whose names end in DeathTest before the others, hence the alias for the
// fixture. The pattern quotes the asserted expression word for word, so rewording that assertion
// breaks this test.
TEST_F(Ucs2EncodingDeathTest, EmptyInputBreaksTheReadContract)
{
    const unsigned char in[2] = {0x41, 0x00};
    uint32_t inc = 0;
    EXPECT_DEATH(read_ucs2_char(&st, in, 0, &inc),
                 "encodings/UCS-2\\.cpp:[0-9]+: read_ucs2_char: Assertion "
                 "`st != NULL && inbuf != NULL && inbytesleft != 0' failed");
}

TEST(Ucs2Ucs4ToIncDeathTest, OnlyOneValueAtATime)
{
    const uint32_t in[2] = {0x41, 0x42};
    uint32_t inc = 0;
    // Eight bytes is a true length for the two-element array, so only the one-value rule can stop
    // the call.
    EXPECT_DEATH(ucs4_to_ucs2_inc(&inc, in, 8),
                 "encodings/UCS-2\\.cpp:[0-9]+: ucs4_to_ucs2_inc: Assertion `ucs4_len == sizeof\\(unsigned\\)' failed");
}

} // namespace
