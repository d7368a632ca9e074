// The UCS-2LE -> ISO-2022-KR module end to end through the host layer: the
// encoder's byte sequences and its flush, E2BIG at every output boundary,
// UCS-2 as a source with its byte-order marks and illegal units, and the
// non-identical policies on characters ISO-2022-KR cannot represent.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "module/module_fixture.h"
#include "support/test_translit.h"

namespace {

using icvtest::Bytes;
using icvtest::hex;
using icvtest::kFail;

const Bytes kDesignator = "\x1b$)C";

Bytes diff_le(uint32_t v)
{
    return Bytes{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

class DiffReverse : public icvtest::ModuleSuite<icvtest::Ucs2LeToIso2022Kr> {};

// ---------------------------------------------------------------------------
// Encoder sequences: one converting call with ample room, then the flush,
// then a second flush that has nothing left to write.

struct DiffEncodeCase {
    const char *name;
    Bytes in;    // UCS-2LE
    Bytes out;   // what the converting call writes
    Bytes flush; // what the flush writes
};

const DiffEncodeCase kEncodeCases[] = {
    {"AsciiNeedsNoDesignator", hex("41 00 42 00"), hex("41 42"), hex("")},
    {"FirstDoubleByteGetsDesignatorAndSo", hex("00 AC"), hex("1B 24 29 43 0E 30 21"), hex("0F")},
    {"DesignatorOnceThenShiftsOnly", hex("41 00 00 AC 00 30 0A 00 00 AC"),
     hex("41 1B 24 29 43 0E 30 21 21 21 0F 0A 0E 30 21"), hex("0F")},
    {"SiBeforeNewlineLeavesNothingToFlush", hex("00 AC 0A 00"), hex("1B 24 29 43 0E 30 21 0F 0A"), hex("")},
    {"SiBeforeEveryControlCharacter", hex("00 AC 09 00 01 AC 0D 00"),
     hex("1B 24 29 43 0E 30 21 0F 09 0E 30 22 0F 0D"), hex("")},
    {"NulIsAnOrdinaryCharacter", hex("00 00 41 00"), hex("00 41"), hex("")},
    {"TableEdges", hex("A1 00 00 30 E6 FF 9D D7 70 8A"), hex("1B 24 29 43 0E 22 2E 21 21 23 5C 48 7E 7D 7E"),
     hex("0F")},
    {"UserDefinedRowsAndAddedSyllable", hex("00 F7 58 F7 5E F7 BB F7 94 B8 2C CB"),
     hex("1B 24 29 43 0E 49 21 49 79 7E 21 7E 7E 49 7A 49 7E"), hex("0F")},
    {"LittleEndianMarkAnywhereWritesNothing", hex("FF FE 41 00 FF FE 00 AC FF FE"),
     hex("41 1B 24 29 43 0E 30 21"), hex("0F")},
};

class DiffEncode : public DiffReverse, public testing::WithParamInterface<DiffEncodeCase> {};

TEST_P(DiffEncode, BytesAndFlush)
{
    const DiffEncodeCase &c = GetParam();
    icvtest::Descriptor d(mod(), 0);
    ASSERT_TRUE(d.ok());
    const icvtest::Outcome o = d.convert(c.in, 256);
    EXPECT_EQ(o.result, 0u) << o;
    EXPECT_EQ(o.consumed, c.in.size());
    EXPECT_TRUE(o.outside_intact && o.pointers_agree) << o;
    EXPECT_EQ(icvtest::dump(o.out), icvtest::dump(c.out));
    const icvtest::Outcome f = d.reset(16);
    EXPECT_EQ(f.result, 0u) << f;
    EXPECT_EQ(icvtest::dump(f.out), icvtest::dump(c.flush));
    const icvtest::Outcome again = d.reset(16);
    EXPECT_EQ(again.result, 0u) << again;
    EXPECT_EQ(again.out, Bytes());
}

INSTANTIATE_TEST_SUITE_P(Sequences, DiffEncode, testing::ValuesIn(kEncodeCases),
                         [](const testing::TestParamInfo<DiffEncodeCase> &i) { return std::string(i.param.name); });

// After a flush the designator is due again before the next double-byte
// character, and SO with it.
TEST_F(DiffReverse, FlushStartsOverWithTheDesignator)
{
    icvtest::Descriptor d(mod(), 0);
    ASSERT_TRUE(d.ok());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const icvtest::Outcome o = d.convert(hex("41 00 01 AC"), 64);
        EXPECT_EQ(o.result, 0u) << o;
        EXPECT_EQ(o.out, hex("41 1B 24 29 43 0E 30 22"));
        const icvtest::Outcome f = d.reset(16);
        EXPECT_EQ(f.result, 0u) << f;
        EXPECT_EQ(f.out, hex("0F"));
    }
}

// A flush with no room for the SI fails with E2BIG and writes nothing; the
// retry writes the SI once, and then there is nothing more to write.
TEST_F(DiffReverse, FlushWithoutRoomThenRetry)
{
    icvtest::Descriptor d(mod(), 0);
    ASSERT_TRUE(d.ok());
    ASSERT_EQ(d.convert(hex("00 AC"), 64).out, hex("1B 24 29 43 0E 30 21"));

    const icvtest::Outcome full = d.reset(0);
    EXPECT_EQ(full.result, kFail) << full;
    EXPECT_EQ(full.err, E2BIG);
    EXPECT_EQ(full.out, Bytes());
    EXPECT_TRUE(full.outside_intact && full.pointers_agree) << full;

    const icvtest::Outcome retry = d.reset(1);
    EXPECT_EQ(retry.result, 0u) << retry;
    EXPECT_EQ(retry.out, hex("0F"));
    EXPECT_EQ(retry.out_left, 0u);

    const icvtest::Outcome done = d.reset(1);
    EXPECT_EQ(done.result, 0u) << done;
    EXPECT_EQ(done.out, Bytes());
}

// The first double-byte character needs 7 bytes: with 6 left nothing of it
// is written, and the retry writes the designator once.
TEST_F(DiffReverse, E2BigBeforeTheDesignatorThenRetry)
{
    icvtest::Descriptor d(mod(), 0);
    ASSERT_TRUE(d.ok());
    const Bytes in = hex("41 00 00 AC 01 AC");
    const icvtest::Outcome first = d.convert(in, 7);
    EXPECT_EQ(first.result, kFail) << first;
    EXPECT_EQ(first.err, E2BIG);
    EXPECT_EQ(first.consumed, 2u);
    EXPECT_EQ(first.out, hex("41"));
    EXPECT_TRUE(first.outside_intact) << first;

    const icvtest::Outcome second = d.convert(in.substr(first.consumed), 64);
    EXPECT_EQ(second.result, 0u) << second;
    EXPECT_EQ(icvtest::dump(second.out), icvtest::dump(hex("1B 24 29 43 0E 30 21 30 22")));
}

// Draining with every fixed room size: the output is the same bytes as with
// ample room, so every character was written whole and exactly once (the
// designator included), whatever boundary E2BIG fell on.
TEST_F(DiffReverse, DrainingAtEveryRoomSizeGivesTheSameBytes)
{
    const Bytes in = hex("41 00 00 AC 01 AC 42 00 04 AC 0A 00 07 AC");
    const Bytes want = hex("41 1B 24 29 43 0E 30 21 30 22 0F 42 0E 30 23 0F 0A 0E 30 24 0F");
    for (size_t room = 1; room <= want.size(); ++room) {
        SCOPED_TRACE(testing::Message() << "room " << room);
        icvtest::Descriptor d(mod(), 0);
        ASSERT_TRUE(d.ok());
        Bytes got;
        Bytes pending = in;
        size_t now = room;
        int calls = 0;
        while (!pending.empty() && ++calls < 100) {
            const icvtest::Outcome o = d.convert(pending, now);
            ASSERT_TRUE(o.outside_intact && o.pointers_agree) << o;
            got += o.out;
            pending.erase(0, o.consumed);
            if (o.result != kFail)
                break;
            ASSERT_EQ(o.err, E2BIG) << o;
            // A call that could not move gets one byte more, so every
            // boundary is met at its exact size.
            now = (o.consumed == 0 && o.out.empty()) ? now + 1 : room;
        }
        EXPECT_TRUE(pending.empty());
        icvtest::Outcome f = d.reset(room);
        EXPECT_EQ(f.result, 0u) << f;
        got += f.out;
        EXPECT_EQ(icvtest::dump(got), icvtest::dump(want));
        EXPECT_EQ(got.find(kDesignator), got.rfind(kDesignator));
    }
}

// ---------------------------------------------------------------------------
// UCS-2 as a source: what is illegal and how each illegal-input policy
// treats it; a truncated final unit outside and inside string mode.

struct DiffSourceCase {
    const char *name;
    bool string_mode; // _icv_iconvstr (output includes its flush) or one _icv_iconv call
    int flags;
    Bytes in;
    size_t result; // kFail for -1
    int err;
    size_t consumed;
    Bytes out;
};

const Bytes kHexFEFF = "IL--FEIL--FF";
const Bytes kDbAc00 = hex("1B 24 29 43 0E 30 21");

const DiffSourceCase kSourceCases[] = {
    {"LittleEndianMarkAlone", false, 0, hex("FF FE"), 0, 0, 2, hex("")},
    {"BigEndianMarkIsIllegal", false, 0, hex("41 00 FE FF 42 00"), kFail, EILSEQ, 2, hex("41")},
    {"BigEndianMarkDropped", false, ILLEGAL_DROP, hex("41 00 FE FF 42 00"), 0, 0, 6, hex("41 42")},
    {"BigEndianMarkReplaced", false, BAD_TO_REPLACEMENT, hex("41 00 FE FF 42 00"), 0, 0, 6, hex("41 3F 42")},
    {"BigEndianMarkAsHex", false, ILLEGAL_TO_HEX, hex("41 00 FE FF 42 00"), 0, 0, 6, "A" + kHexFEFF + "B"},
    {"DropBeforeReplacementAndHex", false, ILLEGAL_DROP | BAD_TO_REPLACEMENT | ILLEGAL_TO_HEX,
     hex("41 00 FE FF 42 00"), 0, 0, 6, hex("41 42")},
    {"ReplacementBeforeHex", false, BAD_TO_REPLACEMENT | ILLEGAL_TO_HEX, hex("41 00 FE FF 42 00"), 0, 0, 6,
     hex("41 3F 42")},
    {"NonCharacterFFFFIsIllegal", false, 0, hex("41 00 FF FF"), kFail, EILSEQ, 2, hex("41")},
    {"NonCharacterFFFFAsHex", false, ILLEGAL_TO_HEX, hex("FF FF"), 0, 0, 2, Bytes("IL--FFIL--FF")},
    {"SurrogatePairIsTwoIllegalUnitsReplaced", false, BAD_TO_REPLACEMENT, hex("3D D8 00 DC"), 0, 0, 4,
     hex("3F 3F")},
    {"SurrogatePairAsHex", false, ILLEGAL_TO_HEX, hex("3D D8 00 DC"), 0, 0, 4,
     Bytes("IL--3DIL--D8IL--00IL--DC")},
    {"SurrogatePairDropped", false, ILLEGAL_DROP, hex("41 00 3D D8 00 DC 42 00"), 0, 0, 8, hex("41 42")},
    {"ReplacementInsideDoubleByteRun", false, BAD_TO_REPLACEMENT, hex("00 AC FE FF 01 AC"), 0, 0, 6,
     kDbAc00 + hex("0F 3F 0E 30 22")},
    {"HexInsideDoubleByteRun", false, ILLEGAL_TO_HEX, hex("00 AC FE FF 01 AC"), 0, 0, 6,
     kDbAc00 + "\x0f" + kHexFEFF + hex("0E 30 22")},
    {"LoneFinalByteIsIncomplete", false, 0, hex("41 00 42"), kFail, EINVAL, 2, hex("41")},
    {"LoneFinalByteNotReplacedOutsideStringMode", false, BAD_TO_REPLACEMENT, hex("41 00 42"), kFail, EINVAL, 2,
     hex("41")},
    {"LoneFinalByteNotDroppedOutsideStringMode", false, ILLEGAL_DROP, hex("41 00 42"), kFail, EINVAL, 2,
     hex("41")},
    {"StringModeLoneFinalByteIncomplete", true, 0, hex("41 00 42"), kFail, EINVAL, 2, hex("41")},
    {"StringModeLoneFinalByteReplaced", true, BAD_TO_REPLACEMENT, hex("41 00 42"), 0, 0, 3, hex("41 3F")},
    {"StringModeFlushWritesFinalSi", true, 0, hex("00 AC"), 0, 0, 2, kDbAc00 + hex("0F")},
};

class DiffSource : public DiffReverse, public testing::WithParamInterface<DiffSourceCase> {};

TEST_P(DiffSource, Policy)
{
    const DiffSourceCase &c = GetParam();
    const icvtest::Outcome o = c.string_mode ? icvtest::iconvstr_call(mod(), c.in, 256, c.flags)
                                             : icvtest::convert_once(mod(), c.flags, c.in, 256);
    EXPECT_EQ(o.result, c.result) << o;
    if (c.result == kFail) {
        EXPECT_EQ(o.err, c.err) << o;
    }
    EXPECT_EQ(o.consumed, c.consumed) << o;
    EXPECT_TRUE(o.outside_intact) << o;
    EXPECT_EQ(icvtest::dump(o.out), icvtest::dump(c.out));
}

INSTANTIATE_TEST_SUITE_P(Ucs2Source, DiffSource, testing::ValuesIn(kSourceCases),
                         [](const testing::TestParamInfo<DiffSourceCase> &i) { return std::string(i.param.name); });

// Input cut short in string mode fails with EINVAL, yet the flush still runs:
// the double-byte run before the cut ends in SI.
TEST_F(DiffReverse, StringModeCutInputStillGetsTheFinalSi)
{
    const icvtest::Outcome o = icvtest::iconvstr_call(mod(), hex("00 AC 42"), 16, 0);
    EXPECT_EQ(o.result, kFail) << o;
    EXPECT_EQ(o.err, EINVAL) << o;
    EXPECT_EQ(o.in_left, 1u) << o;
    EXPECT_EQ(o.out_left, 8u) << o;
    EXPECT_TRUE(o.outside_intact && o.tail_intact) << o;
    EXPECT_EQ(icvtest::dump(o.out), icvtest::dump(kDbAc00 + hex("0F")));
}

// Restored raw bytes leave the output's shift unknown: the next character
// states its shift, whichever it is.
TEST_F(DiffReverse, CharacterAfterRestoredBytesStatesItsShift)
{
    struct {
        const char *text;
        Bytes want;
    } cases[] = {
        {"IL--0EIL--22IL--68a", hex("0E 22 68 0F 61")},
        {"IL--41\xea\xb0\x80", hex("41 1B 24 29 43 0E 30 21 0F")},
        {"IL--0Ex", hex("0E 0F 78")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The text as UCS-2LE: ASCII, or one UTF-8 Hangul syllable.
        Bytes in;
        const Bytes text = c.text;
        for (size_t i = 0; i < text.size(); ++i) {
            if (static_cast<unsigned char>(text[i]) == 0xEA) {
                in += hex("00 AC");
                i += 2;
            } else {
                in += text[i];
                in += '\0';
            }
        }
        icvtest::Descriptor d(mod(), ILLEGAL_FROM_HEX);
        ASSERT_TRUE(d.ok());
        const icvtest::Outcome o = d.convert(in, 64);
        EXPECT_EQ(o.result, 0u) << o;
        EXPECT_EQ(icvtest::dump(o.out + d.reset(16).out), icvtest::dump(c.want));
    }
}

// Without a policy each half of a surrogate pair stops the conversion on its
// own: a host that skips the two bytes meets the second half as a second
// illegal unit.
TEST_F(DiffReverse, SurrogateHalvesFailOneAtATime)
{
    icvtest::Descriptor d(mod(), 0);
    ASSERT_TRUE(d.ok());
    const Bytes in = hex("3D D8 00 DC 41 00");
    for (size_t at : {size_t{0}, size_t{2}}) {
        SCOPED_TRACE(at);
        const icvtest::Outcome o = d.convert(in.substr(at), 64);
        EXPECT_EQ(o.result, kFail) << o;
        EXPECT_EQ(o.err, EILSEQ);
        EXPECT_EQ(o.consumed, 0u);
        EXPECT_EQ(o.out, Bytes());
    }
    const icvtest::Outcome rest = d.convert(in.substr(4), 64);
    EXPECT_EQ(rest.result, 0u) << rest;
    EXPECT_EQ(rest.out, hex("41"));
}

// ---------------------------------------------------------------------------
// Characters with a UCS-4 value that ISO-2022-KR has no code for. The result
// of a successful call is the number of their input bytes, 2 per character.

struct DiffNonIdCase {
    const char *name;
    bool test_translit; // the module built with the tests' transliteration library
    int flags;
    Bytes in;
    size_t result;
    Bytes out;
};

const DiffNonIdCase kNonIdCases[] = {
    {"DefaultIsQuestionMark", false, 0, hex("41 00 00 01 42 00"), 2, hex("41 3F 42")},
    {"EachCharacterCounts", false, 0, hex("E9 00 00 01 BC F7 FD FF"), 8, hex("3F 3F 3F 3F")},
    {"Dropped", false, NONID_DROP, hex("41 00 00 01 42 00"), 2, hex("41 42")},
    {"AsHex", false, NONID_TO_HEX, hex("41 00 00 01 42 00"), 2, "A" + Bytes("NI--00NI--01") + "B"},
    {"DropBeforeHex", false, NONID_DROP | NONID_TO_HEX, hex("00 01"), 2, hex("")},
    {"TranslitWithoutLibraryFallsBack", false, NONID_TRANSLIT, hex("41 00 00 01 42 00"), 2, hex("41 3F 42")},
    {"IllegalPoliciesLeaveItAlone", false, ILLEGAL_DROP | ILLEGAL_TO_HEX, hex("00 01"), 2, hex("3F")},
    {"DefaultInsideDoubleByteRun", false, 0, hex("00 AC 00 01 01 AC"), 2, kDbAc00 + hex("0F 3F 0E 30 22")},
    // The cells of the five added syllables have no private-use code point:
    // U+F759..U+F75D are non-identical, U+F758 keeps its code.
    {"AddedSyllableCellsHaveNoCodePoint", false, 0, hex("59 F7 5D F7 58 F7"), 4,
     hex("3F 3F 1B 24 29 43 0E 49 79")},
    {"IllegalUnitsAreNotCounted", false, BAD_TO_REPLACEMENT, hex("00 01 FE FF"), 2, hex("3F 3F")},
    {"TranslitToOneLetter", true, NONID_TRANSLIT, hex("41 00") + diff_le(test_translit::TO_A) + hex("42 00"), 2,
     hex("41 41 42")},
    {"TranslitToThreeLetters", true, NONID_TRANSLIT, diff_le(test_translit::TO_ABC), 2, Bytes("ABC")},
    {"TranslitToNothingDrops", true, NONID_TRANSLIT, hex("41 00") + diff_le(test_translit::TO_NOTHING) + hex("42 00"),
     2, hex("41 42")},
    {"TranslitDeclinedIsQuestionMark", true, NONID_TRANSLIT, diff_le(test_translit::DECLINED), 2, hex("3F")},
    {"TranslitInsideDoubleByteRun", true, NONID_TRANSLIT, hex("00 AC") + diff_le(test_translit::TO_ABC) + hex("01 AC"),
     2, kDbAc00 + "\x0f" + "ABC" + hex("0E 30 22")},
    {"LibraryUnusedWithoutTheFlag", true, 0, diff_le(test_translit::TO_A), 2, hex("3F")},
    {"DropBeforeTranslit", true, NONID_DROP | NONID_TRANSLIT, diff_le(test_translit::TO_A), 2, hex("")},
    {"HexBeforeTranslit", true, NONID_TO_HEX | NONID_TRANSLIT, diff_le(test_translit::TO_A), 2,
     Bytes("NI--00NI--01")},
};

class DiffNonIdentical : public DiffReverse, public testing::WithParamInterface<DiffNonIdCase> {
protected:
    static void SetUpTestSuite()
    {
        DiffReverse::SetUpTestSuite();
        testtl_error() = {};
        testtl().reset(icvhost::Module::load(icvtest::module_path(icvtest::Ucs2LeToIso2022KrTestTranslit::dir,
                                                                  icvtest::Ucs2LeToIso2022KrTestTranslit::file),
                                             &testtl_error()));
    }
    static void TearDownTestSuite()
    {
        testtl().reset();
        DiffReverse::TearDownTestSuite();
    }
    void SetUp() override
    {
        DiffReverse::SetUp();
        ASSERT_NE(testtl(), nullptr) << testtl_error();
    }
    static std::unique_ptr<icvhost::Module> &testtl()
    {
        static std::unique_ptr<icvhost::Module> m;
        return m;
    }
    static std::string &testtl_error()
    {
        static std::string e;
        return e;
    }
};

TEST_P(DiffNonIdentical, Policy)
{
    const DiffNonIdCase &c = GetParam();
    // The real modules load whatever library is installed at their path.
    if (!c.test_translit && (c.flags & NONID_TRANSLIT) && access(ICV_DEFAULT_TRANSLIT_LIB, F_OK) == 0)
        GTEST_SKIP() << "a transliteration library is installed at " << ICV_DEFAULT_TRANSLIT_LIB;
    const icvhost::Module &m = c.test_translit ? *testtl() : mod();
    icvtest::Descriptor d(m, c.flags);
    ASSERT_TRUE(d.ok());
    const icvtest::Outcome o = d.convert(c.in, 256);
    EXPECT_EQ(o.result, c.result) << o;
    EXPECT_EQ(o.consumed, c.in.size()) << o;
    EXPECT_TRUE(o.outside_intact) << o;
    EXPECT_EQ(icvtest::dump(o.out), icvtest::dump(c.out))
        << (c.test_translit && (c.flags & NONID_TRANSLIT)
                ? "(the module loads the tests' transliteration library at open: is target test_translit built?)"
                : "");
}

INSTANTIATE_TEST_SUITE_P(Unrepresentable, DiffNonIdentical, testing::ValuesIn(kNonIdCases),
                         [](const testing::TestParamInfo<DiffNonIdCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// The module built with the tests' transliteration library, which sets
// errno when the first open loads it. None of that may reach the caller.

class TestTranslitReverse : public icvtest::ModuleSuite<icvtest::Ucs2LeToIso2022KrTestTranslit> {
protected:
    void SetUp() override
    {
        ModuleSuite::SetUp();
        // ctest runs each test in a process of its own; run together in one
        // process, only the first of these sees the library's first load.
        if (test_translit::loaded())
            GTEST_SKIP() << "the library is already loaded in this process: its loading would not run here";
    }
};

TEST_F(TestTranslitReverse, OpenAndCloseLeaveErrnoAlone)
{
    errno = EDOM;
    void *cd = mod().icv_open();
    ASSERT_NE(cd, icvtest::kBadCd);
    EXPECT_EQ(errno, EDOM);
    ASSERT_TRUE(test_translit::loaded());

    errno = EDOM;
    mod().icv_close(cd);
    EXPECT_EQ(errno, EDOM);
    EXPECT_TRUE(test_translit::loaded()) << "the process keeps the library for the next open";
}

// The string entry sets errno before it closes its descriptor.
TEST_F(TestTranslitReverse, StringEntryErrorOutlivesItsClose)
{
    const struct {
        const char *name;
        Bytes in;
        int err;
    } cases[] = {
        {"cut short", hex("00 AC 42"), EINVAL},
        {"illegal unit", hex("41 00 FE FF"), EILSEQ},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const icvtest::Outcome o = icvtest::iconvstr_call(mod(), c.in, 16, 0);
        EXPECT_EQ(o.result, kFail) << o;
        EXPECT_EQ(o.err, c.err) << o;
        EXPECT_TRUE(test_translit::loaded());
    }
}

} // namespace
