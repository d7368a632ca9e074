// Bad input end to end on the module: drop, replacement, hex text, and hex
// text read back into bytes, with the flags given at open.
#include <algorithm>

#include "module/module_fixture.h"

namespace icvtest {
namespace {

constexpr int kDrop = ILLEGAL_DROP;
constexpr int kRepl = BAD_TO_REPLACEMENT;
constexpr int kHex = ILLEGAL_TO_HEX;

// One call with plenty of room.
struct PolicyCase {
    const char *name;
    const char *in;
    int flags;
    size_t result;   // 0 or kFail
    int err;         // when kFail
    size_t consumed;
    Bytes out;
};

class Policy : public ModuleSuite<Iso2022KrToUcs2Le>, public testing::WithParamInterface<PolicyCase> {};

TEST_P(Policy, OutputAndPosition)
{
    const PolicyCase &c = GetParam();
    const Outcome o = convert_once(mod(), c.flags, hex(c.in), 512);
    EXPECT_EQ(o.result, c.result) << o;
    if (c.result == kFail) {
        EXPECT_EQ(o.err, c.err) << o;
    }
    EXPECT_EQ(o.consumed, c.consumed) << o;
    EXPECT_EQ(dump(o.out), dump(c.out));
    EXPECT_TRUE(o.outside_intact) << o;
    EXPECT_TRUE(o.pointers_agree) << o;
}

const Bytes kA = ucs2le("A");
const Bytes kAB = ucs2le("AB");

// 0x8E is illegal anywhere in ISO-2022-KR.
const PolicyCase kIllegalByte[] = {
    {"NoFlags", "41 8E 42", 0, kFail, EILSEQ, 1, kA},
    {"Drop", "41 8E 42", kDrop, 0, 0, 3, kAB},
    {"Replacement", "41 8E 42", kRepl, 0, 0, 3, ucs2le("A?B")},
    {"Hex", "41 8E 42", kHex, 0, 0, 3, ucs2le("AIL--8EB")},
    {"DropBeatsReplacement", "41 8E 42", kDrop | kRepl, 0, 0, 3, kAB},
    {"DropBeatsHex", "41 8E 42", kDrop | kHex, 0, 0, 3, kAB},
    {"DropBeatsBoth", "41 8E 42", kDrop | kRepl | kHex, 0, 0, 3, kAB},
    {"ReplacementBeatsHex", "41 8E 42", kRepl | kHex, 0, 0, 3, ucs2le("A?B")},
    // The non-identical and restoration flags do not govern illegal input.
    {"NonidDropAlone", "41 8E 42", NONID_DROP, kFail, EILSEQ, 1, kA},
    {"NonidHexAlone", "41 8E 42", NONID_TO_HEX, kFail, EILSEQ, 1, kA},
    {"NonidTranslitAlone", "41 8E 42", NONID_TRANSLIT, kFail, EILSEQ, 1, kA},
    {"FromHexAlone", "41 8E 42", ILLEGAL_FROM_HEX, kFail, EILSEQ, 1, kA},
    // Hex digits are upper case, letters included.
    {"HexDigitsUpperCase", "41 AB", kHex, 0, 0, 2, ucs2le("AIL--AB")},
    {"SeveralBadBytes", "80 FF 41", kRepl, 0, 0, 3, ucs2le("??A")},
    {"SeveralBadBytesHex", "80 FF 41", kHex, 0, 0, 3, ucs2le("IL--80IL--FFA")},
};

// Bad escapes and pairs: what the reader consumed is what the hex text names.
const PolicyCase kBadSequences[] = {
    {"BadEscapeNoFlags", "1B 28 42 41", 0, kFail, EILSEQ, 0, ""},
    {"BadEscapeDrop", "1B 28 42 41", kDrop, 0, 0, 4, ucs2le("BA")},
    {"BadEscapeHex", "1B 28 42 41", kHex, 0, 0, 4, ucs2le("IL--1BIL--28BA")},
    {"PairBrokenByNewlineHex", "0E 30 0A 0F 41", kHex, 0, 0, 5, ucs2le("IL--0EIL--30IL--0AA")},
    // The whole read of 7 bytes fails; the shift byte recorded is the one in
    // effect at the end of the read (SO).
    {"DesignatorShiftBadPairHex", "1B 24 29 43 0E 21 7F", kHex, 0, 0, 7,
     ucs2le("IL--1BIL--24IL--29IL--43IL--0EIL--21IL--7F")},
};

// A pair that the reader accepts but the mapping lacks (0x2268, after the last
// cell of its row).
const PolicyCase kUnmappedPair[] = {
    {"NoFlags", "41 0E 22 68 0F 42", 0, kFail, EILSEQ, 2, kA},  // at the pair
    {"Drop", "41 0E 22 68 0F 42", kDrop, 0, 0, 6, kAB},
    {"Replacement", "41 0E 22 68 0F 42", kRepl, 0, 0, 6, ucs2le("A?B")},
    {"Hex", "41 0E 22 68 0F 42", kHex, 0, 0, 6, ucs2le("AIL--0EIL--22IL--68B")},
    {"HexAfterAPair", "0E 30 21 22 68 0F", kHex, 0, 0, 6, hex("00 AC") + ucs2le("IL--22IL--68")},
    {"EmptyRowReplacement", "0E 2D 21 30 21", kRepl, 0, 0, 5, hex("3F 00 00 AC")},
    {"HexWithDesignator", "1B 24 29 43 0E 22 68", kHex, 0, 0, 7,
     ucs2le("IL--1BIL--24IL--29IL--43IL--0EIL--22IL--68")},
    {"DropBeatsHex", "0E 22 68 30 21", kDrop | kHex, 0, 0, 5, hex("00 AC")},
};

const auto kName = [](const testing::TestParamInfo<PolicyCase> &i) { return std::string(i.param.name); };
INSTANTIATE_TEST_SUITE_P(IllegalByte, Policy, testing::ValuesIn(kIllegalByte), kName);
INSTANTIATE_TEST_SUITE_P(BadSequence, Policy, testing::ValuesIn(kBadSequences), kName);
INSTANTIATE_TEST_SUITE_P(UnmappedPair, Policy, testing::ValuesIn(kUnmappedPair), kName);

class Policies : public ModuleSuite<Iso2022KrToUcs2Le> {};

TEST_F(Policies, WellFormedTextIgnoresEveryPolicyFlag)
{
    // A mix of ASCII, a syllable, a symbol, a user-defined cell, an added
    // syllable and a Hanja: nothing in it is illegal or non-identical, so
    // every flag gives the plain conversion and the count stays 0.
    const Bytes in = hex("41 0E 30 21 22 66 49 21 49 7A 7D 7E 0F 42");
    const Bytes want = hex("41 00 00 AC AC 20 00 F7 94 B8 70 8A 42 00");
    const int flags[] = {
        0, NONID_DROP, NONID_TO_HEX, NONID_TRANSLIT, NONID_DROP | NONID_TO_HEX | NONID_TRANSLIT,
        ILLEGAL_DROP, BAD_TO_REPLACEMENT, ILLEGAL_TO_HEX, ILLEGAL_FROM_HEX, NONID_FROM_HEX,
        static_cast<int>(0xFFFFFFFFu),
    };
    for (int f : flags) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << f);
        const Outcome o = convert_once(mod(), f, in, 64);
        EXPECT_EQ(o.result, 0u) << o;
        EXPECT_EQ(o.consumed, in.size()) << o;
        EXPECT_EQ(dump(o.out), dump(want));
    }
}

// The replacement for 41 8E 42 does not fit: nothing of it is written, the
// input stays at the bad byte, and a second call with room writes it whole.
TEST_F(Policies, ReplacementThatDoesNotFitIsWrittenWholeOnRetry)
{
    const struct {
        int flags;
        Bytes repl;
    } policies[] = {
        {kHex, ucs2le("IL--8E")},
        {kRepl, ucs2le("?")},
    };
    const Bytes in = hex("41 8E 42");
    for (const auto &p : policies) {
        // Rooms that cut inside the replacement or just before the B.
        for (size_t room = 2; room < 2 + p.repl.size() + 2; ++room) {
            SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << p.flags << std::dec << ", room " << room);
            Descriptor d(mod(), p.flags);
            ASSERT_TRUE(d.ok());
            const bool repl_fits = room >= 2 + p.repl.size();
            Outcome o = d.convert(in, room);
            EXPECT_EQ(o.result, kFail) << o;
            EXPECT_EQ(o.err, E2BIG) << o;
            EXPECT_EQ(o.consumed, repl_fits ? 2u : 1u) << o;
            EXPECT_EQ(dump(o.out), dump(repl_fits ? kA + p.repl : kA));
            EXPECT_TRUE(o.outside_intact) << o;

            const Outcome rest = d.convert(in.substr(o.consumed), 64);
            EXPECT_EQ(rest.result, 0u) << rest;
            EXPECT_EQ(dump(o.out + rest.out), dump(kA + p.repl + ucs2le("B")));
        }
    }
}

TEST_F(Policies, HexTextOfAnUnmappedPairRecordedAgainOnRetry)
{
    // The failed call must not leave a record that the retry prints twice or
    // without its shift byte.
    for (const char *in : {"0E 22 68", "1B 24 29 43 0E 22 68"}) {
        SCOPED_TRACE(in);
        const Bytes input = hex(in);
        Bytes want;
        for (char b : input) {
            static const char digits[] = "0123456789ABCDEF";
            const auto u = static_cast<unsigned char>(b);
            want += ucs2le(std::string("IL--") + digits[u >> 4] + digits[u & 15]);
        }
        Descriptor d(mod(), kHex);
        ASSERT_TRUE(d.ok());
        Outcome o = d.convert(input, want.size() - 1);
        EXPECT_EQ(o.result, kFail) << o;
        EXPECT_EQ(o.err, E2BIG) << o;
        // The designator and SO are consumed; the pair is not.
        EXPECT_EQ(o.consumed, input.size() - 2) << o;
        EXPECT_TRUE(o.out.empty()) << o;
        const Bytes rest(input.end() - 2, input.end());
        o = d.convert(rest, want.size());
        EXPECT_EQ(o.result, 0u) << o;
        EXPECT_EQ(o.consumed, 2u) << o;
        EXPECT_EQ(dump(o.out), dump(want));
    }
}

// Calls on one descriptor, one after the other: converting calls and flushes.
struct Step {
    const char *in; // nullptr: a flush
    size_t room;
    size_t result;  // 0 or kFail
    int err;        // when kFail
    size_t consumed;
    Bytes out;
};

struct SequenceCase {
    const char *name;
    int flags;
    std::vector<Step> steps;
};

class CallSequence : public ModuleSuite<Iso2022KrToUcs2Le>, public testing::WithParamInterface<SequenceCase> {};

TEST_P(CallSequence, EachCallAsExpected)
{
    const SequenceCase &c = GetParam();
    Descriptor d(mod(), c.flags);
    ASSERT_TRUE(d.ok());
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step &s = c.steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i << (s.in ? "" : " (flush)"));
        const Outcome o = s.in ? d.convert(hex(s.in), s.room) : d.reset(s.room);
        EXPECT_EQ(o.result, s.result) << o;
        if (s.result == kFail) {
            EXPECT_EQ(o.err, s.err) << o;
        }
        if (s.in) {
            EXPECT_EQ(o.consumed, s.consumed) << o;
        }
        EXPECT_EQ(dump(o.out), dump(s.out));
        EXPECT_TRUE(o.outside_intact) << o;
        EXPECT_TRUE(o.pointers_agree) << o;
    }
}

const SequenceCase kRestoration[] = {
    {"ByteBetweenLetters", ILLEGAL_FROM_HEX, {{"41 49 4C 2D 2D 34 31 42", 16, 0, 0, 8, hex("41 00 41 42 00")}}},
    {"LowerCaseDigit", ILLEGAL_FROM_HEX, {{"49 4C 2D 2D 34 61", 16, 0, 0, 6, hex("4A")}}},
    {"ByteZero", ILLEGAL_FROM_HEX, {{"49 4C 2D 2D 30 30", 16, 0, 0, 6, hex("00")}}},
    {"NotADigit", ILLEGAL_FROM_HEX, {{"49 4C 2D 2D 34 47", 16, 0, 0, 6, ucs2le("IL--4G")}}},
    {"NonidPrefixNeedsItsFlag", ILLEGAL_FROM_HEX, {{"4E 49 2D 2D 34 31", 16, 0, 0, 6, ucs2le("NI--41")}}},
    {"NonidPrefix", NONID_FROM_HEX, {{"4E 49 2D 2D 34 31", 16, 0, 0, 6, hex("41")}}},
    {"IllegalPrefixNeedsItsFlag", NONID_FROM_HEX, {{"49 4C 2D 2D 34 31", 16, 0, 0, 6, ucs2le("IL--41")}}},
    {"BothPrefixes", ILLEGAL_FROM_HEX | NONID_FROM_HEX,
     {{"49 4C 2D 2D 34 31 4E 49 2D 2D 34 32", 16, 0, 0, 12, hex("41 42")}}},
    {"RestartAfterFirstI", ILLEGAL_FROM_HEX, {{"49 49 4C 2D 2D 34 31", 16, 0, 0, 7, hex("49 00 41")}}},
    {"AfterDoubleByteText", ILLEGAL_FROM_HEX,
     {{"0E 30 21 0F 49 4C 2D 2D 46 46", 16, 0, 0, 10, hex("00 AC FF")}}},
    // One byte of room left: the restored byte still goes in.
    {"OneByteOfRoomLeft", ILLEGAL_FROM_HEX, {{"41 49 4C 2D 2D 34 31", 3, 0, 0, 7, hex("41 00 41")}}},
    {"SplitAcrossCalls", ILLEGAL_FROM_HEX,
     {{"49 4C 2D", 16, 0, 0, 3, ""}, {"2D 34 31", 16, 0, 0, 3, hex("41")}}},
    {"SplitOneByteAtATime", ILLEGAL_FROM_HEX,
     {{"49", 16, 0, 0, 1, ""},
      {"4C", 16, 0, 0, 1, ""},
      {"2D", 16, 0, 0, 1, ""},
      {"2D", 16, 0, 0, 1, ""},
      {"37", 16, 0, 0, 1, ""},
      {"45", 16, 0, 0, 1, hex("7E")},
      {"42", 16, 0, 0, 1, ucs2le("B")}}},
    {"SplitAndBroken", ILLEGAL_FROM_HEX, {{"49 4C 2D", 16, 0, 0, 3, ""}, {"78", 16, 0, 0, 1, ucs2le("IL-x")}}},
    {"SplitAndBrokenByNewStart", ILLEGAL_FROM_HEX,
     {{"49 4C 2D", 16, 0, 0, 3, ""}, {"49 4C 2D 2D 34 31", 32, 0, 0, 6, ucs2le("IL-") + Bytes("A")}}},
    {"FlushWritesHeld", ILLEGAL_FROM_HEX,
     {{"41 49 4C 2D 2D 34", 16, 0, 0, 6, ucs2le("A")}, {nullptr, 16, 0, 0, 0, ucs2le("IL--4")},
      {nullptr, 16, 0, 0, 0, ""}}},
    {"FlushWithoutRoomKeepsHeld", ILLEGAL_FROM_HEX,
     {{"49 4C 2D 2D 34", 16, 0, 0, 5, ""},
      {nullptr, 9, kFail, E2BIG, 0, ""},
      {nullptr, 10, 0, 0, 0, ucs2le("IL--4")},
      {nullptr, 10, 0, 0, 0, ""}}},
    {"HeldDoNotFitAtMismatch", ILLEGAL_FROM_HEX,
     {{"49 4C 2D", 16, 0, 0, 3, ""},
      {"78", 5, kFail, E2BIG, 0, ""},
      {"78", 8, 0, 0, 1, ucs2le("IL-x")}}},
    {"HeldThenIllegalByteFails", ILLEGAL_FROM_HEX,
     {{"49 4C", 16, 0, 0, 2, ""}, {"80", 16, kFail, EILSEQ, 0, ucs2le("IL")}}},
};

// Hex text written in one call and kept across buffers (the record of
// escape and shift bytes that produced no character yet).
const SequenceCase kHexAcrossBuffers[] = {
    // A record rebuilt by a character that did not fit is not kept: the
    // retry records the same bytes as a first try with room would.
    {"BadEscapeRetriedAfterE2big", ILLEGAL_TO_HEX,
     {{"1B 0E", 17, kFail, E2BIG, 0, ""}, {"1B 0E", 64, 0, 0, 2, ucs2le("IL--1BIL--0E")}}},
    {"KeptRecordSurvivesE2big", ILLEGAL_TO_HEX,
     {{"1B 24 29 43 0E", 16, 0, 0, 5, ""},
      {"21 7F", 20, kFail, E2BIG, 0, ""},
      {"21 7F", 128, 0, 0, 2, ucs2le("IL--1BIL--24IL--29IL--43IL--0EIL--21IL--7F")}}},
    {"DesignatorAndShiftThenBadPair", ILLEGAL_TO_HEX,
     {{"1B 24 29 43 0E", 16, 0, 0, 5, ""},
      {"21 7F", 128, 0, 0, 2, ucs2le("IL--1BIL--24IL--29IL--43IL--0EIL--21IL--7F")}}},
    // The record belongs to the text before a reset, and to the text
    // before a completed restoration: neither names it again.
    {"ResetClearsTheRecord", ILLEGAL_TO_HEX,
     {{"1B 24 29 43 0E", 16, 0, 0, 5, ""}, {nullptr, 16, 0, 0, 0, ""}, {"80", 64, 0, 0, 1, ucs2le("IL--80")}}},
    {"CompletedRestorationClearsTheRecord", ILLEGAL_TO_HEX | ILLEGAL_FROM_HEX,
     {{"1B 24 29 43 49 4C 2D 2D 34 31 80", 128, 0, 0, 11, Bytes("A") + ucs2le("IL--80")}}},
    {"ShiftThenUnmappedPair", ILLEGAL_TO_HEX,
     {{"41 0E", 16, 0, 0, 2, ucs2le("A")}, {"22 68 30 21", 64, 0, 0, 4, ucs2le("IL--0EIL--22IL--68") + hex("00 AC")}}},
};

const auto kSeqName = [](const testing::TestParamInfo<SequenceCase> &i) { return std::string(i.param.name); };
INSTANTIATE_TEST_SUITE_P(Restoration, CallSequence, testing::ValuesIn(kRestoration), kSeqName);
INSTANTIATE_TEST_SUITE_P(HexAcrossBuffers, CallSequence, testing::ValuesIn(kHexAcrossBuffers), kSeqName);

// Illegal bytes written as hex text by one descriptor, that text fed as ASCII
// to another with ILLEGAL_FROM_HEX: the original bad bytes come back raw.
class HexRoundTrip : public ModuleSuite<Iso2022KrToUcs2Le>, public testing::WithParamInterface<size_t> {};

TEST_P(HexRoundTrip, BadBytesComeBack)
{
    const size_t chunk = GetParam();
    // ASCII text with bad bytes, a bad escape, an unmapped pair and a pair
    // broken by a control byte, each ending back in single-byte mode.
    const Bytes in = hex("41 80 42 FF FE 43 1B 28 44 0E 22 68 0F 45 0E 30 0A 0F 46");
    // Legal letters come back as UCS-2LE, bad bytes as themselves.
    const Bytes want = hex("41 00 80 42 00 FF FE 43 00 1B 28 44 00 0E 22 68 45 00 0E 30 0A 46 00");

    const Outcome text = convert_once(mod(), ILLEGAL_TO_HEX, in, 1024);
    ASSERT_EQ(text.result, 0u) << text;
    ASSERT_EQ(text.consumed, in.size()) << text;
    // The hex text is ASCII: every UCS-2LE unit has a zero high byte.
    Bytes ascii;
    for (size_t i = 0; i + 1 < text.out.size(); i += 2) {
        ASSERT_EQ(text.out[i + 1], '\0') << "unit " << i / 2 << " of " << dump(text.out);
        ASSERT_LT(static_cast<unsigned char>(text.out[i]), 0x80u);
        ascii.push_back(text.out[i]);
    }
    ASSERT_EQ(ascii, "A" "IL--80" "B" "IL--FF" "IL--FE" "C" "IL--1B" "IL--28" "D"
                     "IL--0E" "IL--22" "IL--68" "E" "IL--0E" "IL--30" "IL--0A" "F");

    Descriptor back(mod(), ILLEGAL_FROM_HEX);
    ASSERT_TRUE(back.ok());
    Bytes got;
    for (size_t pos = 0; pos < ascii.size(); pos += chunk) {
        const Outcome o = back.convert(ascii.substr(pos, chunk), 64);
        ASSERT_EQ(o.result, 0u) << "at " << pos << ": " << o;
        ASSERT_EQ(o.consumed, std::min(chunk, ascii.size() - pos)) << o;
        got += o.out;
    }
    const Outcome flush = back.reset(64);
    EXPECT_EQ(flush.result, 0u) << flush;
    got += flush.out;
    EXPECT_EQ(dump(got), dump(want));
}

INSTANTIATE_TEST_SUITE_P(ChunkSizes, HexRoundTrip, testing::Values(size_t{1000}, size_t{1}, size_t{2}, size_t{5}, size_t{7}),
                         [](const testing::TestParamInfo<size_t> &i) { return "Chunk" + std::to_string(i.param); });

} // namespace
} // namespace icvtest
