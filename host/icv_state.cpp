#include "host/icv_state.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "encodings/ISO2022-KR.h"
#include "encodings/UCS-2.h"
#include "encodings/UTF-8.h"
#include "generic_iconv/generic_iconv.h"

namespace icvhost {

namespace {

// The first 32-bit word of an encoding's private block; a missing block
// compares equal only to another missing one.
bool same_first_word(const void *a, const void *b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    uint32_t wa;
    uint32_t wb;
    std::memcpy(&wa, a, sizeof wa);
    std::memcpy(&wb, b, sizeof wb);
    return wa == wb;
}

// The first len entries of two arrays of capacity cap agree. A length
// outside 0..cap (the engine marks ended sequences in high bits) compares
// the whole arrays, which can only make the answer "different".
template <typename T> bool same_counted(const T *a, const T *b, long long len, size_t cap)
{
    const size_t n = len >= 0 && static_cast<unsigned long long>(len) <= cap ? static_cast<size_t>(len) : cap;
    return std::equal(a, a + n, b);
}

enum class Encoding { unknown, iso2022kr, ucs2le, utf8 };

// A descriptor is known by the name its module exports it under, which is
// part of the modules' interface; the module's own copy is what a
// conv_state points at, so the address alone cannot tell.
Encoding encoding_of(const encoding_desc *desc)
{
    Dl_info info;
    if (desc == nullptr || dladdr(desc, &info) == 0 || info.dli_sname == nullptr || info.dli_saddr != desc)
        return Encoding::unknown;
    if (std::strcmp(info.dli_sname, "iso2022kr_desc") == 0)
        return Encoding::iso2022kr;
    if (std::strcmp(info.dli_sname, "ucs2le_desc") == 0)
        return Encoding::ucs2le;
    if (std::strcmp(info.dli_sname, "utf8_desc") == 0)
        return Encoding::utf8;
    return Encoding::unknown;
}

enum class Side { source, target };

// Whether one encoding's private block, on one side of a descriptor, is in
// the state that open and reset give it, or one that converts alike.
bool side_in_initial_state(const encoding_desc *desc, const void *udata, Side side)
{
    if (udata == nullptr)
        return false;
    switch (encoding_of(desc)) {
    case Encoding::iso2022kr:
        return side == Side::source ? iso2022kr_decoder_in_initial_state(udata)
                                    : iso2022kr_encoder_in_initial_state(udata);
    case Encoding::ucs2le:
        return ucs2_state_of(udata) != ucs2_state::other;
    case Encoding::utf8:
        // The writer keeps no state.
        return side == Side::target || utf8_reader_in_initial_state(udata);
    case Encoding::unknown:
        break;
    }
    return false;
}

} // namespace

bool same_conversion_state(const conv_state *a, const conv_state *b)
{
    if (a == nullptr || b == nullptr)
        return false;
    // How the descriptors were opened and set.
    if (a->from_enc != b->from_enc || a->to_enc != b->to_enc || a->flags != b->flags ||
        a->from_wchar != b->from_wchar || a->to_wchar != b->to_wchar || a->trivial != b->trivial ||
        a->translit != b->translit || a->inc_to_inc != b->inc_to_inc || a->via_iconvstr != b->via_iconvstr ||
        a->compose_mode != b->compose_mode || a->compose_tbl != b->compose_tbl ||
        a->compose_tbl_len != b->compose_tbl_len)
        return false;
    // What is held across calls. The per-call fields (_errno and the count
    // of non-identical conversions) are set afresh by every call.
    if (a->compose_len != b->compose_len || a->hexres_len != b->hexres_len || a->ilseq_len != b->ilseq_len)
        return false;
    if (!same_counted(a->compose_buf, b->compose_buf, a->compose_len, std::size(a->compose_buf)) ||
        !same_counted(a->hexres_buf, b->hexres_buf, a->hexres_len, std::size(a->hexres_buf)) ||
        !same_counted(a->ilseq_bytes, b->ilseq_bytes, a->ilseq_len, std::size(a->ilseq_bytes)))
        return false;
    return same_first_word(a->from_enc_udata, b->from_enc_udata) && same_first_word(a->to_enc_udata, b->to_enc_udata);
}

bool in_initial_state(const conv_state *st)
{
    if (st == nullptr)
        return false;
    if (st->compose_len != 0 || st->hexres_len != 0 || st->ilseq_len != 0)
        return false;
    return side_in_initial_state(st->from_enc, st->from_enc_udata, Side::source) &&
           side_in_initial_state(st->to_enc, st->to_enc_udata, Side::target);
}

bool output_in_initial_shift(const conv_state *st)
{
    if (st == nullptr || st->to_enc_udata == nullptr)
        return false;
    switch (encoding_of(st->to_enc)) {
    case Encoding::iso2022kr:
        return iso2022kr_encoder_in_initial_shift(st->to_enc_udata);
    case Encoding::ucs2le:
    case Encoding::utf8:
        return true;
    case Encoding::unknown:
        break;
    }
    return false;
}

bool has_transliteration(const conv_state *st)
{
    return st != nullptr && st->translit != nullptr;
}

unsigned long long non_identical_in_last_call(const conv_state *st)
{
    return st == nullptr || st->num_non_identical < 0 ? 0 : static_cast<unsigned long long>(st->num_non_identical);
}

} // namespace icvhost
