// Round trips through both real modules, and across to the platform's own
// iconv(3): every character the forward module knows comes back unchanged,
// and each side reads what the other side writes.
#include <gtest/gtest.h>

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "module/module_fixture.h"
#include "support/platform_iconv.h"

namespace {

using icvtest::Bytes;

const Bytes kDesignator = "\x1b$)C";
constexpr char kSO = '\x0e';
constexpr char kSI = '\x0f';

// In ISO-2022-KR these bytes are never characters, so their UCS-2 values
// cannot come out of the forward module.
bool diff_shift_or_escape(unsigned b) { return b == 0x0E || b == 0x0F || b == 0x1B; }

// Does the platform decode this GL pair on its own?
bool diff_platform_decodes(iconv_t cd, uint16_t gl)
{
    Bytes in = kDesignator + kSO + static_cast<char>(gl >> 8) + static_cast<char>(gl & 0xFF) + kSI;
    char out[16];
    char *ip = in.data();
    size_t il = in.size();
    char *op = out;
    size_t ol = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    return iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && op - out == 2;
}

struct DiffCell {
    uint16_t gl;
    Bytes ucs2le; // the forward module's value
};

class DiffRoundTrip : public icvtest::ModuleSuite<icvtest::Iso2022KrToUcs2Le> {
protected:
    static void SetUpTestSuite()
    {
        ModuleSuite::SetUpTestSuite();
        reverse_error() = {};
        reverse_module().reset(icvhost::Module::load(
            icvtest::module_path(icvtest::Ucs2LeToIso2022Kr::dir, icvtest::Ucs2LeToIso2022Kr::file),
            &reverse_error()));
    }
    static void TearDownTestSuite()
    {
        reverse_module().reset();
        ModuleSuite::TearDownTestSuite();
    }
    void SetUp() override
    {
        ModuleSuite::SetUp();
        ASSERT_NE(reverse_module(), nullptr) << reverse_error();
    }

    static const icvhost::Module &fwd() { return mod(); }
    static const icvhost::Module &rev() { return *reverse_module(); }

    // One module on the whole input, flushed; failures are reported here.
    static Bytes whole(const icvhost::Module &m, const Bytes &in, const char *what)
    {
        icvtest::Descriptor d(m, 0);
        EXPECT_TRUE(d.ok()) << what;
        const icvtest::Outcome o = d.convert(in, 4 * in.size() + 16);
        EXPECT_EQ(o.result, 0u) << what << ": " << o;
        EXPECT_EQ(o.consumed, in.size()) << what;
        const icvtest::Outcome f = d.reset(16);
        EXPECT_EQ(f.result, 0u) << what << " flush: " << f;
        return o.out + f.out;
    }

    // The forward module's value of every GL pair it accepts, row by row,
    // found with one replacement-mode call per row ("?" is never a KS X 1001
    // value, so it marks exactly the rejected cells).
    static const std::map<unsigned, std::vector<DiffCell>> &forward_rows()
    {
        static std::map<unsigned, std::vector<DiffCell>> rows;
        if (!rows.empty())
            return rows;
        for (unsigned r = 0x21; r <= 0x7E; ++r) {
            Bytes text = kDesignator + kSO;
            for (unsigned c = 0x21; c <= 0x7E; ++c)
                text += Bytes{static_cast<char>(r), static_cast<char>(c)};
            const icvtest::Outcome o = icvtest::convert_once(mod(), BAD_TO_REPLACEMENT, text, 4096);
            EXPECT_EQ(o.result, 0u) << o;
            EXPECT_EQ(o.out.size(), 2u * 94);
            for (unsigned c = 0x21; c <= 0x7E && 2 * (c - 0x21) + 1 < o.out.size(); ++c) {
                const Bytes v = o.out.substr(2 * (c - 0x21), 2);
                if (v != Bytes("?\0", 2))
                    rows[r].push_back({static_cast<uint16_t>(r << 8 | c), v});
            }
        }
        return rows;
    }

    // The canonical ISO-2022-KR form of a row: an ASCII label, then the
    // designator and SO before the first pair, SI before the newline. This is
    // exactly what the encoder writes for the same characters.
    static Bytes row_text(unsigned row, const std::vector<DiffCell> &cells)
    {
        char label[16];
        std::snprintf(label, sizeof label, "row %02X:", row);
        Bytes t = Bytes(label) + kDesignator + kSO;
        for (const DiffCell &c : cells)
            t += Bytes{static_cast<char>(c.gl >> 8), static_cast<char>(c.gl & 0xFF)};
        return t + kSI + "\n";
    }

    static Bytes ascii_text()
    {
        Bytes t;
        for (unsigned b = 0; b < 0x80; ++b)
            if (!diff_shift_or_escape(b))
                t += static_cast<char>(b);
        return t;
    }

private:
    static std::unique_ptr<icvhost::Module> &reverse_module()
    {
        static std::unique_ptr<icvhost::Module> m;
        return m;
    }
    static std::string &reverse_error()
    {
        static std::string e;
        return e;
    }
};

// The forward table (8231 pairs), row 0x49 up to the added syllables (89
// cells) and row 0x7E (94 cells): the round trips below cover all of them.
TEST_F(DiffRoundTrip, ForwardModuleKnowsTheWholeTableAndTheUserRows)
{
    size_t n = 0;
    for (const auto &[row, cells] : forward_rows())
        n += cells.size();
    EXPECT_EQ(n, 8231u + 89u + 94u);
    ASSERT_EQ(forward_rows().count(0x49), 1u);
    EXPECT_EQ(forward_rows().at(0x49).size(), 94u);
    ASSERT_EQ(forward_rows().count(0x7E), 1u);
    EXPECT_EQ(forward_rows().at(0x7E).size(), 94u);
}

// ISO-2022-KR -> UCS-2LE -> ISO-2022-KR -> UCS-2LE: the text is unchanged,
// and the encoder gives back the very bytes of the canonical form.
TEST_F(DiffRoundTrip, EveryCharacterThroughBothModules)
{
    ASSERT_FALSE(forward_rows().empty());
    std::vector<std::pair<std::string, Bytes>> texts;
    for (const auto &[row, cells] : forward_rows())
        texts.emplace_back("row " + std::to_string(row), row_text(row, cells));
    texts.emplace_back("ASCII", ascii_text());

    for (const auto &[name, text] : texts) {
        SCOPED_TRACE(name);
        const Bytes u1 = whole(fwd(), text, "forward");
        const Bytes k1 = whole(rev(), u1, "reverse");
        const Bytes u2 = whole(fwd(), k1, "forward again");
        EXPECT_EQ(icvtest::dump(k1), icvtest::dump(text));
        EXPECT_EQ(icvtest::dump(u2), icvtest::dump(u1));
    }
}

// Every character that both sides map, row by row: the reverse module's
// output is read back identically by the platform, and the platform's own
// encoding is read back identically by the forward module.
TEST_F(DiffRoundTrip, EncodersAndDecodersAgreeWithThePlatform)
{
    iconv_t probe = iconv_open("UCS-2LE", "ISO-2022-KR");
    ASSERT_NE(probe, reinterpret_cast<iconv_t>(-1)) << "the platform has no ISO-2022-KR";
    std::vector<std::pair<std::string, Bytes>> texts; // UCS-2LE
    size_t chars = 0;
    for (const auto &[row, cells] : forward_rows()) {
        Bytes u = icvtest::ucs2le("row " + std::to_string(row) + ": ");
        for (const DiffCell &c : cells) {
            if (diff_platform_decodes(probe, c.gl)) {
                u += c.ucs2le;
                ++chars;
            }
        }
        texts.emplace_back("row " + std::to_string(row), u + icvtest::ucs2le("\n"));
    }
    iconv_close(probe);
    EXPECT_EQ(chars, 8226u); // the standard characters; the others the platform lacks
    Bytes ascii;
    for (unsigned b = 0; b < 0x80; ++b)
        if (!diff_shift_or_escape(b))
            ascii += Bytes{static_cast<char>(b), '\0'};
    texts.emplace_back("ASCII", ascii);

    for (const auto &[name, u] : texts) {
        SCOPED_TRACE(name);
        const Bytes ours = whole(rev(), u, "reverse");
        const PlatformResult read_back = platform_convert("UCS-2LE", "ISO-2022-KR", ours);
        EXPECT_TRUE(read_back.ok) << "platform errno " << read_back.err;
        EXPECT_EQ(icvtest::dump(read_back.out), icvtest::dump(u));

        const PlatformResult theirs = platform_convert("ISO-2022-KR", "UCS-2LE", u);
        ASSERT_TRUE(theirs.ok) << "platform errno " << theirs.err;
        EXPECT_EQ(icvtest::dump(whole(fwd(), theirs.out, "forward")), icvtest::dump(u));
    }
}

} // namespace

namespace {

// What one decoding gives: the output and the errno it stops with (0 when
// it converts everything).
struct Decoded {
    Bytes out;
    int err = 0;
    bool operator==(const Decoded &) const = default;
};

void PrintTo(const Decoded &d, std::ostream *os) { *os << "out [" << icvtest::dump(d.out) << "] errno " << d.err; }

Decoded decode_all(const icvhost::Module &m, int flags, const Bytes &in)
{
    icvtest::Descriptor d(m, flags);
    EXPECT_TRUE(d.ok());
    const icvtest::Outcome o = d.convert(in, 64 * in.size() + 64);
    Decoded r{o.out, o.result == icvtest::kFail ? o.err : 0};
    r.out += d.reset(64).out;
    return r;
}

// The bytes that hex text names, restored into ISO-2022-KR.
Bytes restore_hex(const icvhost::Module &rev, const Bytes &ucs2le)
{
    icvtest::Descriptor d(rev, ILLEGAL_FROM_HEX | NONID_FROM_HEX);
    EXPECT_TRUE(d.ok());
    const icvtest::Outcome o = d.convert(ucs2le, 8 * ucs2le.size() + 64);
    EXPECT_EQ(o.result, 0u) << o;
    return o.out + d.reset(64).out;
}

} // namespace

// Hex text turned back into bytes by the reverse module gives bytes that
// decode as the original does, under every policy: restored raw bytes leave
// the encoder's shift unknown, so what it writes after them states its shift.
TEST_F(DiffRoundTrip, HexTextRestoresBytesThatDecodeTheSame)
{
    const char *const pieces[] = {"a", "\n", " ", "\x0e", "\x0f", "\x1b$)C", "\x1b(", "\x30\x21",
                                  "\x22\x68", "\x80", "\x21\x7f", "\x30", "\x0e\x30\x21", "\x1b"};
    uint32_t seed = 20261221;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    std::vector<Bytes> inputs = {icvtest::hex("0E 22 68 0F 61")};
    for (int n = 0; n < 1500; ++n) {
        Bytes in;
        const unsigned len = 1 + next() % 12;
        for (unsigned k = 0; k < len; ++k)
            in += pieces[next() % (sizeof pieces / sizeof pieces[0])];
        inputs.push_back(in);
    }
    const int policies[] = {0, ILLEGAL_DROP, BAD_TO_REPLACEMENT, ILLEGAL_TO_HEX};
    for (const Bytes &in : inputs) {
        SCOPED_TRACE("input " + icvtest::dump(in));
        const Decoded as_hex = decode_all(fwd(), ILLEGAL_TO_HEX, in);
        if (as_hex.err != 0)
            continue;  // cut short at the end: the host would bring more input
        const Bytes back = restore_hex(rev(), as_hex.out);
        SCOPED_TRACE("restored " + icvtest::dump(back));
        for (int p : policies) {
            SCOPED_TRACE("flags " + std::to_string(p));
            ASSERT_EQ(decode_all(fwd(), p, back), decode_all(fwd(), p, in));
        }
    }
    EXPECT_EQ(restore_hex(rev(), decode_all(fwd(), ILLEGAL_TO_HEX, icvtest::hex("0E 22 68 0F 61")).out),
              icvtest::hex("0E 22 68 0F 61"));
}
