// ISO-2022-KR to UTF-8, AVX-512 (BW, VL, VBMI2): the AVX-512 tier's loops
// into a scratch of units; sixteen ASCII units narrowed at once, others made
// into UTF-8 sixteen at a time in 32-bit lanes and packed by vpcompressb,
// the bytes to keep chosen by their lengths.
#include <cstring>

#include <immintrin.h>

#include "encodings/kernels/run_kernels.h"

// GCC 12 warns inside its own AVX-512 headers (their undefined pass-through
// registers); nothing here reads an undefined value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define ICV_FWD_INTO_UTF8 1

ICV_TARGET_BEGIN(ICV_TIER_TARGET(avx512))

#include "encodings/kernels/fwd_portable.inc"
#include "encodings/kernels/fwd_sse2.inc"
#include "encodings/kernels/fwd_ssse3.inc"

#include "encodings/kernels/fwd_avx512.inc"

#include "encodings/kernels/fwd_utf8_portable.inc"
#include "encodings/kernels/fwd_utf8_sse2.inc"
#include "encodings/kernels/fwd_utf8_ssse3.inc"

namespace {
namespace avx512 {

inline size_t widen(const unsigned char *units, size_t n, unsigned char *out, size_t room)
{
    unsigned char *q = out;
    unsigned char *const end = out + room;
    size_t j = 0;
    const __m512i ones6 = _mm512_set1_epi32(0x3F);
    // Sixteen units give at most 48 bytes; the store is of 64.
    for (; n - j >= 16 && end - q >= 64; j += 16) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(units + 2 * j));
        if (_mm256_testz_si256(v, _mm256_set1_epi16(static_cast<short>(0xFF80)))) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(q), _mm256_cvtepi16_epi8(v));
            q += 16;
            continue;
        }
        const __m512i x = _mm512_cvtepu16_epi32(v);
        const __mmask16 two = _mm512_cmpgt_epu32_mask(x, _mm512_set1_epi32(0x7F));
        const __mmask16 three = _mm512_cmpgt_epu32_mask(x, _mm512_set1_epi32(0x7FF));
        const __m512i low6 = _mm512_and_si512(x, ones6);
        const __m512i mid6 = _mm512_and_si512(_mm512_srli_epi32(x, 6), ones6);
        const __m512i w2 = _mm512_or_si512(_mm512_or_si512(_mm512_srli_epi32(x, 6), _mm512_slli_epi32(low6, 8)),
                                           _mm512_set1_epi32(0x80C0));
        const __m512i w3 = _mm512_or_si512(_mm512_or_si512(_mm512_srli_epi32(x, 12), _mm512_slli_epi32(mid6, 8)),
                                           _mm512_or_si512(_mm512_slli_epi32(low6, 16), _mm512_set1_epi32(0x8080E0)));
        const __m512i w = _mm512_mask_blend_epi32(three, _mm512_mask_blend_epi32(two, x, w2), w3);
        // A lane's first byte always, its second where it has two or more,
        // its third where it has three.
        const uint64_t keep =
            0x1111111111111111u | _pdep_u64(two, 0x2222222222222222u) | _pdep_u64(three, 0x4444444444444444u);
        _mm512_storeu_si512(q, _mm512_maskz_compress_epi8(keep, w));
        q += __builtin_popcountll(keep);
    }
    return static_cast<size_t>(q - out) + ssse3::widen(units + 2 * j, n - j, q, static_cast<size_t>(end - q));
}

}  // namespace avx512

namespace tier {
using avx512::ascii_run;
using avx512::classify;
using avx512::compact_tokens;
using avx512::copy_tail;
using avx512::emit;
using avx512::prefix_xor;
using avx512::widen;
using sse2::pair_run;
using ssse3::look_up_tokens;
}  // namespace tier
}  // namespace

#define ICV_FWD_BATCH 1

#include "encodings/kernels/fwd_driver.inc"
#include "encodings/kernels/fwd_utf8.inc"

ICV_KERNEL_DECL(iso2022kr_utf8, avx512)
{
    return fwd_utf8_run(st, in, inleft, out, outleft, written);
}

ICV_TARGET_END
