// Entry points shared by every conversion module: everything but the open
// entry, which each module supplies to bind its pair of encodings.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/icv_assert.h"

extern "C" {

ICV_EXPORT extern const int _lib_version;
// The extern declaration before it gives this constant external linkage. A namespace-scope const
// is otherwise internal in C++, and a lookup by name would not find it.
const int _lib_version = 1;

ICV_EXPORT void *_icv_open(void);
ICV_EXPORT void _icv_close(void *cd);

ICV_EXPORT void *_icv_open_attr(int flags, void *reserved)
{
    (void)reserved;
    void *cd = _icv_open();
    // The flags are stored as given, without a mask, and only after a successful open, because the
    // failure value points to no record.
    if (cd != reinterpret_cast<void *>(-1))
        static_cast<conv_state *>(cd)->flags = flags;
    return cd;
}

ICV_EXPORT size_t _icv_iconv(void *cd, const char **inbuf, size_t *inbytesleft, char **outbuf,
                             size_t *outbytesleft)
{
    return _generic_iconv(static_cast<conv_state *>(cd), inbuf, inbytesleft, outbuf, outbytesleft);
}

ICV_EXPORT void _icv_close(void *cd)
{
    // The failure value of open is no descriptor either.
    if (cd == nullptr || cd == reinterpret_cast<void *>(-1)) {
        errno = EBADF;
        return;
    }
    _generic_iconv_close(static_cast<conv_state *>(cd));
    // The engine's close has to come first, since it works on the record that is freed here.
    free(cd);
}

ICV_EXPORT size_t _icv_iconvstr(const char *inarray, size_t *inlen, char *outarray, size_t *outlen, int flags)
{
    // What opening its descriptor does is worked out at the first call.
    static const frame_plan plan = generic_frame_plan(icv_module_pair.from, icv_module_pair.to);
    return generic_iconvstr(plan, inarray, inlen, outarray, outlen, flags);
}

ICV_EXPORT int _icv_iconvctl(void *cd, int request, void *arg)
{
    // A null argument ends the process instead of returning -1, and does so even when the request
    // is unknown, because this check comes first.
    ICV_ASSERT(cd != NULL && arg != NULL);
    conv_state *st = static_cast<conv_state *>(cd);
    int *value = static_cast<int *>(arg);
    // One unsigned comparison covers both ends of the range: request 7 gives 6 and passes, while 0
    // wraps to the largest unsigned value and is refused, as negative requests are.
    if (static_cast<unsigned>(request) - 1u > 6u) {
        errno = ENOTSUP;
        return -1;
    }
    switch (request) {
    case CTL_GET_FLAGS:
        *value = st->flags;
        break;
    // Either drop flag is enough for a 1, although CTL_SET_DROP changes both: flags of 0x0100
    // alone read as 1.
    case CTL_GET_DROP:
        *value = (st->flags & (ILLEGAL_DROP | NONID_DROP)) ? 1 : 0;
        break;
    case CTL_GET_TRANSLIT:
        *value = (st->flags & NONID_TRANSLIT) ? 1 : 0;
        break;
    case CTL_SET_FLAGS:
        st->flags = *value;
        break;
    case CTL_SET_DROP:
        if (*value)
            st->flags |= ILLEGAL_DROP | NONID_DROP;
        else
            st->flags &= ~(ILLEGAL_DROP | NONID_DROP);
        break;
    case CTL_SET_TRANSLIT:
        if (*value)
            st->flags |= NONID_TRANSLIT;
        else
            st->flags &= ~NONID_TRANSLIT;
        break;
    case CTL_GET_TRIVIAL:
        *value = st->trivial;
        break;
    }
    return 0;
}

} // extern "C"

void *icv_open_pair(const encoding_desc *from, const encoding_desc *to)
{
    // Zero-filled, but not by calloc (see ICV_MALLOC_UNCLEARED).
    conv_state *st = static_cast<conv_state *>(ICV_MALLOC_UNCLEARED(sizeof(conv_state)));
    if (st == nullptr) {
        errno = ENOMEM;
        return reinterpret_cast<void *>(-1);
    }
    memset(st, 0, sizeof *st);
    st->from_enc = from;
    st->to_enc = to;
    // The engine's open returns nonzero for success. After a 0, _icv_close both releases and frees
    // the record, so st must not be touched again.
    if (_generic_iconv_open(st) != 0)
        return st;
    _icv_close(st);
    return reinterpret_cast<void *>(-1);
}
