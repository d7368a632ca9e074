// The instruction-set tier of the run kernels, chosen once per process.
#pragma once

enum class kernel_tier { scalar, sse2, ssse3, avx2, avx512 };

// The tier in force: the best the processor has, or the one ICV_KERNELS
// names (scalar, sse2, ssse3, avx2, avx512) when the processor has it, else
// the best below it. Read once, on first use, then never changed.
kernel_tier icv_kernel_tier();
// Its name, as ICV_KERNELS spells it.
const char *icv_kernel_tier_name();

// The name of a tier, and whether this processor can run it.
const char *kernel_tier_name(kernel_tier t);
bool kernel_tier_supported(kernel_tier t);
// The tier that a value of ICV_KERNELS (or null: none set) selects here.
kernel_tier kernel_tier_for(const char *request);
