// The instruction-set tier of the run kernels, chosen once per process.
#pragma once

#include <string_view>

enum class kernel_tier { scalar, sse2, ssse3, avx2, avx512 };

// The x86 features that each tier's kernels are compiled with, written
// once: each kernel file's target region takes its tier's string
// (ICV_TARGET_BEGIN(ICV_TIER_TARGET(avx2)), run_kernels.h), and the tier
// runs only where the processor has every feature the string names
// (kernel_tier_supported). The scalar tier has none.
#define ICV_TIER_TARGET_scalar ""
#define ICV_TIER_TARGET_sse2   "sse2"
#define ICV_TIER_TARGET_ssse3  "ssse3,popcnt"
#define ICV_TIER_TARGET_avx2   "avx2,bmi,bmi2,popcnt,pclmul"
#define ICV_TIER_TARGET_avx512 "avx512f,avx512bw,avx512vl,avx512vbmi2,bmi,bmi2,popcnt,pclmul"
#define ICV_TIER_TARGET(tier)  ICV_TIER_TARGET_##tier

// The tier in force: the best the processor has, or the one ICV_KERNELS
// names (scalar, sse2, ssse3, avx2, avx512) when the processor has it, else
// the best below it. Read once, on first use, then never changed.
kernel_tier icv_kernel_tier();
// Its name, as ICV_KERNELS spells it.
const char *icv_kernel_tier_name();

// The name of a tier, and whether this processor can run it.
const char *kernel_tier_name(kernel_tier t);
bool kernel_tier_supported(kernel_tier t);

// The features a tier is compiled with (ICV_TIER_TARGET, comma-separated),
// and whether a processor that has a feature when has(name) says so can run
// the tier: has every one of them. kernel_tier_supported asks this of the
// processor on x86 (a feature it cannot ask about counts as missing).
const char *kernel_tier_target(kernel_tier t);
bool kernel_tier_runs_with(kernel_tier t, bool (*has)(std::string_view feature));
// Whether the processor has a feature of a tier's string; false for a name
// that the run-time check cannot ask about (cpu_feature_known).
bool cpu_has_feature(std::string_view feature);
bool cpu_feature_known(std::string_view feature);
// The tier that a value of ICV_KERNELS (or null: none set) selects here.
kernel_tier kernel_tier_for(const char *request);
