// The kernel of each direction for the tier in force.
#include "encodings/kernels/kernel_tier.h"
#include "encodings/kernels/run_kernels.h"

namespace {

// Maps a conversion direction to a function pointer: the first call fixes one row of three for the
// process's tier, and later calls just pick a field.
struct tier_kernels {
    run_kernel_fn forward;
    run_kernel_fn reverse;
    run_kernel_fn from_utf8;
};

tier_kernels kernels_of(kernel_tier t)
{
    switch (t) {
#if defined(__x86_64__)
    case kernel_tier::avx512:
        // Filled by position with one shared pointer type, so swapped entries would still compile
        // and convert the wrong way.
        return {iso2022kr_ucs2le_avx512, ucs2le_iso2022kr_avx512, utf8_iso2022kr_avx512};
    case kernel_tier::avx2:
        return {iso2022kr_ucs2le_avx2, ucs2le_iso2022kr_avx2, utf8_iso2022kr_avx2};
#endif
#if defined(__x86_64__) || defined(ICV_WASM_SIMD)
    case kernel_tier::ssse3:
        return {iso2022kr_ucs2le_ssse3, ucs2le_iso2022kr_ssse3, utf8_iso2022kr_ssse3};
    case kernel_tier::sse2:
        return {iso2022kr_ucs2le_sse2, ucs2le_iso2022kr_sse2, utf8_iso2022kr_sse2};
#endif
    // Takes scalar and any tier whose case the conditions above leave out of the build.
    default:
        return {iso2022kr_ucs2le_scalar, ucs2le_iso2022kr_scalar, utf8_iso2022kr_scalar};
    }
}

} // namespace

run_kernel_fn iso2022kr_run_kernel(run_direction dir)
{
    // Chosen once per process (see kernel_tier.cpp), then only read.
    static const tier_kernels chosen = kernels_of(icv_kernel_tier());
    if (dir == run_direction::utf8_to_iso2022kr)
        return chosen.from_utf8;
    // Only ucs2le_to_iso2022kr remains for reverse; a new direction would silently land there too.
    return dir == run_direction::iso2022kr_to_ucs2le ? chosen.forward : chosen.reverse;
}
