// Which kernel tier runs. The choice is made once, the first time it is
// asked for, from the processor and ICV_KERNELS, and is read-only after
// that: every descriptor and thread of the process sees the same tier, and
// a conversion never depends on anything a caller did before it.
#include "encodings/kernels/kernel_tier.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *NAMES[] = {"scalar", "sse2", "ssse3", "avx2", "avx512"};
static_assert(sizeof NAMES / sizeof NAMES[0] == static_cast<int>(kernel_tier::avx512) + 1, "a name for every tier");
constexpr const char *TARGETS[] = {ICV_TIER_TARGET(scalar), ICV_TIER_TARGET(sse2), ICV_TIER_TARGET(ssse3),
                                   ICV_TIER_TARGET(avx2), ICV_TIER_TARGET(avx512)};
static_assert(sizeof TARGETS / sizeof TARGETS[0] == sizeof NAMES / sizeof NAMES[0], "features for every tier");

kernel_tier best_supported()
{
    for (int t = static_cast<int>(kernel_tier::avx512); t > 0; --t)
        if (kernel_tier_supported(static_cast<kernel_tier>(t)))
            return static_cast<kernel_tier>(t);
    return kernel_tier::scalar;
}

}  // namespace

const char *kernel_tier_name(kernel_tier t)
{
    return NAMES[static_cast<int>(t)];
}

const char *kernel_tier_target(kernel_tier t)
{
    return TARGETS[static_cast<int>(t)];
}

bool kernel_tier_runs_with(kernel_tier t, bool (*has)(std::string_view feature))
{
    std::string_view rest = kernel_tier_target(t);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        if (!has(rest.substr(0, comma)))
            return false;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return true;
}

// Every feature that a tier's string may name; __builtin_cpu_supports
// takes its name as a literal.
#define ICV_CPU_FEATURES(X)                                                                                            \
    X(sse2) X(ssse3) X(popcnt) X(avx2) X(bmi) X(bmi2) X(pclmul) X(avx512f) X(avx512bw) X(avx512vl) X(avx512vbmi2)

bool cpu_feature_known(std::string_view feature)
{
#define ICV_KNOWN(name) feature == #name ||
    return ICV_CPU_FEATURES(ICV_KNOWN) false;
#undef ICV_KNOWN
}

bool cpu_has_feature(std::string_view feature)
{
#if defined(__x86_64__) || defined(__i386__)
#define ICV_ASK(name)                                                                                                  \
    if (feature == #name)                                                                                              \
        return __builtin_cpu_supports(#name);
    ICV_CPU_FEATURES(ICV_ASK)
#undef ICV_ASK
#endif
    (void)feature;
    return false;
}

bool kernel_tier_supported(kernel_tier t)
{
#if defined(__x86_64__) || defined(__i386__)
    return kernel_tier_runs_with(t, cpu_has_feature);
#elif defined(__wasm_simd128__) && defined(__SSSE3__)
    // A wasm build with SIMD128 carries the SSE2 and SSSE3 tiers (see
    // run_kernels.h); a host without SIMD128 would not load it at all.
    return t == kernel_tier::scalar || t == kernel_tier::sse2 || t == kernel_tier::ssse3;
#else
    return t == kernel_tier::scalar;
#endif
}

kernel_tier kernel_tier_for(const char *request)
{
    const kernel_tier best = best_supported();
    if (request == nullptr)
        return best;
    for (int t = 0; t <= static_cast<int>(kernel_tier::avx512); ++t) {
        if (std::strcmp(request, NAMES[t]) != 0)
            continue;
        // A tier the processor lacks falls back to the best it has below.
        for (int u = t; u > 0; --u)
            if (kernel_tier_supported(static_cast<kernel_tier>(u)))
                return static_cast<kernel_tier>(u);
        return kernel_tier::scalar;
    }
    return best;  // an unknown name asks for nothing in particular
}

kernel_tier icv_kernel_tier()
{
    // Initialised once, thread-safely, then only read.
    static const kernel_tier chosen = kernel_tier_for(std::getenv("ICV_KERNELS"));
    return chosen;
}

const char *icv_kernel_tier_name()
{
    return kernel_tier_name(icv_kernel_tier());
}
