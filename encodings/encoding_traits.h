// What each encoding of encodings.def is to the engine and to hosts: the
// descriptors it exports, and the record of traits that each encoding's
// header defines beside its descriptor as `inline constexpr encoding_traits
// <id>_traits`. encodings/encodings.h expands the list into the look-ups.
#pragma once

#include "generic_iconv/generic_iconv.h"

// Each encoding's descriptor, under the name that its modules export.
extern "C" {
#define ICV_ENCODING(id, desc, ...) ICV_EXPORT extern const encoding_desc desc;
#include "encodings/encodings.def"
}

// What a private block means between calls, asked of one side of a
// descriptor; the block is never null. Read from the encoding's header
// alone, so that hosts that do not link the engine can ask them.
using udata_query_fn = bool (*)(const void *udata);

struct encoding_traits {
    const encoding_desc *desc;
    // What the engine may ask beyond the descriptor's slots, the size of
    // the private block among them.
    encoding_extras extras;
    // As a source: converts what comes next as after open or reset.
    udata_query_fn source_in_initial_state;
    // As a target: writes what comes next as after open or reset.
    udata_query_fn target_in_initial_state;
    // As a target: a flush writes nothing to undo a shift.
    udata_query_fn target_in_initial_shift;
};

// For the encodings whose block keeps nothing on one side.
inline bool udata_always_initial(const void *)
{
    return true;
}
