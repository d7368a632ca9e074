// The engine never hands a reader more input than its int result can
// report; longer inputs are read in windows. This build uses a tiny window
// so that windows end inside designators, shift runs and pairs all the time:
// the output must not depend on where they end.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "encodings/ISO2022-KR.h"
#include "generic_iconv/generic_iconv.h"

namespace {

struct Converted {
    size_t result;
    int err;
    size_t left;
    size_t pos;  // where the returned input pointer is, from the start
    std::string out;
};

Converted convert(const std::string &in, int flags, int via_iconvstr = 0)
{
    conv_state *st = static_cast<conv_state *>(calloc(1, sizeof(conv_state)));
    st->from_enc = &iso2022kr_desc;
    st->to_enc = &ucs2le_desc;
    EXPECT_EQ(_generic_iconv_open(st), 1);
    st->flags = flags;
    st->via_iconvstr = via_iconvstr;
    std::string out(in.size() * 24 + 16, '\0');
    const char *ip = in.data();
    size_t left = in.size();
    char *op = out.data();
    size_t room = out.size();
    errno = 0;
    size_t r = _generic_iconv(st, &ip, &left, &op, &room);
    int err = errno;
    out.resize(out.size() - room);
    _generic_iconv_close(st);
    free(st);
    return {r, err, left, static_cast<size_t>(ip - in.data()), out};
}

std::string u16(std::initializer_list<uint16_t> units)
{
    std::string s;
    for (uint16_t u : units) {
        s += static_cast<char>(u & 0xFF);
        s += static_cast<char>(u >> 8);
    }
    return s;
}

TEST(ReadWindow, FixedCasesConvertAsIfWhole)
{
    struct Case {
        const char *name;
        std::string in;
        std::string out;
    } cases[] = {
        {"designator then pair", "\x1b$)C\x0e\x30\x21", u16({0xAC00})},
        {"long shift run before a pair", std::string(23, '\x0e') + "\x30\x21", u16({0xAC00})},
        {"designators repeated", "\x1b$)C\x1b$)C\x1b$)CA", u16({'A'})},
        {"shift run then designator then pair",
         std::string("\x0e\x0f\x0e\x0f\x0e") + "\x1b$)C" + "\x0e\x21\x21\x0f" + "B", u16({0x3000, 'B'})},
        {"only shift bytes", std::string(40, '\x0f'), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Converted r = convert(c.in, 0);
        EXPECT_EQ(r.result, 0u);
        EXPECT_EQ(r.left, 0u);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(ReadWindow, TrueTruncationIsStillReported)
{
    // EINVAL only where the input really ends inside a sequence.
    const std::string cut = std::string(17, '\x0e') + "\x30";
    Converted r = convert(cut, 0);
    EXPECT_EQ(r.result, static_cast<size_t>(-1));
    EXPECT_EQ(r.err, EINVAL);
    EXPECT_EQ(r.out, "");
    // Shift bytes read in earlier windows may be committed, as between
    // calls; the unread rest still holds the cut pair, after shift bytes
    // only, and the count left is that rest.
    ASSERT_LE(r.pos, cut.size());
    EXPECT_EQ(r.left, cut.size() - r.pos);
    const std::string rest = cut.substr(r.pos);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.find_first_not_of('\x0e'), rest.size() - 1) << rest.size() << " bytes left";

    // In string mode with the replacement the truncated rest is consumed.
    r = convert(std::string(17, '\x0e') + "\x30", BAD_TO_REPLACEMENT, 1);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.left, 0u);
    EXPECT_EQ(r.out, u16({'?'}));
}

TEST(ReadWindow, IllegalSequencesAfterLongShiftRunsKeepTheirBytes)
{
    // The hex text names the bytes of the bad pair and the shift in effect.
    Converted r = convert(std::string(9, '\x0e') + "\x21\x7f" + "\x0f" + "A", ILLEGAL_TO_HEX);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.left, 0u);
    std::string expect;
    for (const char *t : {"IL--0E", "IL--21", "IL--7F"})
        for (const char *p = t; *p; ++p)
            expect += u16({static_cast<uint16_t>(*p)});
    expect += u16({'A'});
    EXPECT_EQ(r.out, expect);
}

TEST(ReadWindow, RandomTextMatchesItsKnownConversion)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> kind(0, 5), cell(0x21, 0x7E), row(0x30, 0x48), run(1, 9);
    for (int round = 0; round < 200; ++round) {
        std::string in, out;
        bool so = false;
        for (int k = 0; k < 40; ++k) {
            switch (kind(rng)) {
            case 0:
                in += "\x1b$)C";
                so = false;  // the designator returns the decoder to ASCII
                break;
            case 1:
                in.append(static_cast<size_t>(run(rng)), so ? '\x0e' : '\x0f');
                break;
            case 2:
            case 3: {
                if (!so)
                    in += '\x0e';
                so = true;
                int r = row(rng), c = cell(rng);
                in += static_cast<char>(r);
                in += static_cast<char>(c);
                uint32_t u = 0;
                int len = 0;
                ASSERT_EQ(iso2022kr_inc_to_ucs4(&u, &len, static_cast<uint32_t>(r << 8 | c)), 4);
                out += u16({static_cast<uint16_t>(u)});
                break;
            }
            default: {
                if (so)
                    in += '\x0f';
                so = false;
                char ch = static_cast<char>(cell(rng));
                in += ch;
                out += u16({static_cast<uint16_t>(ch)});
            }
            }
        }
        Converted r = convert(in, 0);
        ASSERT_EQ(r.result, 0u) << "round " << round;
        ASSERT_EQ(r.left, 0u) << "round " << round;
        ASSERT_EQ(r.out, out) << "round " << round;
    }
}

} // namespace
