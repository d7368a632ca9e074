// UCS-2LE to ISO-2022-KR, SSE2: ASCII sixteen units at a time.
#include <cstring>

#include <emmintrin.h>

#include "encodings/UCS-2.h"
#include "encodings/kernels/run_kernels.h"

ICV_TARGET_BEGIN(ICV_TIER_TARGET(sse2))

#include "encodings/kernels/rev_portable.inc"
#include "encodings/kernels/rev_sse2.inc"

namespace {
namespace tier {

using sse2::ascii_run;

} // namespace tier
} // namespace

#include "encodings/kernels/rev_driver.inc"

ICV_KERNEL_DECL(ucs2le_iso2022kr, sse2)
{
    return rev_run(st, in, inleft, out, outleft, written);
}

ICV_TARGET_END
