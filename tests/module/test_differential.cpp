// ISO-2022-KR -> UCS-2LE through the real module, checked against the
// platform's own iconv(3) as an independent oracle: every standard KS X 1001
// code, the codes both reject, the known places where the two mappings part,
// and generated text fed in random input and output splits.
#include <gtest/gtest.h>

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "module/module_fixture.h"
#include "support/platform_iconv.h"

namespace {

using icvtest::Bytes;
using icvtest::hex;
using icvtest::kFail;

const Bytes kDesignator = "\x1b$)C";
constexpr char kSO = '\x0e';
constexpr char kSI = '\x0f';

// The platform mapping parts from ours in exactly these places: it has one
// cell more at the end of row 0x22, and it lacks the user-defined rows (and
// with them the five syllables added to row 0x49).
constexpr uint16_t kPlatformExtraCell = 0x2268;
bool diff_user_defined_row(uint16_t gl) { return (gl >> 8) == 0x49 || (gl >> 8) == 0x7E; }

Bytes diff_gl_bytes(uint16_t gl)
{
    return Bytes{static_cast<char>(gl >> 8), static_cast<char>(gl & 0xFF)};
}

Bytes diff_le(uint16_t v)
{
    return Bytes{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

// Every GL pair the platform decodes, with its value, found by decoding each
// pair alone (designator, SO, pair, SI) on one reused descriptor.
const std::map<uint16_t, uint16_t> &diff_platform_codes()
{
    static const std::map<uint16_t, uint16_t> codes = [] {
        std::map<uint16_t, uint16_t> m;
        iconv_t cd = iconv_open("UCS-2LE", "ISO-2022-KR");
        if (cd == reinterpret_cast<iconv_t>(-1))
            return m;
        for (unsigned r = 0x21; r <= 0x7E; ++r) {
            for (unsigned c = 0x21; c <= 0x7E; ++c) {
                const uint16_t gl = static_cast<uint16_t>(r << 8 | c);
                Bytes in = kDesignator + kSO + diff_gl_bytes(gl) + kSI;
                char out[16];
                char *ip = in.data();
                size_t il = in.size();
                char *op = out;
                size_t ol = sizeof out;
                iconv(cd, nullptr, nullptr, nullptr, nullptr);
                if (iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && op - out == 2)
                    m[gl] = static_cast<uint16_t>(static_cast<unsigned char>(out[0]) |
                                                  static_cast<unsigned char>(out[1]) << 8);
            }
        }
        iconv_close(cd);
        return m;
    }();
    return codes;
}

// The standard codes: what the platform decodes, without its extra cell
// (and without the user-defined rows, should a platform ever have them).
std::vector<uint16_t> diff_standard_codes()
{
    std::vector<uint16_t> v;
    for (const auto &[gl, ucs] : diff_platform_codes())
        if (gl != kPlatformExtraCell && !diff_user_defined_row(gl))
            v.push_back(gl);
    return v;
}

class DiffForward : public icvtest::ModuleSuite<icvtest::Iso2022KrToUcs2Le> {
protected:
    void SetUp() override
    {
        ModuleSuite::SetUp();
        ASSERT_FALSE(diff_platform_codes().empty()) << "the platform has no ISO-2022-KR -> UCS-2LE";
    }

    // The module on the whole text at once, flushed.
    icvtest::Outcome whole(const Bytes &text)
    {
        icvtest::Descriptor d(mod(), 0);
        EXPECT_TRUE(d.ok());
        icvtest::Outcome o = d.convert(text, 2 * text.size() + 16);
        const icvtest::Outcome f = d.reset(16);
        EXPECT_EQ(f.result, 0u) << f;
        o.out += f.out;
        return o;
    }
};

TEST_F(DiffForward, EveryStandardCodeMatchesThePlatformRowByRow)
{
    const std::vector<uint16_t> standard = diff_standard_codes();
    // The oracle must have given the whole standard set, or the comparison
    // below would silently cover less.
    ASSERT_EQ(standard.size(), 8226u);

    std::map<unsigned, Bytes> rows;
    for (uint16_t gl : standard)
        rows[gl >> 8] += diff_gl_bytes(gl);
    for (const auto &[row, cells] : rows) {
        SCOPED_TRACE(testing::Message() << "row 0x" << std::hex << row);
        const Bytes text = kDesignator + kSO + cells + kSI;
        const PlatformResult want = platform_convert("UCS-2LE", "ISO-2022-KR", text);
        ASSERT_TRUE(want.ok) << "platform errno " << want.err;
        ASSERT_EQ(want.out.size(), cells.size());
        const icvtest::Outcome got = whole(text);
        EXPECT_EQ(got.result, 0u) << got;
        EXPECT_EQ(got.consumed, text.size());
        EXPECT_EQ(icvtest::dump(got.out), icvtest::dump(want.out));
    }
}

// Outside the standard set and the user-defined rows, every pair the platform
// rejects the module rejects too, as illegal input at the pair (the SO
// before it consumed).
TEST_F(DiffForward, CodesThePlatformRejectsAreIllegal)
{
    const auto &platform = diff_platform_codes();
    int checked = 0;
    for (unsigned r = 0x21; r <= 0x7E; ++r) {
        for (unsigned c = 0x21; c <= 0x7E; ++c) {
            const uint16_t gl = static_cast<uint16_t>(r << 8 | c);
            if (diff_user_defined_row(gl) || (platform.count(gl) && gl != kPlatformExtraCell))
                continue;
            const Bytes text = Bytes("A") + kSO + diff_gl_bytes(gl) + kSI;
            const icvtest::Outcome o = icvtest::convert_once(mod(), 0, text, 64);
            EXPECT_EQ(o.result, kFail) << std::hex << gl << " " << o;
            EXPECT_EQ(o.err, EILSEQ) << std::hex << gl;
            EXPECT_EQ(o.consumed, 2u) << std::hex << gl;
            EXPECT_EQ(o.out, hex("41 00")) << std::hex << gl;
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}

// What the module does where the mappings part; the platform side is only
// what the exclusions above rest on, and is not asserted.
struct DiffKnownCase {
    const char *name;
    uint16_t gl;
    uint16_t ucs; // 0: illegal input
};

const DiffKnownCase kKnownCases[] = {
    {"PlatformExtraCellIsIllegal", 0x2268, 0},
    {"UserRow49First", 0x4921, 0xF700},
    {"UserRow49LastPrivateUse", 0x4979, 0xF758},
    {"AddedSyllableFirst", 0x497A, 0xB894},
    {"AddedSyllableLast", 0x497E, 0xCB2C},
    {"UserRow7EFirst", 0x7E21, 0xF75E},
    {"UserRow7ELast", 0x7E7E, 0xF7BB},
};

class DiffKnown : public DiffForward, public testing::WithParamInterface<DiffKnownCase> {};

TEST_P(DiffKnown, ModuleSide)
{
    const DiffKnownCase &k = GetParam();
    // U+3000 first, so a failure shows where the input position stops.
    const Bytes text = kDesignator + kSO + "\x21\x21" + diff_gl_bytes(k.gl) + kSI;
    const icvtest::Outcome o = icvtest::convert_once(mod(), 0, text, 64);
    if (k.ucs == 0) {
        EXPECT_EQ(o.result, kFail) << o;
        EXPECT_EQ(o.err, EILSEQ);
        EXPECT_EQ(o.consumed, 7u); // designator, SO and the first pair
        EXPECT_EQ(o.out, hex("00 30"));
    } else {
        EXPECT_EQ(o.result, 0u) << o;
        EXPECT_EQ(o.consumed, text.size());
        EXPECT_EQ(icvtest::dump(o.out), icvtest::dump(hex("00 30") + diff_le(k.ucs)));
    }
}

INSTANTIATE_TEST_SUITE_P(Cells, DiffKnown, testing::ValuesIn(kKnownCases),
                         [](const testing::TestParamInfo<DiffKnownCase> &i) { return std::string(i.param.name); });

// Well-formed text: starts with the designator, mixes ASCII (printable, tab,
// newline) with runs of standard codes between SO and SI, and repeats the
// designator now and then in ASCII mode (the platform keeps SO across a
// designator, the module returns to ASCII: both right, but not comparable).
Bytes diff_generate(std::mt19937 &rng, const std::vector<uint16_t> &codes, int segments, bool end_in_so)
{
    Bytes t = kDesignator;
    auto pick = [&](uint32_t n) { return rng() % n; };
    auto run_of_codes = [&](uint32_t max) {
        for (uint32_t k = 1 + pick(max); k > 0; --k)
            t += diff_gl_bytes(codes[pick(static_cast<uint32_t>(codes.size()))]);
    };
    for (int s = 0; s < segments; ++s) {
        const uint32_t kind = pick(8);
        if (kind < 4) {
            for (uint32_t k = 1 + pick(12); k > 0; --k) {
                const uint32_t x = pick(20);
                t += x == 0 ? '\n' : x == 1 ? '\t' : static_cast<char>(0x20 + pick(0x5F));
            }
        } else if (kind < 7) {
            t += kSO;
            run_of_codes(10);
            t += kSI;
        } else {
            t += kDesignator;
        }
    }
    if (end_in_so) {
        t += kSO;
        run_of_codes(5);
    }
    return t;
}

// The module fed the way a streaming host feeds it: input in chunks of
// 1..max_chunk bytes, output room of 1..max_room bytes per call, draining on
// E2BIG (growing the room only when a call could not move at all) and
// carrying the tail of an EINVAL into the next chunk. Returns "" or why not.
std::string diff_stream(const icvhost::Module &m, const Bytes &text, std::mt19937 &rng, size_t max_chunk,
                        size_t max_room, Bytes *out)
{
    icvtest::Descriptor d(m, 0);
    if (!d.ok())
        return "open failed";
    Bytes pending;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t n = std::min<size_t>(1 + rng() % max_chunk, text.size() - pos);
        pending += text.substr(pos, n);
        pos += n;
        size_t room = 1 + rng() % max_room;
        int stalls = 0;
        while (!pending.empty()) {
            const icvtest::Outcome o = d.convert(pending, room);
            if (!o.outside_intact || !o.pointers_agree)
                return "bad call at input offset " + std::to_string(pos - pending.size()) + ": " +
                       testing::PrintToString(o);
            *out += o.out;
            pending.erase(0, o.consumed);
            if (o.result != kFail) {
                if (o.result != 0 || !pending.empty())
                    return "success with result " + std::to_string(o.result) + ", " +
                           std::to_string(pending.size()) + " bytes left";
                break;
            }
            if (o.err == EINVAL)
                break; // the rest waits for the next chunk
            if (o.err != E2BIG)
                return "errno " + std::to_string(o.err) + " at input offset " +
                       std::to_string(pos - pending.size());
            if (o.consumed == 0 && o.out.empty()) {
                if (++stalls > 8)
                    return "no progress at input offset " + std::to_string(pos - pending.size());
                room *= 2;
            } else {
                stalls = 0;
                room = 1 + rng() % max_room;
            }
        }
    }
    if (!pending.empty())
        return std::to_string(pending.size()) + " bytes never converted";
    const icvtest::Outcome f = d.reset(16);
    if (f.result != 0 || !f.out.empty())
        return "flush: " + testing::PrintToString(f);
    return "";
}

struct DiffSplitCase {
    const char *name;
    uint32_t seed;
    int texts;
    int segments;
    size_t max_chunk;
    size_t max_room;
    bool end_in_so;
};

const DiffSplitCase kSplitCases[] = {
    {"ByteByByteRoomForOneCharacter", 101, 3, 150, 1, 2, false},
    {"TinyChunksRoomOfOneByte", 102, 3, 200, 3, 1, false},
    {"OddChunksOddRoom", 103, 4, 400, 7, 9, false},
    {"MediumSplits", 104, 4, 1200, 61, 37, false},
    {"LargeBuffers", 105, 2, 6000, 8192, 65536, false},
    {"TextEndsInDoubleByteMode", 106, 6, 100, 5, 5, true},
};

class DiffSplits : public DiffForward, public testing::WithParamInterface<DiffSplitCase> {};

TEST_P(DiffSplits, GeneratedTextMatchesThePlatform)
{
    const DiffSplitCase &c = GetParam();
    const std::vector<uint16_t> codes = diff_standard_codes();
    ASSERT_FALSE(codes.empty());
    std::mt19937 rng(c.seed);
    for (int i = 0; i < c.texts; ++i) {
        SCOPED_TRACE(testing::Message() << "text " << i);
        const Bytes text = diff_generate(rng, codes, c.segments, c.end_in_so);
        const PlatformResult want = platform_convert("UCS-2LE", "ISO-2022-KR", text);
        ASSERT_TRUE(want.ok) << "platform errno " << want.err;
        Bytes got;
        const std::string why = diff_stream(mod(), text, rng, c.max_chunk, c.max_room, &got);
        EXPECT_EQ(why, "");
        ASSERT_EQ(got.size(), want.out.size());
        if (got != want.out) {
            const size_t at = static_cast<size_t>(
                std::mismatch(got.begin(), got.end(), want.out.begin()).first - got.begin());
            ADD_FAILURE() << "output differs from byte " << at << ": got "
                          << icvtest::dump(got.substr(at & ~size_t{1}, 16)) << ", platform "
                          << icvtest::dump(want.out.substr(at & ~size_t{1}, 16));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Splits, DiffSplits, testing::ValuesIn(kSplitCases),
                         [](const testing::TestParamInfo<DiffSplitCase> &i) { return std::string(i.param.name); });

} // namespace
