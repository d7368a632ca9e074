// UTF-8 to ISO-2022-KR, SSE2: ASCII sixteen bytes at a time, decoded and
// written.
#include <cstring>

#include <emmintrin.h>

#include "encodings/UCS-2.h"
#include "encodings/UTF-8.h"
#include "encodings/kernels/run_kernels.h"

ICV_TARGET_BEGIN(ICV_TIER_TARGET(sse2))

#include "encodings/kernels/rev_portable.inc"
#include "encodings/kernels/rev_sse2.inc"
#include "encodings/kernels/utf8_portable.inc"
#include "encodings/kernels/utf8_sse2.inc"

namespace {
namespace tier {

using sse2::ascii_run;
using sse2::utf8_decode;

} // namespace tier
} // namespace

#define ICV_REV_UTF8 1
#include "encodings/kernels/rev_driver.inc"

ICV_KERNEL_DECL(utf8_iso2022kr, sse2)
{
    return rev_run_utf8(st, in, inleft, out, outleft, written);
}

ICV_TARGET_END
