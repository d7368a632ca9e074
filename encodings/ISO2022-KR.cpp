// ISO-2022-KR: ASCII, and KS X 1001 in double-byte mode between SO and SI,
// announced by ESC $ ) C. Decoder, encoder and the KS X 1001 mapping.
//
// Where this encoding does what other converters may not:
// - the designator is accepted anywhere, and always returns the decoder to
//   single-byte mode (others keep double-byte mode);
// - a failing pair consumes both bytes, even when the second is SI, and the
//   decoder stays in double-byte mode;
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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "encodings/UCS-2.h"
#include "encodings/encoding_common.h"
#include "encodings/ksx1001_user_rows.h"
#include "generic_iconv/icv_assert.h"

#include "encodings/ISO2022-KR_tables.inc"

namespace {

constexpr unsigned char ESC = 0x1B;
constexpr unsigned char SO = 0x0E;
constexpr unsigned char SI = 0x0F;
constexpr unsigned char DESIGNATOR[4] = {0x1B, 0x24, 0x29, 0x43};
// _shift of the encoder when bytes it did not write stand in its output:
// neither SO (1) nor SI (0), so the next character writes its shift byte.
constexpr uint32_t SHIFT_UNKNOWN = 2;

enum : uint32_t { G0 = 0, G1 = 1, G2 = 2, G3 = 3 };

enum class save_recover { save, recover };

inline void _save_recover_states(iso2022kr_udata *ust, save_recover what)
{
    if (what == save_recover::save) {
        ICV_ASSERT(ust->curr_states._gstate == G0 || ust->curr_states._gstate == G2);
        ust->curr_states._saved_gstate = ust->curr_states._gstate;
    } else {
        ust->curr_states._gstate = ust->curr_states._saved_gstate;
    }
}

// Index of the first byte at or after i that is not b.
inline size_t skip_repeats(const unsigned char *in, size_t i, size_t n, unsigned char b)
{
    while (i < n && in[i] == b)
        ++i;
    return i;
}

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

} // namespace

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
        if (b == SO || b == SI) {
            ++i;
            const bool was_double = cs._gstate == G2;
            if (was_double)
                cs._shift = b == SO ? 1 : 0;
            cs._gstate = b == SO ? G2 : G0;
            _save_recover_states(ust, save_recover::save);
            shift_seen = true;
            // A repeat of the shift byte just read changes nothing more (a
            // second SO after one read in single-byte mode still sets _shift).
            if (was_double || b == SI)
                i = skip_repeats(inbuf, i, inbytesleft, b);
            continue;
        }
        if (b == ESC) {
            const size_t after = inbytesleft - i - 1;
            const size_t cmp = after < 3 ? after : 3;
            const bool matches = std::memcmp(inbuf + i + 1, DESIGNATOR + 1, cmp) == 0;
            if (matches && after >= 3) {
                i += 4;
                designator_seen = true;
                cs._gstate = G0;
                _save_recover_states(ust, save_recover::save);
                continue;
            }
            if (i > 0)
                break;  // the escape is read on its own
            if (matches) {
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
        // The pair consumes its second byte even when that byte is the
        // reason it fails (ESC, SO and SI included); the mode stays.
        i = 2;
        if (in_gl(inbuf[1]))
            *inc = mb_to_inc(inbuf, 2);
        else
            st->_errno = EILSEQ;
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
    size_t n = 0;
    uint32_t shift;
    uint32_t designated = cs._designated;
    if (((inc >> 8) & 0xFF) == 0) {
        if (cs._shift)
            seq[n++] = SI;
        seq[n++] = static_cast<unsigned char>(inc & 0xFF);
        shift = 0;
    } else {
        if (!designated) {
            std::memcpy(seq, DESIGNATOR, 4);
            n = 4;
            designated = 1;
        }
        if (cs._shift != 1)
            seq[n++] = SO;
        seq[n++] = static_cast<unsigned char>((inc >> 8) & 0xFF);
        seq[n++] = static_cast<unsigned char>(inc & 0xFF);
        shift = 1;
    }
    if (n > outbytesleft) {
        st->_errno = E2BIG;
        return 0;
    }
    cs._shift = shift;
    cs._designated = designated;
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

// ---- Runs between ISO-2022-KR and UCS-2LE ----------------------------------
// The engine's run kernels for this pair: the longest run of characters of
// the current mode, straight from bytes to bytes, with both private states
// left as the per-character path leaves them. Anything else (escape and
// shift bytes, NUL, bad or unmapped input, a character that does not fit)
// is left to the per-character path.

namespace {

#if defined(__SSE2__)
// Bytes that end an ASCII run: NUL, SO, SI, ESC and everything above 0x7F.
inline unsigned ascii_run_stops(__m128i v)
{
    const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_setzero_si128()),
                                                    _mm_cmpeq_epi8(v, _mm_set1_epi8(0x0E))),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x0F)),
                                                    _mm_cmpeq_epi8(v, _mm_set1_epi8(0x1B))));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(stops, v)));
}
#endif

// The UCS-2 value of every KS X 1001 pair as the mapping gives it (0: none),
// the user-defined rows included: the same answers as iso2022kr_inc_to_ucs4
// on GL pairs, without its branches, for runs. Indexed by the two 7-bit
// bytes, so that any pair of bytes below 0x80 has an entry: those outside
// 0x21..0x7E have none, which ends the run like an unmapped pair.
struct gl_pair_table {
    uint16_t value[128 * 128];
};

constexpr gl_pair_table make_gl_pair_table()
{
    gl_pair_table t{};
    for (unsigned r = 0; r < 94; ++r) {
        for (unsigned c = 0; c < 94; ++c) {
            uint32_t v = euc2uni_index[r * 94 + c];
            if (r == 0x49 - 0x21 && c < 0x7A - 0x21)
                v = 0xF700 + c;  // before the five added syllables
            else if (r == 0x7E - 0x21)
                v = 0xF75E + c;
            t.value[(r + 0x21) * 128 + (c + 0x21)] = static_cast<uint16_t>(v);
        }
    }
    return t;
}

constexpr gl_pair_table GL_PAIR_UCS2 = make_gl_pair_table();

#if defined(__SSE2__)
// Whether all sixteen bytes are GL (0x21..0x7E): as signed bytes, those
// above 0x7F are negative.
inline bool all_gl(__m128i v)
{
    const __m128i gl = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmplt_epi8(v, _mm_set1_epi8(0x7F)));
    return _mm_movemask_epi8(gl) == 0xFFFF;
}
#endif

#if defined(__SSE2__)
template <int K>
inline __m128i with_pair_value(__m128i values, __m128i index)
{
    return _mm_insert_epi16(values, GL_PAIR_UCS2.value[_mm_extract_epi16(index, K)], K);
}

// The values of the eight pairs in sixteen GL bytes, 0 for a pair without.
inline __m128i eight_pair_values(__m128i raw)
{
    // Each 16-bit lane holds a pair, first byte low: index first * 128 + second.
    const __m128i index = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(raw, _mm_set1_epi16(0xFF)), 7),
                                       _mm_srli_epi16(raw, 8));
    __m128i v = _mm_setzero_si128();
    v = with_pair_value<0>(v, index);
    v = with_pair_value<1>(v, index);
    v = with_pair_value<2>(v, index);
    v = with_pair_value<3>(v, index);
    v = with_pair_value<4>(v, index);
    v = with_pair_value<5>(v, index);
    v = with_pair_value<6>(v, index);
    v = with_pair_value<7>(v, index);
    return v;
}
#endif

// The pair's value, or 0 when the two bytes are no mapped GL pair.
inline uint32_t pair_value(unsigned char b1, unsigned char b2)
{
    if ((b1 | b2) & 0x80)
        return 0;
    return GL_PAIR_UCS2.value[b1 * 128u + b2];
}

inline bool ends_ascii_run(unsigned char b)
{
    return b == 0 || b == SO || b == SI || b == ESC || b >= 0x80;
}

// Where the decoder's state stands while a run goes on: the state, the
// state before the last read (which the engine saves) and whether the last
// read was of designators and shift bytes, which go on as one read.
struct run_position {
    iso2022kr_states cs;
    iso2022kr_states before_last;
    bool in_controls;
};

// A designator or shift byte among the `avail` bytes at p, as the decoder
// reads it; false at any other byte, or at a designator cut short.
inline bool take_control(const unsigned char *p, size_t avail, size_t *advance, run_position *pos)
{
    const unsigned char b = *p;
    iso2022kr_states next = pos->cs;
    if (b == SO || b == SI) {
        if (next._gstate == G2)
            next._shift = b == SO ? 1 : 0;
        next._gstate = b == SO ? G2 : G0;
        *advance = 1;
    } else if (b == ESC && avail >= 4 && std::memcmp(p, DESIGNATOR, 4) == 0) {
        next._gstate = G0;
        *advance = 4;
    } else {
        return false;
    }
    next._saved_gstate = next._gstate;
    if (!pos->in_controls)
        pos->before_last = pos->cs;
    pos->in_controls = true;
    pos->cs = next;
    return true;
}

} // namespace

#if defined(__SSE2__)
namespace {

// Text that changes mode every few bytes, a block of input at a time. Each
// step converts a whole vector into a scratch area and keeps only the
// characters before the first byte that ends its run, so that no branch
// depends on the length of a run; what a block gives is then copied out
// whole. Stops at a byte that only the per-character path may take, or
// when fewer than a block's worth of input or room is left.
constexpr size_t BLOCK = 256;

void convert_blocks(const unsigned char *in, size_t inleft, unsigned char *out, size_t outleft, size_t *ip,
                    size_t *op, run_position *pos)
{
    // A step starts below the block's end and reads 16 bytes, then maybe
    // a designator's 4: the block ends 20 bytes before the input does. It
    // gives at most two bytes for each byte up to 19 past its end, and
    // writes whole vectors, up to 32 bytes past what it gives.
    alignas(16) unsigned char scratch[2 * (BLOCK + 19) + 32];
    size_t i = *ip;
    size_t o = *op;
    bool more = true;
    while (more && inleft - i >= 48) {
        const size_t span = std::min(BLOCK, inleft - i - 20);
        if (outleft - o < 2 * (span + 19))
            break;
        bool controls = false;
        size_t bi = i;
        size_t so = 0;
        const size_t end = i + span;
        while (bi < end) {
            const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + bi));
            size_t n;
            if (pos->cs._gstate == G0) {
                const unsigned stops = ascii_run_stops(raw);
                _mm_storeu_si128(reinterpret_cast<__m128i *>(scratch + so), _mm_unpacklo_epi8(raw, _mm_setzero_si128()));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(scratch + so + 16),
                                 _mm_unpackhi_epi8(raw, _mm_setzero_si128()));
                // A whole vector advances by a constant, so that long runs
                // do not wait on the data to find the next load.
                if (stops == 0) {
                    bi += 16;
                    so += 32;
                    pos->before_last = pos->cs;
                    pos->in_controls = false;
                    continue;
                }
                n = static_cast<size_t>(__builtin_ctz(stops));
                bi += n;
                so += 2 * n;
            } else if (pos->cs._gstate == G2) {
                const __m128i gl =
                    _mm_and_si128(_mm_cmpgt_epi8(raw, _mm_set1_epi8(0x20)), _mm_cmplt_epi8(raw, _mm_set1_epi8(0x7F)));
                const unsigned lead = static_cast<unsigned>(__builtin_ctz(~static_cast<unsigned>(_mm_movemask_epi8(gl))));
                // Bytes past the GL ones still index the table, within it.
                const __m128i values = eight_pair_values(_mm_and_si128(raw, _mm_set1_epi8(0x7F)));
                const unsigned unmapped = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(values, _mm_setzero_si128())));
                const unsigned mapped = static_cast<unsigned>(__builtin_ctz(unmapped | 0x10000u)) / 2;
                _mm_storeu_si128(reinterpret_cast<__m128i *>(scratch + so), values);
                if (lead == 16 && unmapped == 0) {
                    bi += 16;
                    so += 16;
                    pos->before_last = pos->cs;
                    pos->in_controls = false;
                    continue;
                }
                n = std::min(lead / 2, mapped);
                bi += 2 * n;
                so += 2 * n;
            } else {
                more = false;
                break;
            }
            if (n > 0) {
                pos->before_last = pos->cs;  // a character: the mode it was read in
                pos->in_controls = false;
            }
            size_t advance = 0;
            if (!take_control(in + bi, inleft - bi, &advance, pos)) {
                more = false;
                break;
            }
            bi += advance;
            controls = true;
        }
        std::memcpy(out + o, scratch, so);
        o += so;
        i = bi;
        // A block of one run: the caller's run loops take long runs faster.
        if (!controls)
            break;
    }
    *ip = i;
    *op = o;
}

} // namespace
#endif

size_t iso2022kr_to_ucs2le_run(conv_state *st, const unsigned char *in, size_t inleft, unsigned char *out,
                               size_t outleft, size_t *written)
{
    iso2022kr_udata *ust = static_cast<iso2022kr_udata *>(st->from_enc_udata);
    const ucs2_state target = ucs2_state_of(st->to_enc_udata);
    *written = 0;
    if (target == ucs2_state::other)
        return 0;
    // With hex text asked for, the decoder records designators and shift
    // bytes for the next character: those stay with the per-character path.
    const bool owns_controls = (st->flags & (ILLEGAL_TO_HEX | NONID_TO_HEX)) == 0;
    size_t i = 0;
    size_t o = 0;
    // What the engine would have saved: the state before the last read.
    run_position pos{ust->curr_states, ust->curr_states, false};
    iso2022kr_states &cs = pos.cs;
    iso2022kr_states &before_last = pos.before_last;
    bool &in_controls = pos.in_controls;
    for (;;) {
#if defined(__SSE2__)
        if (owns_controls)
            convert_blocks(in, inleft, out, outleft, &i, &o, &pos);
#endif
        const size_t run_start = i;
        if (cs._gstate == G0) {
#if defined(__SSE2__)
            bool stopped = false;
            while (inleft - i >= 16 && outleft - o >= 32) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
                const unsigned stops = ascii_run_stops(v);
                const __m128i lo = _mm_unpacklo_epi8(v, _mm_setzero_si128());
                if (stops == 0) {
                    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + o), lo);
                    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + o + 16),
                                     _mm_unpackhi_epi8(v, _mm_setzero_si128()));
                    i += 16;
                    o += 32;
                    continue;
                }
                // The run ends inside these 16 bytes: write exactly the
                // characters before the stop, nothing past them.
                size_t n = static_cast<size_t>(__builtin_ctz(stops));
                if (n >= 8) {
                    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + o), lo);
                    i += 8;
                    o += 16;
                    n -= 8;
                }
                for (; n > 0; --n) {
                    out[o] = in[i];
                    out[o + 1] = 0;
                    ++i;
                    o += 2;
                }
                stopped = true;
                break;
            }
            if (!stopped)
#endif
            while (i < inleft && outleft - o >= 2 && !ends_ascii_run(in[i])) {
                out[o] = in[i];
                out[o + 1] = 0;
                ++i;
                o += 2;
            }
        } else if (cs._gstate == G2) {
            const size_t room = (outleft - o) / 2;
            size_t pairs = (inleft - i) / 2;
            if (pairs > room)
                pairs = room;
#if defined(__SSE2__)
            // Eight pairs at a time while all sixteen bytes are GL and every
            // pair has a value; the loop below takes the rest one by one.
            for (; pairs >= 8; pairs -= 8) {
                const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
                if (!all_gl(raw))
                    break;
                const __m128i values = eight_pair_values(raw);
                if (_mm_movemask_epi8(_mm_cmpeq_epi16(values, _mm_setzero_si128())) != 0)
                    break;
                // x86 lanes are little-endian, as UCS-2LE is.
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out + o), values);
                i += 16;
                o += 16;
            }
#endif
            for (; pairs > 0; --pairs) {
                const uint32_t v = pair_value(in[i], in[i + 1]);
                if (v == 0)
                    break;
                out[o] = static_cast<unsigned char>(v & 0xFF);
                out[o + 1] = static_cast<unsigned char>(v >> 8);
                i += 2;
                o += 2;
            }
        } else {
            break;
        }
        if (i > run_start) {
            before_last = cs;  // a character: the mode it was read in
            in_controls = false;
        }
        if (!owns_controls)
            break;
        const size_t controls_start = i;
        size_t advance = 0;
        while (i < inleft && take_control(in + i, inleft - i, &advance, &pos))
            i += advance;
        if (i == controls_start)
            break;
    }
    if (i > 0) {
        if (o > 0 && target == ucs2_state::fresh)
            settle_ucs2(st->to_enc_udata);
        ust->curr_states = cs;
        ust->saved_states = before_last;
    }
    *written = o;
    return i;
}

size_t ucs2le_to_iso2022kr_run(conv_state *st, const unsigned char *in, size_t inleft, unsigned char *out,
                               size_t outleft, size_t *written)
{
    iso2022kr_udata *ust = static_cast<iso2022kr_udata *>(st->to_enc_udata);
    const ucs2_state source = ucs2_state_of(st->from_enc_udata);
    iso2022kr_states cs = ust->curr_states;
    *written = 0;
    if (source == ucs2_state::other || cs._shift > 1 || (cs._shift == 1 && cs._designated == 0))
        return 0;
    iso2022kr_states before_last = cs;  // what the engine would have saved
    size_t i = 0;
    size_t o = 0;
    for (;;) {
        const size_t run_start = i;
        if (cs._shift == 0) {
#if defined(__SSE2__)
            while (inleft - i >= 32 && outleft - o >= 16) {
                const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
                const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i + 16));
                // Units above 0xFF saturate to 0xFF: every unit that ends the
                // run has its top bit set after packing, but for U+0000.
                const __m128i bytes = _mm_packus_epi16(lo, hi);
                const __m128i nul = _mm_cmpeq_epi8(bytes, _mm_setzero_si128());
                if (_mm_movemask_epi8(_mm_or_si128(bytes, nul)) != 0)
                    break;
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out + o), bytes);
                i += 32;
                o += 16;
            }
#endif
            while (inleft - i >= 2 && o < outleft && in[i + 1] == 0 && in[i] != 0 && in[i] < 0x80) {
                out[o++] = in[i];
                i += 2;
            }
        } else {
            while (inleft - i >= 2 && outleft - o >= 2) {
                const uint32_t v = static_cast<uint32_t>(in[i + 1]) << 8 | in[i];
                uint32_t inc = 0;
                // ASCII needs SI first; the rest ends the run when the reader
                // would not hand it on as it is or it has no pair code.
                if (v < 0x80 || v == 0xFEFF || v >= 0xFFFE || (v >= 0xD800 && v <= 0xDFFF))
                    break;
                if (v >= 0xF700 && v <= 0xF8FF) {
                    if (ucs4_to_iso2022kr_inc(&inc, &v, 4) <= 0)
                        break;
                } else {
                    inc = uni2gl_blocks[uni2gl_page[v >> 8]][v & 0xFF];
                    if (inc == 0)
                        break;
                }
                out[o] = static_cast<unsigned char>((inc >> 8) & 0xFF);
                out[o + 1] = static_cast<unsigned char>(inc & 0xFF);
                i += 2;
                o += 2;
            }
        }
        if (i > run_start)
            before_last = cs;
        if (inleft - i < 2)
            break;
        // A character of the other mode, written with its shift (and the
        // designator the first time), as the encoder writes it.
        const uint32_t v = static_cast<uint32_t>(in[i + 1]) << 8 | in[i];
        uint32_t inc = 0;
        if (cs._shift == 1 && v != 0 && v < 0x80) {
            if (outleft - o < 2)
                break;
            before_last = cs;
            out[o++] = SI;
            out[o++] = static_cast<unsigned char>(v);
            cs._shift = 0;
        } else if (cs._shift == 0 && v >= 0x80 && v != 0xFEFF && v < 0xFFFE && (v < 0xD800 || v > 0xDFFF) &&
                   ucs4_to_iso2022kr_inc(&inc, &v, 4) > 0 && ((inc >> 8) & 0xFF) != 0) {
            const size_t need = cs._designated ? 3 : 7;
            if (outleft - o < need)
                break;
            before_last = cs;
            if (!cs._designated) {
                std::memcpy(out + o, DESIGNATOR, 4);
                o += 4;
                cs._designated = 1;
            }
            out[o++] = SO;
            out[o++] = static_cast<unsigned char>((inc >> 8) & 0xFF);
            out[o++] = static_cast<unsigned char>(inc & 0xFF);
            cs._shift = 1;
        } else {
            break;
        }
        i += 2;
    }
    if (i > 0) {
        if (source == ucs2_state::fresh)
            settle_ucs2(st->from_enc_udata);
        ust->curr_states = cs;
        ust->saved_states = before_last;
    }
    *written = o;
    return i;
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
