// What the encodings linked with the engine offer it beyond their
// descriptors' slots, found by descriptor: each encoding's extras from its
// traits (encodings.def), each pair's run kernels from kernels.def.
#include "encodings/encodings.h"
#include "encodings/kernels/run_kernels.h"
#include "generic_iconv/generic_iconv.h"

const encoding_extras *encoding_extras_of(const encoding_desc *desc)
{
#define ICV_ENCODING(id, ...)                                                                                          \
    if (desc == id##_traits.desc)                                                                                      \
        return &id##_traits.extras;
#include "encodings/encodings.def"
    return nullptr;
}

run_kernel_fn run_kernel_for_call(const conv_state *st)
{
#ifdef ICV_NO_RUN_KERNELS
    // Test builds that check the kernels against the per-character path.
    (void)st;
    return nullptr;
#else
    const encoding_desc *from = st->from_enc;
    const encoding_desc *to = st->to_enc;
#define ICV_PAIR_KERNELS(from_id, to_id, family)                                                                       \
    if (from == from_id##_traits.desc && to == to_id##_traits.desc)                                                    \
        return run_kernels_allowed_for_call(st) ? family_run_kernel(kernel_family::family) : nullptr;
#include "encodings/kernels/kernels.def"
    return nullptr;  // a pair without kernels
#endif
}
