// The C interface of the WebAssembly build: descriptors of the two pairs
// for the JavaScript package, which allocates its buffers in this module's
// memory and converts through these calls. Every result comes from the
// engine as the C modules run it; what is added here is the replacement
// of bad input by U+FFFD, which JavaScript callers expect, placed where
// the engine's own replacement policy puts its '?'.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "encodings/encoding_traits.h"
#include "encodings/kernels/kernel_tier.h"
#include "generic_iconv/generic_iconv.h"

#define ICVJS_EXPORT extern "C" __attribute__((visibility("default"), used))

namespace {

enum direction : int { to_ucs2le = 0, from_ucs2le = 1 };
// What becomes of bad input (JavaScript's policies).
enum policy : int { fatal = 0, replace = 1 };
// What a call returns: all taken, the output full, bad input (the fatal
// policy), a character cut short at the end of a chunk that is not the last.
enum outcome : int { done = 0, full = 1, bad = 2, cut = 3 };

struct js_descriptor {
    conv_state st;
    int dir;
    int pol;
};

// Counts of the last call, read by the caller from this module's memory.
struct call_counts {
    uint32_t consumed;
    uint32_t written;
};
call_counts last;

const encoding_desc *source_of(int dir)
{
    return dir == to_ucs2le ? &iso2022kr_desc : &ucs2le_desc;
}
const encoding_desc *target_of(int dir)
{
    return dir == to_ucs2le ? &ucs2le_desc : &iso2022kr_desc;
}

// The flags a descriptor converts with between bad inputs: from UCS-2LE
// every bad unit (a lone surrogate) becomes '?', as the engine's
// replacement writes it; into UCS-2LE bad input stops the call, so that it
// can be told from a '?' of the text.
int base_flags(int dir)
{
    return dir == from_ucs2le ? BAD_TO_REPLACEMENT : 0;
}

// One converting call; errno of the engine (0, E2BIG, EILSEQ, EINVAL).
int convert_once(conv_state *st, const unsigned char **in, size_t *inleft, unsigned char **out, size_t *outleft)
{
    const char *ip = reinterpret_cast<const char *>(*in);
    char *op = reinterpret_cast<char *>(*out);
    _generic_iconv(st, &ip, inleft, &op, outleft);
    *in = reinterpret_cast<const unsigned char *>(ip);
    *out = reinterpret_cast<unsigned char *>(op);
    return st->_errno;
}

int outcome_of(int e)
{
    switch (e) {
    case 0:
        return done;
    case E2BIG:
        return full;
    case EINVAL:
        return cut;
    default:
        return bad;
    }
}

constexpr unsigned char REPLACEMENT_LE[2] = {0xFD, 0xFF};

// The bad character at *in through the engine's replacement policy, with
// room for its '?' alone, which then becomes U+FFFD: the engine decides how
// many bytes the bad character spans, as the C modules do when asked to
// replace. Shift bytes after it that write nothing go with it. The caller
// has room for U+FFFD. Returns the engine's errno after the step (E2BIG:
// the next character wants room).
int replace_one(js_descriptor *d, const unsigned char **in, size_t *inleft, unsigned char **out, size_t *outleft)
{
    conv_state *st = &d->st;
    st->flags = BAD_TO_REPLACEMENT;
    unsigned char *at = *out;
    size_t room = sizeof REPLACEMENT_LE;
    const int e = convert_once(st, in, inleft, out, &room);
    st->flags = base_flags(d->dir);
    *outleft -= sizeof REPLACEMENT_LE - room;
    if (*out == at + sizeof REPLACEMENT_LE)
        std::memcpy(at, REPLACEMENT_LE, sizeof REPLACEMENT_LE);
    return e;
}

}  // namespace

ICVJS_EXPORT void *icvjs_alloc(size_t n)
{
    return std::malloc(n == 0 ? 1 : n);
}

ICVJS_EXPORT void icvjs_free(void *p)
{
    std::free(p);
}

ICVJS_EXPORT const call_counts *icvjs_counts()
{
    return &last;
}

// A descriptor of one direction (0: ISO-2022-KR to UCS-2LE, 1: back) with
// a policy (0: bad input stops the call, 1: it becomes U+FFFD); null when
// the arguments are not these or memory runs out.
ICVJS_EXPORT js_descriptor *icvjs_open(int dir, int pol)
{
    if ((dir != to_ucs2le && dir != from_ucs2le) || (pol != fatal && pol != replace))
        return nullptr;
    js_descriptor *d = static_cast<js_descriptor *>(std::calloc(1, sizeof(js_descriptor)));
    if (d == nullptr)
        return nullptr;
    d->dir = dir;
    d->pol = pol;
    d->st.from_enc = source_of(dir);
    d->st.to_enc = target_of(dir);
    if (_generic_iconv_open(&d->st) == 0) {
        _generic_iconv_close(&d->st);
        std::free(d);
        return nullptr;
    }
    d->st.flags = base_flags(dir);
    return d;
}

ICVJS_EXPORT void icvjs_close(js_descriptor *d)
{
    if (d == nullptr)
        return;
    _generic_iconv_close(&d->st);
    std::free(d);
}

// Converts in[0..inlen) into out[0..outcap). With last_chunk set, input cut
// short at its end is bad input too (under replacement one U+FFFD for all
// of it). Returns an outcome; the counts say how far the call went.
ICVJS_EXPORT int icvjs_convert(js_descriptor *d, const unsigned char *in, size_t inlen, unsigned char *out,
                               size_t outcap, int last_chunk)
{
    const unsigned char *ip = in;
    const unsigned char *const in_end = in + inlen;
    unsigned char *op = out;
    size_t outleft = outcap;
    int e = 0;
    for (;;) {
        size_t inleft = static_cast<size_t>(in_end - ip);
        if (inleft == 0) {
            e = 0;
            break;
        }
        e = convert_once(&d->st, &ip, &inleft, &op, &outleft);
        if (e == EILSEQ && d->pol == replace) {
            if (outleft < sizeof REPLACEMENT_LE) {
                e = E2BIG;
                break;
            }
            inleft = static_cast<size_t>(in_end - ip);
            e = replace_one(d, &ip, &inleft, &op, &outleft);
            if (e == 0 || e == E2BIG)
                continue;  // the loop's next call reports the room it lacks
        }
        if (e == EINVAL && last_chunk) {
            if (d->pol == fatal) {
                e = EILSEQ;
            } else if (outleft >= sizeof REPLACEMENT_LE) {
                std::memcpy(op, REPLACEMENT_LE, sizeof REPLACEMENT_LE);
                op += sizeof REPLACEMENT_LE;
                outleft -= sizeof REPLACEMENT_LE;
                ip = in_end;
                e = 0;
            } else {
                e = E2BIG;
            }
        }
        if (e != 0 || ip == in_end)
            break;
    }
    last.consumed = static_cast<uint32_t>(ip - in);
    last.written = static_cast<uint32_t>(op - out);
    return outcome_of(e);
}

// What ends the output (the shift back to the initial state), into
// out[0..outcap), and the descriptor back at its initial state; with out
// null, the state alone. Returns done or full.
ICVJS_EXPORT int icvjs_reset(js_descriptor *d, unsigned char *out, size_t outcap)
{
    char *op = reinterpret_cast<char *>(out);
    size_t outleft = outcap;
    if (out == nullptr)
        _generic_iconv(&d->st, nullptr, nullptr, nullptr, nullptr);
    else
        _generic_iconv(&d->st, nullptr, nullptr, &op, &outleft);
    const int e = out == nullptr ? 0 : d->st._errno;
    last.consumed = 0;
    last.written = static_cast<uint32_t>(outcap - outleft);
    return e == 0 ? done : full;
}

// The run kernels' tier this module runs ("scalar", or "ssse3" for the
// SIMD128 build), as a NUL-terminated string in its memory.
ICVJS_EXPORT const char *icvjs_kernel_tier()
{
    return icv_kernel_tier_name();
}
