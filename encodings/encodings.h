// Every encoding of encodings.def with its traits (encoding_traits.h), and
// the look-ups made from the list: by descriptor for code linked with the
// engine, by position in the list for hosts that are not.
#pragma once

#include <cstddef>

#include "encodings/ISO2022-KR.h"
#include "encodings/UCS-2.h"
#include "encodings/UTF-8.h"
#include "encodings/encoding_traits.h"

// Each encoding's private block fits a frame descriptor's (see
// frame_descriptor): a string call then allocates nothing.
#define ICV_ENCODING(id, descriptor, ...)                                                                              \
    static_assert(id##_traits.desc == &descriptor, #id "_traits describes " #descriptor);                              \
    static_assert(id##_traits.extras.udata_size <= FRAME_UDATA_SIZE, #id "'s private block fits a frame");
#include "encodings/encodings.def"

// The traits of an encoding, by its descriptor (the copy linked with the
// caller), or null. Only for code linked with the engine.
inline const encoding_traits *encoding_traits_of(const encoding_desc *desc)
{
#define ICV_ENCODING(id, ...)                                                                                          \
    if (desc == id##_traits.desc)                                                                                      \
        return &id##_traits;
#include "encodings/encodings.def"
    return nullptr;
}

// The state queries of every encoding, in the order of encodings.def (the
// order of icvreg::encodings()). Copied out of the traits as constants, so
// that a host that uses them needs none of the descriptors.
struct encoding_state_queries {
    udata_query_fn source_in_initial_state;
    udata_query_fn target_in_initial_state;
    udata_query_fn target_in_initial_shift;
};
inline constexpr encoding_state_queries ENCODING_STATE_QUERIES[] = {
#define ICV_ENCODING(id, ...)                                                                                          \
    {id##_traits.source_in_initial_state, id##_traits.target_in_initial_state, id##_traits.target_in_initial_shift},
#include "encodings/encodings.def"
};

// For code linked with the engine: whether a record's source side reads
// what comes next as after open or reset (false for a block it lacks or an
// encoding not in the list).
inline bool source_in_initial_state(const conv_state *st)
{
    const encoding_traits *t = encoding_traits_of(st->from_enc);
    return t != nullptr && st->from_enc_udata != nullptr && t->source_in_initial_state(st->from_enc_udata);
}
