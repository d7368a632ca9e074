// What the encodings linked with the engine offer it beyond their
// descriptors' slots, found by descriptor.
#include "encodings/ISO2022-KR.h"
#include "encodings/UCS-2.h"
#include "encodings/UTF-8.h"
#include "encodings/kernels/run_kernels.h"
#include "generic_iconv/generic_iconv.h"

namespace {
// Only this encoding supplies the hook, because its encoder keeps a shift that raw bytes in the
// output make unknown. The values repeat those in iso2022kr_traits.extras, so change both
// together.
constexpr encoding_extras iso2022kr_extras = {
    .forget_output_shift = forget_iso2022kr_output_shift,
    .udata_size = sizeof(iso2022kr_udata),
};
constexpr encoding_extras ucs2_extras = {
    .forget_output_shift = nullptr,
    .udata_size = UNICODE_UDATA_SIZE,
};
constexpr encoding_extras utf8_extras = {
    .forget_output_shift = nullptr,
    .udata_size = sizeof(utf8_udata),
};
static_assert(sizeof(iso2022kr_udata) <= FRAME_UDATA_SIZE && alignof(iso2022kr_udata) <= alignof(std::max_align_t));
// UCS-2 gives its block only as a byte count, with no struct whose alignment could be checked.
static_assert(UNICODE_UDATA_SIZE <= FRAME_UDATA_SIZE);
static_assert(sizeof(utf8_udata) <= FRAME_UDATA_SIZE && alignof(utf8_udata) <= alignof(std::max_align_t));
} // namespace

// Matches by address, so a copy of a descriptor with equal contents gets null. The result points
// to a constant and is not to be freed.
const encoding_extras *encoding_extras_of(const encoding_desc *desc)
{
    if (desc == &iso2022kr_desc)
        return &iso2022kr_extras;
    if (desc == &ucs2le_desc)
        return &ucs2_extras;
    if (desc == &utf8_desc)
        return &utf8_extras;
    return nullptr;
}

// Chooses by the ordered pair of descriptors: UTF-8 to ISO-2022-KR has a direction, while the
// reverse yields null.
run_kernel_fn run_kernel_for_call(const conv_state *st)
{
#ifdef ICV_NO_RUN_KERNELS
    // Test builds that check the kernels against the per-character path.
    (void)st;
    return nullptr;
#else
    const encoding_desc *from = st->from_enc;
    const encoding_desc *to = st->to_enc;
    run_direction dir;
    if (from == &iso2022kr_desc && to == &ucs2le_desc)
        dir = run_direction::iso2022kr_to_ucs2le;
    else if (from == &ucs2le_desc && to == &iso2022kr_desc)
        dir = run_direction::ucs2le_to_iso2022kr;
    else if (from == &utf8_desc && to == &iso2022kr_desc)
        dir = run_direction::utf8_to_iso2022kr;
    else
        return nullptr;
    // Asked only once the pair has a direction; a refusal also yields null.
    return run_kernels_allowed_for_call(st) ? iso2022kr_run_kernel(dir) : nullptr;
#endif
}
