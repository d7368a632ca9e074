// ISO-2022-KR to UTF-8, SSSE3: the SSSE3 tier's loops into a scratch of
// units; eight ASCII units packed at once, others made into UTF-8 four at
// a time and packed by a byte shuffle chosen by their lengths.
#include <cstring>

#include <tmmintrin.h>

#include "encodings/kernels/run_kernels.h"

#define ICV_FWD_INTO_UTF8 1

ICV_TARGET_BEGIN(ICV_TIER_TARGET(ssse3))

#include "encodings/kernels/fwd_portable.inc"
#include "encodings/kernels/fwd_sse2.inc"
#include "encodings/kernels/fwd_ssse3.inc"

#include "encodings/kernels/fwd_utf8_portable.inc"
#include "encodings/kernels/fwd_utf8_sse2.inc"
#include "encodings/kernels/fwd_utf8_ssse3.inc"

namespace {
namespace tier {
using portable::copy_tail;
using portable::prefix_xor;
using sse2::ascii_run;
using sse2::classify;
using sse2::pair_run;
using ssse3::compact_tokens;
using ssse3::emit;
using ssse3::look_up_tokens;
using ssse3::widen;
}  // namespace tier
}  // namespace

#define ICV_FWD_BATCH 1

#include "encodings/kernels/fwd_driver.inc"
#include "encodings/kernels/fwd_utf8.inc"

ICV_KERNEL_DECL(iso2022kr_utf8, ssse3)
{
    return fwd_utf8_run(st, in, inleft, out, outleft, written);
}

ICV_TARGET_END
