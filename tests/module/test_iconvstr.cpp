// The one-shot string entry: NUL ends the string, input cut short is bad
// input, only NUL_SKIP and BAD_TO_REPLACEMENT are honoured.
#include "module/module_fixture.h"

#include <random>

#include "generic_iconv/generic_iconv.h"

namespace icvtest {
namespace {

struct StrCase {
    const char *name;
    const char *in;
    size_t room;
    int flags;
    size_t result;
    int err;        // checked when result is kFail
    size_t in_left; // returned input length
    const char *out;
};

class Iconvstr : public ModuleSuite<Iso2022KrToUcs2Le>, public testing::WithParamInterface<StrCase> {};

TEST_P(Iconvstr, ResultLengthsAndOutput)
{
    const StrCase &c = GetParam();
    const Bytes out = hex(c.out);
    const Outcome o = iconvstr_call(mod(), hex(c.in), c.room, c.flags);
    EXPECT_EQ(o.result, c.result) << o;
    if (c.result == kFail) {
        EXPECT_EQ(o.err, c.err) << o;
    }
    EXPECT_EQ(o.in_left, c.in_left) << o;
    EXPECT_EQ(dump(o.out), dump(out));
    EXPECT_EQ(o.out_left, c.room - out.size()) << o;
    // Nothing outside the room, the input array left as it was, and, where
    // no character ran out of room, nothing past what was written.
    EXPECT_TRUE(o.outside_intact) << o;
    if (!(c.result == kFail && c.err == E2BIG)) {
        EXPECT_TRUE(o.tail_intact) << o;
    }
}

constexpr int kAllButHonoured = static_cast<int>(~0x3u);
constexpr int kEveryBit = static_cast<int>(0xFFFFFFFFu);

const StrCase kAllConverted[] = {
    {"AsciiAndSyllable", "41 0E 30 21 0F 42", 16, 0, 0, 0, 0, "41 00 00 AC 42 00"},
    {"DesignatorThenPairs", "1B 24 29 43 0E 30 21 7D 7E 0F", 16, 0, 0, 0, 0, "00 AC 70 8A"},
    {"ExactFill", "41 42", 4, 0, 0, 0, 0, "41 00 42 00"},
    {"EmptyInput", "", 8, 0, 0, 0, 0, ""},
    {"EmptyInputNoRoom", "", 0, BAD_TO_REPLACEMENT, 0, 0, 0, ""},
    // Each call starts in single-byte mode: 30 21 are two letters.
    {"StartsInSingleByteMode", "30 21", 8, 0, 0, 0, 0, "30 00 21 00"},
};

const StrCase kNul[] = {
    {"StopsAtNul", "41 42 00 43", 16, 0, 0, 0, 2, "41 00 42 00"},
    {"NulSkipGoesOn", "41 42 00 43", 16, NUL_SKIP, 0, 0, 0, "41 00 42 00 43 00"},
    {"NulFirst", "00 41", 8, 0, 0, 0, 2, ""},
    {"NulSkipSeveral", "00 00 41 00", 8, NUL_SKIP, 0, 0, 0, "41 00"},
    // The text before the NUL fits exactly; the NUL writes nothing and needs
    // no room.
    {"NulWhenRoomExactlyUsed", "41 00", 2, 0, 0, 0, 1, "41 00"},
    {"NulSkipWhenRoomExactlyUsed", "41 00", 2, NUL_SKIP, 0, 0, 0, "41 00"},
    // In double-byte mode 00 is no NUL but illegal.
    {"ZeroByteInDoubleByteMode", "0E 00", 8, 0, kFail, EILSEQ, 1, ""},
    {"ZeroByteInDoubleByteModeReplaced", "0E 00", 8, BAD_TO_REPLACEMENT, 0, 0, 0, "3F 00"},
};

const StrCase kOutputFull[] = {
    {"SecondLetterDoesNotFit", "41 42 43", 4, 0, kFail, E2BIG, 1, "41 00 42 00"},
    {"OddRoomLeft", "41 42 43", 5, 0, kFail, E2BIG, 1, "41 00 42 00"},
    {"PairDoesNotFit", "0E 30 21 30 22", 3, 0, kFail, E2BIG, 2, "00 AC"},
    {"NoRoomWithInput", "41", 0, 0, kFail, E2BIG, 1, ""},
    {"ReplacementDoesNotFit", "41 80", 3, BAD_TO_REPLACEMENT, kFail, E2BIG, 1, "41 00"},
};

const StrCase kIllegal[] = {
    {"ByteAboveAscii", "41 80 42", 16, 0, kFail, EILSEQ, 2, "41 00"},
    {"ByteAboveAsciiReplaced", "41 80 42", 16, BAD_TO_REPLACEMENT, 0, 0, 0, "41 00 3F 00 42 00"},
    {"UnmappedPair", "0E 22 68 0F 41", 16, 0, kFail, EILSEQ, 4, ""},
    {"UnmappedPairReplaced", "0E 22 68 0F 41", 16, BAD_TO_REPLACEMENT, 0, 0, 0, "3F 00 41 00"},
    {"BadEscapeReplaced", "1B 28 42", 16, BAD_TO_REPLACEMENT, 0, 0, 0, "3F 00 42 00"},
    {"ReplacedAndNulSkipped", "41 80 00 42", 16, NUL_SKIP | BAD_TO_REPLACEMENT, 0, 0, 0, "41 00 3F 00 42 00"},
};

const StrCase kCutShort[] = {
    {"EscapeCut", "41 1B 24", 16, 0, kFail, EINVAL, 2, "41 00"},
    {"EscapeCutReplaced", "41 1B 24", 16, BAD_TO_REPLACEMENT, 0, 0, 0, "41 00 3F 00"},
    {"PairCut", "0E 30 21 30", 16, 0, kFail, EINVAL, 1, "00 AC"},
    {"PairCutReplaced", "0E 30 21 30", 16, BAD_TO_REPLACEMENT, 0, 0, 0, "00 AC 3F 00"},
    // The shift byte before the character cut short is consumed.
    {"ShiftAndFirstByte", "41 0E 30", 16, 0, kFail, EINVAL, 1, "41 00"},
    {"ShiftAndFirstByteReplaced", "41 0E 30", 16, BAD_TO_REPLACEMENT, 0, 0, 0, "41 00 3F 00"},
    {"LoneEsc", "1B", 16, 0, kFail, EINVAL, 1, ""},
    {"LoneEscReplaced", "1B", 16, BAD_TO_REPLACEMENT, 0, 0, 0, "3F 00"},
};

// Bits other than NUL_SKIP and BAD_TO_REPLACEMENT never reach the descriptor.
const StrCase kFlagMask[] = {
    {"IllegalDropAlone", "41 80 42", 16, ILLEGAL_DROP, kFail, EILSEQ, 2, "41 00"},
    {"IllegalToHexAlone", "41 80 42", 16, ILLEGAL_TO_HEX, kFail, EILSEQ, 2, "41 00"},
    {"AllOtherBits", "41 80 42", 16, kAllButHonoured, kFail, EILSEQ, 2, "41 00"},
    {"AllOtherBitsNul", "41 00 42", 16, kAllButHonoured, 0, 0, 2, "41 00"},
    // Without ILLEGAL_FROM_HEX reaching the engine, hex text stays text.
    {"FromHexIgnored", "49 4C 2D 2D 34 31", 16, ILLEGAL_FROM_HEX, 0, 0, 0,
     "49 00 4C 00 2D 00 2D 00 34 00 31 00"},
    // Every bit: only the two honoured ones reach the descriptor, so the
    // illegal byte is replaced, not dropped.
    {"EveryBit", "41 80 00 42", 16, kEveryBit, 0, 0, 0, "41 00 3F 00 42 00"},
};

const auto kName = [](const testing::TestParamInfo<StrCase> &i) { return std::string(i.param.name); };
INSTANTIATE_TEST_SUITE_P(AllConverted, Iconvstr, testing::ValuesIn(kAllConverted), kName);
INSTANTIATE_TEST_SUITE_P(Nul, Iconvstr, testing::ValuesIn(kNul), kName);
INSTANTIATE_TEST_SUITE_P(OutputFull, Iconvstr, testing::ValuesIn(kOutputFull), kName);
INSTANTIATE_TEST_SUITE_P(Illegal, Iconvstr, testing::ValuesIn(kIllegal), kName);
INSTANTIATE_TEST_SUITE_P(CutShort, Iconvstr, testing::ValuesIn(kCutShort), kName);
INSTANTIATE_TEST_SUITE_P(FlagMask, Iconvstr, testing::ValuesIn(kFlagMask), kName);

class IconvstrEntry : public ModuleSuite<Iso2022KrToUcs2Le> {};

TEST_F(IconvstrEntry, NullInputArrayIsAReset)
{
    for (int flags : {0, NUL_SKIP | BAD_TO_REPLACEMENT}) {
        SCOPED_TRACE(flags);
        GuardedOutput g(8);
        size_t il = 5;
        size_t ol = g.room();
        errno = 0;
        EXPECT_EQ(mod().icv_iconvstr(nullptr, &il, g.area(), &ol, flags), 0u);
        EXPECT_EQ(il, 5u);
        EXPECT_EQ(ol, g.room());
        bool intact = false;
        bool tail = false;
        g.take(0, &intact, &tail);
        EXPECT_TRUE(intact);
        EXPECT_TRUE(tail);
    }
}

TEST_F(IconvstrEntry, CallerPointersAndSurroundingsUntouched)
{
    // Pointers travel by value; what a caller can check is that the array it
    // passed is still there and nothing around the written part changed.
    const Bytes in = hex("41 0E 30 21 0F 80 42");
    std::vector<char> inarr(in.begin(), in.end());
    GuardedOutput g(32);
    const char *const in_ptr = inarr.data();
    char *const out_ptr = g.area();
    const char *ip = in_ptr;
    char *op = out_ptr;
    size_t il = in.size();
    size_t ol = g.room();
    EXPECT_EQ(mod().icv_iconvstr(ip, &il, op, &ol, BAD_TO_REPLACEMENT), 0u);
    EXPECT_EQ(ip, in_ptr);
    EXPECT_EQ(op, out_ptr);
    EXPECT_EQ(il, 0u);
    bool intact = false;
    bool tail = false;
    EXPECT_EQ(dump(g.take(g.room() - ol, &intact, &tail)), "41 00 00 AC 3F 00 42 00");
    EXPECT_TRUE(intact);
    EXPECT_TRUE(tail);
    EXPECT_EQ(Bytes(inarr.begin(), inarr.end()), in);
}

// The string entry's descriptor lives in its frame; an allocated
// descriptor, marked for string mode and driven through the same steps
// (convert; flush unless E2BIG, keeping the conversion's error), must give
// the same result, errno, lengths and bytes on any input, flags and room.
// Inputs are long enough to cross the run kernels' blocks.
Bytes random_source(std::mt19937 &rng, bool forward)
{
    static const char *const kIso[] = {"A",
                                       "b ",
                                       "\x0e\x30\x21\x0f",
                                       "\x0e\x30\x21\x48\x7e",
                                       "\x0f",
                                       " ",
                                       "\x1b$)C",
                                       "\n",
                                       "\x80",
                                       "\x0e\x22\x68",
                                       "\x00",
                                       "\x0e\x00",
                                       "IL--41",
                                       "\x1b("};
    static const char *const kUcs[] = {"A\x00",    "\x00\xac", "\x30\x20", "\x00\x00",
                                       "\x0a\x00", "\x00\xd8", "\xff\xfe", "\x41\x4c"};
    static const size_t kIsoLen[] = {1, 2, 4, 5, 1, 1, 4, 1, 1, 3, 1, 2, 6, 2};
    std::uniform_int_distribution<int> pieces(0, 400), pick(0, 99);
    Bytes s;
    for (int n = pieces(rng); n > 0; --n) {
        // Mostly ordinary text, now and then the rest.
        const int p = pick(rng);
        if (forward) {
            const size_t k = p < 80 ? static_cast<size_t>(p % 6) : static_cast<size_t>(6 + p % 8);
            s.append(kIso[k], kIsoLen[k]);
        } else {
            const size_t k = p < 85 ? static_cast<size_t>(p % 5) : static_cast<size_t>(5 + p % 3);
            s.append(kUcs[k], 2);
        }
    }
    if (pick(rng) < 20)
        s.push_back(forward ? '\x1b' : 'A');  // cut short at the end
    return s;
}

Outcome iconvstr_by_descriptor(const icvhost::Module &m, const Bytes &in, size_t room, int flags)
{
    icvhost::Converter cv(m, flags & 0x3);
    EXPECT_TRUE(cv.ok());
    cv.state()->via_iconvstr = 1;
    GuardedOutput g(room);
    const char *ip = in.data();
    size_t il = in.size();
    char *op = g.area();
    size_t ol = room;
    errno = 0;
    Outcome o;
    o.result = cv.convert(&ip, &il, &op, &ol);
    o.err = errno;
    const int e = cv.state()->_errno;
    if (e == 0) {
        if (cv.reset(&op, &ol) == kFail) {
            o.result = kFail;
            o.err = errno;
        }
    } else if (e == EILSEQ || e == EINVAL) {
        cv.reset(&op, &ol);
        o.err = e;
    }
    o.in_left = il;
    o.out_left = ol;
    o.consumed = in.size() - il;
    o.out = g.take(room - ol, &o.outside_intact, &o.tail_intact);
    return o;
}

template <typename Traits> class IconvstrFrame : public ModuleSuite<Traits> {
};
using BothModules = testing::Types<Iso2022KrToUcs2Le, Ucs2LeToIso2022Kr>;
TYPED_TEST_SUITE(IconvstrFrame, BothModules);

TYPED_TEST(IconvstrFrame, SameAsAnAllocatedDescriptorInStringMode)
{
    const bool forward = std::string(TypeParam::file) == "iso2022kr_ucs2le.so";
    std::mt19937 rng(15);
    std::uniform_int_distribution<unsigned> bits;
    for (int round = 0; round < 400; ++round) {
        const Bytes in = random_source(rng, forward);
        // Rooms from none to plenty, often ending inside the text.
        const size_t plenty = 3 * in.size() + 16;
        const size_t room = round % 4 == 0 ? plenty : std::uniform_int_distribution<size_t>(0, plenty)(rng);
        const int flags = static_cast<int>(round % 3 == 0 ? bits(rng) : bits(rng) & 0x3u);
        SCOPED_TRACE("round " + std::to_string(round) + " input " + std::to_string(in.size()) + " bytes, room " +
                     std::to_string(room) + ", flags " + std::to_string(flags));
        const Outcome want = iconvstr_by_descriptor(this->mod(), in, room, flags);
        const Outcome got = iconvstr_call(this->mod(), in, room, flags);
        EXPECT_EQ(got.result, want.result) << got << "\n" << want;
        if (want.result == kFail) {
            EXPECT_EQ(got.err, want.err);
        }
        EXPECT_EQ(got.in_left, want.in_left);
        EXPECT_EQ(got.out_left, want.out_left);
        EXPECT_EQ(dump(got.out), dump(want.out));
        EXPECT_TRUE(got.outside_intact);
    }
}

} // namespace
} // namespace icvtest
