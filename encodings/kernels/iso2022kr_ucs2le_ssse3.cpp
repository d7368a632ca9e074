// ISO-2022-KR to UCS-2LE, SSSE3: as SSE2, but the kept tokens of a block
// are compacted by a byte shuffle before they are looked up, so that the
// lookups run once per unit with no branch.
#include <cstring>

#include <tmmintrin.h>

#include "encodings/UCS-2.h"
#include "encodings/kernels/run_kernels.h"

ICV_TARGET_BEGIN(ICV_TIER_TARGET(ssse3))

#include "encodings/kernels/fwd_portable.inc"
#include "encodings/kernels/fwd_sse2.inc"
#include "encodings/kernels/fwd_ssse3.inc"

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
} // namespace tier
} // namespace

#define ICV_FWD_BATCH 1

#include "encodings/kernels/fwd_driver.inc"

ICV_KERNEL_DECL(iso2022kr_ucs2le, ssse3)
{
    return fwd_run(st, in, inleft, out, outleft, written);
}

ICV_TARGET_END
