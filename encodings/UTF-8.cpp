// UTF-8 as RFC 3629 has it: U+0000 to U+10FFFF without the surrogates, each
// in its shortest form. Bad input is refused one maximal subpart at a time
// (the longest prefix of a well-formed sequence, at least one byte), so that
// a policy replaces each bad stretch as other decoders do.
#include "encodings/UTF-8.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "encodings/encoding_common.h"
#include "generic_iconv/icv_assert.h"

namespace {

// The signature at the start of the input, consumed without output.
constexpr uint32_t SIGNATURE = 0xFEFF;

// For a lead byte: the length of its sequence and the range its second byte
// must fall in (which rules out overlongs, surrogates and values above
// U+10FFFF); length 0 for bytes that begin no sequence.
struct lead_info {
    unsigned len;
    unsigned char lo;
    unsigned char hi;
};

constexpr lead_info lead_of(unsigned char b)
{
    if (b >= 0xC2 && b <= 0xDF)
        return {2, 0x80, 0xBF};
    if (b == 0xE0)
        return {3, 0xA0, 0xBF};
    if (b == 0xED)
        return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF)
        return {3, 0x80, 0xBF};
    if (b == 0xF0)
        return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3)
        return {4, 0x80, 0xBF};
    if (b == 0xF4)
        return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

int init_utf8_udata(void **udata)
{
    utf8_udata *u = static_cast<utf8_udata *>(*udata);
    if (u == nullptr) {
        u = static_cast<utf8_udata *>(ICV_MALLOC_UNCLEARED(sizeof(utf8_udata)));
        if (u == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        *udata = u;
    }
    u->word = 0;
    u->saved = 0;
    return 1;
}

void save_utf8_udata(void *udata)
{
    utf8_udata *u = static_cast<utf8_udata *>(udata);
    u->saved = u->word;
}

void restore_utf8_udata(void *udata)
{
    utf8_udata *u = static_cast<utf8_udata *>(udata);
    u->word = u->saved;
}

int read_utf8_char(conv_state *st, const unsigned char *inbuf, size_t inbytesleft, uint32_t *inc)
{
    ICV_ASSERT(st != NULL && inbuf != NULL && inbytesleft != 0);
    utf8_udata *u = static_cast<utf8_udata *>(st->from_enc_udata);
    const unsigned char b0 = inbuf[0];
    if (b0 < 0x80) {
        u->word |= utf8_word::STARTED;
        *inc = b0;
        return 1;
    }
    const lead_info lead = lead_of(b0);
    if (lead.len == 0) {
        u->word |= utf8_word::STARTED;
        st->_errno = EILSEQ;
        return 1;
    }
    uint32_t v = b0 & (0xFFu >> (lead.len + 1));
    for (unsigned k = 1; k < lead.len; ++k) {
        // A valid prefix cut by the end of the input may still be completed.
        if (k >= inbytesleft) {
            st->_errno = EINVAL;
            return 0;
        }
        const unsigned char b = inbuf[k];
        const unsigned char lo = k == 1 ? lead.lo : 0x80;
        const unsigned char hi = k == 1 ? lead.hi : 0xBF;
        if (b < lo || b > hi) {
            u->word |= utf8_word::STARTED;
            st->_errno = EILSEQ;
            return static_cast<int>(k);
        }
        v = (v << 6) | (b & 0x3Fu);
    }
    const bool at_start = (u->word & utf8_word::STARTED) == 0;
    u->word |= utf8_word::STARTED;
    *inc = v == SIGNATURE && at_start ? 0xFFFFFFFFu : v;
    return static_cast<int>(lead.len);
}

int output_utf8_char(conv_state *st, uint32_t inc, unsigned char *outbuf, size_t outbytesleft)
{
    const size_t need = inc < 0x80 ? 1 : inc < 0x800 ? 2 : inc < 0x10000 ? 3 : 4;
    if (outbytesleft < need) {
        st->_errno = E2BIG;
        return 0;
    }
    switch (need) {
    case 1:
        outbuf[0] = static_cast<unsigned char>(inc);
        break;
    case 2:
        outbuf[0] = static_cast<unsigned char>(0xC0 | (inc >> 6));
        outbuf[1] = static_cast<unsigned char>(0x80 | (inc & 0x3F));
        break;
    case 3:
        outbuf[0] = static_cast<unsigned char>(0xE0 | (inc >> 12));
        outbuf[1] = static_cast<unsigned char>(0x80 | ((inc >> 6) & 0x3F));
        outbuf[2] = static_cast<unsigned char>(0x80 | (inc & 0x3F));
        break;
    default:
        outbuf[0] = static_cast<unsigned char>(0xF0 | (inc >> 18));
        outbuf[1] = static_cast<unsigned char>(0x80 | ((inc >> 12) & 0x3F));
        outbuf[2] = static_cast<unsigned char>(0x80 | ((inc >> 6) & 0x3F));
        outbuf[3] = static_cast<unsigned char>(0x80 | (inc & 0x3F));
        break;
    }
    return static_cast<int>(need);
}

int utf8_inc_to_ucs4(uint32_t *ucs4, int *ucs4_len, uint32_t inc)
{
    if (inc == 0xFFFFFFFFu)
        return -1;
    *ucs4 = inc;
    *ucs4_len = 4;
    return 4;
}

int ucs4_to_utf8_inc(uint32_t *inc, const uint32_t *ucs4, int ucs4_len)
{
    ICV_ASSERT(ucs4_len == sizeof(unsigned));
    const uint32_t v = *ucs4;
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    *inc = v;
    return 4;
}

extern "C" ICV_EXPORT const encoding_desc utf8_desc = {
    .non_id_chars = GENERIC_UCS4_NON_ID_CHARS,
    .non_id_chars_len = sizeof GENERIC_UCS4_NON_ID_CHARS,
    .non_id_replace_prefix = GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    .non_id_replace_prefix_len = sizeof GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    .illegal_replace_prefix = GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    .illegal_replace_prefix_len = sizeof GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    .hex_to_int = ascii_hex_to_int,
    .init_udata = init_utf8_udata,
    .save_udata = save_utf8_udata,
    .restore_udata = restore_utf8_udata,
    .read_char = read_utf8_char,
    .read_wchar = nullptr,
    .output_char = output_utf8_char,
    .output_wchar = nullptr,
    .reset_shift_state = nullptr,
    .inc_to_ucs4 = utf8_inc_to_ucs4,
    .ucs4_to_inc = ucs4_to_utf8_inc,
};
