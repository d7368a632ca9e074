// ISO-2022-KR to UTF-8, SSE2: the SSE2 tier's loops into a scratch of units;
// eight ASCII units packed at once, others made into UTF-8 four at a time
// in 32-bit lanes and stored a lane at a time (no byte shuffle).
#include <cstring>

#include <emmintrin.h>

#include "encodings/kernels/run_kernels.h"

#define ICV_FWD_INTO_UTF8 1

ICV_TARGET_BEGIN(ICV_TIER_TARGET(sse2))

#include "encodings/kernels/fwd_portable.inc"
#include "encodings/kernels/fwd_sse2.inc"

#include "encodings/kernels/fwd_utf8_portable.inc"
#include "encodings/kernels/fwd_utf8_sse2.inc"

namespace {
namespace tier {
using portable::copy_tail;
using portable::prefix_xor;
using sse2::ascii_run;
using sse2::classify;
using sse2::emit;
using sse2::pair_run;
using sse2::widen;
}  // namespace tier
}  // namespace

#include "encodings/kernels/fwd_driver.inc"
#include "encodings/kernels/fwd_utf8.inc"

ICV_KERNEL_DECL(iso2022kr_utf8, sse2)
{
    return fwd_utf8_run(st, in, inleft, out, outleft, written);
}

ICV_TARGET_END
