/*
 * Converts with the platform's iconv and shapes fuzz bytes into input for it. Both rest on a table
 * of KS X 1001 codes, built once by decoding candidate pairs with the platform. The ISO-2022-KR
 * generator draws its double-byte characters from that table, and the check on a single character
 * encodes it and looks the result up there. The table must stay in ascending order, because that
 * lookup is a binary search.
 */
#include "platform_oracle.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

namespace fuzz {

namespace {

const unsigned char DESIGNATOR[4] = {0x1B, 0x24, 0x29, 0x43};
constexpr unsigned char SO = 0x0E;
constexpr unsigned char SI = 0x0F;

constexpr uint16_t PLATFORM_EXTRA_CELL = 0x2268;
bool user_defined_row(uint16_t gl) { return (gl >> 8) == 0x49 || (gl >> 8) == 0x7E; }

iconv_t open_or_die(const char *to, const char *from)
{
    // iconv_open reports failure as (iconv_t)-1, not as null. The caller owns the descriptor and
    // must close it.
    iconv_t cd = iconv_open(to, from);
    FZ_CHECK(cd != reinterpret_cast<iconv_t>(-1),
             std::string("the platform's iconv cannot convert ") + from + " to " + to);
    return cd;
}

} // namespace

PlatformResult platform_convert(const char *to, const char *from, const Bytes &in)
{
    // The leading :: picks the function from platform_iconv.h; without it the name would find this
    // wrapper, which would call itself.
    PlatformResult r = ::platform_convert(to, from, in);
    FZ_CHECK(r.opened, std::string("the platform's iconv cannot convert ") + from + " to " + to);
    return r;
}

const std::vector<uint16_t> &shared_ks_codes()
{
    static const std::vector<uint16_t> codes = [] {
        std::vector<uint16_t> v;
        iconv_t cd = open_or_die("UCS-2LE", "ISO-2022-KR");
        // Rows and then cells are walked upwards, so the codes come out sorted, as binary_search
        // in platform_encodes_shared needs.
        for (unsigned row = 0x21; row <= 0x7E; ++row) {
            for (unsigned cell = 0x21; cell <= 0x7E; ++cell) {
                const uint16_t gl = static_cast<uint16_t>(row << 8 | cell);
                if (gl == PLATFORM_EXTRA_CELL || user_defined_row(gl))
                    continue;
                char in[] = {SO, static_cast<char>(row), static_cast<char>(cell), SI};
                char out[8];
                char *ip = in;
                size_t il = sizeof in;
                char *op = out;
                size_t ol = sizeof out;
                // Puts the descriptor back into its initial state, since a pair that failed can
                // leave it stopped after SO, before the SI.
                iconv(cd, nullptr, nullptr, nullptr, nullptr);
                if (iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && op - out == 2)
                    v.push_back(gl);
            }
        }
        iconv_close(cd);
        // The platform's standard set is known to have 8226 such codes; a
        // much smaller one would make the comparison cover little.
        FZ_CHECK(v.size() > 8000, "the platform decodes only " + std::to_string(v.size()) + " KS X 1001 codes");
        return v;
    }();
    return codes;
}

Bytes wellformed_iso2022kr(const Bytes &seed)
{
    const std::vector<uint16_t> &codes = shared_ks_codes();
    Reader r(seed.data(), seed.size());
    // The first seed byte holds options: bit 0 asks for the designator at the start, bit 1 for an
    // SI at the end if the text is still in double-byte mode. 0x03 asks for both.
    const uint8_t opts = r.byte();
    Bytes out;
    if (opts & 1)
        out.insert(out.end(), DESIGNATOR, DESIGNATOR + 4);
    bool double_byte = false;
    while (r.left() > 0) {
        const uint8_t b = r.byte();
        if (!double_byte) {
            switch (b % 8) {
            case 5:
                out.push_back(SO);
                double_byte = true;
                break;
            case 6:
                out.push_back(SI);
                break;
            case 7:
                out.insert(out.end(), DESIGNATOR, DESIGNATOR + 4);
                break;
            default: {
                unsigned char c = r.byte() & 0x7F;
                // The mask can itself produce a control: 0x8E becomes 0x0E, which is SO. SO, SI
                // and ESC turn into the letters o, p and b (14, 15 and 27 % 26 = 1 added to 'a').
                if (c == SO || c == SI || c == 0x1B)
                    c = static_cast<unsigned char>('a' + c % 26);
                out.push_back(c);
                break;
            }
            }
        } else {
            switch (b % 8) {
            case 6:
                out.push_back(SO);
                break;
            case 7:
                out.push_back(SI);
                double_byte = false;
                break;
            default: {
                // Two seed bytes make a 16-bit number that is wrapped to the table, so any seed
                // selects a valid pair.
                const unsigned idx = (static_cast<unsigned>(r.byte()) << 8 | r.byte()) % codes.size();
                out.push_back(static_cast<unsigned char>(codes[idx] >> 8));
                out.push_back(static_cast<unsigned char>(codes[idx] & 0xFF));
                break;
            }
            }
        }
    }
    if (double_byte && (opts & 2))
        out.push_back(SI);
    return out;
}

Bytes wellformed_ucs2le(const Bytes &seed)
{
    Bytes out;
    for (size_t k = 0; k + 1 < seed.size(); k += 2) {
        uint16_t u = static_cast<uint16_t>(seed[k] | seed[k + 1] << 8);
        // This folding comes first because it can yield a control: 0xD80E & 0x7F is 0x0E, which
        // the next check turns into 'A'.
        if ((u >= 0xD800 && u <= 0xDFFF) || u >= 0xFFFE)
            u &= 0x7F;
        // SO, SI and ESC are written as they are and then read back as
        // shift functions, by this module and the platform alike.
        if (u == 0x0E || u == 0x0F || u == 0x1B)
            u = 'A';
        // U+F759..U+F75D are written with the codes of the five added
        // syllables, which read back as those syllables.
        if (u >= 0xF759 && u <= 0xF75D)
            u = 'B';
        out.push_back(static_cast<unsigned char>(u & 0xFF));
        out.push_back(static_cast<unsigned char>(u >> 8));
    }
    return out;
}

bool platform_encodes_shared(uint16_t u)
{
    const Bytes in = {static_cast<unsigned char>(u & 0xFF), static_cast<unsigned char>(u >> 8)};
    const PlatformResult p = platform_convert("ISO-2022-KR", "UCS-2LE", in);
    if (!p.ok)
        return false;
    // The platform writes its designator first; then ASCII, or SO pair SI.
    Bytes body = p.out;
    // U+AC00 gives 1B 24 29 43 0E 30 21 0F; without the first four bytes, the pair after SO is
    // 0x3021. The size test keeps std::equal inside the buffer.
    if (body.size() >= 4 && std::equal(DESIGNATOR, DESIGNATOR + 4, body.begin()))
        body.erase(body.begin(), body.begin() + 4);
    if (body.size() == 1)
        return body[0] < 0x80;
    if (body.size() >= 3 && body[0] == SO) {
        const uint16_t gl = static_cast<uint16_t>(body[1] << 8 | body[2]);
        const std::vector<uint16_t> &codes = shared_ks_codes();
        return std::binary_search(codes.begin(), codes.end(), gl);
    }
    return false;
}

} // namespace fuzz
