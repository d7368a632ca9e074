// UCS-2: every character of the Basic Multilingual Plane in two bytes. As
// bound here it is always little-endian and never writes a byte-order mark.
#include "encodings/UCS-2.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "encodings/encoding_common.h"
#include "generic_iconv/icv_assert.h"

namespace {

using namespace ucs2_word;

// One block serves one direction of a conversion: the reader takes it from st->from_enc_udata, the
// writer from st->to_enc_udata. Flags are packed into word; unused is never read here but counts
// towards the size asserted below.
struct unicode_udata {
    uint32_t word;
    uint32_t unused;
};
static_assert(sizeof(unicode_udata) == UNICODE_UDATA_SIZE && alignof(unicode_udata) <= alignof(std::max_align_t));

void assign_endianness(unicode_udata *u)
{
    // Only the bits in ALL_FIELDS are replaced; other bits of word survive.
    u->word = (u->word & ~ALL_FIELDS) | SETTLED_LE;
}

// Byte order is never inferred from the input.
void detect_endianness(unicode_udata *u, const unsigned char *inbuf)
{
    (void)u;
    (void)inbuf;
}

void set_endianness(unicode_udata *u, const unsigned char *inbuf)
{
    // The default goes in first, so that detection, if it ever did anything, would have the last
    // word.
    assign_endianness(u);
    detect_endianness(u, inbuf);
}

} // namespace

void settle_ucs2(void *udata)
{
    assign_endianness(static_cast<unicode_udata *>(udata));
}

// A null *udata gets a new block; an existing block is reused and only its fields are reset, so
// calling this again allocates nothing.
int init_unicode_udata(void **udata)
{
    unicode_udata *u = static_cast<unicode_udata *>(*udata);
    if (u == nullptr) {
        u = static_cast<unicode_udata *>(ICV_MALLOC_UNCLEARED(sizeof(unicode_udata)));
        if (u == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        // The allocation is not cleared, and the masking below reads word, so it must hold a
        // defined value first.
        std::memset(u, 0, sizeof *u);
        *udata = u;
    }
    u->word &= ~ALL_FIELDS;
    return 1;
}

// Returns the bytes consumed, and 2 stands for success and for EILSEQ alike, so callers must look
// at st->_errno. A lone trailing byte gives EINVAL and consumes nothing.
int read_ucs2_char(conv_state *st, const unsigned char *inbuf, size_t inbytesleft, uint32_t *inc)
{
    ICV_ASSERT(st != NULL && inbuf != NULL && inbytesleft != 0);
    if (inbytesleft < 2) {
        st->_errno = EINVAL;
        return 0;
    }
    unicode_udata *u = static_cast<unicode_udata *>(st->from_enc_udata);
    if ((u->word & ENDIANNESS_ASSIGNED) == 0)
        set_endianness(u, inbuf);
    // Bytes 00 AC give 0xAC00 in little-endian order and 0x00AC in big-endian order.
    const uint32_t v = (u->word & LITTLE_ENDIAN_FIELD) ? (inbuf[1] << 8 | inbuf[0]) : (inbuf[0] << 8 | inbuf[1]);
    // U+FEFF is consumed at any position, not just at the start, and yields the "no character"
    // marker, which ucs2_inc_to_ucs4 answers with -1.
    if (v == 0xFEFF) {
        *inc = 0xFFFFFFFFu;
        return 2;
    }
    if (!ucs2_unit_is_character(v)) {
        st->_errno = EILSEQ;
        return 2;
    }
    *inc = v;
    return 2;
}

int output_ucs2_char(conv_state *st, uint32_t inc, unsigned char *outbuf, size_t outbytesleft)
{
    unicode_udata *u = static_cast<unicode_udata *>(st->to_enc_udata);
    if ((u->word & ENDIANNESS_ASSIGNED) == 0)
        assign_endianness(u);
    const bool little = (u->word & LITTLE_ENDIAN_FIELD) != 0;
    const bool bom_due = (u->word & BOM_WRITTEN) == 0;
    const size_t need = bom_due ? 4 : 2;
    // Room for everything due is checked before any byte is written, so a call that fails with
    // E2BIG leaves outbuf untouched and can be repeated with more space.
    if (outbytesleft < need) {
        st->_errno = E2BIG;
        return 0;
    }
    size_t n = 0;
    if (bom_due) {
        outbuf[n++] = little ? 0xFF : 0xFE;
        outbuf[n++] = little ? 0xFE : 0xFF;
        u->word |= 0x100;
    }
    // Only the low 16 bits of inc are written: 0xAC00 goes out as 00 AC when little-endian.
    const unsigned char lo = static_cast<unsigned char>(inc & 0xFF);
    const unsigned char hi = static_cast<unsigned char>((inc >> 8) & 0xFF);
    outbuf[n++] = little ? lo : hi;
    outbuf[n++] = little ? hi : lo;
    return static_cast<int>(n);
}

int ucs2_inc_to_ucs4(uint32_t *ucs4, int *ucs4_len, uint32_t inc)
{
    if (inc == 0xFFFFFFFFu)
        return -1;
    *ucs4 = inc;
    *ucs4_len = 4;
    return 4;
}

int ucs4_to_ucs2_inc(uint32_t *inc, const uint32_t *ucs4, int ucs4_len)
{
    ICV_ASSERT(ucs4_len == sizeof(unsigned));
    const uint32_t v = *ucs4;
    // Applies the same test as read_ucs2_char; on rejection *inc keeps its old value.
    if (!ucs2_unit_is_character(v))
        return 0;
    *inc = v;
    return 4;
}

// There is no reset_shift_state because each character's bytes stand alone, with no shift mode to
// close at the end.
extern "C" ICV_EXPORT const encoding_desc ucs2le_desc = {
    .non_id_chars = GENERIC_UCS4_NON_ID_CHARS,
    .non_id_chars_len = sizeof GENERIC_UCS4_NON_ID_CHARS,
    .non_id_replace_prefix = GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    .non_id_replace_prefix_len = sizeof GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    .illegal_replace_prefix = GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    .illegal_replace_prefix_len = sizeof GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    .hex_to_int = ascii_hex_to_int,
    .init_udata = init_unicode_udata,
    .save_udata = nullptr,
    .restore_udata = nullptr,
    .read_char = read_ucs2_char,
    .read_wchar = nullptr,
    .output_char = output_ucs2_char,
    .output_wchar = nullptr,
    .reset_shift_state = nullptr,
    .inc_to_ucs4 = ucs2_inc_to_ucs4,
    .ucs4_to_inc = ucs4_to_ucs2_inc,
};
