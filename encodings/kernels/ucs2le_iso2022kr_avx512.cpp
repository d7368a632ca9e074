// UCS-2LE to ISO-2022-KR, AVX-512 (F, BW, VL, VBMI2): sixteen units a block
// in both modes. Each unit becomes the bytes [shift, first, second] of a
// 32-bit lane, its code looked up by one gather; vpcompressb keeps the
// bytes the unit needs (the shift where the mode changes, the first byte of
// a pair) in order. ASCII runs go through the SSE2 loop as before.
#include <cstring>

#include <immintrin.h>

#include "encodings/UCS-2.h"
#include "encodings/kernels/run_kernels.h"

// GCC 12 warns inside its own AVX-512 headers (their undefined pass-through
// registers); nothing here reads an undefined value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

ICV_TARGET_BEGIN("avx512f,avx512bw,avx512vl,avx512vbmi2,bmi,bmi2,popcnt")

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

constexpr size_t BLOCK = 16;

inline __mmask16 in_range(__m512i v, uint32_t first, uint32_t count)
{
    return _mm512_cmplt_epu32_mask(_mm512_sub_epi32(v, _mm512_set1_epi32(static_cast<int>(first))),
                                   _mm512_set1_epi32(static_cast<int>(count)));
}

size_t block_run(const unsigned char *in, size_t units, unsigned char *out, size_t room, iso2022kr::output_shift *cs,
                 iso2022kr::output_shift *before_last, size_t *written)
{
    // The page table as 64 words of four pages each, for two two-table
    // permutes.
    const unsigned char *pages = iso2022kr_uni2gl_page;
    const __m512i t0 = _mm512_loadu_si512(pages);
    const __m512i t1 = _mm512_loadu_si512(pages + 64);
    const __m512i t2 = _mm512_loadu_si512(pages + 128);
    const __m512i t3 = _mm512_loadu_si512(pages + 192);
    const uint16_t *blocks = &iso2022kr_uni2gl_blocks[0][0];
    // [0, first, second, 0] from each lane holding first << 8 | second
    // (byte indices count within 16 bytes).
    const __m512i order = _mm512_set4_epi32(static_cast<int>(0x800C0D80u), static_cast<int>(0x80080980u),
                                            static_cast<int>(0x80040580u), static_cast<int>(0x80000180u));
    const __m512i si = _mm512_set1_epi32(iso2022kr::SI);
    const __m512i so = _mm512_set1_epi32(iso2022kr::SO);
    const bool designated = cs->designated != 0;
    uint32_t shift = cs->shift;
    uint32_t shift_before = before_last->shift;
    size_t k = 0;
    size_t o = 0;
    while (k < units && room - o >= REV_BLOCK_ROOM) {
        const size_t n = units - k < BLOCK ? units - k : BLOCK;
        const __mmask16 present = static_cast<__mmask16>((1u << n) - 1);
        const __m512i v = _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(present, in + 2 * k));
        const __mmask16 ascii = in_range(v, 1, 0x7F);
        // Units the loop never writes as a pair: ASCII and NUL, the
        // byte-order marks, surrogates and the user-defined rows' private
        // use, which the scalar path maps.
        const __mmask16 never = _mm512_cmplt_epu32_mask(v, _mm512_set1_epi32(0x80)) |
                                _mm512_cmpeq_epi32_mask(v, _mm512_set1_epi32(0xFEFF)) | in_range(v, 0xFFFE, 2) |
                                in_range(v, 0xD800, 0x800) | in_range(v, 0xF700, 0x200);
        const __mmask16 candidate = static_cast<__mmask16>(present & ~never);
        __m512i code = _mm512_setzero_si512();
        if (candidate != 0) {
            const __m512i hi = _mm512_srli_epi32(v, 8);
            const __m512i word = _mm512_srli_epi32(hi, 2);
            const __m512i low_half = _mm512_permutex2var_epi32(t0, word, t1);
            const __m512i high_half = _mm512_permutex2var_epi32(t2, word, t3);
            const __m512i four =
                _mm512_mask_blend_epi32(_mm512_test_epi32_mask(word, _mm512_set1_epi32(32)), low_half, high_half);
            const __m512i page = _mm512_and_si512(
                _mm512_srlv_epi32(four, _mm512_slli_epi32(_mm512_and_si512(hi, _mm512_set1_epi32(3)), 3)),
                _mm512_set1_epi32(0xFF));
            const __m512i index = _mm512_or_si512(_mm512_slli_epi32(page, 8), _mm512_and_si512(v, _mm512_set1_epi32(0xFF)));
            // Two entries from an even index: never a byte past the table.
            const __m512i even = _mm512_andnot_si512(_mm512_set1_epi32(1), index);
            const __m512i two = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), candidate, even, blocks, 2);
            code = _mm512_and_si512(
                _mm512_srlv_epi32(two, _mm512_slli_epi32(_mm512_and_si512(index, _mm512_set1_epi32(1)), 4)),
                _mm512_set1_epi32(0xFFFF));
        }
        uint32_t pair = _mm512_mask_test_epi32_mask(candidate, code, code);
        uint32_t ok = (ascii | pair) & present;
        if (!designated && pair != 0)
            ok &= (pair & (0u - pair)) - 1;  // the designator is the loop's
        const unsigned taken = static_cast<unsigned>(__builtin_ctz(~ok | (1u << BLOCK)));
        const uint32_t take = (1u << taken) - 1;
        pair &= take;
        const uint32_t before = (pair << 1 | shift) & take;
        const uint32_t change = (pair ^ before) & take;
        const uint64_t keep = _pdep_u64(change, 0x1111111111111111ull) | _pdep_u64(pair, 0x2222222222222222ull) |
                              _pdep_u64(take, 0x4444444444444444ull);
        const __m512i value = _mm512_mask_blend_epi32(static_cast<__mmask16>(pair), v, code);
        const __m512i lanes = _mm512_or_si512(_mm512_shuffle_epi8(value, order),
                                              _mm512_mask_blend_epi32(static_cast<__mmask16>(pair), si, so));
        // The register form: compressing straight to memory is slow on some
        // processors.
        _mm512_storeu_si512(out + o, _mm512_maskz_compress_epi8(keep, lanes));
        o += static_cast<size_t>(__builtin_popcountll(keep));
        k += taken;
        if (taken > 0) {
            shift_before = (before >> (taken - 1)) & 1;
            shift = (pair >> (taken - 1)) & 1;
        }
        if (taken < n)
            break;
    }
    if (k > 0) {
        cs->shift = shift;
        *before_last = {shift_before, cs->designated};
    }
    *written = o;
    return k;
}

} // namespace tier
} // namespace

#define ICV_REV_BLOCKS 1
#include "encodings/kernels/rev_driver.inc"

ICV_KERNEL_DECL(ucs2le_iso2022kr, avx512)
{
    return rev_run(st, in, inleft, out, outleft, written);
}

ICV_TARGET_END
