// UCS-2LE to ISO-2022-KR, AVX-512 (F, BW, VL, VBMI2): 64 units a block in
// both modes. The units from U+0080 on find their page by word permutes
// and their codes one load each; each unit then becomes the bytes [shift,
// first, second] of a 32-bit lane, and vpcompressb keeps the bytes each
// unit needs (the shift where the mode changes, the first byte of a pair)
// in order. A block of pairs alone in double-byte mode is its codes. ASCII
// runs go through the SSE2 loop as before.
#include <cstring>

#include <immintrin.h>

#include "encodings/UCS-2.h"
#include "encodings/kernels/run_kernels.h"

// GCC 12 warns inside its own AVX-512 headers (their undefined pass-through
// registers); nothing here reads an undefined value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

ICV_TARGET_BEGIN(ICV_TIER_TARGET(avx512))

#include "encodings/kernels/rev_portable.inc"
#include "encodings/kernels/rev_sse2.inc"
#include "encodings/kernels/rev_ssse3.inc"

#include "encodings/kernels/rev_avx512_blocks.inc"

#define ICV_REV_BLOCKS 1
#include "encodings/kernels/rev_blocks.inc"
#include "encodings/kernels/rev_driver.inc"

ICV_KERNEL_DECL(ucs2le_iso2022kr, avx512)
{
    return rev_run(st, in, inleft, out, outleft, written);
}

ICV_TARGET_END
