// ISO-2022-KR to UCS-2LE, AVX-512 (BW, VL, VBMI2): a block's masks from one
// register; its kept bytes widened and compacted by vpcompressw, then the
// tokens of several whole blocks looked up together (in the blocks of the
// general loop and of a one-block line, only the pairs, one load each,
// stored over their places); ASCII runs 64 bytes at a time with exact
// masked stores.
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

#include "encodings/kernels/fwd_portable.inc"
#include "encodings/kernels/fwd_sse2.inc"
#include "encodings/kernels/fwd_ssse3.inc"

#include "encodings/kernels/fwd_avx512.inc"

namespace {
namespace tier {
using avx512::ascii_run;
using avx512::classify;
using avx512::compact_tokens;
using avx512::copy_tail;
using avx512::emit;
using avx512::prefix_xor;
using sse2::pair_run;
using ssse3::look_up_tokens;
}  // namespace tier
}  // namespace

#define ICV_FWD_BATCH 1

#include "encodings/kernels/fwd_driver.inc"

ICV_KERNEL_DECL(iso2022kr_ucs2le, avx512)
{
    return fwd_run(st, in, inleft, out, outleft, written);
}

ICV_TARGET_END
