// The ISO-2022-KR encoder on its own: designator and shift bytes around the
// incs, all-or-nothing output on E2BIG, and the reset to single-byte mode.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <vector>

#include "encodings/ISO2022-KR.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Chosen because no expected output below contains it, so a byte that still holds it was not
// written by the encoder.
constexpr unsigned char UNTOUCHED = 0xAA;

// A zeroed conversion state with the encoder's record behind to_enc_udata.
class Iso2022krEncoderTest : public testing::Test {
protected:
    conv_state st{};
    unsigned char out[16];

    void SetUp() override
    {
        // The zeroed state starts with a null record pointer, and the encoder needs the record
        // before its first call.
        ASSERT_EQ(init_iso2022kr_udata(&st.to_enc_udata), 1);
        ASSERT_NE(st.to_enc_udata, nullptr);
        std::memset(out, UNTOUCHED, sizeof out);
    }
    // The record is released with free, and this also runs when an assertion in SetUp has failed;
    // a null pointer is harmless here.
    void TearDown() override { std::free(st.to_enc_udata); }

    iso2022kr_udata &u() { return *static_cast<iso2022kr_udata *>(st.to_enc_udata); }
    iso2022kr_states &cs() { return u().curr_states; }

    // Writes one inc into a fresh area with the given room; the bytes written.
    Bytes write(uint32_t inc, size_t room = sizeof out)
    {
        std::memset(out, UNTOUCHED, sizeof out);
        // The shift and designation state carries over from one call to the next; only the output
        // area is fresh.
        const int n = output_iso2022kr_char(&st, inc, out, room);
        EXPECT_GE(n, 0);
        // A negative count has already failed the expectation above; clamping it to zero keeps the
        // end of the range from lying before its start.
        return Bytes(out, out + (n > 0 ? n : 0));
    }

    bool area_untouched() const
    {
        for (unsigned char b : out)
            if (b != UNTOUCHED)
                return false;
        return true;
    }
};

// One write with the record's state expected after it. Steps depend on their order, since each
// starts in the mode the previous one left.
struct Step {
    uint32_t inc;
    Bytes bytes;
    unsigned shift_after;
    unsigned designated_after;
};

TEST_F(Iso2022krEncoderTest, WritesDesignatorOnceAndShiftsAsNeeded)
{
    // The first 0x3021 costs seven bytes: four of designator, SO (0x0E) and the pair. The pair
    // 0x2121 then needs no prefix. 0x0A and 0x00 must first leave double-byte mode with SI (0x0F),
    // and the 0x3021 after 0x0A gets SO but no second designator.
    const Step steps[] = {
        {0x41, {0x41}, 0, 0},
        {0x3021, {0x1B, 0x24, 0x29, 0x43, 0x0E, 0x30, 0x21}, 1, 1},
        {0x2121, {0x21, 0x21}, 1, 1},
        {0x0A, {0x0F, 0x0A}, 0, 1},
        {0x3021, {0x0E, 0x30, 0x21}, 1, 1},
        {0x00, {0x0F, 0x00}, 0, 1},
        {0x42, {0x42}, 0, 1},
        {0x7E7E, {0x0E, 0x7E, 0x7E}, 1, 1},
        {0x4921, {0x49, 0x21}, 1, 1},
    };
    // The decoder's fields in the same record are not the encoder's.
    cs()._gstate = 2;
    cs()._saved_gstate = 2;
    int k = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << "step " << k++ << " inc 0x" << std::hex << s.inc);
        EXPECT_EQ(write(s.inc), s.bytes);
        EXPECT_EQ(st._errno, 0);
        EXPECT_EQ(cs()._shift, s.shift_after);
        EXPECT_EQ(cs()._designated, s.designated_after);
        // The value 2 was planted before the loop, so an encoder that cleared or rewrote the whole
        // record would be caught here.
        EXPECT_EQ(cs()._gstate, 2u);
        EXPECT_EQ(cs()._saved_gstate, 2u);
    }
}

TEST_F(Iso2022krEncoderTest, FirstDoubleByteCharacterFitsExactly)
{
    std::memset(out, UNTOUCHED, sizeof out);
    EXPECT_EQ(output_iso2022kr_char(&st, 0x3021, out, 7), 7);
    // Eight bytes are compared although seven were granted, so a write past the room shows up in
    // the last one.
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{0x1B, 0x24, 0x29, 0x43, 0x0E, 0x30, 0x21, UNTOUCHED}));
    EXPECT_EQ(st._errno, 0);
}

// A call that must fail for lack of room, starting from the state that the incs in before lead to.
struct NoRoomCase {
    const char *name;
    std::vector<uint32_t> before;  // incs written first, with room
    uint32_t inc;
    size_t room;  // less than it needs
    size_t need;  // the bytes it writes with enough room
};

// Failures name the case rather than dumping its bytes.
void PrintTo(const NoRoomCase &c, std::ostream *os) { *os << c.name; }

class Iso2022krEncoderNoRoom : public Iso2022krEncoderTest, public testing::WithParamInterface<NoRoomCase> {};

TEST_P(Iso2022krEncoderNoRoom, WritesNothingAndLeavesTheRecord)
{
    const NoRoomCase &c = GetParam();
    for (uint32_t inc : c.before)
        ASSERT_FALSE(write(inc).empty());
    // Taken after the preparatory writes, so the comparison below covers just the failing call.
    iso2022kr_udata before = u();
    std::memset(out, UNTOUCHED, sizeof out);

    // Lack of room is reported as a count of 0 with the reason in _errno, not as a negative
    // result.
    EXPECT_EQ(output_iso2022kr_char(&st, c.inc, out, c.room), 0);
    EXPECT_EQ(st._errno, E2BIG);
    EXPECT_TRUE(area_untouched());
    EXPECT_EQ(std::memcmp(&u(), &before, sizeof before), 0);

    // With exactly enough room the same inc goes through.
    st._errno = 0;
    // This would expose a state change made too early: had the failed first call marked the
    // designator as written, the retry would produce three bytes instead of seven.
    EXPECT_EQ(output_iso2022kr_char(&st, c.inc, out, c.need), static_cast<int>(c.need));
}

// The needs follow from the mode: after 0x3021 and 0x41 the designator is already out and SI has
// been sent, so the next pair takes SO plus two bytes, three in all.
const NoRoomCase no_room_cases[] = {
    {"first_double_byte_needs_seven", {}, 0x3021, 6, 7},
    {"first_double_byte_no_room", {}, 0x3021, 0, 7},
    {"after_si_needs_so", {0x3021, 0x41}, 0x3021, 2, 3},
    {"in_double_byte_needs_two", {0x3021}, 0x2121, 1, 2},
    {"ascii_after_so_needs_si", {0x3021}, 0x0A, 1, 2},
    {"ascii_no_room", {}, 0x41, 0, 1},
};

// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Encode, Iso2022krEncoderNoRoom, testing::ValuesIn(no_room_cases),
                         [](const testing::TestParamInfo<NoRoomCase> &info) { return std::string(info.param.name); });

TEST_F(Iso2022krEncoderTest, ResetWritesSiOnceAfterDoubleByte)
{
    write(0x3021);
    std::memset(out, UNTOUCHED, sizeof out);
    EXPECT_EQ(reset_iso2022kr_shift_state(&st, out, sizeof out), 1);
    EXPECT_EQ(out[0], 0x0F);
    EXPECT_EQ(out[1], UNTOUCHED);
    EXPECT_EQ(cs()._shift, 0u);
    EXPECT_EQ(cs()._designated, 1u) << "the engine's init_udata clears it, not the reset";

    std::memset(out, UNTOUCHED, sizeof out);
    EXPECT_EQ(reset_iso2022kr_shift_state(&st, out, sizeof out), 0);
    EXPECT_TRUE(area_untouched());
    EXPECT_EQ(st._errno, 0);

    // Still designated: the next pair needs SO only.
    EXPECT_EQ(write(0x3021), (Bytes{0x0E, 0x30, 0x21}));
}

TEST_F(Iso2022krEncoderTest, ResetInSingleByteModeWritesNothing)
{
    // Nothing has been written yet, so there is no double-byte mode to leave.
    EXPECT_EQ(reset_iso2022kr_shift_state(&st, out, sizeof out), 0);
    write(0x3021);
    // Writing the ASCII character already emits SI, which leaves the reset nothing to do.
    write(0x41);
    std::memset(out, UNTOUCHED, sizeof out);
    EXPECT_EQ(reset_iso2022kr_shift_state(&st, out, sizeof out), 0);
    EXPECT_TRUE(area_untouched());
    EXPECT_EQ(st._errno, 0);
}

TEST_F(Iso2022krEncoderTest, ResetWithoutRoomFailsThenFinishesOnRetry)
{
    write(0x3021);
    std::memset(out, UNTOUCHED, sizeof out);
    // The result 0 is also what a reset with nothing to do returns; _errno and the unchanged shift
    // state tell the two apart.
    EXPECT_EQ(reset_iso2022kr_shift_state(&st, out, 0), 0);
    EXPECT_EQ(st._errno, E2BIG);
    EXPECT_TRUE(area_untouched());
    EXPECT_EQ(cs()._shift, 1u);

    // The error has to be cleared before the retry, because a reset with an error pending writes
    // nothing.
    st._errno = 0;
    EXPECT_EQ(reset_iso2022kr_shift_state(&st, out, 1), 1);
    EXPECT_EQ(out[0], 0x0F);
    EXPECT_EQ(cs()._shift, 0u);
}

TEST_F(Iso2022krEncoderTest, ResetWithErrorPendingWritesNothing)
{
    write(0x3021);
    std::memset(out, UNTOUCHED, sizeof out);
    st._errno = EILSEQ;
    EXPECT_EQ(reset_iso2022kr_shift_state(&st, out, sizeof out), 0);
    EXPECT_TRUE(area_untouched());
    EXPECT_EQ(st._errno, EILSEQ);
    // The shift state must survive, or a later reset would omit the SI that the output still
    // lacks.
    EXPECT_EQ(cs()._shift, 1u);
}

TEST_F(Iso2022krEncoderTest, InitBringsTheDesignatorBack)
{
    write(0x3021);
    reset_iso2022kr_shift_state(&st, out, sizeof out);
    void *before = st.to_enc_udata;
    ASSERT_EQ(init_iso2022kr_udata(&st.to_enc_udata), 1);
    // A second init reuses the existing record rather than allocating another, so the pointer held
    // by the state stays valid.
    EXPECT_EQ(st.to_enc_udata, before);
    EXPECT_EQ(write(0x41), (Bytes{0x41}));
    // The full seven bytes show that init cleared the designation, which the reset alone leaves
    // set.
    EXPECT_EQ(write(0x3021), (Bytes{0x1B, 0x24, 0x29, 0x43, 0x0E, 0x30, 0x21}));
}

TEST(Iso2022krDescriptor, EncoderSlots)
{
    EXPECT_EQ(iso2022kr_desc.output_char, &output_iso2022kr_char);
    EXPECT_EQ(iso2022kr_desc.reset_shift_state, &reset_iso2022kr_shift_state);
    EXPECT_EQ(iso2022kr_desc.output_wchar, nullptr);
}

TEST(Iso2022krEncoderDeathTest, ResetWithoutRecordBreaksTheContract)
{
    // The record pointer stays null because init is not called. The expected text is that of a
    // failing assert, so the test needs assertions compiled in.
    conv_state st{};
    unsigned char out[4];
    EXPECT_DEATH(reset_iso2022kr_shift_state(&st, out, sizeof out),
                 "encodings/ISO2022-KR\\.cpp:[0-9]+: reset_iso2022kr_shift_state: Assertion `ust' failed");
}

} // namespace
