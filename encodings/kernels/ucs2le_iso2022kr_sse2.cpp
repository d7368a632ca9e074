// UCS-2LE to ISO-2022-KR, SSE2: ASCII sixteen units at a time.
#include <cstring>

#include <emmintrin.h>

#include "encodings/UCS-2.h"
#include "encodings/kernels/run_kernels.h"

ICV_TARGET_BEGIN("sse2")

#include "encodings/kernels/rev_portable.inc"

namespace {
namespace tier {

size_t ascii_run(const unsigned char *in, size_t units, unsigned char *out)
{
    size_t k = 0;
    for (; units - k >= 16; k += 16) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 2 * k));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 2 * k + 16));
        // Units above 0xFF saturate to 0xFF: every unit that ends the run
        // has its top bit set after packing, but for U+0000.
        const __m128i bytes = _mm_packus_epi16(lo, hi);
        const __m128i nul = _mm_cmpeq_epi8(bytes, _mm_setzero_si128());
        if (_mm_movemask_epi8(_mm_or_si128(bytes, nul)) != 0)
            break;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + k), bytes);
    }
    return k + portable::ascii_run(in + 2 * k, units - k, out + k);
}

} // namespace tier
} // namespace

#include "encodings/kernels/rev_driver.inc"

ICV_KERNEL_DECL(ucs2le_iso2022kr, sse2)
{
    return rev_run(st, in, inleft, out, outleft, written);
}

ICV_TARGET_END
