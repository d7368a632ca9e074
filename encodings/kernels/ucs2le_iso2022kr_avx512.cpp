// UCS-2LE to ISO-2022-KR, AVX-512 (F, BW, VL, VBMI2): 64 units a block in
// both modes. The units from U+0080 on find their page by word permutes
// and their codes one load each; each unit then becomes the bytes [shift,
// first, second] of a 32-bit lane, and vpcompressb keeps the bytes each
// unit needs (the shift where the mode changes, the first byte of a pair)
// in order. A block of pairs alone in double-byte mode is its codes. ASCII
// runs go through the SSE2 loop as before.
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
#include "encodings/kernels/rev_ssse3.inc"

namespace {
namespace tier {

using sse2::ascii_run;
// Named by the loop for tiers whose blocks need whole blocks of input;
// this one's take any number of units (BLOCK_MIN 1) and never call it.
using ssse3::copy_tail;

// Units are classified and looked up 32 to a register of 16-bit lanes,
// two registers a block, and laid out 16 to a register of 32-bit lanes:
// the lookups of a block go out together, before anything of it is
// written.
constexpr size_t HALF = 32;
constexpr size_t LANES = 16;
constexpr size_t BLOCK = 64;

// The last units of the input, fewer than a block, are read under a
// mask: a block of them still beats the loop.
constexpr size_t BLOCK_MIN = 1;
// Never a copied block: any number of units is a block here.
constexpr size_t TAIL_MIN = BLOCK_MIN;

struct blocks {
    // The lookups' places and codes. Room for a whole register past the
    // last candidate; what lies past the candidates is read (and not used)
    // from earlier blocks.
    struct buffer {
        uint16_t index[BLOCK + HALF];
        uint16_t found[BLOCK + HALF];
    };
    // Apart from the registers below, whose values then stay in registers.
    buffer &buf;
    // The page table as 16-bit words, eight registers of 32, for four
    // two-table permutes of 64 pages each.
    __m512i pages[8];
    __m512i u[BLOCK / HALF];
    __m512i code[BLOCK / HALF];

    explicit blocks(buffer &b) : buf(b)
    {
        for (unsigned j = 0; j < 8; ++j)
            pages[j] = _mm512_cvtepu8_epi16(
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(iso2022kr_uni2gl_page + 32 * j)));
    }

    void classify(const unsigned char *src, size_t n, uint64_t *ascii_bits, uint64_t *pair_bits)
    {
        const uint16_t *table = &iso2022kr_uni2gl_blocks[0][0];
        const uint64_t present = bits_below(n);
        __mmask32 candidate[BLOCK / HALF];
        size_t looked_up = 0;
        uint64_t ascii = 0;
        for (unsigned h = 0; h < BLOCK / HALF; ++h) {
            const __mmask32 here = static_cast<__mmask32>(present >> (HALF * h));
            u[h] = _mm512_maskz_loadu_epi16(here, src + 2 * HALF * h);
            ascii |=
                uint64_t{_mm512_cmplt_epu16_mask(_mm512_sub_epi16(u[h], _mm512_set1_epi16(1)), _mm512_set1_epi16(0x7F))}
                << (HALF * h);
            // Every unit from U+0080 on is looked up: the table has no code
            // for those the loop must see (byte-order marks, surrogates,
            // the user-defined rows' private use, which the scalar path
            // maps), which end the block's work as other units without a
            // code do.
            candidate[h] = _mm512_mask_cmpge_epu16_mask(here, u[h], _mm512_set1_epi16(0x80));
            const __m512i hi = _mm512_srli_epi16(u[h], 8);
            const __m512i p01 = _mm512_permutex2var_epi16(pages[0], hi, pages[1]);
            const __m512i p23 = _mm512_permutex2var_epi16(pages[2], hi, pages[3]);
            const __m512i p45 = _mm512_permutex2var_epi16(pages[4], hi, pages[5]);
            const __m512i p67 = _mm512_permutex2var_epi16(pages[6], hi, pages[7]);
            const __mmask32 b6 = _mm512_test_epi16_mask(hi, _mm512_set1_epi16(0x40));
            const __mmask32 b7 = _mm512_test_epi16_mask(hi, _mm512_set1_epi16(0x80));
            const __m512i page = _mm512_mask_blend_epi16(b7, _mm512_mask_blend_epi16(b6, p01, p23),
                                                         _mm512_mask_blend_epi16(b6, p45, p67));
            // The candidates' places in the table, page << 8 | low byte,
            // packed together.
            const __m512i at =
                _mm512_ternarylogic_epi32(_mm512_slli_epi16(page, 8), u[h], _mm512_set1_epi16(0xFF), 0xF8);
            _mm512_storeu_si512(buf.index + looked_up, _mm512_maskz_compress_epi16(candidate[h], at));
            looked_up += static_cast<size_t>(__builtin_popcount(candidate[h]));
        }
        // One load a candidate: gathers lose to it on the processors
        // measured. Their codes are then expanded into their units' places.
        uint64_t pair = 0;
        if (looked_up != 0) {
            for (size_t j = 0; j < looked_up; ++j)
                buf.found[j] = table[buf.index[j]];
            size_t used = 0;
            for (unsigned h = 0; h < BLOCK / HALF; ++h) {
                code[h] = _mm512_maskz_expand_epi16(candidate[h], _mm512_loadu_si512(buf.found + used));
                used += static_cast<size_t>(__builtin_popcount(candidate[h]));
                pair |= uint64_t{_mm512_test_epi16_mask(code[h], code[h])} << (HALF * h);
            }
        } else {
            for (unsigned h = 0; h < BLOCK / HALF; ++h)
                code[h] = _mm512_setzero_si512();
        }
        *ascii_bits = ascii;
        *pair_bits = pair;
    }

    // A whole block of pairs in double-byte mode: their codes alone.
    size_t pair_run(const unsigned char *, size_t, unsigned char *out, size_t, size_t *bytes) const
    {
        // Each 16-bit code's two bytes, first byte first.
        const __m512i swap = _mm512_set4_epi32(0x0E0F0C0D, 0x0A0B0809, 0x06070405, 0x02030001);
        for (unsigned h = 0; h < BLOCK / HALF; ++h)
            _mm512_storeu_si512(out + 2 * HALF * h, _mm512_shuffle_epi8(code[h], swap));
        *bytes = 2 * BLOCK;
        return BLOCK;
    }

    void layout(size_t taken, uint64_t change, uint64_t pair, unsigned char *out) const
    {
        // [0, first, second, 0] from each lane holding first << 8 | second
        // (byte indices count within 16 bytes).
        const __m512i order = _mm512_set4_epi32(static_cast<int>(0x800C0D80u), static_cast<int>(0x80080980u),
                                                static_cast<int>(0x80040580u), static_cast<int>(0x80000180u));
        const __m512i si = _mm512_set1_epi32(iso2022kr::SI);
        const __m512i so = _mm512_set1_epi32(iso2022kr::SO);
        const uint64_t take = bits_below(taken);
        for (unsigned r = 0; r < BLOCK / LANES && LANES * r < taken; ++r) {
            const unsigned at = LANES * r;
            const __mmask16 p = static_cast<__mmask16>(pair >> at);
            const uint64_t keep = _pdep_u64((change >> at) & 0xFFFF, 0x1111111111111111ull) |
                                  _pdep_u64((pair >> at) & 0xFFFF, 0x2222222222222222ull) |
                                  _pdep_u64((take >> at) & 0xFFFF, 0x4444444444444444ull);
            const __m512i value16 =
                _mm512_mask_blend_epi16(static_cast<__mmask32>(pair >> (HALF * (r / 2))), u[r / 2], code[r / 2]);
            const __m512i value = _mm512_cvtepu16_epi32(r % 2 == 0 ? _mm512_castsi512_si256(value16)
                                                                   : _mm512_extracti64x4_epi64(value16, 1));
            const __m512i lanes =
                _mm512_or_si512(_mm512_shuffle_epi8(value, order), _mm512_mask_blend_epi32(p, si, so));
            // The register form: compressing straight to memory is slow on
            // some processors.
            _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(keep, lanes));
            out += static_cast<size_t>(__builtin_popcountll(keep));
        }
    }
};

} // namespace tier
} // namespace

#define ICV_REV_BLOCKS 1
#include "encodings/kernels/rev_blocks.inc"
#include "encodings/kernels/rev_driver.inc"

ICV_KERNEL_DECL(ucs2le_iso2022kr, avx512)
{
    return rev_run(st, in, inleft, out, outleft, written);
}

ICV_TARGET_END
