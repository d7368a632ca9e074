// UCS-2LE to ISO-2022-KR, AVX2: 32 units a block in both modes. Each unit
// becomes the bytes [shift, first, second] of a 32-bit lane, its code
// looked up one load each; a byte shuffle per four units keeps the bytes they
// need (the shift where the mode changes, the first byte of a pair) in
// order. ASCII runs go through the SSE2 loop as before.
#include <cstring>
#include <utility>

#include <immintrin.h>

#include "encodings/UCS-2.h"
#include "encodings/kernels/run_kernels.h"

ICV_TARGET_BEGIN("avx2,bmi,bmi2,popcnt")

#include "encodings/kernels/rev_portable.inc"
#include "encodings/kernels/rev_sse2.inc"
#include "encodings/kernels/rev_ssse3.inc"

namespace {
namespace tier {

using sse2::ascii_run;
using ssse3::copy_tail;

constexpr size_t LANES = 8;
constexpr size_t BLOCK = 32;

// Lanes whose value lies in [first, first + count).
inline __m256i in_range(__m256i v, uint32_t first, uint32_t count)
{
    const __m256i d = _mm256_sub_epi32(v, _mm256_set1_epi32(static_cast<int>(first)));
    return _mm256_cmpeq_epi32(_mm256_min_epu32(d, _mm256_set1_epi32(static_cast<int>(count - 1))), d);
}

inline uint64_t lane_bits(__m256i m)
{
    return static_cast<uint64_t>(static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(m))));
}

// Whole blocks only: the last units of the input, fewer than a block,
// go faster through the loop than laid out as one.
constexpr size_t BLOCK_MIN = BLOCK;
// A short input's last units, from 8 on: a copied block (see rev_driver.inc).
constexpr size_t TAIL_MIN = 8;

// The lookups' buffer zeroed by whole-vector stores: written as `= {}`,
// it became a string instruction, which has a start-up cost of its own.
template <size_t... R> inline void zero_found(uint32_t *found, std::index_sequence<R...>)
{
    (_mm256_store_si256(reinterpret_cast<__m256i *>(found + LANES * R), _mm256_setzero_si256()), ...);
}

struct blocks {
    struct buffer {};  // the lookups' buffer is classify's own
    explicit blocks(buffer &) {}

    __m256i v[BLOCK / LANES];
    __m256i code[BLOCK / LANES];
    __m256i no_code[BLOCK / LANES];  // all ones where code is 0

    void classify(const unsigned char *src, size_t, uint64_t *ascii_bits, uint64_t *pair_bits)
    {
        uint64_t ascii = 0;
        uint64_t candidates = 0;
        for (unsigned r = 0; r < BLOCK / LANES; ++r) {
            v[r] = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 2 * LANES * r)));
            ascii |= lane_bits(in_range(v[r], 1, 0x7F)) << (LANES * r);
            // Every unit from U+0080 on is looked up: the table has no code
            // for those the loop must see (byte-order marks, surrogates,
            // the user-defined rows' private use, which the scalar path
            // maps), which end the block's work as other units without a
            // code do. The padding of a copied block is NUL.
            candidates |= lane_bits(_mm256_cmpgt_epi32(v[r], _mm256_set1_epi32(0x7F))) << (LANES * r);
        }
        // One load a candidate, from the units themselves: gathers lose to
        // it on the processors measured.
        uint64_t pair = 0;
        for (unsigned r = 0; r < BLOCK / LANES; ++r) {
            code[r] = _mm256_setzero_si256();
            no_code[r] = _mm256_set1_epi32(-1);
        }
        if (candidates != 0) {
            alignas(32) uint32_t found[BLOCK];
            zero_found(found, std::make_index_sequence<BLOCK / LANES>{});
            for (uint64_t c = candidates; c != 0; c &= c - 1) {
                // The unit's two bytes read apart: each is an index as it
                // stands, with no shift or mask to take it out of the unit.
                const size_t j = static_cast<size_t>(__builtin_ctzll(c));
                found[j] = iso2022kr_uni2gl_blocks[iso2022kr_uni2gl_page[src[2 * j + 1]]][src[2 * j]];
            }
            for (unsigned r = 0; r < BLOCK / LANES; ++r) {
                code[r] = _mm256_load_si256(reinterpret_cast<const __m256i *>(found + LANES * r));
                // Units not looked up hold 0.
                no_code[r] = _mm256_cmpeq_epi32(code[r], _mm256_setzero_si256());
                pair |= (lane_bits(no_code[r]) ^ 0xFF) << (LANES * r);
            }
        }
        *ascii_bits = ascii;
        *pair_bits = pair;
    }

    // A run of pairs: the table loop beats the blocks' layout, as far as
    // it goes.
    static size_t pair_run(const unsigned char *src, size_t units, unsigned char *out, size_t room, size_t *bytes)
    {
        const size_t most = units < room / 2 ? units : room / 2;
        const size_t run = rev_pair_run(src, most, out);
        *bytes = 2 * run;
        return run;
    }

    void layout(size_t taken, uint64_t change, uint64_t pair, unsigned char *out) const
    {
        // [0, first, second, 0] from each lane holding first << 8 | second
        // (byte indices count within 16 bytes).
        const __m256i order = _mm256_setr_epi32(static_cast<int>(0x80000180u), static_cast<int>(0x80040580u),
                                                static_cast<int>(0x80080980u), static_cast<int>(0x800C0D80u),
                                                static_cast<int>(0x80000180u), static_cast<int>(0x80040580u),
                                                static_cast<int>(0x80080980u), static_cast<int>(0x800C0D80u));
        const __m256i si = _mm256_set1_epi32(iso2022kr::SI);
        const __m256i so = _mm256_set1_epi32(iso2022kr::SO);
        for (unsigned r = 0; r < BLOCK / LANES && LANES * r < taken; ++r) {
            const __m256i value = _mm256_blendv_epi8(code[r], v[r], no_code[r]);
            const __m256i lanes =
                _mm256_or_si256(_mm256_shuffle_epi8(value, order), _mm256_blendv_epi8(so, si, no_code[r]));
            for (unsigned h = 0; h < 2; ++h) {
                const unsigned at = LANES * r + 4 * h;
                if (at >= taken)
                    break;
                // The last four may hold units past the taken ones, whose
                // bytes the caller does not count.
                out += ssse3::put_four(h == 0 ? _mm256_castsi256_si128(lanes) : _mm256_extracti128_si256(lanes, 1),
                                       static_cast<unsigned>(change >> at) & 0xF,
                                       static_cast<unsigned>(pair >> at) & 0xF, out);
            }
        }
    }
};

} // namespace tier
} // namespace

#define ICV_REV_BLOCKS 1
#include "encodings/kernels/rev_blocks.inc"
#include "encodings/kernels/rev_driver.inc"

ICV_KERNEL_DECL(ucs2le_iso2022kr, avx2)
{
    return rev_run(st, in, inleft, out, outleft, written);
}

ICV_TARGET_END
