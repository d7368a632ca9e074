// The ISO-2022-KR decoder on its own: the state table with its exact byte
// counts, the resting states after errors, the private state record and the
// source bytes kept for hex text.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <vector>

#include "encodings/ISO2022-KR.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Preset into inc before each read. A case that expects this value shows that the decoder stored
// nothing there, as it must not on EILSEQ or EINVAL.
constexpr uint32_t NOT_WRITTEN = 0xDEADBEEFu;
// What inc holds after a read that consumed designators and shift bytes but reached no character.
constexpr uint32_t NO_CHAR = 0xFFFFFFFFu;
// The two resting values of _gstate: G0 reads one byte per character, G2 reads pairs.
constexpr unsigned G0 = 0, G2 = 2;

// A zeroed conversion state with the decoder's record behind
// from_enc_udata, as open leaves it.
class Iso2022krDecoderTest : public testing::Test {
protected:
    // Value-initialised, so flags, _errno and ilseq_len start at 0. The decoder asserts that
    // _errno is 0 on entry, so the first read depends on this.
    conv_state st{};

    void SetUp() override
    {
        // The null from_enc_udata makes init provide a new record; a pointer that is already set
        // is reused, as InitResetsAUsedRecordInPlace checks. If this assertion fails, the test
        // body is skipped but TearDown still runs, and freeing a null pointer does nothing.
        ASSERT_EQ(init_iso2022kr_udata(&st.from_enc_udata), 1);
        ASSERT_NE(st.from_enc_udata, nullptr);
    }
    void TearDown() override { std::free(st.from_enc_udata); }

    // Returns a reference into the live record, so tests can change the decoder's state through it
    // as well as inspect it.
    iso2022kr_states &cs() { return static_cast<iso2022kr_udata *>(st.from_enc_udata)->curr_states; }

    // Sets both state fields together because at rest the saved copy equals the current state.
    // _designated is not touched.
    void put_in(unsigned gstate, unsigned shift)
    {
        cs()._gstate = gstate;
        cs()._saved_gstate = gstate;
        cs()._shift = shift;
    }

    // Plants bytes in the record as if an earlier call had left them there. They must fit in
    // ilseq_bytes.
    void keep(const Bytes &bytes)
    {
        // data() of an empty vector may be null, which memcpy must not be given even for zero
        // bytes. The length is still set below, so an empty argument clears the record.
        if (!bytes.empty())
            std::memcpy(st.ilseq_bytes, bytes.data(), bytes.size());
        st.ilseq_len = static_cast<uint32_t>(bytes.size());
    }

    // Returns a copy, so a result taken before a later read does not change with it.
    Bytes kept() const { return Bytes(st.ilseq_bytes, st.ilseq_bytes + st.ilseq_len); }

    // The result is the number of bytes consumed, which on EILSEQ is the length of the rejected
    // sequence and on EINVAL is 0. The error code itself stays in st._errno.
    struct Outcome {
        int result;
        uint32_t inc;
    };
    // Makes exactly one decoder call. It does not clear _errno, so after a failed read the test
    // must do that before reading again, and the input must not be empty: the decoder asserts
    // both.
    Outcome read(const Bytes &in)
    {
        uint32_t inc = NOT_WRITTEN;
        const int r = read_iso2022kr_char(&st, in.data(), in.size(), &inc);
        return {r, inc};
    }

    // Reads on, as the engine does, while reads give designators and shift
    // bytes only: the byte count of each read and the last read's inc.
    struct Reads {
        // Has one entry per call, including the final 0 of a truncated character: 0E 30 gives {1,
        // 0}.
        std::vector<int> counts;
        uint32_t inc;
    };
    // Static and given its state explicitly, so that the record tests can also run it on a second
    // conversion state.
    static Reads read_on(conv_state *s, const Bytes &in)
    {
        Reads out{{}, NOT_WRITTEN};
        size_t at = 0;
        // For 0E 30 21 the first call consumes the shift byte alone and reports NO_CHAR; the
        // second starts at offset 1, consumes two bytes and gives 0x3021. The counts are then {1,
        // 2}.
        for (;;) {
            out.inc = NOT_WRITTEN;
            const int r = read_iso2022kr_char(s, in.data() + at, in.size() - at, &out.inc);
            out.counts.push_back(r);
            at += static_cast<size_t>(r);
            // Stopping on an error and at the end of the input keeps the next call within the
            // decoder's assertion, which rejects a pending _errno and zero bytes left. The test
            // for r <= 0 prevents an endless loop when a read makes no progress.
            if (s->_errno != 0 || out.inc != NO_CHAR || r <= 0 || at == in.size())
                return out;
        }
    }
};

// Checks what init alone produces, before put_in or a read has changed the state.
TEST_F(Iso2022krDecoderTest, FreshRecordIsSingleByteModeWithNothingWritten)
{
    EXPECT_EQ(cs()._gstate, G0);
    EXPECT_EQ(cs()._saved_gstate, G0);
    EXPECT_EQ(cs()._shift, 0u);
    EXPECT_EQ(cs()._designated, 0u);
}

// One row of the state table: where the decoder starts, what it is given, and everything it must
// leave behind. If the counts in reads add up to less than the input, the remaining bytes must
// stay unread.
struct DecodeCase {
    const char *name;
    unsigned start_gstate;
    unsigned start_shift;
    Bytes in;
    std::vector<int> reads;  // all but the last give designators and shift bytes only
    // The value from the last read only: a character, NO_CHAR if the input ended after shift bytes
    // or designators, or NOT_WRITTEN on an error.
    uint32_t inc;
    int err;
    // The mode after the last read, on failure too: a broken pair or a bad escape in double-byte
    // mode leaves the decoder in G2.
    unsigned gstate;
    // An SO read in G2 sets this to 1 and an SI read in G2 clears it, while in G0 neither changes
    // it. So 0E 0E ends with 1, and 0E 0E 0F ends with 0.
    unsigned shift;
};

// Failures name the case rather than dumping its bytes.
void PrintTo(const DecodeCase &c, std::ostream *os) { *os << c.name; }

// Takes the state and helpers from the fixture and only adds the parameter, so each row runs on a
// new record.
class Iso2022krDecoderTable : public Iso2022krDecoderTest, public testing::WithParamInterface<DecodeCase> {};

TEST_P(Iso2022krDecoderTable, ConsumesExactlyAndRestsInTheRightState)
{
    const DecodeCase &c = GetParam();
    // Must come before the reads. For rows that start in G0 with shift 0 it only repeats what init
    // has set.
    put_in(c.start_gstate, c.start_shift);
    const Reads o = read_on(&st, c.in);
    EXPECT_EQ(o.counts, c.reads);
    EXPECT_EQ(o.inc, c.inc);
    EXPECT_EQ(st._errno, c.err);
    EXPECT_EQ(cs()._gstate, c.gstate);
    // Every call ends in a resting state, whose saved copy is itself.
    EXPECT_EQ(cs()._saved_gstate, c.gstate);
    EXPECT_EQ(cs()._shift, c.shift);
    // Stays 0 even in rows such as designator_only, whose input is a complete designator: reading
    // one does not set this field.
    EXPECT_EQ(cs()._designated, 0u);
    EXPECT_EQ(st.ilseq_len, 0u) << "nothing is recorded without a hex flag";
}

// clang-format off
const DecodeCase decode_cases[] = {
    // Single-byte mode.
    {"ascii_letter", G0, 0, {0x41}, {1}, 0x41, 0, G0, 0},
    {"nul", G0, 0, {0x00}, {1}, 0x00, 0, G0, 0},
    {"del", G0, 0, {0x7F}, {1}, 0x7F, 0, G0, 0},
    {"newline", G0, 0, {0x0A}, {1}, 0x0A, 0, G0, 0},
    {"space", G0, 0, {0x20}, {1}, 0x20, 0, G0, 0},
    {"character_ends_the_call", G0, 0, {0x41, 0x80}, {1}, 0x41, 0, G0, 0},
    {"high_byte", G0, 0, {0x80}, {1}, NOT_WRITTEN, EILSEQ, G0, 0},
    {"high_byte_ff", G0, 0, {0xFF, 0x41}, {1}, NOT_WRITTEN, EILSEQ, G0, 0},
    {"high_byte_after_designator", G0, 0, {0x1B, 0x24, 0x29, 0x43, 0x80}, {4, 1}, NOT_WRITTEN, EILSEQ, G0, 0},
    // Shift bytes.
    {"so_then_pair", G0, 0, {0x0E, 0x30, 0x21}, {1, 2}, 0x3021, 0, G2, 0},
    {"so_then_pair_and_more", G0, 0, {0x0E, 0x30, 0x21, 0x21, 0x21}, {1, 2}, 0x3021, 0, G2, 0},
    {"lowest_pair", G0, 0, {0x0E, 0x21, 0x21}, {1, 2}, 0x2121, 0, G2, 0},
    {"highest_pair", G0, 0, {0x0E, 0x7E, 0x7E}, {1, 2}, 0x7E7E, 0, G2, 0},
    {"unmapped_pair_is_still_a_character", G0, 0, {0x0E, 0x22, 0x68}, {1, 2}, 0x2268, 0, G2, 0},
    {"lone_so", G0, 0, {0x0E}, {1}, NO_CHAR, 0, G2, 0},
    {"lone_si", G0, 0, {0x0F}, {1}, NO_CHAR, 0, G0, 0},
    {"so_in_g0_leaves_shift", G0, 1, {0x0E}, {1}, NO_CHAR, 0, G2, 1},
    {"si_in_g0_leaves_shift", G0, 1, {0x0F}, {1}, NO_CHAR, 0, G0, 1},
    {"so_so_sets_shift", G0, 0, {0x0E, 0x0E}, {2}, NO_CHAR, 0, G2, 1},
    {"so_so_si_clears_shift", G0, 0, {0x0E, 0x0E, 0x0F}, {3}, NO_CHAR, 0, G0, 0},
    {"so_si_then_ascii", G0, 0, {0x0E, 0x0F, 0x41}, {2, 1}, 0x41, 0, G0, 0},
    {"so_so_si_then_ascii", G0, 0, {0x0E, 0x0E, 0x0F, 0x41}, {3, 1}, 0x41, 0, G0, 0},
    {"si_run_then_ascii", G0, 0, {0x0F, 0x0F, 0x0F, 0x41}, {3, 1}, 0x41, 0, G0, 0},
    // The designator.
    {"designator_only", G0, 0, {0x1B, 0x24, 0x29, 0x43}, {4}, NO_CHAR, 0, G0, 0},
    {"designator_so_pair", G0, 0, {0x1B, 0x24, 0x29, 0x43, 0x0E, 0x30, 0x21}, {5, 2}, 0x3021, 0, G2, 0},
    {"designator_twice", G0, 0, {0x1B, 0x24, 0x29, 0x43, 0x1B, 0x24, 0x29, 0x43, 0x41}, {8, 1}, 0x41, 0, G0, 0},
    {"designator_then_so_only", G0, 0, {0x1B, 0x24, 0x29, 0x43, 0x0E}, {5}, NO_CHAR, 0, G2, 0},
    {"designator_returns_to_single_byte", G0, 0, {0x0E, 0x1B, 0x24, 0x29, 0x43, 0x41}, {5, 1}, 0x41, 0, G0, 0},
    {"designator_keeps_shift", G0, 0, {0x0E, 0x0E, 0x1B, 0x24, 0x29, 0x43, 0x41}, {6, 1}, 0x41, 0, G0, 1},
    // Truncated escapes and pairs: nothing consumed.
    {"esc_alone", G0, 0, {0x1B}, {0}, NOT_WRITTEN, EINVAL, G0, 0},
    {"esc_dollar", G0, 0, {0x1B, 0x24}, {0}, NOT_WRITTEN, EINVAL, G0, 0},
    {"esc_dollar_paren", G0, 0, {0x1B, 0x24, 0x29}, {0}, NOT_WRITTEN, EINVAL, G0, 0},
    {"truncated_escape_after_so", G0, 0, {0x0E, 0x1B, 0x24, 0x29}, {1, 0}, NOT_WRITTEN, EINVAL, G2, 0},
    {"first_byte_of_pair_only", G0, 0, {0x0E, 0x30}, {1, 0}, NOT_WRITTEN, EINVAL, G2, 0},
    // Bad escapes: always the ESC and one byte.
    {"bad_escape_second_byte", G0, 0, {0x1B, 0x28, 0x42}, {2}, NOT_WRITTEN, EILSEQ, G0, 0},
    {"bad_escape_third_byte", G0, 0, {0x1B, 0x24, 0x41}, {2}, NOT_WRITTEN, EILSEQ, G0, 0},
    {"bad_escape_fourth_byte", G0, 0, {0x1B, 0x24, 0x29, 0x44, 0x41}, {2}, NOT_WRITTEN, EILSEQ, G0, 0},
    {"bad_escape_short", G0, 0, {0x1B, 0x28}, {2}, NOT_WRITTEN, EILSEQ, G0, 0},
    {"bad_escape_short_third", G0, 0, {0x1B, 0x24, 0x28}, {2}, NOT_WRITTEN, EILSEQ, G0, 0},
    {"esc_esc", G0, 0, {0x1B, 0x1B}, {2}, NOT_WRITTEN, EILSEQ, G0, 0},
    {"bad_escape_in_double_byte", G0, 0, {0x0E, 0x1B, 0x28}, {1, 2}, NOT_WRITTEN, EILSEQ, G2, 0},
    // A broken pair fails at its lead alone, in double-byte mode; the byte
    // that broke it is left for the next read.
    {"pair_broken_by_si", G0, 0, {0x0E, 0x30, 0x0F}, {1, 1}, NOT_WRITTEN, EILSEQ, G2, 0},
    {"pair_broken_by_so", G0, 0, {0x0E, 0x30, 0x0E}, {1, 1}, NOT_WRITTEN, EILSEQ, G2, 0},
    {"pair_broken_by_esc", G0, 0, {0x0E, 0x30, 0x1B, 0x24, 0x29, 0x43}, {1, 1}, NOT_WRITTEN, EILSEQ, G2, 0},
    {"pair_broken_by_space", G0, 0, {0x0E, 0x30, 0x20}, {1, 1}, NOT_WRITTEN, EILSEQ, G2, 0},
    {"pair_broken_by_del", G0, 0, {0x0E, 0x30, 0x7F}, {1, 1}, NOT_WRITTEN, EILSEQ, G2, 0},
    {"pair_broken_by_high_byte", G0, 0, {0x0E, 0x30, 0xA1}, {1, 1}, NOT_WRITTEN, EILSEQ, G2, 0},
    // Bytes outside 0x21..0x7E in double-byte mode.
    {"newline_in_double_byte", G0, 0, {0x0E, 0x0A}, {1, 1}, NOT_WRITTEN, EILSEQ, G2, 0},
    {"space_in_double_byte", G0, 0, {0x0E, 0x20}, {1, 1}, NOT_WRITTEN, EILSEQ, G2, 0},
    {"nul_in_double_byte", G0, 0, {0x0E, 0x00}, {1, 1}, NOT_WRITTEN, EILSEQ, G2, 0},
    {"del_in_double_byte", G0, 0, {0x0E, 0x7F}, {1, 1}, NOT_WRITTEN, EILSEQ, G2, 0},
    {"high_in_double_byte", G0, 0, {0x0E, 0xA1, 0xA1}, {1, 1}, NOT_WRITTEN, EILSEQ, G2, 0},
    // Starting in double-byte mode, left there by an earlier call.
    {"g2_pair", G2, 0, {0x21, 0x21}, {2}, 0x2121, 0, G2, 0},
    {"g2_letters_are_a_pair", G2, 0, {0x41, 0x42}, {2}, 0x4142, 0, G2, 0},
    {"g2_si", G2, 0, {0x0F}, {1}, NO_CHAR, 0, G0, 0},
    {"g2_si_clears_shift", G2, 1, {0x0F}, {1}, NO_CHAR, 0, G0, 0},
    {"g2_so_sets_shift", G2, 0, {0x0E}, {1}, NO_CHAR, 0, G2, 1},
    {"g2_newline", G2, 0, {0x0A}, {1}, NOT_WRITTEN, EILSEQ, G2, 0},
    {"g2_high_byte", G2, 1, {0x80}, {1}, NOT_WRITTEN, EILSEQ, G2, 1},
    {"g2_designator_then_ascii", G2, 0, {0x1B, 0x24, 0x29, 0x43, 0x41}, {4, 1}, 0x41, 0, G0, 0},
    {"g2_bad_escape", G2, 0, {0x1B, 0x28}, {2}, NOT_WRITTEN, EILSEQ, G2, 0},
    {"g2_truncated_escape", G2, 0, {0x1B, 0x24}, {0}, NOT_WRITTEN, EINVAL, G2, 0},
    {"g2_first_byte_only", G2, 0, {0x30}, {0}, NOT_WRITTEN, EINVAL, G2, 0},
    {"g2_pair_broken_by_newline", G2, 0, {0x30, 0x0A}, {1}, NOT_WRITTEN, EILSEQ, G2, 0},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Decode, Iso2022krDecoderTable, testing::ValuesIn(decode_cases),
                         [](const testing::TestParamInfo<DecodeCase> &info) { return std::string(info.param.name); });

// Uses separate calls on one record, so the mode can come only from the state kept between them.
TEST_F(Iso2022krDecoderTest, ShiftModeCarriesAcrossCalls)
{
    Outcome o = read({0x0E});
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.inc, NO_CHAR);
    o = read({0x30, 0x21});
    EXPECT_EQ(o.result, 2);
    EXPECT_EQ(o.inc, 0x3021u);
    // The trailing SI is not consumed with the pair: a read ends at its character. The next call
    // therefore has to supply 0F again.
    o = read({0x21, 0x21, 0x0F});
    EXPECT_EQ(o.result, 2);
    EXPECT_EQ(o.inc, 0x2121u);
    o = read({0x0F});
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.inc, NO_CHAR);
    // The same two bytes gave 0x3021 above. After the SI, only the first is consumed, as the
    // single-byte character 0x30.
    o = read({0x30, 0x21});
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.inc, 0x30u);
    EXPECT_EQ(st._errno, 0);
}

// The engine undoes a truncated character by restoring the copy it saved
// before it, then reads it again with more input.
// The shift byte before it is a read of its own, so the restore goes back to
// double-byte mode, where the pair began.
TEST_F(Iso2022krDecoderTest, RestoreUndoesATruncatedPairButNotTheShiftBeforeIt)
{
    // The read stops after the shift byte, since a run of shift bytes is returned before the
    // character behind it is tried. The 30 is not consumed, so it is passed again below.
    Outcome o = read({0x0E, 0x30});
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.inc, NO_CHAR);
    EXPECT_EQ(cs()._gstate, G2);

    // Taken after the SO has been accepted and before the pair is tried. A copy taken before the
    // SO would return the decoder to G0, where 30 21 reads as two separate characters.
    save_iso2022kr_udata(st.from_enc_udata);
    o = read({0x30});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(st._errno, EINVAL);
    restore_iso2022kr_udata(st.from_enc_udata);
    EXPECT_EQ(cs()._gstate, G2);
    EXPECT_EQ(cs()._saved_gstate, G2);

    // The restore covers only the decoder's record, not the conversion state, so the EINVAL has to
    // be cleared separately or the next read would trip the assertion.
    st._errno = 0;
    // Starts again at the lead byte, because the truncated read consumed nothing.
    o = read({0x30, 0x21});
    EXPECT_EQ(o.result, 2);
    EXPECT_EQ(o.inc, 0x3021u);
}

TEST_F(Iso2022krDecoderTest, SaveAndRestoreCopyTheWholeCurrentState)
{
    auto *u = static_cast<iso2022kr_udata *>(st.from_enc_udata);
    // The first SO enters G2 and the second sets _shift, so the saved copy differs from a fresh
    // record in these fields.
    read({0x0E, 0x0E});
    // Set by hand, because the reads in the state table leave this field at 0.
    u->curr_states._designated = 1;
    save_iso2022kr_udata(u);
    // Compares the raw bytes, so the copy has to cover every bit of the state and not just the
    // fields named in this test.
    EXPECT_EQ(std::memcmp(&u->saved_states, &u->curr_states, sizeof u->curr_states), 0);

    // The SI returns to G0 and clears _shift. Together with the next line this moves every field
    // checked below away from its saved value, so a restore that skipped one would be noticed.
    read({0x0F});
    u->curr_states._designated = 0;
    ASSERT_EQ(cs()._gstate, G0);
    restore_iso2022kr_udata(u);
    EXPECT_EQ(cs()._gstate, G2);
    EXPECT_EQ(cs()._saved_gstate, G2);
    EXPECT_EQ(cs()._shift, 1u);
    EXPECT_EQ(cs()._designated, 1u);
}

// Calling init on a record that already exists is a reset: it returns the four live fields to
// their starting values and leaves the rest of the record alone.
TEST_F(Iso2022krDecoderTest, InitResetsAUsedRecordInPlace)
{
    auto *u = static_cast<iso2022kr_udata *>(st.from_enc_udata);
    read({0x0E, 0x0E});
    u->curr_states._designated = 1;
    // A recognisable value in a field that init must not touch; it is compared again after the
    // reset.
    u->curr_states._spare = 0xABC;
    const uint32_t saved_pattern = 0x89ABCDEFu;
    // Copied in as raw bytes, so the check does not depend on how the saved state is divided into
    // fields.
    std::memcpy(&u->saved_states, &saved_pattern, sizeof saved_pattern);

    void *before = st.from_enc_udata;
    EXPECT_EQ(init_iso2022kr_udata(&st.from_enc_udata), 1);
    // The pointer must not change. A second allocation here would leak the first record, as
    // TearDown frees only the one that st points to.
    EXPECT_EQ(st.from_enc_udata, before);
    EXPECT_EQ(cs()._gstate, G0);
    EXPECT_EQ(cs()._saved_gstate, G0);
    EXPECT_EQ(cs()._shift, 0u);
    EXPECT_EQ(cs()._designated, 0u);
    EXPECT_EQ(cs()._spare, 0xABCu);
    uint32_t saved_now = 0;
    std::memcpy(&saved_now, &u->saved_states, sizeof saved_now);
    EXPECT_EQ(saved_now, saved_pattern);

    // In G2 these bytes would be one pair, so a count of 1 shows that the reset took effect in
    // decoding and not only in the fields.
    const Outcome o = read({0x30, 0x21});
    EXPECT_EQ(o.result, 1) << "single-byte mode again after the reset";
    EXPECT_EQ(o.inc, 0x30u);
}

// Source bytes kept for hex text under ILLEGAL_TO_HEX / NONID_TO_HEX.
struct RecordCase {
    const char *name;
    int flags;
    unsigned start_gstate;
    // Planted through keep before the reads. start_gstate has to agree with it: a record ending in
    // 0E belongs with G2, one ending in 0F with G0.
    Bytes kept_before;
    Bytes in;
    std::vector<int> reads;
    int err;
    // The complete record after the last read, including those earlier bytes that are still
    // needed. It may be shorter than what was consumed: 0E 0F 80 is recorded as 0F 80.
    Bytes recorded;
};

void PrintTo(const RecordCase &c, std::ostream *os) { *os << c.name; }

class Iso2022krDecoderRecord : public Iso2022krDecoderTest, public testing::WithParamInterface<RecordCase> {};

// Works in two stages: first the record is compared with the table, then the recorded bytes are
// decoded by a fresh state to show that they mean the same as the original input.
TEST_P(Iso2022krDecoderRecord, RecordsTheBytesThatReadTheSame)
{
    const RecordCase &c = GetParam();
    // Set before the first read, since the decoder looks at the flags while it reads and records
    // nothing without a hex flag.
    st.flags = c.flags;
    put_in(c.start_gstate, 0);
    keep(c.kept_before);
    const Reads o = read_on(&st, c.in);
    EXPECT_EQ(o.counts, c.reads);
    EXPECT_EQ(st._errno, c.err);
    EXPECT_EQ(kept(), c.recorded);

    // Read from scratch and followed by the input after them, the recorded
    // bytes are the same character or the same illegal sequence, consumed
    // whole (a broken pair's lead fails only before the byte that broke it).
    const bool hex = (c.flags & (ILLEGAL_TO_HEX | NONID_TO_HEX)) != 0;
    // The replay starts in G0 with an empty record, so only rows that started that way are
    // compared. Without a hex flag there is nothing recorded to replay, and after EINVAL there is
    // no finished character.
    if (!hex || c.err == EINVAL || !c.kept_before.empty() || c.start_gstate != G0)
        return;
    // Its flags stay 0, so this state only decodes and makes no record of its own.
    conv_state again{};
    ASSERT_EQ(init_iso2022kr_udata(&again.from_enc_udata), 1);
    // The sum of all reads marks where the unread input begins. It can differ from the record's
    // length: 0E 0E 21 7F consumes 3 bytes but records only 0E 21.
    int consumed = 0;
    for (int n : o.counts)
        consumed += n;
    Bytes replay = c.recorded;
    // Puts the unread input behind the record. For 0E 30 0F the record is 0E 30 and the tail is
    // 0F; without that tail the 30 would be a truncated pair, giving EINVAL instead of EILSEQ.
    replay.insert(replay.end(), c.in.begin() + consumed, c.in.end());
    const Reads r = read_on(&again, replay);
    int total = 0;
    for (int n : r.counts)
        total += n;
    // The replay must stop exactly at the end of the recorded bytes, leaving the appended tail
    // unread.
    EXPECT_EQ(total, static_cast<int>(c.recorded.size()));
    EXPECT_EQ(again._errno, st._errno);
    // Also holds for failed reads, where both sides are still NOT_WRITTEN.
    EXPECT_EQ(r.inc, o.inc);
    // This second record is outside the fixture, so TearDown does not free it. The checks after
    // its init are non-fatal, so this line is reached even when one fails.
    std::free(again.from_enc_udata);
}

// The four-byte designator ESC $ ) C. It has to be defined above record_cases, whose initialisers
// read it at start-up: objects in one file are initialised in order of definition.
const Bytes DSG = {0x1B, 0x24, 0x29, 0x43};

// Takes its first argument by value, so appending never changes DSG itself. For example, cat(DSG,
// {0x0E}) gives 1B 24 29 43 0E.
Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// clang-format off
const RecordCase record_cases[] = {
    // SO read in single-byte mode is recorded as SO: the decoder is in
    // double-byte mode for the pair.
    {"illegal_pair_after_designator_and_so", ILLEGAL_TO_HEX, G0, {}, cat(DSG, {0x0E, 0x21, 0x7F}), {5, 1}, EILSEQ,
     cat(DSG, {0x0E, 0x21})},
    {"one_shift_byte_for_two", ILLEGAL_TO_HEX, G0, {}, {0x0E, 0x0E, 0x21, 0x7F}, {2, 1}, EILSEQ, {0x0E, 0x21}},
    {"bad_escape", ILLEGAL_TO_HEX, G0, {}, {0x1B, 0x28}, {2}, EILSEQ, {0x1B, 0x28}},
    {"bad_escape_after_designator", ILLEGAL_TO_HEX, G0, {}, cat(DSG, {0x1B, 0x28}), {4, 2}, EILSEQ,
     cat(DSG, {0x1B, 0x28})},
    {"bad_escape_in_double_byte", ILLEGAL_TO_HEX, G0, {}, {0x0E, 0x1B, 0x28}, {1, 2}, EILSEQ, {0x0E, 0x1B, 0x28}},
    {"pair_broken_by_si", ILLEGAL_TO_HEX, G0, {}, {0x0E, 0x30, 0x0F}, {1, 1}, EILSEQ, {0x0E, 0x30}},
    {"newline_in_double_byte", ILLEGAL_TO_HEX, G0, {}, {0x0E, 0x0A}, {1, 1}, EILSEQ, {0x0E, 0x0A}},
    {"high_byte", ILLEGAL_TO_HEX, G0, {}, {0x80}, {1}, EILSEQ, {0x80}},
    {"high_byte_after_so_si", ILLEGAL_TO_HEX, G0, {}, {0x0E, 0x0F, 0x80}, {2, 1}, EILSEQ, {0x0F, 0x80}},
    {"legal_ascii", ILLEGAL_TO_HEX, G0, {}, {0x41}, {1}, 0, {0x41}},
    {"legal_pair", ILLEGAL_TO_HEX, G0, {}, {0x0E, 0x30, 0x21}, {1, 2}, 0, {0x0E, 0x30, 0x21}},
    {"legal_after_designator_and_so", ILLEGAL_TO_HEX, G0, {}, cat(DSG, {0x0E, 0x30, 0x21}), {5, 2}, 0,
     cat(DSG, {0x0E, 0x30, 0x21})},
    {"si_then_ascii", ILLEGAL_TO_HEX, G0, {}, {0x0F, 0x41}, {1, 1}, 0, {0x0F, 0x41}},
    {"shift_in_effect_is_named", ILLEGAL_TO_HEX, G0, {}, {0x0E, 0x0F, 0x41}, {2, 1}, 0, {0x0F, 0x41}},
    {"nonid_flag", NONID_TO_HEX, G0, {}, {0x0E, 0x30, 0x21}, {1, 2}, 0, {0x0E, 0x30, 0x21}},
    {"both_flags", ILLEGAL_TO_HEX | NONID_TO_HEX, G0, {}, {0x0E, 0x21, 0x7F}, {1, 1}, EILSEQ, {0x0E, 0x21}},
    // No character: the escape and shift bytes are kept for the next call.
    {"designator_and_so_only", ILLEGAL_TO_HEX, G0, {}, cat(DSG, {0x0E}), {5}, 0, cat(DSG, {0x0E})},
    {"designator_only", ILLEGAL_TO_HEX, G0, {}, DSG, {4}, 0, DSG},
    {"so_only", ILLEGAL_TO_HEX, G0, {}, {0x0E}, {1}, 0, {0x0E}},
    {"si_only", ILLEGAL_TO_HEX, G0, {}, {0x0F}, {1}, 0, {0x0F}},
    // Bytes kept from an earlier call that produced no character.
    {"kept_designator_and_so", ILLEGAL_TO_HEX, G2, cat(DSG, {0x0E}), {0x21, 0x21}, {2}, 0,
     cat(DSG, {0x0E, 0x21, 0x21})},
    {"kept_designator_and_so_then_illegal", ILLEGAL_TO_HEX, G2, cat(DSG, {0x0E}), {0x21, 0x7F}, {1}, EILSEQ,
     cat(DSG, {0x0E, 0x21})},
    {"kept_designator_si_now", ILLEGAL_TO_HEX, G2, cat(DSG, {0x0E}), {0x0F, 0x41}, {1, 1}, 0, cat(DSG, {0x0F, 0x41})},
    {"kept_so", NONID_TO_HEX, G2, {0x0E}, {0x30, 0x21}, {2}, 0, {0x0E, 0x30, 0x21}},
    {"kept_si", ILLEGAL_TO_HEX, G0, {0x0F}, {0x41}, {1}, 0, {0x0F, 0x41}},
    {"kept_designator", ILLEGAL_TO_HEX, G0, DSG, {0x41}, {1}, 0, cat(DSG, {0x41})},
    {"kept_so_then_si_only", ILLEGAL_TO_HEX, G2, {0x0E}, {0x0F}, {1}, 0, {0x0F}},
    {"kept_plain_bytes_are_dropped", ILLEGAL_TO_HEX, G0, {0x41}, {0x42}, {1}, 0, {0x42}},
    // A truncated character leaves the record alone.
    {"truncated_keeps_kept", ILLEGAL_TO_HEX, G2, cat(DSG, {0x0E}), {0x30}, {0}, EINVAL, cat(DSG, {0x0E})},
    {"truncated_escape_records_nothing", ILLEGAL_TO_HEX, G0, {}, {0x1B, 0x24, 0x29}, {0}, EINVAL, {}},
    {"truncated_pair_keeps_the_shift_read_before_it", ILLEGAL_TO_HEX, G0, {}, {0x0E, 0x30}, {1, 0}, EINVAL, {0x0E}},
    // Only the two hex flags make the decoder record.
    {"no_flags", 0, G0, {}, cat(DSG, {0x0E, 0x21, 0x7F}), {5, 1}, EILSEQ, {}},
    {"other_flags", ILLEGAL_DROP | BAD_TO_REPLACEMENT | ILLEGAL_FROM_HEX | NONID_FROM_HEX | NONID_DROP, G0, {},
     {0x0E, 0x21, 0x7F}, {1, 1}, EILSEQ, {}},
    {"no_flags_kept_untouched", 0, G2, {0x0E}, {0x21, 0x21}, {2}, 0, {0x0E}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Decode, Iso2022krDecoderRecord, testing::ValuesIn(record_cases),
                         [](const testing::TestParamInfo<RecordCase> &info) { return std::string(info.param.name); });

// What the engine does between buffers: it keeps the record after a call
// without a character and clears it after each character it dealt with.
TEST_F(Iso2022krDecoderTest, DesignatorAndShiftCarryIntoTheNextBuffersRecord)
{
    st.flags = ILLEGAL_TO_HEX;
    Outcome o = read(cat(DSG, {0x0E}));
    // Four designator bytes and the SO, taken in one read because no character lies between them.
    EXPECT_EQ(o.result, 5);
    EXPECT_EQ(o.inc, NO_CHAR);
    EXPECT_EQ(kept(), cat(DSG, {0x0E}));

    o = read({0x21, 0x21});
    EXPECT_EQ(o.result, 2);
    EXPECT_EQ(o.inc, 0x2121u);
    // The record grows across the two calls: five bytes kept from the first buffer, then the pair,
    // seven in all.
    EXPECT_EQ(kept(), cat(DSG, {0x0E, 0x21, 0x21}));

    // Does by hand what the engine does after a character. The decoder is still in G2, but the
    // next record holds only the pair's own two bytes, since no shift byte is read again.
    st.ilseq_len = 0;
    o = read({0x21, 0x22});
    EXPECT_EQ(o.result, 2);
    EXPECT_EQ(kept(), (Bytes{0x21, 0x22}));
}

// Compares the function addresses, so the descriptor must use the very functions tested above. The
// null read_wchar is part of the expectation.
TEST(Iso2022krDescriptor, DecoderSlots)
{
    EXPECT_EQ(iso2022kr_desc.init_udata, &init_iso2022kr_udata);
    EXPECT_EQ(iso2022kr_desc.save_udata, &save_iso2022kr_udata);
    EXPECT_EQ(iso2022kr_desc.restore_udata, &restore_iso2022kr_udata);
    EXPECT_EQ(iso2022kr_desc.read_char, &read_iso2022kr_char);
    EXPECT_EQ(iso2022kr_desc.read_wchar, nullptr);
}

using Iso2022krDecoderDeathTest = Iso2022krDecoderTest;

// EXPECT_DEATH matches this as a regular expression against the dying process's error output, so
// the file path, function name, condition and the C library's assertion wording all have to agree.
// Only the line number is left open. A change to the asserted condition has to be repeated here,
// and a build with NDEBUG has no assertion to match.
constexpr const char READ_CONTRACT[] =
    "encodings/ISO2022-KR\\.cpp:[0-9]+: read_iso2022kr_char: Assertion "
    "`st != NULL && inbuf != NULL && inbytesleft != 0 && st->_errno == 0' failed";

TEST_F(Iso2022krDecoderDeathTest, EmptyInputBreaksTheContract)
{
    const unsigned char in[1] = {0x41};
    uint32_t inc = 0;
    // The pointer is valid and no error is pending, so the zero count is the only part of the
    // condition that fails. The call runs in a child process, and the fixture in the parent still
    // frees its record as usual.
    EXPECT_DEATH(read_iso2022kr_char(&st, in, 0, &inc), READ_CONTRACT);
}

TEST_F(Iso2022krDecoderDeathTest, PendingErrorBreaksTheContract)
{
    const unsigned char in[1] = {0x41};
    uint32_t inc = 0;
    // The input is otherwise valid, which shows that the decoder does not clear an old error
    // itself: whoever calls it must do so between reads.
    st._errno = EILSEQ;
    EXPECT_DEATH(read_iso2022kr_char(&st, in, 1, &inc), READ_CONTRACT);
}

TEST_F(Iso2022krDecoderDeathTest, NullInputBreaksTheContract)
{
    uint32_t inc = 0;
    // The count is 1, so the null pointer alone breaks the condition.
    EXPECT_DEATH(read_iso2022kr_char(&st, nullptr, 1, &inc), READ_CONTRACT);
}

} // namespace
