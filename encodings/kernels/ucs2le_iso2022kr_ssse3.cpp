// UCS-2LE to ISO-2022-KR, SSSE3: 32 units a block in both modes, as the AVX2
// tier does it, four units a register. Each unit becomes the bytes [shift,
// first, second] of a 32-bit lane, the codes of those that may be pairs
// looked up one load each; a byte shuffle per four units keeps the bytes
// they need (the shift where the mode changes, the first byte of a pair) in
// order. ASCII runs go through the SSE2 loop as before.
#include <cstring>
#include <utility>

#include <tmmintrin.h>

#include "encodings/UCS-2.h"
#include "encodings/kernels/run_kernels.h"

ICV_TARGET_BEGIN(ICV_TIER_TARGET(ssse3))

#include "encodings/kernels/rev_portable.inc"
#include "encodings/kernels/rev_sse2.inc"
#include "encodings/kernels/rev_ssse3.inc"

#include "encodings/kernels/rev_ssse3_blocks.inc"

#define ICV_REV_BLOCKS 1
#include "encodings/kernels/rev_blocks.inc"
#include "encodings/kernels/rev_driver.inc"

ICV_KERNEL_DECL(ucs2le_iso2022kr, ssse3)
{
    return rev_run(st, in, inleft, out, outleft, written);
}

ICV_TARGET_END
