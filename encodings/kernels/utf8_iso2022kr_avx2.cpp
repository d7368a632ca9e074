// UTF-8 to ISO-2022-KR, AVX2: the UTF-8 decoded sixteen bytes a window (utf8_ssse3.inc), the units
// taken by the AVX2 block loop into ISO-2022-KR.
#include <cstring>
#include <utility>

#include <immintrin.h>

#include "encodings/UCS-2.h"
#include "encodings/UTF-8.h"
#include "encodings/kernels/run_kernels.h"

ICV_TARGET_BEGIN(ICV_TIER_TARGET(avx2))

#include "encodings/kernels/rev_portable.inc"
#include "encodings/kernels/rev_sse2.inc"
#include "encodings/kernels/rev_ssse3.inc"
#include "encodings/kernels/utf8_portable.inc"
#include "encodings/kernels/utf8_ssse3.inc"

#include "encodings/kernels/rev_avx2_blocks.inc"

namespace {
namespace tier {
using ssse3::utf8_decode;
} // namespace tier
} // namespace

#define ICV_REV_BLOCKS 1
#include "encodings/kernels/rev_blocks.inc"
#define ICV_REV_UTF8 1
#include "encodings/kernels/rev_driver.inc"

ICV_KERNEL_DECL(utf8_iso2022kr, avx2)
{
    return rev_run_utf8(st, in, inleft, out, outleft, written);
}

ICV_TARGET_END
