// ISO-2022-KR to UCS-2LE, SSE2 (the x86-64 baseline): blocks classified 16
// bytes at a time, their tokens made in vectors and looked up one kept
// byte at a time (SSE2 has no byte shuffle to compact them), long runs 16
// bytes or 8 pairs at a time.
#include <cstring>

#include <emmintrin.h>

#include "encodings/UCS-2.h"
#include "encodings/kernels/run_kernels.h"

ICV_TARGET_BEGIN(ICV_TIER_TARGET(sse2))

#include "encodings/kernels/fwd_portable.inc"
#include "encodings/kernels/fwd_sse2.inc"

namespace {
namespace tier {
using portable::copy_tail;
using portable::prefix_xor;
using sse2::ascii_run;
using sse2::classify;
using sse2::emit;
using sse2::pair_run;
} // namespace tier
} // namespace

#include "encodings/kernels/fwd_driver.inc"

ICV_KERNEL_DECL(iso2022kr_ucs2le, sse2)
{
    return fwd_run(st, in, inleft, out, outleft, written);
}

ICV_TARGET_END
