// UCS-2LE to ISO-2022-KR, SSSE3: 32 units a block in both modes, as the AVX2
// tier does it, four units a register. Each unit becomes the bytes [shift,
// first, second] of a 32-bit lane, the codes of those that may be pairs
// looked up one load each; a byte shuffle per four units keeps the bytes
// they need (the shift where the mode changes, the first byte of a pair) in
// order. ASCII runs go through the SSE2 loop as before.
#include <cstring>
#include <utility>

#include <tmmintrin.h>

#include "encodings/UCS-2.h"
#include "encodings/kernels/run_kernels.h"

ICV_TARGET_BEGIN("ssse3,popcnt")

#include "encodings/kernels/rev_portable.inc"
#include "encodings/kernels/rev_sse2.inc"
#include "encodings/kernels/rev_ssse3.inc"

namespace {
namespace tier {

using sse2::ascii_run;
using ssse3::copy_tail;

constexpr size_t LANES = 4;
constexpr size_t BLOCK = 32;

// Lanes whose value lies in [first, first + count) (values of 16 bits:
// the differences fit signed compares).
inline __m128i in_range(__m128i v, uint32_t first, uint32_t count)
{
    const __m128i d = _mm_sub_epi32(v, _mm_set1_epi32(static_cast<int>(first)));
    return _mm_andnot_si128(_mm_cmplt_epi32(d, _mm_setzero_si128()),
                            _mm_cmplt_epi32(d, _mm_set1_epi32(static_cast<int>(count))));
}

inline uint64_t lane_bits(__m128i m)
{
    return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(m))));
}

inline __m128i select(__m128i mask, __m128i if_set, __m128i if_clear)
{
    return _mm_or_si128(_mm_and_si128(mask, if_set), _mm_andnot_si128(mask, if_clear));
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
    (_mm_store_si128(reinterpret_cast<__m128i *>(found + LANES * R), _mm_setzero_si128()), ...);
}

struct blocks {
    struct buffer {};  // the lookups' buffer is classify's own
    explicit blocks(buffer &) {}

    __m128i v[BLOCK / LANES];
    __m128i code[BLOCK / LANES];
    __m128i no_code[BLOCK / LANES];  // all ones where code is 0

    void classify(const unsigned char *src, size_t, uint64_t *ascii_bits, uint64_t *pair_bits)
    {
        uint64_t ascii = 0;
        uint64_t candidates = 0;
        for (unsigned r = 0; r < BLOCK / LANES; ++r) {
            const __m128i eight = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 2 * LANES * (r & ~1u)));
            v[r] = (r & 1) == 0 ? _mm_unpacklo_epi16(eight, _mm_setzero_si128())
                                : _mm_unpackhi_epi16(eight, _mm_setzero_si128());
            ascii |= lane_bits(in_range(v[r], 1, 0x7F)) << (LANES * r);
            // Every unit from U+0080 on is looked up: the table has no code
            // for those the loop must see (byte-order marks, surrogates,
            // the user-defined rows' private use, which the scalar path
            // maps), which end the block's work as other units without a
            // code do. The padding of a copied block is NUL.
            candidates |= lane_bits(_mm_cmpgt_epi32(v[r], _mm_set1_epi32(0x7F))) << (LANES * r);
        }
        // One load a candidate, from the units themselves: gathers lose to
        // it on the processors measured.
        uint64_t pair = 0;
        for (unsigned r = 0; r < BLOCK / LANES; ++r) {
            code[r] = _mm_setzero_si128();
            no_code[r] = _mm_set1_epi32(-1);
        }
        if (candidates != 0) {
            alignas(16) uint32_t found[BLOCK];
            zero_found(found, std::make_index_sequence<BLOCK / LANES>{});
            for (uint64_t c = candidates; c != 0; c &= c - 1) {
                // The unit's two bytes read apart: each is an index as it
                // stands, with no shift or mask to take it out of the unit.
                const size_t j = static_cast<size_t>(__builtin_ctzll(c));
                found[j] = iso2022kr_uni2gl_blocks[iso2022kr_uni2gl_page[src[2 * j + 1]]][src[2 * j]];
            }
            for (unsigned r = 0; r < BLOCK / LANES; ++r) {
                code[r] = _mm_load_si128(reinterpret_cast<const __m128i *>(found + LANES * r));
                // Units not looked up hold 0.
                no_code[r] = _mm_cmpeq_epi32(code[r], _mm_setzero_si128());
                pair |= (lane_bits(no_code[r]) ^ 0xF) << (LANES * r);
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
        const __m128i order = _mm_setr_epi32(static_cast<int>(0x80000180u), static_cast<int>(0x80040580u),
                                             static_cast<int>(0x80080980u), static_cast<int>(0x800C0D80u));
        const __m128i si = _mm_set1_epi32(iso2022kr::SI);
        const __m128i so = _mm_set1_epi32(iso2022kr::SO);
        for (unsigned r = 0; r < BLOCK / LANES && LANES * r < taken; ++r) {
            const __m128i value = select(no_code[r], v[r], code[r]);
            const __m128i lanes = _mm_or_si128(_mm_shuffle_epi8(value, order), select(no_code[r], si, so));
            const unsigned at = LANES * r;
            // The last four may hold units past the taken ones, whose bytes
            // the caller does not count.
            out += ssse3::put_four(lanes, static_cast<unsigned>(change >> at) & 0xF,
                                   static_cast<unsigned>(pair >> at) & 0xF, out);
        }
    }
};

} // namespace tier
} // namespace

#define ICV_REV_BLOCKS 1
#include "encodings/kernels/rev_blocks.inc"
#include "encodings/kernels/rev_driver.inc"

ICV_KERNEL_DECL(ucs2le_iso2022kr, ssse3)
{
    return rev_run(st, in, inleft, out, outleft, written);
}

ICV_TARGET_END
