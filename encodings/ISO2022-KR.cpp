// ISO-2022-KR: ASCII, and KS X 1001 in double-byte mode between SO and SI,
// announced by ESC $ ) C. Decoder, encoder and the KS X 1001 mapping.
//
// Where this encoding does what other converters may not:
// - the designator is accepted anywhere, and always returns the decoder to
//   single-byte mode (others keep double-byte mode);
// - a pair whose second byte is not 0x21..0x7E fails at its lead alone, and
//   that byte is read afresh in double-byte mode (an SI shifts back);
// - designators and shift bytes are a read of their own, so an error is
//   reported at the first byte of the bad character, with them in effect;
// - the encoder writes the designator once after open and after each reset,
//   just before the first double-byte character; controls such as U+000E
//   go out as raw bytes;
// - after bytes that it did not write (restored hex text), the encoder's
//   shift is unknown, and the next character states its shift explicitly;
// - the private-use code points of the five added syllables' cells
//   (U+F759..U+F75D) have no code.
#include "encodings/ISO2022-KR.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "encodings/UCS-2.h"
#include "encodings/encoding_common.h"
#include "encodings/ksx1001_user_rows.h"
#include "generic_iconv/icv_assert.h"

#include "encodings/ISO2022-KR_tables.inc"

using namespace iso2022kr;

// The encoder's table, for the run kernels.
const uint8_t (&iso2022kr_uni2gl_page)[256] = uni2gl_page;
const uint16_t (&iso2022kr_uni2gl_blocks)[146][256] = uni2gl_blocks;

namespace {

inline bool in_gl(unsigned char b)
{
    return b >= 0x21 && b <= 0x7E;
}

// Rebuilds the record of the current character's source bytes that hex text
// is written from: designator and shift byte in effect, then the bytes.
void record_ilseq(conv_state *st, const iso2022kr_udata *ust, bool designator_seen, bool shift_seen,
                  const unsigned char *bytes, size_t count)
{
    const bool kept = st->ilseq_len > 0;
    const bool designator =
        designator_seen || (kept && st->ilseq_len >= 4 && std::memcmp(st->ilseq_bytes, DESIGNATOR, 4) == 0);
    const bool shift = shift_seen || (kept && (std::memchr(st->ilseq_bytes, SO, st->ilseq_len) != nullptr ||
                                               std::memchr(st->ilseq_bytes, SI, st->ilseq_len) != nullptr));
    uint32_t n = 0;
    if (designator) {
        std::memcpy(st->ilseq_bytes, DESIGNATOR, 4);
        n = 4;
    }
    // The shift byte named is the one in effect for these bytes in the
    // decoder, so that the hex text restores to bytes that read the same.
    if (shift)
        st->ilseq_bytes[n++] = ust->curr_states._gstate == G2 ? SO : SI;
    if (count > 2)
        count = 2;
    std::memcpy(st->ilseq_bytes + n, bytes, count);
    st->ilseq_len = n + static_cast<uint32_t>(count);
}

// Unsigned binary search over {key, value} pairs sorted by key.
int binsearch(uint32_t key, const uint32_t (*tbl)[2], int count)
{
    int lo = 0;
    int hi = count - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        if (key < tbl[mid][0])
            hi = mid - 1;
        else if (key > tbl[mid][0])
            lo = mid + 1;
        else
            return mid;
    }
    return -1;
}

}  // namespace

int iso2022kr_binsearch(uint32_t key, const uint32_t (*tbl)[2], int count)
{
    return binsearch(key, tbl, count);
}


int init_iso2022kr_udata(void **udata)
{
    iso2022kr_udata *ust = static_cast<iso2022kr_udata *>(*udata);
    if (ust == nullptr) {
        ust = static_cast<iso2022kr_udata *>(ICV_MALLOC_UNCLEARED(sizeof(iso2022kr_udata)));
        if (ust == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        std::memset(ust, 0, sizeof *ust);
        *udata = ust;
    }
    ust->curr_states._gstate = G0;
    ust->curr_states._saved_gstate = G0;
    ust->curr_states._shift = 0;
    ust->curr_states._designated = 0;
    return 1;
}

void save_iso2022kr_udata(void *udata)
{
    iso2022kr_udata *ust = static_cast<iso2022kr_udata *>(udata);
    ust->saved_states = ust->curr_states;
}

void restore_iso2022kr_udata(void *udata)
{
    iso2022kr_udata *ust = static_cast<iso2022kr_udata *>(udata);
    ust->curr_states = ust->saved_states;
}

int read_iso2022kr_char(conv_state *st, const unsigned char *inbuf, size_t inbytesleft, uint32_t *inc)
{
    ICV_ASSERT(st != NULL && inbuf != NULL && inbytesleft != 0 && st->_errno == 0);
    iso2022kr_udata *ust = static_cast<iso2022kr_udata *>(st->from_enc_udata);
    auto &cs = ust->curr_states;
    const bool keep_bytes = (st->flags & (ILLEGAL_TO_HEX | NONID_TO_HEX)) != 0;

    size_t i = 0;  // bytes consumed
    bool designator_seen = false;
    bool shift_seen = false;

    // Designators and shift bytes are consumed here; whatever comes after
    // them begins a new read, so that a character that fails is reported at
    // its own first byte with their effect standing.
    while (i < inbytesleft) {
        const unsigned char b = inbuf[i];
        size_t len = 0;
        const control c = read_control(inbuf + i, inbytesleft - i, cs, &len);
        if (c == control::shift || c == control::designator) {
            i += len;
            (c == control::shift ? shift_seen : designator_seen) = true;
            continue;
        }
        if (b == ESC) {
            if (i > 0)
                break;  // the escape is read on its own
            if (c == control::cut_short) {
                st->_errno = EINVAL;  // cut short by the end of the input
                return 0;
            }
            // A failing escape is the ESC and the byte after it.
            i = 2;
            st->_errno = EILSEQ;
            goto done;
        }
        if (i > 0)
            break;  // a character begins: it is read on its own
        if (cs._gstate == G0) {
            i = 1;
            if (b >= 0x80)
                st->_errno = EILSEQ;
            else
                *inc = b;
            goto done;
        }
        // Double-byte mode.
        if (!in_gl(b)) {
            i = 1;
            st->_errno = EILSEQ;
            goto done;
        }
        if (inbytesleft < 2) {
            st->_errno = EINVAL;
            return 0;
        }
        // A byte that cannot be a pair's second is not taken with the lead:
        // the lead alone fails, and that byte is read afresh, so that an SI
        // after a cut pair still shifts back and the text after it is kept.
        if (in_gl(inbuf[1])) {
            i = 2;
            *inc = mb_to_inc(inbuf, 2);
        } else {
            i = 1;
            st->_errno = EILSEQ;
        }
        goto done;
    }

    // Only designators and shift bytes: no character.
    *inc = 0xFFFFFFFFu;
    if (keep_bytes)
        record_ilseq(st, ust, designator_seen, shift_seen, inbuf, 0);
    return static_cast<int>(i);

done:
    // A character or a failing sequence, always from the first byte read.
    if (keep_bytes)
        record_ilseq(st, ust, designator_seen, shift_seen, inbuf, i);
    return static_cast<int>(i);
}

int output_iso2022kr_char(conv_state *st, uint32_t inc, unsigned char *outbuf, size_t outbytesleft)
{
    iso2022kr_udata *ust = static_cast<iso2022kr_udata *>(st->to_enc_udata);
    auto &cs = ust->curr_states;
    unsigned char seq[7];
    output_shift next;
    const bool double_byte = ((inc >> 8) & 0xFF) != 0;
    size_t n = shift_prefix({cs._shift, cs._designated}, double_byte, seq, &next);
    if (double_byte)
        seq[n++] = static_cast<unsigned char>((inc >> 8) & 0xFF);
    seq[n++] = static_cast<unsigned char>(inc & 0xFF);
    if (n > outbytesleft) {
        st->_errno = E2BIG;
        return 0;
    }
    cs._shift = next.shift;
    cs._designated = next.designated;
    std::memcpy(outbuf, seq, n);
    return static_cast<int>(n);
}

int reset_iso2022kr_shift_state(conv_state *st, unsigned char *outbuf, size_t outbytesleft)
{
    iso2022kr_udata *ust = static_cast<iso2022kr_udata *>(st->to_enc_udata);
    ICV_ASSERT(ust);
    if (st->_errno != 0)
        return 0;
    if (ust->curr_states._shift == 0)
        return 0;
    if (outbytesleft == 0) {
        st->_errno = E2BIG;
        return 0;
    }
    *outbuf = SI;
    ust->curr_states._shift = 0;
    return 1;
}

int iso2022kr_inc_to_ucs4(uint32_t *ucs4, int *ucs4_len, uint32_t inc)
{
    uint32_t value;
    if (inc < 0x80) {
        value = inc;
    } else {
        const uint32_t e = inc | 0x8080;
        const uint32_t row = (e >> 8) & 0xFF;
        const uint32_t cell = e & 0xFF;
        if (const uint32_t user = ksx1001::user_row_value(e)) {
            value = user;
        } else {
            // Same answer as searching the pair table euc2uni_tbl, which the
            // tests keep; its codes all lie in rows and cells 0xA1..0xFE.
            if (e > 0xFFFF || row < 0xA1 || row > 0xFE || cell < 0xA1 || cell > 0xFE)
                return 0;
            value = euc2uni_index[(row - 0xA1) * 94 + (cell - 0xA1)];
            if (value == 0)
                return 0;
        }
    }
    *ucs4 = value;
    *ucs4_len = 4;
    return 4;
}

int ucs4_to_iso2022kr_inc(uint32_t *inc, const uint32_t *ucs4, int ucs4_len)
{
    (void)ucs4_len;
    const uint32_t v = *ucs4;
    if (v < 0x80) {
        *inc = v;
        return 4;
    }
    if (v > 0xFFFF)
        return 0;
    if (ksx1001::in_user_rows_block(v)) {
        const uint32_t code = ksx1001::user_row_code(v);
        if (code == 0)
            return 0;
        *inc = code;
        return 4;
    }
    // Same answer as searching the reverse pair table uni2euc_tbl, which the
    // tests keep, in two loads.
    const uint32_t gl = uni2gl_blocks[uni2gl_page[v >> 8]][v & 0xFF];
    if (gl == 0)
        return 0;
    *inc = gl;
    return 4;
}

void forget_iso2022kr_output_shift(void *udata)
{
    static_cast<iso2022kr_udata *>(udata)->curr_states._shift = SHIFT_UNKNOWN;
}

extern "C" ICV_EXPORT const encoding_desc iso2022kr_desc = {
    .non_id_chars = GENERIC_UCS4_NON_ID_CHARS,
    .non_id_chars_len = sizeof GENERIC_UCS4_NON_ID_CHARS,
    .non_id_replace_prefix = GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    .non_id_replace_prefix_len = sizeof GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    .illegal_replace_prefix = GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    .illegal_replace_prefix_len = sizeof GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    .hex_to_int = ascii_hex_to_int,
    .init_udata = init_iso2022kr_udata,
    .save_udata = save_iso2022kr_udata,
    .restore_udata = restore_iso2022kr_udata,
    .read_char = read_iso2022kr_char,
    .read_wchar = nullptr,
    .output_char = output_iso2022kr_char,
    .output_wchar = nullptr,
    .reset_shift_state = reset_iso2022kr_shift_state,
    .inc_to_ucs4 = iso2022kr_inc_to_ucs4,
    .ucs4_to_inc = ucs4_to_iso2022kr_inc,
};
