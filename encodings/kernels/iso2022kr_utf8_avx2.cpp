// ISO-2022-KR to UTF-8, AVX2: the AVX2 tier's loops into a scratch of units;
// sixteen ASCII units packed at once, others made into UTF-8 eight at a
// time in 32-bit lanes and packed by the byte shuffle of each half, chosen
// by their lengths.
#include <cstring>

#include <immintrin.h>

#include "encodings/kernels/run_kernels.h"

#define ICV_FWD_INTO_UTF8 1

ICV_TARGET_BEGIN(ICV_TIER_TARGET(avx2))

#include "encodings/kernels/fwd_portable.inc"
#include "encodings/kernels/fwd_sse2.inc"
#include "encodings/kernels/fwd_ssse3.inc"

#include "encodings/kernels/fwd_avx2.inc"

#include "encodings/kernels/fwd_utf8_portable.inc"
#include "encodings/kernels/fwd_utf8_sse2.inc"
#include "encodings/kernels/fwd_utf8_ssse3.inc"

namespace {
namespace avx2 {

// Eight values below 0x10000 in 32-bit lanes as UTF-8 (as sse2::utf8_words).
inline __m256i utf8_words(__m256i x, __m256i *m2, __m256i *m3)
{
    *m2 = _mm256_cmpgt_epi32(x, _mm256_set1_epi32(0x7F));
    *m3 = _mm256_cmpgt_epi32(x, _mm256_set1_epi32(0x7FF));
    const __m256i low6 = _mm256_and_si256(x, _mm256_set1_epi32(0x3F));
    const __m256i mid6 = _mm256_and_si256(_mm256_srli_epi32(x, 6), _mm256_set1_epi32(0x3F));
    const __m256i two = _mm256_or_si256(_mm256_or_si256(_mm256_srli_epi32(x, 6), _mm256_slli_epi32(low6, 8)),
                                        _mm256_set1_epi32(0x80C0));
    const __m256i three = _mm256_or_si256(_mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(mid6, 8)),
                                          _mm256_or_si256(_mm256_slli_epi32(low6, 16), _mm256_set1_epi32(0x8080E0)));
    return _mm256_blendv_epi8(_mm256_blendv_epi8(x, two, *m2), three, *m3);
}

// Eight units' UTF-8, each half packed as ssse3::put_packed packs it;
// stores 16 bytes at each half's place.
inline unsigned char *put_packed(unsigned char *q, __m256i x)
{
    __m256i m2;
    __m256i m3;
    const __m256i w = utf8_words(x, &m2, &m3);
    const unsigned two = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(m2)));
    const unsigned three = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(m3)));
    const unsigned lo = (two & 0xF) | (three & 0xF) << 4;
    const unsigned hi = two >> 4 | (three & 0xF0);
    const auto &packs = ssse3::UTF8_PACKS;
    const __m256i shuffle = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(packs.shuffle[lo]))),
        _mm_load_si128(reinterpret_cast<const __m128i *>(packs.shuffle[hi])), 1);
    const __m256i p = _mm256_shuffle_epi8(w, shuffle);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(q), _mm256_castsi256_si128(p));
    q += packs.len[lo];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(q), _mm256_extracti128_si256(p, 1));
    return q + packs.len[hi];
}

inline size_t widen(const unsigned char *units, size_t n, unsigned char *out, size_t room)
{
    unsigned char *q = out;
    unsigned char *const end = out + room;
    size_t j = 0;
    // Sixteen units give at most 48 bytes; the last store reaches 16 past
    // the first byte of its four.
    for (; n - j >= 16 && end - q >= 64; j += 16) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(units + 2 * j));
        const __m128i lo = _mm256_castsi256_si128(v);
        const __m128i hi = _mm256_extracti128_si256(v, 1);
        if (_mm256_testz_si256(v, _mm256_set1_epi16(static_cast<short>(0xFF80)))) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(q), _mm_packus_epi16(lo, hi));
            q += 16;
            continue;
        }
        q = put_packed(q, _mm256_cvtepu16_epi32(lo));
        q = put_packed(q, _mm256_cvtepu16_epi32(hi));
    }
    return static_cast<size_t>(q - out) + ssse3::widen(units + 2 * j, n - j, q, static_cast<size_t>(end - q));
}

}  // namespace avx2

namespace tier {
using avx2::ascii_run;
using avx2::classify;
using avx2::compact_tokens;
using avx2::copy_tail;
using avx2::emit_few;
using avx2::prefix_xor;
using avx2::widen;
using sse2::pair_run;
using ssse3::look_up_tokens;
}  // namespace tier
}  // namespace

#define ICV_FWD_EMIT_FEW 1
#define ICV_FWD_BATCH    1
#include "encodings/kernels/fwd_driver.inc"
#include "encodings/kernels/fwd_utf8.inc"

ICV_KERNEL_DECL(iso2022kr_utf8, avx2)
{
    return fwd_utf8_run(st, in, inleft, out, outleft, written);
}

ICV_TARGET_END
