// The kernel of each family of kernels.def for the tier in force.
#include "encodings/kernels/kernel_tier.h"
#include "encodings/kernels/run_kernels.h"

namespace {

// A tier's kernel of a family, or null where this build has no such tier
// (never in force there: kernel_tier_supported says no).
#if defined(__x86_64__)
#define ICV_KERNEL_avx512(family) family##_avx512
#define ICV_KERNEL_avx2(family)   family##_avx2
#else
#define ICV_KERNEL_avx512(family) nullptr
#define ICV_KERNEL_avx2(family)   nullptr
#endif
#if defined(__x86_64__) || defined(ICV_WASM_SIMD)
#define ICV_KERNEL_ssse3(family) family##_ssse3
#define ICV_KERNEL_sse2(family)  family##_sse2
#else
#define ICV_KERNEL_ssse3(family) nullptr
#define ICV_KERNEL_sse2(family)  nullptr
#endif

constexpr unsigned TIERS = static_cast<unsigned>(kernel_tier::avx512) + 1;

// Each family's kernels, by tier.
constexpr run_kernel_fn FAMILIES[][TIERS] = {
#define ICV_PAIR_KERNELS(from, to, family)                                                                             \
    {family##_scalar, ICV_KERNEL_sse2(family), ICV_KERNEL_ssse3(family), ICV_KERNEL_avx2(family),                      \
     ICV_KERNEL_avx512(family)},
#include "encodings/kernels/kernels.def"
};
static_assert(static_cast<int>(kernel_tier::scalar) == 0 && static_cast<int>(kernel_tier::sse2) == 1 &&
                  static_cast<int>(kernel_tier::ssse3) == 2 && static_cast<int>(kernel_tier::avx2) == 3,
              "FAMILIES lists the tiers in kernel_tier's order");
constexpr size_t FAMILY_COUNT = sizeof FAMILIES / sizeof FAMILIES[0];
static_assert(FAMILY_COUNT == static_cast<size_t>(kernel_family::count), "a row for every family");

struct chosen_kernels {
    run_kernel_fn of[FAMILY_COUNT];
};

chosen_kernels kernels_of(kernel_tier t)
{
    chosen_kernels c{};
    for (size_t f = 0; f < FAMILY_COUNT; ++f) {
        const run_kernel_fn k = FAMILIES[f][static_cast<unsigned>(t)];
        c.of[f] = k != nullptr ? k : FAMILIES[f][0];
    }
    return c;
}

}  // namespace

run_kernel_fn family_run_kernel(kernel_family family)
{
    // Chosen once per process (see kernel_tier.cpp), then only read.
    static const chosen_kernels chosen = kernels_of(icv_kernel_tier());
    return chosen.of[static_cast<size_t>(family)];
}
