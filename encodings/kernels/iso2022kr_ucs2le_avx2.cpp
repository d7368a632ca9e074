// ISO-2022-KR to UCS-2LE, AVX2: blocks classified 32 bytes at a time; the
// tokens of 16 bytes made in one register and compacted by the byte shuffle
// of each half, then looked up several blocks at a time (in the blocks of
// the general loop and of a one-block line only the pairs, in their
// places); ASCII runs 32 bytes at a time.
#include <cstring>

#include <immintrin.h>

#include "encodings/UCS-2.h"
#include "encodings/kernels/run_kernels.h"

ICV_TARGET_BEGIN(ICV_TIER_TARGET(avx2))

#include "encodings/kernels/fwd_portable.inc"
#include "encodings/kernels/fwd_sse2.inc"
#include "encodings/kernels/fwd_ssse3.inc"

#include "encodings/kernels/fwd_avx2.inc"

namespace {
namespace tier {
using avx2::ascii_run;
using avx2::classify;
using avx2::compact_tokens;
using avx2::copy_tail;
using avx2::emit_few;
using avx2::prefix_xor;
using sse2::pair_run;
using ssse3::look_up_tokens;
}  // namespace tier
}  // namespace

#define ICV_FWD_EMIT_FEW 1
#define ICV_FWD_BATCH    1
#include "encodings/kernels/fwd_driver.inc"

ICV_KERNEL_DECL(iso2022kr_ucs2le, avx2)
{
    return fwd_run(st, in, inleft, out, outleft, written);
}

ICV_TARGET_END
