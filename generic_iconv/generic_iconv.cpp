// The generic conversion engine: descriptor life cycle, the conversion loop
// and its policies for bad input, hex text in both directions, and
// composition. It knows encodings only through their descriptors.
#include "generic_iconv/generic_iconv.h"

#include <dlfcn.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "generic_iconv/icv_assert.h"

#ifndef ICV_TRANSLIT_PATH
#define ICV_TRANSLIT_PATH "/usr/lib/iconv/ideo_mapper.so.1"
#endif

// Readers report their byte count as an int, so they never see more input
// than that can express; a longer input is read in windows of this size.
#ifndef ICV_READ_WINDOW
#define ICV_READ_WINDOW INT_MAX
#endif

namespace {

constexpr size_t READ_WINDOW = ICV_READ_WINDOW;
constexpr int CHAR_BUF_INCS = 128;  // everything one source character becomes
constexpr int UCS4_AREA = 8;        // UCS-4 values of one source character
constexpr int TRANSLIT_AREA = 11;   // UCS-4 values a transliteration may return
constexpr int HEX_INCS_PER_BYTE = 6;
// Hex text of more bytes than this would not fit the character buffer.
constexpr size_t HEX_MAX_BYTES = CHAR_BUF_INCS / HEX_INCS_PER_BYTE;
constexpr uint32_t NO_CHAR = 0xFFFFFFFFu;
constexpr uint32_t COMPOSED_MIN = 0xFFFF0000u;

const char HEX_DIGITS[] = "0123456789ABCDEF";

inline size_t read_window(size_t left)
{
    return left < READ_WINDOW ? left : READ_WINDOW;
}

// Reads one character through the source descriptor's plain reader, in a
// window that the reader's int result can report.
int read_one(conv_state *st, const unsigned char *in, size_t left, uint32_t *inc)
{
    read_char_fn rd = st->from_wchar ? st->from_enc->read_wchar : st->from_enc->read_char;
    return rd(st, in, read_window(left), inc);
}

// The normal read of a step. A window that ends inside a character is not
// the end of the input, so on EINVAL with more input beyond the window the
// source state goes back to the step's snapshot and a shorter window is
// tried, until the window ends on a character boundary.
int read_step_char(conv_state *st, const unsigned char *in, size_t left, uint32_t *inc)
{
    size_t window = read_window(left);
    for (;;) {
        int n = read_one(st, in, window, inc);
        if (st->_errno != EINVAL || window == left || window <= 1)
            return n;
        if (st->from_enc->restore_udata)
            st->from_enc->restore_udata(st->from_enc_udata);
        st->_errno = 0;
        --window;
    }
}

int toDecml(const encoding_desc *enc, uint32_t hi, uint32_t lo)
{
    int i0 = enc->hex_to_int(hi);
    int i1 = enc->hex_to_int(lo);
    ICV_ASSERT(i0 != -1 && i1 != -1);
    return i0 * 16 + i1;
}

inline void add_non_identical(conv_state *st, size_t count)
{
    // The count is an int; saturate rather than wrap on huge inputs.
    size_t room = static_cast<size_t>(INT_MAX - st->num_non_identical);
    st->num_non_identical += static_cast<int>(count < room ? count : room);
}

// The illegal-input policy. Returns true when a rule applied (its incs are
// in buf); false when the call must fail, with _errno saying why.
// cut_len is non-zero for input cut short in string mode: the bytes that
// are left, all of which the rule consumes.
bool apply_illegal_policy(conv_state *st, uint32_t *buf, int *out_len, const unsigned char *pos,
                          size_t read_count, bool from_reader, size_t cut_len = 0)
{
    const encoding_desc *te = st->to_enc;
    *out_len = 0;
    if (st->flags & ILLEGAL_DROP) {
        st->_errno = 0;
        return true;
    }
    if (st->flags & BAD_TO_REPLACEMENT) {
        unsigned n = te->non_id_chars_len / 4;
        if (n > CHAR_BUF_INCS)
            n = CHAR_BUF_INCS;
        for (unsigned k = 0; k < n; ++k)
            te->ucs4_to_inc(&buf[k], &te->non_id_chars[k], 4);
        *out_len = static_cast<int>(n * 4);
        st->_errno = 0;
        return true;
    }
    if (st->flags & ILLEGAL_TO_HEX) {
        const unsigned char *bytes = st->ilseq_bytes;
        size_t count = st->ilseq_len;
        unsigned char cut[HEX_MAX_BYTES];
        if (cut_len != 0) {
            // A reader keeps no bytes for a character cut short: its hex text
            // is that of the designator and shift bytes kept before it and of
            // the bytes left, so that none is lost.
            if (count + cut_len <= HEX_MAX_BYTES) {
                std::memcpy(cut, st->ilseq_bytes, count);
                std::memcpy(cut + count, pos, cut_len);
            }
            bytes = cut;
            count += cut_len;
        } else if (count == 0) {
            bytes = pos;
            count = read_count;
        }
        // Hex text that cannot be written whole is not written at all: the
        // character stays unconverted and the call reports it.
        if (count <= HEX_MAX_BYTES) {
            replace_with_hex_string(st, buf, out_len, bytes, count, 0);
            st->_errno = 0;
            return true;
        }
        st->_errno = EILSEQ;
        return false;
    }
    if (!from_reader)
        st->_errno = EILSEQ;
    return false;
}

// A reset without an output buffer ends the sequence of values held
// across calls without writing them; this bit in hexres_len or compose_len
// says so, and the next converting call writes them as they stand.
constexpr int HELD_ENDED = 0x100;
constexpr int HELD_COUNT = 0xFF;

inline int held_hex_count(const conv_state *st)
{
    return st->hexres_len & HELD_COUNT;
}

inline int held_compose_count(const conv_state *st)
{
    return st->compose_len & HELD_COUNT;
}

inline bool restoring_hex(const conv_state *st)
{
    return (st->flags & (ILLEGAL_FROM_HEX | NONID_FROM_HEX)) != 0;
}

// Held hex-text incs as target incs: converted between two encodings, as
// they are when one descriptor reads and writes. Returns their byte length.
int held_hex_as_target(conv_state *st, uint32_t *out)
{
    const int len = held_hex_count(st) * 4;
    if (st->from_enc == st->to_enc) {
        std::memcpy(out, st->hexres_buf, static_cast<size_t>(len));
        return len;
    }
    int out_len = 0;
    incs_to_incs(st, out, &out_len, st->hexres_buf, len);
    return out_len;
}

int held_compose_as_target(conv_state *st, uint32_t *out)
{
    int out_len = 0;
    incs_to_incs(st, out, &out_len, st->compose_buf, held_compose_count(st) * 4);
    return out_len;
}

// Writes target incs, all or nothing. False, with E2BIG in _errno, when
// they do not fit.
bool write_incs(conv_state *st, const uint32_t *incs, int len, char **outbuf, size_t *outbytesleft)
{
    if (len > 0)
        generic_output_str(st, incs, len, outbuf, outbytesleft);
    return st->_errno != E2BIG;
}

inline size_t fail_with(int code)
{
    errno = code;
    return static_cast<size_t>(-1);
}

// The values held across calls, written as a reset writes them; false,
// with E2BIG in _errno, when they do not fit. Rare: kept out of the line
// of the reset.
[[gnu::noinline]] bool write_held_values(conv_state *st, char **outbuf, size_t *outbytesleft)
{
    uint32_t buf[CHAR_BUF_INCS];
    if (held_hex_count(st) != 0) {
        if (!write_incs(st, buf, held_hex_as_target(st, buf), outbuf, outbytesleft))
            return false;
        st->hexres_len = 0;
    }

    if (held_compose_count(st) != 0) {
        if (!write_incs(st, buf, held_compose_as_target(st, buf), outbuf, outbytesleft))
            return false;
        st->compose_len = 0;
    }
    return true;
}

// What a reset writes: the source back at its last character, the values
// held across calls, then the target's shift back to its initial state.
// Nothing here reads the source's state, so a record that is closed next
// need not have it put back (keep_source false).
inline size_t reset_output(conv_state *st, char **outbuf, size_t *outbytesleft, bool keep_source = true)
{
    const encoding_desc *fe = st->from_enc;
    const encoding_desc *te = st->to_enc;
    if (keep_source && fe->restore_udata)
        fe->restore_udata(st->from_enc_udata);

    if ((held_hex_count(st) != 0 || held_compose_count(st) != 0) && !write_held_values(st, outbuf, outbytesleft))
        return fail_with(E2BIG);

    if (te->reset_shift_state) {
        int n = te->reset_shift_state(st, reinterpret_cast<unsigned char *>(*outbuf), *outbytesleft);
        if (st->_errno == E2BIG)
            return fail_with(E2BIG);
        if (n > 0) {
            *outbuf += n;
            *outbytesleft -= static_cast<size_t>(n);
        }
    }
    return 0;
}

// Out of line: a reset would otherwise pay the frame of the converting
// call's loop.
[[gnu::noinline]] size_t generic_iconv_reset(conv_state *st, char **outbuf, size_t *outbytesleft)
{
    const encoding_desc *fe = st->from_enc;
    const encoding_desc *te = st->to_enc;
    st->_errno = 0;

    if (outbuf != nullptr && *outbuf != nullptr) {
        // One descriptor that reads and writes alike holds no composition.
        if (held_compose_count(st) != 0)
            ICV_ASSERT(st->from_enc != st->to_enc);
        if (reset_output(st, outbuf, outbytesleft) != 0)
            return static_cast<size_t>(-1);
    } else {
        // Held values survive, but their sequence ends here: text after the
        // reset must not join them.
        if (st->hexres_len != 0)
            st->hexres_len |= HELD_ENDED;
        if (st->compose_len != 0)
            st->compose_len |= HELD_ENDED;
    }

    st->_errno = 0;
    // The record of source bytes for hex text belongs to the text before.
    st->ilseq_len = 0;
    if (fe->init_udata)
        fe->init_udata(&st->from_enc_udata);
    if (te->init_udata)
        te->init_udata(&st->to_enc_udata);
    return 0;
}

// Writes one target value, or the sequence it stands for when decomposing.
// Returns false when something did not fit.
bool output_value(conv_state *st, output_char_fn out, uint32_t v, char **outbuf, size_t *outbytesleft)
{
    if (v >= COMPOSED_MIN && st->compose_tbl != nullptr && st->compose_mode == 1) {
        for (uint32_t e = 0; e < st->compose_tbl_len; ++e) {
            const compose_entry &ent = st->compose_tbl[e];
            if (ent.composed != v)
                continue;
            uint32_t n = ent.seq_len < 4 ? ent.seq_len : 4;
            for (uint32_t k = 0; k < n; ++k) {
                int w = out(st, ent.seq[k], reinterpret_cast<unsigned char *>(*outbuf), *outbytesleft);
                if (w <= 0)
                    return false;
                *outbuf += w;
                *outbytesleft -= static_cast<size_t>(w);
            }
            return true;
        }
        return true;  // a composed value that no entry knows stands for nothing
    }
    int n = out(st, v, reinterpret_cast<unsigned char *>(*outbuf), *outbytesleft);
    if (n <= 0)
        return false;
    *outbuf += n;
    *outbytesleft -= static_cast<size_t>(n);
    return true;
}

} // namespace

int incs_to_incs(conv_state *st, uint32_t *out, int *out_len, const uint32_t *in, int in_len)
{
    uint32_t *pos = out;
    for (int k = 0; k < in_len / 4; ++k) {
        if (st->inc_to_inc) {
            int ret_len = st->inc_to_inc(pos, in[k]);
            ICV_ASSERT(ret_len > 0);
            ++pos;
            continue;
        }
        uint32_t ucs4[UCS4_AREA];
        int ucs4_len = 0;
        int ret_len = st->from_enc->inc_to_ucs4(ucs4, &ucs4_len, in[k]);
        ICV_ASSERT(ret_len > 0);
        ret_len = st->to_enc->ucs4_to_inc(pos, ucs4, ucs4_len);
        ICV_ASSERT(ret_len > 0);
        pos += ret_len / 4;
    }
    *out_len = static_cast<int>((pos - out) * 4);
    return 0;
}

void generic_output_str(conv_state *st, const uint32_t *incs, int len, char **outbuf, size_t *outbytesleft)
{
    const encoding_desc *te = st->to_enc;
    output_char_fn out = st->to_wchar ? te->output_wchar : te->output_char;
    if (te->save_udata)
        te->save_udata(st->to_enc_udata);
    char *const start = *outbuf;
    const size_t room = *outbytesleft;
    for (int k = 0; k < len / 4; ++k) {
        if (!output_value(st, out, incs[k], outbuf, outbytesleft)) {
            *outbuf = start;
            *outbytesleft = room;
            if (te->restore_udata)
                te->restore_udata(st->to_enc_udata);
            return;
        }
    }
}

void replace_with_hex_string(conv_state *st, uint32_t *incs, int *out_len, const unsigned char *bytes,
                             size_t count, int non_identical)
{
    const encoding_desc *te = st->to_enc;
    const uint32_t *text = non_identical ? GENERIC_NON_ID_UCS4_REPLACE_PREFIX : GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX;
    uint32_t prefix[4];
    for (int k = 0; k < 4; ++k) {
        int len = te->ucs4_to_inc(&prefix[k], &text[k], 4);
        ICV_ASSERT(len == sizeof(unsigned));
    }
    uint32_t *pos = incs;
    for (size_t b = 0; b < count; ++b) {
        std::memcpy(pos, prefix, sizeof prefix);
        pos += 4;
        uint32_t digit = static_cast<unsigned char>(HEX_DIGITS[bytes[b] >> 4]);
        int len = te->ucs4_to_inc(pos++, &digit, 4);
        ICV_ASSERT(len == sizeof(unsigned));
        digit = static_cast<unsigned char>(HEX_DIGITS[bytes[b] & 0xF]);
        len = te->ucs4_to_inc(pos++, &digit, 4);
        ICV_ASSERT(len == sizeof(unsigned));
    }
    *out_len = static_cast<int>(count * HEX_INCS_PER_BYTE * 4);
}

void process_non_identical(conv_state *st, uint32_t *incs, int *out_len, const unsigned char *bytes,
                           size_t count, const uint32_t *ucs4, int ucs4_len)
{
    const encoding_desc *te = st->to_enc;
    *out_len = 0;
    add_non_identical(st, count);
    if (st->flags & NONID_DROP)
        return;
    if (st->flags & NONID_TO_HEX) {
        const unsigned char *src = st->ilseq_len ? st->ilseq_bytes : bytes;
        size_t n = st->ilseq_len ? st->ilseq_len : count;
        if (n <= HEX_MAX_BYTES) {
            replace_with_hex_string(st, incs, out_len, src, n, 1);
            return;
        }
        // Too long for hex text: the replacement character still marks it.
    } else if ((st->flags & NONID_TRANSLIT) && st->translit != nullptr && ucs4_len != 0) {
        uint32_t result[TRANSLIT_AREA];
        int result_len = 0;
        if (st->translit(result, &result_len, ucs4, ucs4_len) != 0 && result_len >= 0 &&
            result_len <= static_cast<int>(sizeof result) && result_len % 4 == 0) {
            int k = 0;
            int done = 0;
            bool ok = true;
            while (done < result_len) {
                int used = te->ucs4_to_inc(&incs[k], &result[done / 4], result_len - done);
                used -= used % 4;
                if (used <= 0) {
                    ok = false;
                    break;
                }
                ++k;
                done += used;
            }
            if (ok) {
                *out_len = k * 4;
                return;
            }
        }
    }
    unsigned len = te->non_id_chars_len;
    if (len > CHAR_BUF_INCS * 4)
        len = CHAR_BUF_INCS * 4;
    std::memcpy(incs, te->non_id_chars, len);
    *out_len = static_cast<int>(len);
}

int compose_match(const uint32_t *buf, int buf_len, const compose_entry *comp, uint32_t comp_len, uint32_t *inc)
{
    ICV_ASSERT(buf_len && comp_len && inc);
    for (uint32_t e = 0; e < comp_len; ++e) {
        const compose_entry &ent = comp[e];
        if (ent.seq_len > 4 || ent.seq_len < static_cast<uint32_t>(buf_len))
            continue;
        if (std::memcmp(ent.seq, buf, sizeof(uint32_t) * buf_len) != 0)
            continue;
        if (ent.seq_len == static_cast<uint32_t>(buf_len)) {
            *inc = ent.composed;
            return 1;
        }
        return 0;
    }
    return -1;
}

namespace {
// Hands the loop the oldest held composition value, keeping the rest held.
int hand_oldest_held(conv_state *st, uint32_t *inc)
{
    *inc = st->compose_buf[0];
    std::memmove(st->compose_buf, st->compose_buf + 1, sizeof(uint32_t) * (st->compose_len - 1));
    --st->compose_len;
    return 0;  // consumed by the call that read it
}

// Bad input that a policy may take: it ends a sequence. Input cut short
// outside string mode may still be completed by the caller, so it does not.
inline bool is_bad_input(const conv_state *st)
{
    return st->_errno == EILSEQ || (st->_errno == EINVAL && st->via_iconvstr);
}

// A composition is made only when the target takes the composed value as it
// is; otherwise its parts go on their own. Whether a value fails or goes
// through a policy then never depends on which call its parts came in.
bool composed_converts(const conv_state *st, uint32_t composed)
{
    if (st->from_enc == st->to_enc)
        return true;
    uint32_t target[CHAR_BUF_INCS];
    if (st->inc_to_inc) {
        const int r = st->inc_to_inc(target, composed);
        return r != -1 && r != 0;
    }
    uint32_t ucs4[UCS4_AREA];
    int ucs4_len = 0;
    return st->from_enc->inc_to_ucs4(ucs4, &ucs4_len, composed) > 0 &&
           st->to_enc->ucs4_to_inc(target, ucs4, ucs4_len) > 0;
}

// compose_match, taking a composed value only when the target takes it.
int match_composition(const conv_state *st, uint32_t *composed)
{
    const int m = compose_match(st->compose_buf, st->compose_len, st->compose_tbl, st->compose_tbl_len, composed);
    return m > 0 && !composed_converts(st, *composed) ? -1 : m;
}
} // namespace

int generic_read_compose_char(conv_state *st, const unsigned char *inbuf, size_t inbytesleft, uint32_t *inc)
{
    const encoding_desc *fe = st->from_enc;
    read_char_fn rd = st->from_wchar ? fe->read_wchar : fe->read_char;
    // Reads rebuild the decoder's record of source bytes; a character that
    // is read again must find the record as it was before them.
    const uint32_t kept_len = st->ilseq_len;
    unsigned char kept[sizeof st->ilseq_bytes];
    std::memcpy(kept, st->ilseq_bytes, kept_len);
    auto back_to_step_start = [&] {
        if (fe->restore_udata)
            fe->restore_udata(st->from_enc_udata);
        std::memcpy(st->ilseq_bytes, kept, kept_len);
        st->ilseq_len = kept_len;
    };

    const int held = st->compose_len;
    if (held > 0) {
        // Values held from an earlier call are matched on their own first,
        // as they would have been had the calls been one.
        uint32_t composed = 0;
        const int m = match_composition(st, &composed);
        if (m > 0) {
            st->compose_len = 0;
            *inc = composed;
            return 0;
        }
        if (m < 0)
            return hand_oldest_held(st, inc);
    }

    const unsigned char *pos = inbuf;
    size_t left = inbytesleft;
    uint32_t first_inc = NO_CHAR;
    int first_count = 0;
    bool first = true;
    for (;;) {
        uint32_t c = NO_CHAR;
        int n = rd(st, pos, left, &c);
        if (st->_errno != 0) {
            if (!first && !is_bad_input(st) && st->_errno == EINVAL) {
                // A character cut short by the end of the input may still go
                // on with the sequence: what was gathered is held, and the
                // loop meets the cut character again and stops there.
                st->_errno = 0;
                return static_cast<int>(inbytesleft - left);
            }
            if (!first) {
                // A later read breaks the sequence; the loop meets its error
                // again when it reads on.
                st->_errno = 0;
                break;
            }
            if (held > 0 && is_bad_input(st)) {
                // Held values go out before the bad input that ends them.
                st->_errno = 0;
                back_to_step_start();
                return hand_oldest_held(st, inc);
            }
            *inc = c;
            return n;
        }
        if (c == NO_CHAR) {
            // Designators and shift bytes alone neither break nor continue
            // a sequence.
            if (st->compose_len == 0) {
                *inc = c;
                return n;
            }
            pos += n;
            left -= static_cast<size_t>(n);
            if (left == 0)
                return static_cast<int>(inbytesleft);  // held for the next call
            continue;
        }
        if (first) {
            first_inc = c;
            first_count = static_cast<int>(inbytesleft - left) + n;
            first = false;
        }
        pos += n;
        left -= static_cast<size_t>(n);
        st->compose_buf[st->compose_len++] = c;
        uint32_t composed = 0;
        const int m = match_composition(st, &composed);
        if (m < 0)
            break;
        if (m > 0) {
            st->compose_len = 0;
            *inc = composed;
            return static_cast<int>(inbytesleft - left);
        }
        if (left == 0)
            return static_cast<int>(inbytesleft);  // held for the next call
    }

    // The gathered values begin no sequence of the table.
    if (held > 0) {
        // This call's characters are read again after the held ones.
        st->compose_len = held;
        back_to_step_start();
        return hand_oldest_held(st, inc);
    }
    st->compose_len = 0;
    // Bring a stateful reader back to just after the first character by
    // reading it once more from the step's snapshot.
    back_to_step_start();
    if (fe->restore_udata) {
        uint32_t again = NO_CHAR;
        rd(st, inbuf, static_cast<size_t>(first_count), &again);
    }
    *inc = first_inc;
    return first_count;
}

namespace {

// The source state that a character changes and a failed character must
// leave as it was: the decoder's private state, a composition in progress
// and the decoder's record of source bytes for hex text.
struct source_snapshot {
    uint32_t compose_buf[4];
    int compose_len;
    unsigned char ilseq_bytes[sizeof conv_state::ilseq_bytes];
    uint32_t ilseq_len;
};

void take_snapshot(conv_state *st, source_snapshot *snap)
{
    if (st->from_enc->save_udata)
        st->from_enc->save_udata(st->from_enc_udata);
    snap->compose_len = st->compose_len;
    std::memcpy(snap->compose_buf, st->compose_buf, sizeof snap->compose_buf);
    snap->ilseq_len = st->ilseq_len;
    std::memcpy(snap->ilseq_bytes, st->ilseq_bytes, st->ilseq_len);
}

void roll_back(conv_state *st, const source_snapshot &snap)
{
    if (st->from_enc->restore_udata)
        st->from_enc->restore_udata(st->from_enc_udata);
    st->compose_len = snap.compose_len;
    std::memcpy(st->compose_buf, snap.compose_buf, sizeof snap.compose_buf);
    st->ilseq_len = snap.ilseq_len;
    std::memcpy(st->ilseq_bytes, snap.ilseq_bytes, snap.ilseq_len);
}

// One converting call: the caller's positions and the call's work areas.
struct converting_call {
    conv_state *st;
    const char **inbuf;
    size_t *inbytesleft;
    char **outbuf;
    size_t *outbytesleft;
    source_snapshot snapshot;
    uint32_t buf[CHAR_BUF_INCS];  // everything one source character becomes
    uint32_t ucs4[UCS4_AREA];
};

// What one read gave; errors are in _errno.
struct read_result {
    const unsigned char *pos;  // where the read began
    uint32_t inc;              // NO_CHAR when no character came
    size_t byte_count;         // bytes the read consumed
};

enum class step_end {
    next,             // the step went through; go on while input is left
    rest_consumed,    // input cut short in string mode was taken by a policy
    stop,             // a NUL ends the string
    fail,             // _errno says why
};

bool write_out(converting_call &c, const uint32_t *incs, int len)
{
    return write_incs(c.st, incs, len, c.outbuf, c.outbytesleft);
}

void consume(converting_call &c, size_t byte_count)
{
    *c.inbuf += byte_count;
    *c.inbytesleft -= byte_count;
}

// A character was dealt with: its record of source bytes is done too.
void consume_char(converting_call &c, size_t byte_count)
{
    c.st->ilseq_len = 0;
    consume(c, byte_count);
}

// Held values whose sequence can no longer go on: a reset without output
// came after them, or (for hex text) restoration was switched off.
bool held_hex_ended(const conv_state *st)
{
    return held_hex_count(st) != 0 && ((st->hexres_len & HELD_ENDED) || !restoring_hex(st));
}

bool held_values_ended(const conv_state *st)
{
    return held_hex_ended(st) || (st->compose_len & HELD_ENDED);
}

// They go out first, on their own, as they stand.
bool write_ended_values(converting_call &c)
{
    conv_state *st = c.st;
    if (held_hex_ended(st)) {
        if (!write_out(c, c.buf, held_hex_as_target(st, c.buf)))
            return false;
        st->hexres_len = 0;
    }
    if (st->compose_len & HELD_ENDED) {
        if (!write_out(c, c.buf, held_compose_as_target(st, c.buf)))
            return false;
        st->compose_len = 0;
    }
    return true;
}

read_result read_next(converting_call &c)
{
    conv_state *st = c.st;
    read_result r{reinterpret_cast<const unsigned char *>(*c.inbuf), NO_CHAR, 0};
    int n;
    if (st->compose_tbl != nullptr && st->compose_mode == 0)
        n = generic_read_compose_char(st, r.pos, read_window(*c.inbytesleft), &r.inc);
    else
        n = read_step_char(st, r.pos, *c.inbytesleft, &r.inc);
    r.byte_count = n > 0 ? static_cast<size_t>(n) : 0;
    return r;
}

// Whether the character read goes on with the hex text held (or, with
// nothing held, begins one).
bool continues_hex(const conv_state *st, const read_result &r)
{
    // A held composition value handed back by a later call comes with no
    // bytes; it takes part like any other character.
    if (st->_errno != 0 || r.inc == NO_CHAR)
        return false;
    const encoding_desc *fe = st->from_enc;
    const int n = held_hex_count(st);
    const uint32_t first = n > 0 ? st->hexres_buf[0] : r.inc;
    const uint32_t *prefix = nullptr;
    if ((st->flags & NONID_FROM_HEX) && fe->non_id_replace_prefix && first == fe->non_id_replace_prefix[0])
        prefix = fe->non_id_replace_prefix;
    if ((st->flags & ILLEGAL_FROM_HEX) && fe->illegal_replace_prefix && first == fe->illegal_replace_prefix[0])
        prefix = fe->illegal_replace_prefix;
    if (prefix == nullptr)
        return false;
    if (n < 4)
        return r.inc == prefix[n];
    return fe->hex_to_int != nullptr && fe->hex_to_int(r.inc) != -1;
}

enum class hex_step { not_taken, taken, fail };

// Hex restoration, one character at a time, so that where calls end never
// matters: the characters of a possible hex text are held (consumed, not
// written) until the text completes into its byte or a character breaks it.
hex_step restore_hex(converting_call &c, const read_result &r)
{
    conv_state *st = c.st;
    // Designators and shift bytes alone neither break nor continue the text;
    // nor does a character that the caller may still complete.
    if ((st->_errno == 0 && r.inc == NO_CHAR) || (st->_errno == EINVAL && !st->via_iconvstr))
        return hex_step::not_taken;

    if (held_hex_count(st) != 0 && !continues_hex(st, r)) {
        // Broken: the held characters are ordinary text, written on their
        // own before the character that broke them, which may begin anew.
        if (!write_out(c, c.buf, held_hex_as_target(st, c.buf)))
            return hex_step::fail;
        st->hexres_len = 0;
    }
    if (!continues_hex(st, r))
        return hex_step::not_taken;

    st->hexres_buf[st->hexres_len++] = r.inc;
    if (st->hexres_len < 6) {
        consume_char(c, r.byte_count);
        return hex_step::taken;
    }
    if (*c.outbytesleft == 0) {
        st->hexres_len = 5;
        st->_errno = E2BIG;
        return hex_step::fail;
    }
    // The byte goes out raw, past the target encoding.
    **c.outbuf = static_cast<char>(toDecml(st->from_enc, st->hexres_buf[4], st->hexres_buf[5]));
    ++*c.outbuf;
    --*c.outbytesleft;
    st->hexres_len = 0;
    const encoding_extras *extras = encoding_extras_of(st->to_enc);
    if (extras != nullptr && extras->forget_output_shift != nullptr)
        extras->forget_output_shift(st->to_enc_udata);
    consume_char(c, r.byte_count);
    return hex_step::taken;
}

// Input that the reader reported as illegal, or as cut short in string
// mode: the illegal-input policy decides.
step_end take_bad_input(converting_call &c, const read_result &r)
{
    conv_state *st = c.st;
    if (!is_bad_input(st))
        return step_end::fail;
    const bool cut_short = st->_errno == EINVAL;
    int out_len = 0;
    if (!apply_illegal_policy(st, c.buf, &out_len, r.pos, r.byte_count, true, cut_short ? *c.inbytesleft : 0))
        return step_end::fail;
    if (!write_out(c, c.buf, out_len))
        return step_end::fail;
    if (cut_short)
        return step_end::rest_consumed;
    consume_char(c, r.byte_count);
    return step_end::next;
}

// Converts one source inc (neither NUL nor NO_CHAR) into target incs in the
// character buffer; their byte length in *out_len. False when the call must
// fail (no policy takes an illegal character).
bool convert_inc(converting_call &c, const read_result &r, int *out_len)
{
    conv_state *st = c.st;
    const encoding_desc *fe = st->from_enc;
    const encoding_desc *te = st->to_enc;
    int ucs4_len = 0;
    if (fe == te) {
        c.buf[0] = r.inc;
        *out_len = 4;
        return true;
    }
    if (st->inc_to_inc) {
        int ret = st->inc_to_inc(c.buf, r.inc);
        if (ret == -1)
            return apply_illegal_policy(st, c.buf, out_len, r.pos, r.byte_count, false);
        if (ret == 0) {
            fe->inc_to_ucs4(c.ucs4, &ucs4_len, r.inc);
            process_non_identical(st, c.buf, out_len, r.pos, r.byte_count, c.ucs4, ucs4_len);
        } else {
            *out_len = 4;
        }
        return true;
    }
    if (fe->inc_to_ucs4(c.ucs4, &ucs4_len, r.inc) <= 0)
        return apply_illegal_policy(st, c.buf, out_len, r.pos, r.byte_count, false);
    *out_len = te->ucs4_to_inc(c.buf, c.ucs4, ucs4_len);
    if (*out_len <= 0)
        process_non_identical(st, c.buf, out_len, r.pos, r.byte_count, c.ucs4, ucs4_len);
    return true;
}

// One step of the loop: one source character (or one run of designators
// and shift bytes) read, converted, written and consumed, or nothing of it.
step_end convert_step(converting_call &c)
{
    conv_state *st = c.st;
    take_snapshot(st, &c.snapshot);
    if (held_values_ended(st))
        return write_ended_values(c) ? step_end::next : step_end::fail;

    const read_result r = read_next(c);
    if (restoring_hex(st)) {
        hex_step h = restore_hex(c, r);
        if (h == hex_step::fail)
            return step_end::fail;
        if (h == hex_step::taken)
            return step_end::next;
    }
    if (st->_errno != 0)
        return take_bad_input(c, r);
    if (r.inc == NO_CHAR) {
        // Only designators, shift or byte-order bytes: they need no room,
        // and the decoder's record of them carries over to the next character.
        consume(c, r.byte_count);
        return step_end::next;
    }

    int out_len = 0;
    if (r.inc == 0 && st->via_iconvstr) {
        // A NUL ends the string, or is skipped; nothing is written for it.
        if (!(st->flags & NUL_SKIP))
            return step_end::stop;
    } else if (r.inc == 0) {
        c.buf[0] = 0;  // a NUL is target character 0 in any encoding
        out_len = 4;
    } else if (!convert_inc(c, r, &out_len)) {
        return step_end::fail;
    }
    if (!write_out(c, c.buf, out_len))
        return step_end::fail;
    consume_char(c, r.byte_count);
    return step_end::next;
}

// Characters that the pair's run kernel owns go through it, many at a time,
// committed as the per-character steps would commit them: a character
// clears the record of source bytes; designators and shift bytes alone
// keep it. What the call cannot change was asked once
// (run_kernel_for_call); the kernel asks the rest at each step and may
// refuse (encodings/kernels/run_kernels.h).
inline size_t offer_run(conv_state *st, run_kernel_fn kernel, const char **inbuf, size_t *inbytesleft, char **outbuf,
                        size_t *outbytesleft)
{
    size_t written = 0;
    const size_t n = kernel(st, reinterpret_cast<const unsigned char *>(*inbuf), *inbytesleft,
                            reinterpret_cast<unsigned char *>(*outbuf), *outbytesleft, &written);
    if (n == 0)
        return 0;
    if (written > 0)
        st->ilseq_len = 0;
    *inbuf += n;
    *inbytesleft -= n;
    *outbuf += written;
    *outbytesleft -= written;
    return n;
}

// After a run that ended soon, the kernel is offered the input again only
// once the steps have consumed this many bytes, doubling (up to the most)
// while runs stay short: input that a kernel keeps handing back, such as
// bad bytes under a policy it does not take, would otherwise cost a kernel
// entry per byte, far more than the step itself. A run of 16 bytes or more
// starts the count again.
constexpr size_t RUN_BACKOFF_FIRST = 16;
constexpr size_t RUN_BACKOFF_MOST = 1024;
constexpr size_t RUN_TAKEN_LONG = 16;

// A failed step leaves the source as it was before it. After illegal input
// the caller goes on past it, as a policy would have, so the record of
// source bytes does not carry over to what follows.
size_t end_with_failure(converting_call &c)
{
    conv_state *st = c.st;
    roll_back(st, c.snapshot);
    if (st->_errno == EILSEQ)
        st->ilseq_len = 0;
    return fail_with(st->_errno);
}

// The loop of a converting call whose input is not empty and whose run,
// if the pair has a kernel, was offered first: steps, and runs between
// them.
[[gnu::noinline]] size_t convert_steps(conv_state *st, const char **inbuf, size_t *inbytesleft, char **outbuf,
                                       size_t *outbytesleft, run_kernel_fn kernel)
{
    // The work areas are left unset: every step writes its snapshot and
    // buffers before it reads them, and clearing them would cost more than
    // converting a short line.
    converting_call c;
    c.st = st;
    c.inbuf = inbuf;
    c.inbytesleft = inbytesleft;
    c.outbuf = outbuf;
    c.outbytesleft = outbytesleft;
    size_t backoff = RUN_BACKOFF_FIRST;
    size_t offer_at = *inbytesleft;  // offered again once no more than this is left
    for (;;) {
        switch (convert_step(c)) {
        case step_end::next:
            break;
        case step_end::rest_consumed:
            ICV_ASSERT(st->via_iconvstr);
            consume_char(c, *inbytesleft);
            break;
        case step_end::stop:
            return static_cast<size_t>(st->num_non_identical);
        case step_end::fail:
            return end_with_failure(c);
        }
        if (*inbytesleft == 0)
            break;
        if (kernel != nullptr && *inbytesleft <= offer_at) {
            const size_t taken = offer_run(st, kernel, inbuf, inbytesleft, outbuf, outbytesleft);
            if (*inbytesleft == 0)
                break;
            if (taken >= RUN_TAKEN_LONG) {
                backoff = RUN_BACKOFF_FIRST;
                offer_at = *inbytesleft;
            } else {
                offer_at = *inbytesleft > backoff ? *inbytesleft - backoff : 0;
                backoff = backoff < RUN_BACKOFF_MOST ? 2 * backoff : RUN_BACKOFF_MOST;
            }
        }
    }
    return static_cast<size_t>(st->num_non_identical);
}

// A converting call (input given).
[[gnu::noinline]] size_t generic_iconv_convert(conv_state *st, const char **inbuf, size_t *inbytesleft, char **outbuf,
                                               size_t *outbytesleft)
{
    st->num_non_identical = 0;
    st->_errno = 0;
    errno = 0;
    if (*inbytesleft == 0)
        return 0;

    // A short line is mostly one run that its kernel takes whole: that
    // call stays out of the loop, whose frame costs more than the run's
    // own commit.
    const run_kernel_fn kernel = run_kernel_for_call(st);
    if (kernel != nullptr) {
        offer_run(st, kernel, inbuf, inbytesleft, outbuf, outbytesleft);
        if (*inbytesleft == 0)
            return static_cast<size_t>(st->num_non_identical);
    }
    return convert_steps(st, inbuf, inbytesleft, outbuf, outbytesleft, kernel);
}

} // namespace

namespace {

// The transliteration library, resolved once per process: looking for it
// (or loading it) at every open would cost more than converting a short
// line. The process keeps it until the module is unloaded.
class translit_binding {
public:
    translit_binding()
    {
        // A missing library is an ordinary state; loading one must not
        // disturb the errno of the open that happens to come first.
        const int saved_errno = errno;
        lib_ = dlopen(ICV_TRANSLIT_PATH, RTLD_LAZY);
        if (lib_)
            fn_ = reinterpret_cast<translit_fn>(dlsym(lib_, "transliterate"));
        errno = saved_errno;
    }
    ~translit_binding()
    {
        const int saved_errno = errno;
        if (lib_)
            dlclose(lib_);
        errno = saved_errno;
    }
    translit_binding(const translit_binding &) = delete;
    translit_binding &operator=(const translit_binding &) = delete;

    void *lib() const { return lib_; }
    translit_fn fn() const { return fn_; }

private:
    void *lib_ = nullptr;
    translit_fn fn_ = nullptr;
};

const translit_binding &process_translit()
{
    static const translit_binding binding;  // initialised once, thread-safely
    return binding;
}

// The open after its preconditions: the private states (in place when
// the pointers already point at blocks), then the library.
int open_checked(conv_state *st)
{
    int ret = 1;
    if (st->from_enc->init_udata)
        ret = st->from_enc->init_udata(&st->from_enc_udata) > 0 ? 1 : 0;
    if (st->to_enc->init_udata && ret == 1)
        ret = st->to_enc->init_udata(&st->to_enc_udata) > 0 ? 1 : 0;

    const translit_binding &translit = process_translit();
    st->translit_lib = translit.lib();
    st->translit = translit.fn();
    return ret;
}

// Zeroes an object of a few hundred bytes with plain vector stores. For
// such sizes compilers choose the string instruction (rep stos), whose
// start-up alone costs a quarter of a string call on a short line; written
// out store by store, so that no loop is turned back into it.
#if defined(__SSE2__)
template <size_t... K> inline void store_zero_vectors(unsigned char *p, std::index_sequence<K...>)
{
    const __m128i zero = _mm_setzero_si128();
    (_mm_storeu_si128(reinterpret_cast<__m128i *>(p + 16 * K), zero), ...);
}
#endif

template <class T> inline void zero_small(T *object)
{
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 512);
    unsigned char *p = reinterpret_cast<unsigned char *>(object);
#if defined(__SSE2__)
    store_zero_vectors(p, std::make_index_sequence<sizeof(T) / 16>{});
    if constexpr (sizeof(T) % 16 != 0)
        std::memset(p + sizeof(T) / 16 * 16, 0, sizeof(T) % 16);
#else
    std::memset(p, 0, sizeof(T));
#endif
}

// A block of the frame for an encoding that declares its size, else null
// (init_udata then allocates one).
void *frame_block(const encoding_desc *enc, unsigned char *block)
{
    const encoding_extras *extras = encoding_extras_of(enc);
    if (enc->init_udata == nullptr || extras == nullptr || extras->udata_size == 0 ||
        extras->udata_size > FRAME_UDATA_SIZE)
        return nullptr;
    return block;
}

}  // namespace

int generic_frame_open(frame_descriptor *fd, const encoding_desc *from, const encoding_desc *to)
{
    // The zeroed record that an open entry allocates, and the zeroed block
    // that init_udata allocates.
    zero_small(fd);
    conv_state *st = &fd->st;
    st->from_enc = from;
    st->to_enc = to;
    st->from_enc_udata = frame_block(from, fd->udata[0]);
    st->to_enc_udata = frame_block(to, fd->udata[1]);
    return open_checked(st);
}

frame_plan generic_frame_plan(const encoding_desc *from, const encoding_desc *to)
{
    frame_plan plan{};
    plan.from = from;
    plan.to = to;
    const encoding_desc *const sides[2] = {from, to};
    for (int k = 0; k < 2; ++k) {
        void *block = frame_block(sides[k], plan.blocks[k]);
        // A pair with a side that allocates, or whose block init_udata does
        // not report as opened, is opened by generic_frame_open each time.
        plan.opened[k] = block != nullptr && sides[k]->init_udata(&block) > 0 && block == plan.blocks[k];
    }
    const translit_binding &translit = process_translit();
    plan.translit_lib = translit.lib();
    plan.translit = translit.fn();
    return plan;
}

namespace {

inline int open_planned(frame_descriptor *fd, const frame_plan &plan)
{
    if (!plan.opened[0] || !plan.opened[1])
        return generic_frame_open(fd, plan.from, plan.to);
    zero_small(fd);
    conv_state *st = &fd->st;
    st->from_enc = plan.from;
    st->to_enc = plan.to;
    static_assert(sizeof fd->udata == sizeof plan.blocks);
    std::memcpy(fd->udata, plan.blocks, sizeof fd->udata);
    st->from_enc_udata = fd->udata[0];
    st->to_enc_udata = fd->udata[1];
    st->translit_lib = plan.translit_lib;
    st->translit = plan.translit;
    return 1;
}

inline void close_frame(frame_descriptor *fd)
{
    conv_state *st = &fd->st;
    if (st->from_enc_udata != fd->udata[0] || st->to_enc_udata != fd->udata[1]) {
        // Only a block that an encoding allocated is freed.
        const int saved_errno = errno;
        if (st->from_enc_udata != fd->udata[0])
            free(st->from_enc_udata);
        if (st->to_enc_udata != fd->udata[1])
            free(st->to_enc_udata);
        errno = saved_errno;
    }
    st->from_enc_udata = nullptr;
    st->to_enc_udata = nullptr;
    st->translit_lib = nullptr;
    st->translit = nullptr;
}

inline size_t finish(conv_state *st, char **outbuf, size_t *outbytesleft)
{
    st->_errno = 0;
    if (outbuf == nullptr || *outbuf == nullptr)
        return 0;
    if (held_compose_count(st) != 0)
        ICV_ASSERT(st->from_enc != st->to_enc);
    if (reset_output(st, outbuf, outbytesleft, false) != 0)
        return static_cast<size_t>(-1);
    st->_errno = 0;
    return 0;
}

}  // namespace

int generic_frame_open_planned(frame_descriptor *fd, const frame_plan &plan)
{
    return open_planned(fd, plan);
}

void generic_frame_close(frame_descriptor *fd)
{
    close_frame(fd);
}

size_t generic_iconv_finish(conv_state *st, char **outbuf, size_t *outbytesleft)
{
    return finish(st, outbuf, outbytesleft);
}

size_t generic_iconvstr(const frame_plan &plan, const char *inarray, size_t *inlen, char *outarray, size_t *outlen,
                        int flags)
{
    // A descriptor of the call's own, in its frame: opened as _icv_open_attr
    // would open it, with nothing allocated for the encodings that say how
    // large their private states are. Open, conversion, final reset and
    // close are one function here, so that a short string pays one call.
    frame_descriptor fd;
    conv_state *st = &fd.st;
    if (open_planned(&fd, plan) == 0) {
        close_frame(&fd);  // errno stays what init_udata set (ENOMEM)
        return static_cast<size_t>(-1);
    }
    st->flags = flags & ICONVSTR_FLAG_MASK;
    st->via_iconvstr = 1;

    // The engine advances these copies; the caller's pointers never move.
    const char *in = inarray;
    char *out = outarray;
    size_t ret = _generic_iconv(st, &in, inlen, &out, outlen);

    // The reset's output ends the string; the frame is closed after it, so
    // its states need not be put back.
    const int e = st->_errno;
    if (e == 0) {
        if (finish(st, &out, outlen) == static_cast<size_t>(-1))
            ret = static_cast<size_t>(-1);
    } else if (e == EILSEQ || e == EINVAL) {
        finish(st, &out, outlen);
        errno = e;
    }
    close_frame(&fd);
    return ret;
}

extern "C" {

ICV_EXPORT int _generic_iconv_open(conv_state *st)
{
    ICV_ASSERT(st != NULL && st->from_enc_udata == NULL && st->to_enc_udata == NULL);
    ICV_ASSERT(!st->from_wchar || !st->to_wchar);
    // The expressions are reported as written, so their spacing stays.
    // clang-format off
    ICV_ASSERT(st->from_wchar? (NULL != st->from_enc->read_wchar): 1);
    ICV_ASSERT(st->to_wchar? (NULL != st->to_enc->output_wchar): 1);
    // clang-format on
    return open_checked(st);
}

ICV_EXPORT void _generic_iconv_close(conv_state *st)
{
    int saved_errno = errno;
    if (st->from_enc_udata) {
        free(st->from_enc_udata);
        st->from_enc_udata = nullptr;
    }
    if (st->to_enc_udata) {
        free(st->to_enc_udata);
        st->to_enc_udata = nullptr;
    }
    // The library belongs to the process, not to the descriptor.
    st->translit_lib = nullptr;
    st->translit = nullptr;
    errno = saved_errno;
}

ICV_EXPORT size_t _generic_iconv(conv_state *cd, const char **inbuf, size_t *inbytesleft, char **outbuf,
                                 size_t *outbytesleft)
{
    // The failure value of open is no descriptor either.
    if (cd == nullptr || cd == reinterpret_cast<conv_state *>(-1))
        return fail_with(EBADF);
    // Both paths are calls of their own, so that this one sets up no frame.
    if (inbuf == nullptr || *inbuf == nullptr)
        return generic_iconv_reset(cd, outbuf, outbytesleft);
    return generic_iconv_convert(cd, inbuf, inbytesleft, outbuf, outbytesleft);
}

}  // extern "C"
