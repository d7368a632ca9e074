// The generic conversion engine: descriptor life cycle, the conversion loop
// and its policies for bad input, hex text in both directions, and
// composition. It knows encodings only through their descriptors.
#include "generic_iconv/generic_iconv.h"

#include <dlfcn.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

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
        // A reader keeps no bytes for a character cut short; its hex text
        // is that of the bytes left, so that none is lost.
        const bool kept = st->ilseq_len != 0 && cut_len == 0;
        const unsigned char *bytes = kept ? st->ilseq_bytes : pos;
        size_t count = kept ? st->ilseq_len : (cut_len ? cut_len : read_count);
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

// Held hex-text incs as target incs: converted between two encodings, as
// they are when one descriptor reads and writes. Returns their byte length.
int held_as_target(conv_state *st, uint32_t *out)
{
    const int len = st->hexres_len * 4;
    if (st->from_enc == st->to_enc) {
        std::memcpy(out, st->hexres_buf, static_cast<size_t>(len));
        return len;
    }
    int out_len = 0;
    incs_to_incs(st, out, &out_len, st->hexres_buf, len);
    return out_len;
}

enum class hexres_result { mismatch, complete, input_used_up };

// Incs held from an earlier call that turn out not to be hex text become at
// most this many target incs; they go out in one run with the character
// that broke the sequence.
constexpr int HELD_RUN_INCS = 6 * UCS4_AREA;

// Looks for hex text ("IL--" or "NI--" and two digits) at the input
// position, continuing a sequence held from an earlier call.
hexres_result hex_restore(conv_state *st, uint32_t *buf, const unsigned char **inpos, size_t *inleft,
                          char **outbuf, size_t *outbytesleft, uint32_t *held_run, int *held_run_len)
{
    const encoding_desc *fe = st->from_enc;
    const int held = st->hexres_len;
    std::memcpy(buf, st->hexres_buf, sizeof(uint32_t) * held);
    int i = held;
    const unsigned char *pos = *inpos;
    size_t left = *inleft;
    bool matching = true;

    while (i < 6 && left > 0) {
        uint32_t inc = NO_CHAR;
        int n = read_one(st, pos, left, &inc);
        buf[i] = inc;
        st->hexres_buf[st->hexres_len] = inc;
        if (st->_errno != 0 || n <= 0) {
            matching = false;
            break;
        }
        const uint32_t *prefix = nullptr;
        if ((st->flags & NONID_FROM_HEX) && fe->non_id_replace_prefix &&
            st->hexres_buf[0] == fe->non_id_replace_prefix[0])
            prefix = fe->non_id_replace_prefix;
        if ((st->flags & ILLEGAL_FROM_HEX) && fe->illegal_replace_prefix &&
            st->hexres_buf[0] == fe->illegal_replace_prefix[0])
            prefix = fe->illegal_replace_prefix;
        bool accepted = prefix != nullptr &&
                        (i < 4 ? inc == prefix[i] : (fe->hex_to_int && fe->hex_to_int(inc) != -1));
        if (!accepted) {
            matching = false;
            break;
        }
        pos += n;
        left -= static_cast<size_t>(n);
        ++i;
        ++st->hexres_len;
    }

    if (matching && i == 6) {
        **outbuf = static_cast<char>(toDecml(fe, buf[4], buf[5]));
        ++*outbuf;
        --*outbytesleft;
        *inpos = pos;
        *inleft = left;
        st->hexres_len = 0;
        return hexres_result::complete;
    }
    if (matching) {
        *inpos = pos;
        *inleft = left;
        return hexres_result::input_used_up;
    }

    // Mismatch: what was held from earlier calls is ordinary text after all.
    // It stays held until it is written together with the character that
    // broke the sequence, so a failed step leaves it held for the retry.
    st->hexres_len = held;
    if (held > 0)
        *held_run_len = held_as_target(st, held_run);
    if (fe->restore_udata)
        fe->restore_udata(st->from_enc_udata);
    st->_errno = 0;
    return hexres_result::mismatch;
}

size_t generic_iconv_reset(conv_state *st, char **outbuf, size_t *outbytesleft)
{
    const encoding_desc *fe = st->from_enc;
    const encoding_desc *te = st->to_enc;
    st->_errno = 0;

    if (outbuf != nullptr && *outbuf != nullptr) {
        uint32_t buf[CHAR_BUF_INCS];
        if (fe->restore_udata)
            fe->restore_udata(st->from_enc_udata);

        if (st->hexres_len != 0) {
            generic_output_str(st, buf, held_as_target(st, buf), outbuf, outbytesleft);
            if (st->_errno == E2BIG) {
                errno = E2BIG;
                return static_cast<size_t>(-1);
            }
            st->hexres_len = 0;
        }

        if (st->compose_len != 0) {
            ICV_ASSERT(st->from_enc != st->to_enc);
            int len = 0;
            incs_to_incs(st, buf, &len, st->compose_buf, st->compose_len * 4);
            generic_output_str(st, buf, len, outbuf, outbytesleft);
            if (st->_errno == E2BIG) {
                errno = E2BIG;
                return static_cast<size_t>(-1);
            }
            st->compose_len = 0;
        }

        if (te->reset_shift_state) {
            int n = te->reset_shift_state(st, reinterpret_cast<unsigned char *>(*outbuf), *outbytesleft);
            if (st->_errno == E2BIG) {
                errno = E2BIG;
                return static_cast<size_t>(-1);
            }
            if (n > 0) {
                *outbuf += n;
                *outbytesleft -= static_cast<size_t>(n);
            }
        }
    }

    st->_errno = 0;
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
        int m = compose_match(st->compose_buf, held, st->compose_tbl, st->compose_tbl_len, &composed);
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
    for (int reads = 0;; ++reads) {
        uint32_t c = NO_CHAR;
        int n = rd(st, pos, left, &c);
        if (reads == 0) {
            first_inc = c;
            first_count = n;
        }
        if (st->_errno != 0 || c == NO_CHAR) {
            if (reads == 0) {
                // Nothing to gather: the loop sees this read as it is, and
                // values held from an earlier call stay held.
                *inc = c;
                return n;
            }
            // A later read breaks the sequence; the loop meets its error or
            // its escape bytes again when it reads on.
            st->_errno = 0;
            break;
        }
        pos += n;
        left -= static_cast<size_t>(n);
        st->compose_buf[st->compose_len++] = c;
        uint32_t composed = 0;
        int m = compose_match(st->compose_buf, st->compose_len, st->compose_tbl, st->compose_tbl_len, &composed);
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
        rd(st, inbuf, inbytesleft, &again);
    }
    *inc = first_inc;
    return first_count;
}

extern "C" {

ICV_EXPORT int _generic_iconv_open(conv_state *st)
{
    ICV_ASSERT(st != NULL && st->from_enc_udata == NULL && st->to_enc_udata == NULL);
    ICV_ASSERT(!st->from_wchar || !st->to_wchar);
    ICV_ASSERT(st->from_wchar? (NULL != st->from_enc->read_wchar): 1);
    ICV_ASSERT(st->to_wchar? (NULL != st->to_enc->output_wchar): 1);

    int ret = 1;
    if (st->from_enc->init_udata)
        ret = st->from_enc->init_udata(&st->from_enc_udata) > 0 ? 1 : 0;
    if (st->to_enc->init_udata && ret == 1)
        ret = st->to_enc->init_udata(&st->to_enc_udata) > 0 ? 1 : 0;

    // A missing library is an ordinary state; it must not disturb the errno
    // that a failed init_udata left for the caller.
    int saved_errno = errno;
    st->translit_lib = dlopen(ICV_TRANSLIT_PATH, RTLD_LAZY);
    if (st->translit_lib)
        st->translit = reinterpret_cast<translit_fn>(dlsym(st->translit_lib, "transliterate"));
    errno = saved_errno;
    return ret;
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
    if (st->translit_lib) {
        dlclose(st->translit_lib);
        st->translit_lib = nullptr;
        st->translit = nullptr;
    }
    errno = saved_errno;
}

ICV_EXPORT size_t _generic_iconv(conv_state *cd, const char **inbuf, size_t *inbytesleft, char **outbuf,
                                 size_t *outbytesleft)
{
    if (cd == nullptr) {
        errno = EBADF;
        return static_cast<size_t>(-1);
    }
    if (inbuf == nullptr || *inbuf == nullptr)
        return generic_iconv_reset(cd, outbuf, outbytesleft);

    conv_state *const st = cd;
    const encoding_desc *const fe = st->from_enc;
    const encoding_desc *const te = st->to_enc;

    st->num_non_identical = 0;
    st->_errno = 0;
    errno = 0;

    uint32_t buf[CHAR_BUF_INCS];
    uint32_t ucs4[UCS4_AREA];
    // Held hex-text incs released in this step, then the step's own incs.
    uint32_t held_run[HELD_RUN_INCS];
    uint32_t run[HELD_RUN_INCS + CHAR_BUF_INCS];
    int held_run_len = 0;
    // A composition in progress is part of the source state: a character
    // that fails must leave it as it was before the character.
    uint32_t compose_snapshot[4] = {};
    int compose_snapshot_len = 0;
    const bool keeps_bytes = (st->flags & (ILLEGAL_TO_HEX | NONID_TO_HEX)) != 0;
    unsigned char ilseq_snapshot[sizeof st->ilseq_bytes];
    uint32_t ilseq_snapshot_len = 0;
    auto restore_ilseq = [&] {
        if (keeps_bytes) {
            std::memcpy(st->ilseq_bytes, ilseq_snapshot, ilseq_snapshot_len);
            st->ilseq_len = ilseq_snapshot_len;
        }
    };

    // Writes what the step produced, all or nothing; E2BIG in _errno when it
    // does not fit.
    auto write_step = [&](const uint32_t *incs, int len) {
        if (held_run_len == 0) {
            if (len > 0)
                generic_output_str(st, incs, len, outbuf, outbytesleft);
            return;
        }
        std::memcpy(run, held_run, static_cast<size_t>(held_run_len));
        if (len > 0)
            std::memcpy(run + held_run_len / 4, incs, static_cast<size_t>(len));
        generic_output_str(st, run, held_run_len + len, outbuf, outbytesleft);
        if (st->_errno != E2BIG) {
            st->hexres_len = 0;
            held_run_len = 0;
        }
    };

    size_t src_len = *inbytesleft;
    while (src_len > 0 && *outbytesleft > 0) {
        const unsigned char *pos = reinterpret_cast<const unsigned char *>(*inbuf);
        uint32_t inc = NO_CHAR;
        size_t read_count = 0;
        int out_len = 0;
        int ucs4_len = 0;
        held_run_len = 0;

        if (fe->save_udata)
            fe->save_udata(st->from_enc_udata);
        if (st->compose_tbl != nullptr) {
            compose_snapshot_len = st->compose_len;
            std::memcpy(compose_snapshot, st->compose_buf, sizeof compose_snapshot);
        }
        // The decoder's record of source bytes for hex text is part of the
        // source state too: kept across characters that produced none, and
        // rebuilt by every read.
        if (keeps_bytes) {
            ilseq_snapshot_len = st->ilseq_len;
            std::memcpy(ilseq_snapshot, st->ilseq_bytes, ilseq_snapshot_len);
        }

        if (st->flags & (ILLEGAL_FROM_HEX | NONID_FROM_HEX)) {
            const unsigned char *hpos = pos;
            size_t hleft = src_len;
            hexres_result r = hex_restore(st, buf, &hpos, &hleft, outbuf, outbytesleft, held_run, &held_run_len);
            if (r == hexres_result::complete) {
                *inbuf = reinterpret_cast<const char *>(hpos);
                *inbytesleft = hleft;
                src_len = hleft;
                continue;
            }
            if (r == hexres_result::input_used_up) {
                *inbuf = reinterpret_cast<const char *>(hpos);
                *inbytesleft = 0;
                src_len = hleft;
                ICV_ASSERT(src_len == 0);
                break;
            }
            // No hex text here: read the character normally, as if the
            // restoration had not looked ahead.
            restore_ilseq();
        }

        int n;
        if (st->compose_tbl != nullptr && st->compose_mode == 0)
            n = generic_read_compose_char(st, pos, read_window(src_len), &inc);
        else
            n = read_step_char(st, pos, src_len, &inc);
        read_count = n > 0 ? static_cast<size_t>(n) : 0;

        if (st->_errno != 0) {
            const bool truncated = st->_errno == EINVAL;
            if (!(st->_errno == EILSEQ || (truncated && st->via_iconvstr)))
                break;
            if (!apply_illegal_policy(st, buf, &out_len, pos, read_count, true, truncated ? src_len : 0))
                break;
            write_step(buf, out_len);
            if (st->_errno == E2BIG)
                break;
            if (truncated) {
                ICV_ASSERT(st->via_iconvstr);
                read_count = *inbytesleft;
            }
        } else if (inc == NO_CHAR) {
            // Only escape, shift or byte-order bytes: the decoder's record of
            // them carries over to the next character.
            write_step(nullptr, 0);
            if (st->_errno == E2BIG)
                break;
            *inbuf += read_count;
            *inbytesleft -= read_count;
            src_len = *inbytesleft;
            continue;
        } else {
            if (inc == 0) {
                if (st->via_iconvstr) {
                    // The NUL ends the string, or is skipped; either way
                    // nothing is written for it.
                    write_step(nullptr, 0);
                    if (st->_errno == E2BIG || !(st->flags & NUL_SKIP))
                        break;
                } else {
                    buf[0] = 0;
                    out_len = 4;
                }
            } else if (fe == te) {
                buf[0] = inc;
                out_len = 4;
            } else if (st->inc_to_inc) {
                int r = st->inc_to_inc(buf, inc);
                if (r == -1) {
                    if (!apply_illegal_policy(st, buf, &out_len, pos, read_count, false))
                        break;
                } else if (r == 0) {
                    fe->inc_to_ucs4(ucs4, &ucs4_len, inc);
                    process_non_identical(st, buf, &out_len, pos, read_count, ucs4, ucs4_len);
                } else {
                    out_len = 4;
                }
            } else if (fe->inc_to_ucs4(ucs4, &ucs4_len, inc) <= 0) {
                if (!apply_illegal_policy(st, buf, &out_len, pos, read_count, false))
                    break;
            } else {
                out_len = te->ucs4_to_inc(buf, ucs4, ucs4_len);
                if (out_len <= 0)
                    process_non_identical(st, buf, &out_len, pos, read_count, ucs4, ucs4_len);
            }
            if (out_len > 0 || held_run_len > 0) {
                write_step(buf, out_len);
                if (st->_errno == E2BIG)
                    break;
            }
        }

        st->ilseq_len = 0;
        *inbuf += read_count;
        *inbytesleft -= read_count;
        src_len = *inbytesleft;
    }

    if (st->_errno != 0) {
        if (fe->restore_udata)
            fe->restore_udata(st->from_enc_udata);
        if (st->compose_tbl != nullptr) {
            st->compose_len = compose_snapshot_len;
            std::memcpy(st->compose_buf, compose_snapshot, sizeof compose_snapshot);
        }
        restore_ilseq();
        errno = st->_errno;
        return static_cast<size_t>(-1);
    }
    if (*inbytesleft > 0 && *outbytesleft == 0) {
        st->_errno = E2BIG;
        errno = E2BIG;
        return static_cast<size_t>(-1);
    }
    return static_cast<size_t>(st->num_non_identical);
}

} // extern "C"
