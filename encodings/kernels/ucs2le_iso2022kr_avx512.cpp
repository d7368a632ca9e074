// UCS-2LE to ISO-2022-KR, AVX-512 (F, BW, VL, VBMI2): 64 units a block in
// both modes. Each unit becomes the bytes [shift, first, second] of a
// 32-bit lane, the codes of those that may be pairs looked up one load
// each; vpcompressb keeps the bytes each unit needs (the shift where the
// mode changes, the first byte of a pair) in order. ASCII runs go through
// the SSE2 loop as before.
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
#include "encodings/kernels/rev_sse2.inc"

namespace {
namespace tier {

using sse2::ascii_run;

// Sixteen units a register, four registers a block: the lookups of a block
// go out together, before anything of it is written.
constexpr size_t LANES = 16;
constexpr size_t BLOCK = 64;
static_assert(REV_BLOCK_ROOM >= 3 * BLOCK + 64, "a block's bytes and one register of scratch");

inline __mmask16 in_range(__m512i v, uint32_t first, uint32_t count)
{
    return _mm512_cmplt_epu32_mask(_mm512_sub_epi32(v, _mm512_set1_epi32(static_cast<int>(first))),
                                   _mm512_set1_epi32(static_cast<int>(count)));
}

// The last units of the input, fewer than a block, are read under a
// mask: a block of them still beats the loop.
constexpr size_t BLOCK_MIN = 1;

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
    uint32_t shift = cs->shift;
    uint32_t shift_before = before_last->shift;
    size_t k = 0;
    size_t o = 0;
    while (k < units && room - o >= REV_BLOCK_ROOM) {
        const size_t n = units - k < BLOCK ? units - k : BLOCK;
        const uint64_t present = bits_below(n);
        __m512i v[BLOCK / LANES];
        __m512i code[BLOCK / LANES];
        __mmask16 candidate[BLOCK / LANES];
        // Room for a whole register past the last candidate; the codes
        // past them are read (and not used) as zeros.
        uint32_t index[BLOCK + LANES];
        uint16_t found[BLOCK + 32] = {};
        size_t looked_up = 0;
        uint64_t ascii = 0;
        uint64_t candidates = 0;
        const unsigned regs = static_cast<unsigned>((n + LANES - 1) / LANES);
        for (unsigned r = 0; r < regs; ++r) {
            const __mmask16 here = static_cast<__mmask16>(present >> (LANES * r));
            v[r] = _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(here, in + 2 * (k + LANES * r)));
            ascii |= uint64_t{in_range(v[r], 1, 0x7F)} << (LANES * r);
            // Units the loop never writes as a pair: ASCII and NUL, the
            // byte-order marks, surrogates and the user-defined rows'
            // private use, which the scalar path maps.
            const __mmask16 never = _mm512_cmplt_epu32_mask(v[r], _mm512_set1_epi32(0x80)) |
                                    _mm512_cmpeq_epi32_mask(v[r], _mm512_set1_epi32(0xFEFF)) |
                                    in_range(v[r], 0xFFFE, 2) | in_range(v[r], 0xD800, 0x800) |
                                    in_range(v[r], 0xF700, 0x200);
            candidate[r] = static_cast<__mmask16>(here & ~never);
            candidates |= uint64_t{candidate[r]} << (LANES * r);
            const __m512i hi = _mm512_srli_epi32(v[r], 8);
            const __m512i word = _mm512_srli_epi32(hi, 2);
            const __m512i low_half = _mm512_permutex2var_epi32(t0, word, t1);
            const __m512i high_half = _mm512_permutex2var_epi32(t2, word, t3);
            const __m512i four =
                _mm512_mask_blend_epi32(_mm512_test_epi32_mask(word, _mm512_set1_epi32(32)), low_half, high_half);
            const __m512i page = _mm512_and_si512(
                _mm512_srlv_epi32(four, _mm512_slli_epi32(_mm512_and_si512(hi, _mm512_set1_epi32(3)), 3)),
                _mm512_set1_epi32(0xFF));
            // The candidates' places in the table, packed together.
            const __m512i at =
                _mm512_or_si512(_mm512_slli_epi32(page, 8), _mm512_and_si512(v[r], _mm512_set1_epi32(0xFF)));
            _mm512_storeu_si512(index + looked_up, _mm512_maskz_compress_epi32(candidate[r], at));
            looked_up += static_cast<size_t>(__builtin_popcount(candidate[r]));
        }
        // One load a candidate: gathers lose to it on the processors
        // measured. Their codes are then expanded into their units' places.
        uint64_t pair = 0;
        if (candidates != 0) {
            for (size_t j = 0; j < looked_up; ++j)
                found[j] = blocks[index[j]];
            size_t used = 0;
            for (unsigned h = 0; h < BLOCK / 32; ++h) {
                const __mmask32 c = static_cast<__mmask32>(candidates >> (32 * h));
                const __m512i codes = _mm512_maskz_expand_epi16(c, _mm512_loadu_si512(found + used));
                used += static_cast<size_t>(__builtin_popcount(c));
                code[2 * h] = _mm512_cvtepu16_epi32(_mm512_castsi512_si256(codes));
                code[2 * h + 1] = _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(codes, 1));
            }
            for (unsigned r = 0; r < regs; ++r)
                pair |= uint64_t{_mm512_mask_test_epi32_mask(candidate[r], code[r], code[r])} << (LANES * r);
        } else {
            for (unsigned r = 0; r < regs; ++r)
                code[r] = _mm512_setzero_si512();
        }
        if (shift == 0 && ascii == ~uint64_t{0}) {
            // A run of ASCII: the long-run loop, as far as it goes.
            const size_t most = units - k < room - o ? units - k : room - o;
            const size_t run = ascii_run(in + 2 * k, most, out + o);
            k += run;
            o += run;
            shift_before = 0;
            continue;
        }
        const uint64_t ok = (ascii | pair) & present;
        const size_t taken = ~ok == 0 ? BLOCK : static_cast<size_t>(__builtin_ctzll(~ok));
        const uint64_t take = bits_below(taken);
        pair &= take;
        const uint64_t before = (pair << 1 | shift) & take;
        const uint64_t change = (pair ^ before) & take;
        for (unsigned r = 0; r < BLOCK / LANES && LANES * r < taken; ++r) {
            const unsigned at = LANES * r;
            const __mmask16 p = static_cast<__mmask16>(pair >> at);
            const uint64_t keep = _pdep_u64((change >> at) & 0xFFFF, 0x1111111111111111ull) |
                                  _pdep_u64((pair >> at) & 0xFFFF, 0x2222222222222222ull) |
                                  _pdep_u64((take >> at) & 0xFFFF, 0x4444444444444444ull);
            const __m512i value = _mm512_mask_blend_epi32(p, v[r], code[r]);
            const __m512i lanes =
                _mm512_or_si512(_mm512_shuffle_epi8(value, order), _mm512_mask_blend_epi32(p, si, so));
            // The register form: compressing straight to memory is slow on
            // some processors.
            _mm512_storeu_si512(out + o, _mm512_maskz_compress_epi8(keep, lanes));
            o += static_cast<size_t>(__builtin_popcountll(keep));
        }
        if (taken > 0) {
            shift_before = static_cast<uint32_t>(before >> (taken - 1)) & 1;
            shift = static_cast<uint32_t>(pair >> (taken - 1)) & 1;
        }
        if (taken < n) {
            k += taken;
            break;
        }
        // Not k += taken: the next block's loads must not wait for this
        // block's lookups.
        k += n;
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
