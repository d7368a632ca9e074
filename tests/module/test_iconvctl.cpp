// Control requests on an open descriptor: reading and changing the flags.
#include <climits>

#include "module/module_fixture.h"

namespace icvtest {
namespace {

// The value does not fit in an int, so the cast gives -1 on the usual two's complement platforms:
// every flag bit set, the sign bit included.
constexpr int kAll = static_cast<int>(0xFFFFFFFFu);
// The drop requests treat these two bits as one switch: a get reports 1 if either is set, a set
// turns both on or both off.
constexpr int kDrops = ILLEGAL_DROP | NONID_DROP;
constexpr int kUntouched = 0x5A5A5A5A; // what the argument holds before a request

// One row is one request on a freshly opened descriptor. Both the argument and the flags are
// checked afterwards, so a row also shows what a request must leave alone.
struct CtlCase {
    const char *name;
    int open_flags;
    int request;
    int arg_in;
    int result;     // 0 or -1 (with ENOTSUP)
    int arg_out;    // the argument after the request
    int flags_after;
};

class Iconvctl : public ModuleSuite<Iso2022KrToUcs2Le>, public testing::WithParamInterface<CtlCase> {};

TEST_P(Iconvctl, EffectOnArgumentAndFlags)
{
    const CtlCase &c = GetParam();
    Descriptor d(mod(), c.open_flags);
    ASSERT_TRUE(d.ok());
    int arg = c.arg_in;
    // Cleared first so that an ENOTSUP left by earlier code cannot satisfy the check below.
    errno = 0;
    const int r = d.ctl(c.request, &arg);
    // Saved at once, because the expectation macros and the later flags() call may change errno.
    const int err = errno;
    EXPECT_EQ(r, c.result);
    if (c.result == -1) {
        EXPECT_EQ(err, ENOTSUP);
    }
    EXPECT_EQ(arg, c.arg_out);
    EXPECT_EQ(d.flags(), c.flags_after);
}

// The argument starts as kUntouched, so a result of 0 proves that the request wrote it. Drop and
// translit answers are 0 or 1, not the mask: open flags kAll give 1, and ~kDrops gives 0 although
// many other bits are set. In each row the flags stay as they were at open.
const CtlCase kGetRequests[] = {
    {"GetFlagsZero", 0, CTL_GET_FLAGS, kUntouched, 0, 0, 0},
    {"GetFlagsMeaningless", 0x00A50002, CTL_GET_FLAGS, kUntouched, 0, 0x00A50002, 0x00A50002},
    {"GetFlagsAll", kAll, CTL_GET_FLAGS, kUntouched, 0, kAll, kAll},
    {"GetDropNone", 0, CTL_GET_DROP, kUntouched, 0, 0, 0},
    {"GetDropIllegal", ILLEGAL_DROP, CTL_GET_DROP, kUntouched, 0, 1, ILLEGAL_DROP},
    {"GetDropNonid", NONID_DROP, CTL_GET_DROP, kUntouched, 0, 1, NONID_DROP},
    {"GetDropBoth", kDrops, CTL_GET_DROP, kUntouched, 0, 1, kDrops},
    {"GetDropAll", kAll, CTL_GET_DROP, kUntouched, 0, 1, kAll},
    {"GetDropAllButDrops", ~kDrops, CTL_GET_DROP, kUntouched, 0, 0, ~kDrops},
    {"GetTranslitNone", 0, CTL_GET_TRANSLIT, kUntouched, 0, 0, 0},
    {"GetTranslitSet", NONID_TRANSLIT, CTL_GET_TRANSLIT, kUntouched, 0, 1, NONID_TRANSLIT},
    {"GetTranslitAll", kAll, CTL_GET_TRANSLIT, kUntouched, 0, 1, kAll},
    {"GetTranslitAllButIt", ~NONID_TRANSLIT, CTL_GET_TRANSLIT, kUntouched, 0, 0, ~NONID_TRANSLIT},
    {"GetTrivial", 0, CTL_GET_TRIVIAL, kUntouched, 0, 0, 0},
    {"GetTrivialAllFlags", kAll, CTL_GET_TRIVIAL, kUntouched, 0, 0, kAll},
};

// CTL_SET_FLAGS stores the whole value, unknown bits included. The drop and translit requests only
// test for non-zero and change their own bits: argument 5 on flags 0 gives kDrops, not 5, and
// argument 0 on kAll gives ~kDrops. The argument itself is not normalised, so 5 is still 5
// afterwards.
const CtlCase kSetRequests[] = {
    {"SetFlagsAll", 0, CTL_SET_FLAGS, kAll, 0, kAll, kAll},
    {"SetFlagsZero", kAll, CTL_SET_FLAGS, 0, 0, 0, 0},
    {"SetFlagsMeaningless", NUL_SKIP, CTL_SET_FLAGS, 0x00A50100, 0, 0x00A50100, 0x00A50100},
    {"SetFlagsSignBit", 0, CTL_SET_FLAGS, INT_MIN, 0, INT_MIN, INT_MIN},
    {"SetDropFive", 0, CTL_SET_DROP, 5, 0, 5, kDrops},
    {"SetDropNegative", 0, CTL_SET_DROP, -1, 0, -1, kDrops},
    {"SetDropKeepsOtherBits", NUL_SKIP | 0x00800000, CTL_SET_DROP, 1, 0, 1, NUL_SKIP | 0x00800000 | kDrops},
    {"SetDropOneAlreadySet", ILLEGAL_DROP, CTL_SET_DROP, 1, 0, 1, kDrops},
    {"ClearDropFromNonidAlone", NONID_DROP, CTL_SET_DROP, 0, 0, 0, 0},
    {"ClearDropFromIllegalAlone", ILLEGAL_DROP | BAD_TO_REPLACEMENT, CTL_SET_DROP, 0, 0, 0, BAD_TO_REPLACEMENT},
    {"ClearDropFromAll", kAll, CTL_SET_DROP, 0, 0, 0, ~kDrops},
    {"SetTranslit", 0, CTL_SET_TRANSLIT, 1, 0, 1, NONID_TRANSLIT},
    {"SetTranslitSeven", ILLEGAL_DROP, CTL_SET_TRANSLIT, 7, 0, 7, ILLEGAL_DROP | NONID_TRANSLIT},
    {"ClearTranslitFromAll", kAll, CTL_SET_TRANSLIT, 0, 0, 0, ~NONID_TRANSLIT},
};

// A refused request must change neither the argument nor the flags, so arg_out repeats arg_in and
// flags_after repeats open_flags in each row.
const CtlCase kUnsupported[] = {
    {"RequestZero", ILLEGAL_DROP, 0, kUntouched, -1, kUntouched, ILLEGAL_DROP},
    {"RequestEight", ILLEGAL_DROP, 8, kUntouched, -1, kUntouched, ILLEGAL_DROP},
    {"RequestMinusOne", ILLEGAL_DROP, -1, kUntouched, -1, kUntouched, ILLEGAL_DROP},
    {"RequestIntMin", 0, INT_MIN, 0, -1, 0, 0},
    {"RequestIntMax", 0, INT_MAX, kAll, -1, kAll, 0},
    // A set request number plus 256 must not alias request 4.
    {"RequestSetFlagsPlus256", 0, CTL_SET_FLAGS + 256, kAll, -1, kAll, 0},
};

// The row name becomes part of the test name, so GoogleTest needs it to be unique within its table
// and free of spaces and punctuation.
const auto kName = [](const testing::TestParamInfo<CtlCase> &i) { return std::string(i.param.name); };
INSTANTIATE_TEST_SUITE_P(Get, Iconvctl, testing::ValuesIn(kGetRequests), kName);
INSTANTIATE_TEST_SUITE_P(Set, Iconvctl, testing::ValuesIn(kSetRequests), kName);
INSTANTIATE_TEST_SUITE_P(Unsupported, Iconvctl, testing::ValuesIn(kUnsupported), kName);

class IconvctlSequence : public ModuleSuite<Iso2022KrToUcs2Le> {};

TEST_F(IconvctlSequence, DropBitsSetAndClearedTogether)
{
    Descriptor d(mod(), 0);
    ASSERT_TRUE(d.ok());
    // Starts with just one of the two drop bits, which is enough for the get to report 1. The
    // clear then has to remove a bit that was set through CTL_SET_FLAGS, not through CTL_SET_DROP.
    int v = NONID_DROP;
    ASSERT_EQ(d.ctl(CTL_SET_FLAGS, &v), 0);
    v = kUntouched;
    ASSERT_EQ(d.ctl(CTL_GET_DROP, &v), 0);
    EXPECT_EQ(v, 1);
    v = 0;
    ASSERT_EQ(d.ctl(CTL_SET_DROP, &v), 0);
    EXPECT_EQ(d.flags(), 0);
    // Any non-zero value will do; both bits come on, though only one was set at the start.
    v = 5;
    ASSERT_EQ(d.ctl(CTL_SET_DROP, &v), 0);
    v = kUntouched;
    ASSERT_EQ(d.ctl(CTL_GET_DROP, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(d.flags(), kDrops);
}

// A control request between two conversion calls: the second call follows
// the new flags.
struct ChangeCase {
    const char *name;
    int open_flags;
    int request;
    int arg;
    const char *in;
    size_t before_result; // 0 or kFail (EILSEQ)
    const char *before_out;
    size_t after_result;
    const char *after_out;
};

class FlagChange : public ModuleSuite<Iso2022KrToUcs2Le>, public testing::WithParamInterface<ChangeCase> {};

TEST_P(FlagChange, AppliesFromTheNextCall)
{
    const ChangeCase &c = GetParam();
    Descriptor d(mod(), c.open_flags);
    ASSERT_TRUE(d.ok());
    const Bytes in = hex(c.in);

    Outcome o = d.convert(in, 64);
    EXPECT_EQ(o.result, c.before_result) << o;
    if (c.before_result == kFail) {
        EXPECT_EQ(o.err, EILSEQ) << o;
    }
    EXPECT_EQ(dump(o.out), dump(hex(c.before_out)));

    int arg = c.arg;
    ASSERT_EQ(d.ctl(c.request, &arg), 0);

    // The whole input is sent again, not the rest after a failure. This works because each input
    // leaves the decoder in single-byte mode: the one row that shifts out with 0E ends with 0F.
    o = d.convert(in, 64);
    EXPECT_EQ(o.result, c.after_result) << o;
    if (c.after_result == kFail) {
        EXPECT_EQ(o.err, EILSEQ) << o;
    } else {
        EXPECT_EQ(o.consumed, in.size()) << o;
    }
    EXPECT_EQ(dump(o.out), dump(hex(c.after_out)));
}

// In the hex row 8E becomes the six letters IL--8E, two bytes each. In the opposite direction the
// six bytes of IL--41 shrink to the single raw byte 41, with no zero high byte. The replacement
// row keeps its old flags when drop is added, so it also shows that drop wins over them.
const ChangeCase kChanges[] = {
    {"SetFlagsIllegalDrop", 0, CTL_SET_FLAGS, ILLEGAL_DROP, "41 8E 42", kFail, "41 00", 0, "41 00 42 00"},
    {"SetDropOverReplacementAndHex", BAD_TO_REPLACEMENT | ILLEGAL_TO_HEX, CTL_SET_DROP, 1, "41 8E 42", 0,
     "41 00 3F 00 42 00", 0, "41 00 42 00"},
    {"ClearDrop", ILLEGAL_DROP, CTL_SET_DROP, 0, "41 8E 42", 0, "41 00 42 00", kFail, "41 00"},
    {"SetFlagsToHex", 0, CTL_SET_FLAGS, ILLEGAL_TO_HEX, "41 8E", kFail, "41 00", 0,
     "41 00 49 00 4C 00 2D 00 2D 00 38 00 45 00"},
    {"SetFlagsFromHex", 0, CTL_SET_FLAGS, ILLEGAL_FROM_HEX, "49 4C 2D 2D 34 31", 0,
     "49 00 4C 00 2D 00 2D 00 34 00 31 00", 0, "41"},
    // No transliteration library is installed; the bit is still stored and
    // conversion carries on as before (nothing here is non-identical).
    {"SetTranslitWithoutLibrary", 0, CTL_SET_TRANSLIT, 1, "41 0E 30 21 0F", 0, "41 00 00 AC", 0, "41 00 00 AC"},
};

INSTANTIATE_TEST_SUITE_P(Iso2022KrToUcs2Le, FlagChange, testing::ValuesIn(kChanges),
                         [](const testing::TestParamInfo<ChangeCase> &i) { return std::string(i.param.name); });

// The get reports the stored bit, not whether transliteration could be carried out.
TEST_F(IconvctlSequence, TranslitBitReportedWithoutLibrary)
{
    Descriptor d(mod(), 0);
    ASSERT_TRUE(d.ok());
    int v = 1;
    ASSERT_EQ(d.ctl(CTL_SET_TRANSLIT, &v), 0);
    v = kUntouched;
    ASSERT_EQ(d.ctl(CTL_GET_TRANSLIT, &v), 0);
    EXPECT_EQ(v, 1);
}

TEST_F(IconvctlSequence, RequestsLeaveBufferedStateAlone)
{
    // Neither the decoder's shift state nor hex text held between calls is
    // flushed or reset by a control request.
    Descriptor d(mod(), ILLEGAL_FROM_HEX);
    ASSERT_TRUE(d.ok());
    // The shift byte alone writes nothing; it only puts the decoder in double-byte mode, which the
    // requests below must preserve.
    Outcome o = d.convert(hex("0E"), 8);
    ASSERT_EQ(o.result, 0u) << o;
    int v = 0;
    ASSERT_EQ(d.ctl(CTL_GET_FLAGS, &v), 0);
    // The extra bit makes this a real change of flags, while restoration stays on so that hex text
    // can still be collected.
    v = ILLEGAL_FROM_HEX | 0x00100000;
    ASSERT_EQ(d.ctl(CTL_SET_FLAGS, &v), 0);
    // 30 21 gives the syllable 00 AC only if the shift survived; in single-byte mode it would be
    // the two letters 30 and 21.
    o = d.convert(hex("30 21 0F 49 4C 2D"), 16);
    ASSERT_EQ(o.result, 0u) << o;
    EXPECT_EQ(dump(o.out), "00 AC"); // I, L, - are held

    // Once the restoration flag is cleared they can no longer become a
    // byte: the next call writes them before anything that follows.
    v = 0;
    ASSERT_EQ(d.ctl(CTL_SET_FLAGS, &v), 0);
    o = d.convert(hex("41"), 16);
    EXPECT_EQ(o.result, 0u) << o;
    EXPECT_EQ(dump(o.out), dump(ucs2le("IL-A")));
    // The held letters were already written by the call above, so a flush must not write them a
    // second time.
    o = d.reset(16);
    EXPECT_EQ(o.result, 0u) << o;
    EXPECT_EQ(dump(o.out), "");
}

// The precondition holds before the request number is looked at.
struct DeathCase {
    const char *name;
    bool null_cd;
    bool null_arg;
    int request;
};

class IconvctlDeathTest : public ModuleSuite<Iso2022KrToUcs2Le>, public testing::WithParamInterface<DeathCase> {};

TEST_P(IconvctlDeathTest, NullDescriptorOrArgumentAborts)
{
    const DeathCase &c = GetParam();
    Descriptor d(mod(), 0);
    ASSERT_TRUE(d.ok());
    int arg = 0;
    // Only the pointers the row names are null; the others are valid, so the abort can be put down
    // to the null one.
    void *cd = c.null_cd ? nullptr : d.cd();
    int *ap = c.null_arg ? nullptr : &arg;
    // The statement runs in a child process and its error output is matched. Digits stand for the
    // line number, but the file name, function name and condition are spelled out, so changing any
    // of them in the module breaks this test, as does building it with NDEBUG.
    EXPECT_DEATH(mod().icv_iconvctl(cd, c.request, ap),
                 "generic_iconv/iconv_common_impl\\.cpp:[0-9]+: _icv_iconvctl: "
                 "Assertion `cd != NULL && arg != NULL' failed\\.");
}

// Request 8 with valid pointers returns -1 with ENOTSUP, as kUnsupported shows. Here it must
// abort, which proves that the pointers are checked first; requests 0 and -1 do the same for a
// null descriptor.
const DeathCase kDeaths[] = {
    {"NullArgGetFlags", false, true, CTL_GET_FLAGS},
    {"NullArgSetFlags", false, true, CTL_SET_FLAGS},
    {"NullArgUnsupported", false, true, 8},
    {"NullCdGetFlags", true, false, CTL_GET_FLAGS},
    {"NullCdUnsupportedZero", true, false, 0},
    {"NullCdUnsupportedNegative", true, false, -1},
    {"BothNull", true, true, CTL_GET_TRIVIAL},
};

INSTANTIATE_TEST_SUITE_P(Iso2022KrToUcs2Le, IconvctlDeathTest, testing::ValuesIn(kDeaths),
                         [](const testing::TestParamInfo<DeathCase> &i) { return std::string(i.param.name); });

} // namespace
} // namespace icvtest
