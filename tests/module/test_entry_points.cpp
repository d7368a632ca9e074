// The basic entry points of the ISO-2022-KR to UCS-2LE module, called
// through the host layer: open, open with flags, convert, reset, close.
#include <climits>

#include "module/module_fixture.h"

namespace icvtest {
namespace {

class EntryPoints : public ModuleSuite<Iso2022KrToUcs2Le> {};

TEST_F(EntryPoints, LibraryVersionIsOne)
{
    EXPECT_EQ(mod().lib_version(), 1);
}

TEST_F(EntryPoints, PlainOpenStartsWithNoFlags)
{
    Descriptor d(mod(), 0, /*plain=*/true);
    ASSERT_TRUE(d.ok()) << "errno " << d.open_errno();
    EXPECT_EQ(d.flags(), 0);

    // The host layer's own wrapper opens the same way.
    icvhost::Converter c(mod(), 0, /*plain=*/true);
    ASSERT_TRUE(c.ok());
    int v = -1;
    EXPECT_EQ(c.ctl(CTL_GET_FLAGS, &v), 0);
    EXPECT_EQ(v, 0);
}

TEST_F(EntryPoints, OpenWithFlagsStoresTheWordWhole)
{
    const int cases[] = {
        0,
        NUL_SKIP,
        BAD_TO_REPLACEMENT | ILLEGAL_TO_HEX | NONID_DROP,
        0x00010000,                       // no meaning
        0x7FFF8000,                       // no meaning, many bits
        static_cast<int>(0xFFFFFFFFu),    // every bit
        INT_MIN,                          // the sign bit alone
        static_cast<int>(0xFFFF80FCu),    // everything but the meaningful bits
    };
    int reserved_target = 0x1234;
    for (int f : cases) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << f);
        errno = 0;
        // The second argument is never read; a non-null one changes nothing.
        void *cd = mod().icv_open_attr(f, &reserved_target);
        ASSERT_NE(cd, kBadCd);
        ASSERT_NE(cd, nullptr);
        int v = ~f;
        EXPECT_EQ(mod().icv_iconvctl(cd, CTL_GET_FLAGS, &v), 0);
        EXPECT_EQ(v, f);
        mod().icv_close(cd);
    }
    EXPECT_EQ(reserved_target, 0x1234);
}

// The failure value of open, handed back, is no descriptor either.
TEST_F(EntryPoints, NullOrFailedDescriptorIsBadDescriptor)
{
    for (void *cd : {static_cast<void *>(nullptr), kBadCd}) {
        SCOPED_TRACE(cd == nullptr ? "null" : "(void *)-1");
        errno = 0;
        mod().icv_close(cd);
        EXPECT_EQ(errno, EBADF);

        // Converting and resetting calls alike.
        const Bytes in = hex("41 42");
        char out[8] = {};
        for (bool reset : {false, true}) {
            SCOPED_TRACE(reset ? "reset" : "convert");
            const char *ip = in.data();
            size_t il = in.size();
            char *op = out;
            size_t ol = sizeof out;
            errno = 0;
            const size_t r = mod().icv_iconv(cd, reset ? nullptr : &ip, &il, &op, &ol);
            EXPECT_EQ(r, kFail);
            EXPECT_EQ(errno, EBADF);
            EXPECT_EQ(ip, in.data());
            EXPECT_EQ(il, in.size());
            EXPECT_EQ(op, out);
            EXPECT_EQ(ol, sizeof out);
        }
    }
}

// One converting call on a fresh descriptor.
struct CallCase {
    const char *name;
    const char *in;
    size_t room;
    size_t result;
    int err;
    size_t consumed;
    const char *out;
};

class SingleCall : public ModuleSuite<Iso2022KrToUcs2Le>, public testing::WithParamInterface<CallCase> {};

TEST_P(SingleCall, ResultAndPositions)
{
    const CallCase &c = GetParam();
    const Outcome o = convert_once(mod(), 0, hex(c.in), c.room);
    EXPECT_EQ(o.result, c.result) << o;
    if (c.result == kFail) {
        EXPECT_EQ(o.err, c.err) << o;
    }
    EXPECT_EQ(o.consumed, c.consumed) << o;
    EXPECT_EQ(dump(o.out), dump(hex(c.out)));
    EXPECT_TRUE(o.outside_intact) << o;
    EXPECT_TRUE(o.pointers_agree) << o;
}

const CallCase kSingleCalls[] = {
    // SO, then the pair for U+AC00.
    {"SyllableFits", "0E 30 21", 2, 0, 0, 3, "00 AC"},
    {"SyllableOneByteShort", "0E 30 21", 1, kFail, E2BIG, 1, ""},
    {"SecondSyllableDoesNotFit", "0E 30 21 30 22", 3, kFail, E2BIG, 3, "00 AC"},
    {"ExactFillAtEndOfInput", "41 42", 4, 0, 0, 2, "41 00 42 00"},
    // Output full with only a shift byte left: it needs no room.
    {"FullOutputWithShiftByteLeft", "41 0F", 2, 0, 0, 2, "41 00"},
    {"ExactRoomWithDesignatorAndShifts", "1B 24 29 43 0E 30 21 0F", 2, 0, 0, 8, "00 AC"},
    {"NoRoomShiftBytesOnly", "0E 0F", 0, 0, 0, 2, ""},
    {"NoRoomDesignatorOnly", "1B 24 29 43", 0, 0, 0, 4, ""},
    {"NoRoomAtAll", "41", 0, kFail, E2BIG, 0, ""},
    {"NoInput", "", 4, 0, 0, 0, ""},
    {"OnlyEscapeAndShiftBytes", "1B 24 29 43 0E 0F", 4, 0, 0, 6, ""},
    // Outside string conversion a NUL is an ordinary character.
    {"NulIsACharacter", "41 00 42", 8, 0, 0, 3, "41 00 00 00 42 00"},
    {"IllegalByte", "41 80 42", 8, kFail, EILSEQ, 1, "41 00"},
    {"TruncatedPair", "41 0E 30", 8, kFail, EINVAL, 2, "41 00"},
    {"TruncatedEscape", "41 1B 24 29", 8, kFail, EINVAL, 1, "41 00"},
};

INSTANTIATE_TEST_SUITE_P(Iso2022KrToUcs2Le, SingleCall, testing::ValuesIn(kSingleCalls),
                         [](const testing::TestParamInfo<CallCase> &i) { return std::string(i.param.name); });

TEST_F(EntryPoints, FailedCharacterIsRetriedFromTheRestoredState)
{
    Descriptor d(mod(), 0);
    ASSERT_TRUE(d.ok());
    const Bytes in = hex("0E 30 21");

    Outcome o = d.convert(in, 1);
    EXPECT_EQ(o.result, kFail) << o;
    EXPECT_EQ(o.err, E2BIG);
    EXPECT_EQ(o.consumed, 1u) << "the SO needs no room";
    EXPECT_TRUE(o.out.empty()) << o;
    EXPECT_TRUE(o.outside_intact) << o;

    o = d.convert(Bytes(in.begin() + 1, in.end()), 2);
    EXPECT_EQ(o.result, 0u) << o;
    EXPECT_EQ(o.consumed, 2u);
    EXPECT_EQ(dump(o.out), "00 AC");
}

TEST_F(EntryPoints, FailedCallLeavesTheShiftByteBeforeTheCharacterInEffect)
{
    // The SO before the character that did not fit was consumed: the decoder
    // stays in double-byte mode, where 41 is half a pair.
    Descriptor d(mod(), 0);
    ASSERT_TRUE(d.ok());
    Outcome o = d.convert(hex("0E 30 21"), 1);
    ASSERT_EQ(o.err, E2BIG) << o;
    ASSERT_EQ(o.consumed, 1u) << o;
    o = d.convert(hex("41"), 2);
    EXPECT_EQ(o.err, EINVAL) << o;
    o = d.convert(hex("41 42"), 2);
    EXPECT_EQ(o.result, 0u) << o;
    EXPECT_EQ(dump(o.out), "8C C8") << "KS X 1001 0x4142, U+C88C";
}

TEST_F(EntryPoints, ShiftStateCarriesAcrossCalls)
{
    Descriptor d(mod(), 0);
    ASSERT_TRUE(d.ok());
    Outcome o = d.convert(hex("0E 30 21"), 8);
    ASSERT_EQ(o.result, 0u) << o;
    o = d.convert(hex("30 22"), 8);
    EXPECT_EQ(o.result, 0u) << o;
    EXPECT_EQ(dump(o.out), "01 AC");
}

TEST_F(EntryPoints, DescriptorsAreIndependent)
{
    Descriptor a(mod(), 0);
    Descriptor b(mod(), 0);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    ASSERT_EQ(a.convert(hex("0E"), 8).result, 0u);
    // b stays in single-byte mode while a is in double-byte mode.
    EXPECT_EQ(dump(b.convert(hex("30 21"), 8).out), "30 00 21 00");
    EXPECT_EQ(dump(a.convert(hex("30 21"), 8).out), "00 AC");
}

// The forms of a reset call, each on a descriptor left in double-byte mode.
enum class ResetForm { NullInbuf, InbufToNull, NullInbufNoOutbuf, InbufToNullOutbufToNull };

struct ResetCase {
    const char *name;
    ResetForm form;
};

class ResetCall : public ModuleSuite<Iso2022KrToUcs2Le>, public testing::WithParamInterface<ResetCase> {};

TEST_P(ResetCall, ReturnsToSingleByteModeAndWritesNothing)
{
    Descriptor d(mod(), 0);
    ASSERT_TRUE(d.ok());
    ASSERT_EQ(d.convert(hex("0E 30 21"), 8).result, 0u);

    GuardedOutput g(8);
    const char *null_in = nullptr;
    char *op = g.area();
    char *null_out = nullptr;
    size_t il = 77; // a reset does not use the input count
    size_t ol = g.room();
    errno = 0;
    size_t r = 0;
    switch (GetParam().form) {
    case ResetForm::NullInbuf:
        r = mod().icv_iconv(d.cd(), nullptr, &il, &op, &ol);
        break;
    case ResetForm::InbufToNull:
        r = mod().icv_iconv(d.cd(), &null_in, &il, &op, &ol);
        break;
    case ResetForm::NullInbufNoOutbuf:
        r = mod().icv_iconv(d.cd(), nullptr, &il, nullptr, &ol);
        break;
    case ResetForm::InbufToNullOutbufToNull:
        r = mod().icv_iconv(d.cd(), &null_in, &il, &null_out, &ol);
        break;
    }
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(il, 77u);
    EXPECT_EQ(ol, g.room());
    EXPECT_EQ(op, g.area());
    EXPECT_EQ(null_in, nullptr);
    EXPECT_EQ(null_out, nullptr);
    bool intact = false;
    bool tail = false;
    EXPECT_TRUE(g.take(0, &intact, &tail).empty());
    EXPECT_TRUE(intact);
    EXPECT_TRUE(tail);

    // Without the reset 30 21 would be a pair; after it, two letters.
    const Outcome o = d.convert(hex("30 21"), 8);
    EXPECT_EQ(o.result, 0u) << o;
    EXPECT_EQ(dump(o.out), "30 00 21 00");
}

const ResetCase kResetCases[] = {
    {"NullInbuf", ResetForm::NullInbuf},
    {"InbufPointsToNull", ResetForm::InbufToNull},
    {"NullInbufWithoutOutput", ResetForm::NullInbufNoOutbuf},
    {"InbufAndOutbufPointToNull", ResetForm::InbufToNullOutbufToNull},
};

INSTANTIATE_TEST_SUITE_P(Iso2022KrToUcs2Le, ResetCall, testing::ValuesIn(kResetCases),
                         [](const testing::TestParamInfo<ResetCase> &i) { return std::string(i.param.name); });

TEST_F(EntryPoints, ResetWithNothingPendingWritesNothing)
{
    // On a fresh descriptor, after a successful call and after each kind of
    // failed call: no byte written, result 0, even with no room at all.
    const struct {
        const char *name;
        const char *before; // converted with room 2 first, or nothing
    } cases[] = {
        {"fresh", nullptr},
        {"after success", "41"},
        {"after E2BIG", "41 42"},
        {"after EILSEQ", "80"},
        {"after EINVAL", "0E 30"},
    };
    for (const auto &c : cases) {
        for (size_t room : {size_t{0}, size_t{1}, size_t{16}}) {
            SCOPED_TRACE(testing::Message() << c.name << ", room " << room);
            Descriptor d(mod(), 0);
            ASSERT_TRUE(d.ok());
            if (c.before)
                d.convert(hex(c.before), 2);
            const Outcome o = d.reset(room);
            EXPECT_EQ(o.result, 0u) << o;
            EXPECT_EQ(o.out_left, room) << o;
            EXPECT_TRUE(o.out.empty()) << o;
            EXPECT_TRUE(o.outside_intact) << o;
            EXPECT_TRUE(o.tail_intact) << o;
        }
    }
}

TEST_F(EntryPoints, HostConverterResetWithoutOutput)
{
    icvhost::Converter c(mod(), 0);
    ASSERT_TRUE(c.ok());
    const Bytes in = hex("0E");
    const char *ip = in.data();
    size_t il = in.size();
    char out[4];
    char *op = out;
    size_t ol = sizeof out;
    ASSERT_EQ(c.convert(&ip, &il, &op, &ol), 0u);
    EXPECT_EQ(c.reset_no_output(), 0u);
    const Outcome o = iconv_call(mod(), c.descriptor(), hex("30 21"), 8);
    EXPECT_EQ(dump(o.out), "30 00 21 00") << o;
}

} // namespace
} // namespace icvtest
