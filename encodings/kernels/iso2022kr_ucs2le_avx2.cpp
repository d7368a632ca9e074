// ISO-2022-KR to UCS-2LE, AVX2: blocks classified 32 bytes at a time; the
// tokens of 16 bytes made in one register and compacted by the byte shuffle
// of each half, then looked up several blocks at a time (in the blocks of
// the general loop and of a one-block line only the pairs, in their
// places); ASCII runs 32 bytes at a time.
#include <cstring>

#include <immintrin.h>

#include "encodings/UCS-2.h"
#include "encodings/kernels/run_kernels.h"

ICV_TARGET_BEGIN(ICV_TIER_TARGET(avx2))

#include "encodings/kernels/fwd_portable.inc"
#include "encodings/kernels/fwd_sse2.inc"
#include "encodings/kernels/fwd_ssse3.inc"

namespace {
namespace avx2 {

inline uint64_t movemask64(__m256i v, unsigned h)
{
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(v))) << (32 * h);
}

// Bytes lo..hi, as sse2::in_range.
template <unsigned lo, unsigned hi> inline __m256i in_range(__m256i v)
{
    static_assert(lo <= hi && hi < 0xFF, "a range of bytes");
    const __m256i moved = _mm256_add_epi8(v, _mm256_set1_epi8(static_cast<char>(0x80 - lo)));
    return _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(0x80 + hi - lo + 1)), moved);
}

inline void classify(const unsigned char *p, fwd_block_masks *m, unsigned char nul)
{
    *m = {};
    const __m256i nuls = _mm256_set1_epi8(static_cast<char>(nul));
    for (unsigned h = 0; h < FWD_BLOCK / 32; ++h) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32 * h));
        m->so |= movemask64(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x0E)), h);
        m->si |= movemask64(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x0F)), h);
        const __m256i stop = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(v, nuls), _mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x1B))), v);
        m->stop |= movemask64(stop, h);
        m->gl |= movemask64(in_range<0x21, 0x7E>(v), h);
        m->partial |= movemask64(in_range<FWD_PARTIAL_FIRST, FWD_PARTIAL_LAST>(v), h);
    }
}

// Bit k: the parity of x's bits up to k, as one carry-less multiply by all
// ones (the shift-and-XOR ladder is twelve dependent steps).
inline uint64_t prefix_xor(uint64_t x)
{
    const __m128i v = _mm_cvtsi64_si128(static_cast<long long>(x));
    return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_clmulepi64_si128(v, _mm_set1_epi8(-1), 0)));
}

// Bit k of `bits` (k < 16) as all ones or zeros in 16-bit lane k.
inline __m256i lanes_of_bits(unsigned bits)
{
    const __m256i pick = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384,
                                           static_cast<short>(0x8000));
    return _mm256_cmpeq_epi16(_mm256_and_si256(_mm256_set1_epi16(static_cast<short>(bits)), pick), pick);
}

// The kept lanes of a block, compacted to dst in order: a pair lane as its
// token, an ASCII lane as its byte plus `ascii_base`. Writes 16 bytes at
// each step; returns how many were kept.
inline size_t compact_block(const unsigned char *p, uint64_t ascii, uint64_t keep, uint16_t ascii_base,
                            unsigned char *dst)
{
    size_t n = 0;
    for (unsigned q = 0; q < FWD_BLOCK / 16; ++q) {
        // Only kept lanes count: ASCII bytes below 0x80, pairs of GL bytes.
        const __m256i b1 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * q)));
        const __m256i b2 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * q + 1)));
        const __m256i pair = _mm256_or_si256(_mm256_slli_epi16(b1, 7), b2);
        const __m256i single = _mm256_or_si256(b1, _mm256_set1_epi16(static_cast<short>(ascii_base)));
        const __m256i token =
            _mm256_blendv_epi8(pair, single, lanes_of_bits(static_cast<unsigned>(ascii >> (16 * q)) & 0xFFFF));
        const unsigned k16 = static_cast<unsigned>(keep >> (16 * q)) & 0xFFFF;
        const unsigned lo = k16 & 0xFF;
        const unsigned hi = k16 >> 8;
        const __m256i moved =
            _mm256_shuffle_epi8(token, _mm256_set_m128i(ssse3::compaction(hi), ssse3::compaction(lo)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 2 * n), _mm256_castsi256_si128(moved));
        n += ssse3::COMPACT.count[lo];
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 2 * n), _mm256_extracti128_si256(moved, 1));
        n += ssse3::COMPACT.count[hi];
    }
    return n;
}

// The kept tokens of a block at tokens, for ssse3::look_up_tokens; writes
// up to 8 past those kept. Returns how many were kept.
inline size_t compact_tokens(const unsigned char *p, uint64_t ascii, uint64_t keep, uint16_t *tokens)
{
    return compact_block(p, ascii, keep, FWD_ASCII_TOKEN, reinterpret_cast<unsigned char *>(tokens));
}

// A block's units, for the general loop's blocks and a line of one block:
// mostly a short line's, and a mail header line is mostly ASCII. ASCII
// units go out as they are and only the pairs are looked up, each over its
// place; whole blocks and lines of two look up every token, in batches.
inline size_t emit_few(const unsigned char *p, uint64_t ascii, uint64_t keep, unsigned char *out)
{
    const size_t n = compact_block(p, ascii, keep, 0, out);
    // Two a round: half the branches.
    const auto look_up = [out](uint64_t slots) {
        unsigned char *unit = out + 2 * __builtin_ctzll(slots);
        uint16_t token;
        std::memcpy(&token, unit, 2);
        sse2::copy_unit(unit, &FWD_TOKEN_TABLE.value[token]);
    };
    uint64_t slots = _pext_u64(keep & ~ascii, keep);
    for (; (slots & (slots - 1)) != 0; slots &= slots - 1, slots &= slots - 1) {
        look_up(slots);
        look_up(slots & (slots - 1));
    }
    if (slots != 0)
        look_up(slots);
    return n;
}

inline size_t ascii_run(const unsigned char *in, size_t n, unsigned char *out, unsigned char nul)
{
    const __m256i nuls = _mm256_set1_epi8(static_cast<char>(nul));
    size_t k = 0;
    for (; n - k >= 32; k += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + k));
        const __m256i stops =
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, nuls), _mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x0E))),
                            _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x0F)),
                                            _mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x1B))));
        if (_mm256_movemask_epi8(_mm256_or_si256(stops, v)) != 0)
            break;
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * k), _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * k + 32),
                            _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1)));
    }
    return k + sse2::ascii_run(in + k, n - k, out + 2 * k, nul);
}

// The end of the input in two registers, stored whole: a block's loads
// from the copy then take their bytes from one store each, where the
// overlapping moves of a plain copy would hold them up. Whole words under
// a mask (masked lanes read nothing), the last part word from the input's
// last four bytes.
inline void copy_tail(unsigned char *dst, const unsigned char *src, size_t n)
{
    const int words = static_cast<int>(n / 4);
    const unsigned part = static_cast<unsigned>(n % 4);
    uint32_t last = 0x80808080u;
    if (part != 0) {
        uint32_t w = 0;
        if (n >= 4) {
            std::memcpy(&w, src + n - 4, 4);
            w >>= 8 * (4 - part);
        } else {
            for (unsigned k = 0; k < part; ++k)
                w |= uint32_t{src[k]} << (8 * k);
        }
        last = w | (0x80808080u << (8 * part));
    }
    const __m256i pad = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i count = _mm256_set1_epi32(words);
    for (int h = 0; h < 2; ++h) {
        const __m256i lane =
            _mm256_setr_epi32(8 * h, 8 * h + 1, 8 * h + 2, 8 * h + 3, 8 * h + 4, 8 * h + 5, 8 * h + 6, 8 * h + 7);
        const __m256i whole = _mm256_cmpgt_epi32(count, lane);
        const __m256i loaded = _mm256_maskload_epi32(reinterpret_cast<const int *>(src + 32 * h), whole);
        const __m256i rest =
            _mm256_blendv_epi8(pad, _mm256_set1_epi32(static_cast<int>(last)), _mm256_cmpeq_epi32(lane, count));
        _mm256_store_si256(reinterpret_cast<__m256i *>(dst + 32 * h), _mm256_blendv_epi8(rest, loaded, whole));
    }
    _mm256_store_si256(reinterpret_cast<__m256i *>(dst + 64), pad);
    _mm256_store_si256(reinterpret_cast<__m256i *>(dst + 96), pad);
    _mm_store_si128(reinterpret_cast<__m128i *>(dst + 128), _mm256_castsi256_si128(pad));
}

}  // namespace avx2

namespace tier {
using avx2::ascii_run;
using avx2::classify;
using avx2::compact_tokens;
using avx2::copy_tail;
using avx2::emit_few;
using avx2::prefix_xor;
using sse2::pair_run;
using ssse3::look_up_tokens;
}  // namespace tier
}  // namespace

#define ICV_FWD_EMIT_FEW 1
#define ICV_FWD_BATCH    1
#include "encodings/kernels/fwd_driver.inc"

ICV_KERNEL_DECL(iso2022kr_ucs2le, avx2)
{
    return fwd_run(st, in, inleft, out, outleft, written);
}

ICV_TARGET_END
