// ISO-2022-KR to UCS-2LE, AVX-512 (BW, VL, VBMI2): a block's masks from one
// register; its kept bytes widened and compacted by vpcompressw, then the
// tokens of several whole blocks looked up together (in the blocks of the
// general loop and of a one-block line, only the pairs, one load each,
// stored over their places); ASCII runs 64 bytes at a time with exact
// masked stores.
#include <cstring>

#include <immintrin.h>

#include "encodings/UCS-2.h"
#include "encodings/kernels/run_kernels.h"

// GCC 12 warns inside its own AVX-512 headers (their undefined pass-through
// registers); nothing here reads an undefined value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

ICV_TARGET_BEGIN(ICV_TIER_TARGET(avx512))

#include "encodings/kernels/fwd_portable.inc"
#include "encodings/kernels/fwd_sse2.inc"
#include "encodings/kernels/fwd_ssse3.inc"

namespace {
namespace avx512 {

inline __mmask64 ascii_stops(__m512i v, __m512i nuls)
{
    return _mm512_cmpeq_epi8_mask(v, nuls) | _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(0x0E)) |
           _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(0x0F)) | _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(0x1B)) |
           _mm512_movepi8_mask(v);
}

// As the AVX2 tier's: one carry-less multiply by all ones.
inline uint64_t prefix_xor(uint64_t x)
{
    const __m128i v = _mm_cvtsi64_si128(static_cast<long long>(x));
    return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_clmulepi64_si128(v, _mm_set1_epi8(-1), 0)));
}

inline __mmask64 gl_bytes(__m512i v)
{
    return _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8(0x21)), _mm512_set1_epi8(0x7E - 0x21));
}

inline void classify(const unsigned char *p, fwd_block_masks *m, unsigned char nul)
{
    const __m512i v = _mm512_loadu_si512(p);
    m->so = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(0x0E));
    m->si = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(0x0F));
    m->stop = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(static_cast<char>(nul))) |
              _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(0x1B)) | _mm512_movepi8_mask(v);
    m->gl = gl_bytes(v);
    m->partial = _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8(static_cast<char>(FWD_PARTIAL_FIRST))),
                                        _mm512_set1_epi8(FWD_PARTIAL_LAST - FWD_PARTIAL_FIRST));
}

// A block's bytes as 16-bit lanes, each half's bytes and the byte after
// each of them. That next byte comes from the block's own bytes moved down
// a lane, not from a load at p + 1: a block read from the copy of the
// input's end would load that from two stores, and wait for them to reach
// the cache.
struct wide_block {
    __m512i b1[2];
    __m512i b2[2];
};

inline wide_block widen(const unsigned char *p)
{
    const __m512i v = _mm512_loadu_si512(p);
    const __m512i wide[3] = {_mm512_cvtepu8_epi16(_mm512_castsi512_si256(v)),
                             _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(v, 1)),
                             _mm512_set1_epi16(static_cast<short>(p[FWD_BLOCK]))};
    const __m512i next_lane = _mm512_set_epi16(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                               14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    wide_block w;
    for (unsigned h = 0; h < 2; ++h) {
        w.b1[h] = wide[h];
        w.b2[h] = _mm512_permutex2var_epi16(wide[h], next_lane, wide[h + 1]);
    }
    return w;
}

// The kept bytes' units: the kept bytes widened and compacted by
// vpcompressw, then each pair's value looked up with one load and stored
// over its place. Stored, not put in place in a register (vpexpandw from
// a buffer of values): a vector load of values just written by narrower
// stores waits for them to reach the cache.
inline size_t emit(const unsigned char *p, uint64_t ascii, uint64_t keep, unsigned char *out)
{
    alignas(64) uint16_t tokens[FWD_BLOCK + 32];
    const uint64_t leads = keep & ~ascii;
    size_t n = 0;
    size_t pairs = 0;
    uint64_t slots = 0;  // bit j: unit j of the output is a pair's
    const wide_block w = widen(p);
    for (unsigned h = 0; h < FWD_BLOCK / 32; ++h) {
        const __m512i b1 = w.b1[h];
        const __m512i b2 = w.b2[h];
        // Both bytes of a pair are GL: the token needs no mask.
        const __m512i token = _mm512_or_si512(_mm512_slli_epi16(b1, 7), b2);
        const uint32_t k = static_cast<uint32_t>(keep >> (32 * h));
        const uint32_t l = static_cast<uint32_t>(leads >> (32 * h));
        // The register form: compressing straight to memory is slow on some
        // processors.
        _mm512_storeu_si512(tokens + pairs, _mm512_maskz_compress_epi16(l, token));
        _mm512_storeu_si512(out + 2 * n, _mm512_maskz_compress_epi16(k, b1));
        slots |= static_cast<uint64_t>(_pext_u32(l, k)) << n;
        n += static_cast<size_t>(__builtin_popcount(k));
        pairs += static_cast<size_t>(__builtin_popcount(l));
    }
    // Gathers lose to one load per value on the processors measured.
    for (size_t j = 0; slots != 0; ++j, slots &= slots - 1)
        std::memcpy(out + 2 * __builtin_ctzll(slots), &FWD_TOKEN_TABLE.value[tokens[j]], 2);
    return n;
}

// The kept tokens of a block at tokens, for ssse3::look_up_tokens: a pair
// lane as its token, an ASCII lane as FWD_ASCII_TOKEN plus its byte, each
// half compacted by vpcompressw. Writes up to 32 past those kept; returns
// how many were kept.
inline size_t compact_tokens(const unsigned char *p, uint64_t ascii, uint64_t keep, uint16_t *tokens)
{
    const wide_block w = widen(p);
    size_t n = 0;
    for (unsigned h = 0; h < FWD_BLOCK / 32; ++h) {
        const __m512i b1 = w.b1[h];
        const __m512i b2 = w.b2[h];
        const __m512i pair = _mm512_or_si512(_mm512_slli_epi16(b1, 7), b2);
        const __m512i single = _mm512_or_si512(b1, _mm512_set1_epi16(static_cast<short>(FWD_ASCII_TOKEN)));
        const __m512i token = _mm512_mask_blend_epi16(static_cast<__mmask32>(ascii >> (32 * h)), pair, single);
        const uint32_t k = static_cast<uint32_t>(keep >> (32 * h));
        _mm512_storeu_si512(tokens + n, _mm512_maskz_compress_epi16(k, token));
        n += static_cast<size_t>(__builtin_popcount(k));
    }
    return n;
}

inline size_t ascii_run(const unsigned char *in, size_t n, unsigned char *out, unsigned char nul)
{
    const __m512i nuls = _mm512_set1_epi8(static_cast<char>(nul));
    size_t k = 0;
    for (; n - k >= 64; k += 64) {
        const __m512i v = _mm512_loadu_si512(in + k);
        const uint64_t stops = ascii_stops(v, nuls);
        const __m512i lo = _mm512_cvtepu8_epi16(_mm512_castsi512_si256(v));
        const __m512i hi = _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(v, 1));
        if (stops == 0) {
            _mm512_storeu_si512(out + 2 * k, lo);
            _mm512_storeu_si512(out + 2 * k + 64, hi);
            continue;
        }
        // Exactly the characters before the stop.
        const size_t c = static_cast<size_t>(__builtin_ctzll(stops));
        const uint64_t units = (uint64_t{1} << c) - 1;
        _mm512_mask_storeu_epi16(out + 2 * k, static_cast<__mmask32>(units), lo);
        _mm512_mask_storeu_epi16(out + 2 * k + 64, static_cast<__mmask32>(units >> 32), hi);
        return k + c;
    }
    // The rest, fewer than 64, read and written under masks.
    const size_t left = n - k;
    if (left == 0)
        return k;
    const __mmask64 bytes = left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
    const __m512i v = _mm512_maskz_loadu_epi8(bytes, in + k);
    const uint64_t stops = ascii_stops(v, nuls) | ~bytes;
    const size_t c = static_cast<size_t>(__builtin_ctzll(stops));
    const uint64_t units = c >= 64 ? ~uint64_t{0} : (uint64_t{1} << c) - 1;
    _mm512_mask_storeu_epi16(out + 2 * k, static_cast<__mmask32>(units),
                             _mm512_cvtepu8_epi16(_mm512_castsi512_si256(v)));
    _mm512_mask_storeu_epi16(out + 2 * k + 64, static_cast<__mmask32>(units >> 32),
                             _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(v, 1)));
    return k + c;
}

// The end of the input under a mask, which reads nothing past it, and
// whole stores that a block's loads from the copy can take their bytes
// from: no narrower stores of the same bytes stand before them.
inline void copy_tail(unsigned char *dst, const unsigned char *src, size_t n)
{
    const __m512i pad = _mm512_set1_epi8(static_cast<char>(0x80));
    const __mmask64 bytes = n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
    _mm512_store_si512(dst, _mm512_mask_loadu_epi8(pad, bytes, src));
    _mm512_store_si512(dst + 64, pad);
    _mm_store_si128(reinterpret_cast<__m128i *>(dst + 128), _mm512_castsi512_si128(pad));
}

}  // namespace avx512

namespace tier {
using avx512::ascii_run;
using avx512::classify;
using avx512::compact_tokens;
using avx512::copy_tail;
using avx512::emit;
using avx512::prefix_xor;
using sse2::pair_run;
using ssse3::look_up_tokens;
}  // namespace tier
}  // namespace

#define ICV_FWD_BATCH 1

#include "encodings/kernels/fwd_driver.inc"

ICV_KERNEL_DECL(iso2022kr_ucs2le, avx512)
{
    return fwd_run(st, in, inleft, out, outleft, written);
}

ICV_TARGET_END
