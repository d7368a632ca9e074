// UCS-2LE to ISO-2022-KR, AVX2: 32 units a block in both modes. Each unit
// becomes the bytes [shift, first, second] of a 32-bit lane, its code
// looked up one load each; a byte shuffle per four units keeps the bytes they
// need (the shift where the mode changes, the first byte of a pair) in
// order. ASCII runs go through the SSE2 loop as before.
#include <cstring>
#include <utility>

#include <immintrin.h>

#include "encodings/UCS-2.h"
#include "encodings/kernels/run_kernels.h"

ICV_TARGET_BEGIN(ICV_TIER_TARGET(avx2))

#include "encodings/kernels/rev_portable.inc"
#include "encodings/kernels/rev_sse2.inc"
#include "encodings/kernels/rev_ssse3.inc"

#include "encodings/kernels/rev_avx2_blocks.inc"

#define ICV_REV_BLOCKS 1
#include "encodings/kernels/rev_blocks.inc"
#include "encodings/kernels/rev_driver.inc"

ICV_KERNEL_DECL(ucs2le_iso2022kr, avx2)
{
    return rev_run(st, in, inleft, out, outleft, written);
}

ICV_TARGET_END
