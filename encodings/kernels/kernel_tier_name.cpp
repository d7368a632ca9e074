// Prints the kernel tier in force here (as ICV_KERNELS and the processor
// choose it), or with --supported every tier this processor can run; for
// tools/bench.sh.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "encodings/kernels/kernel_tier.h"

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--supported") == 0) {
        for (kernel_tier t :
             {kernel_tier::scalar, kernel_tier::sse2, kernel_tier::ssse3, kernel_tier::avx2, kernel_tier::avx512})
            if (kernel_tier_supported(t))
                std::printf("%s\n", kernel_tier_name(t));
        return 0;
    }
    std::printf("%s\n", icv_kernel_tier_name());
    return 0;
}
