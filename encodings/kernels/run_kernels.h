// The run kernels between ISO-2022-KR and UCS-2LE: what they share, and
// one function per direction and instruction-set tier, all of the engine's
// run_kernel_fn signature. Each tier's file holds its vector primitives;
// the loops around them (fwd_driver.inc, rev_driver.inc) are compiled once
// per tier, inside that tier's target region.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "encodings/ISO2022-KR.h"
#include "encodings/kernels/kernel_tier.h"
#include "generic_iconv/generic_iconv.h"

// ---- When a kernel may run ---------------------------------------------------
// The one rule. A run kernel stands for per-character steps only where no
// step could do anything but convert a character as it is, or read a
// designator or shift byte. It has two parts: what a call cannot change,
// asked once per call by the engine before it hands the kernel anything,
// and what each step may change, asked by the kernel whenever it is called.
//
// Once per call (run_kernels_allowed_for_call):
//  - no hex text is restored (FROM_HEX flags), there is no composition
//    table and no direct converter, and neither side is read or written as
//    wide characters.
// At every step (run_kernel_reach), where the first part holds:
//  - no hex text is held between calls (values held from before the flags
//    changed go out at the first step);
//  - the UCS-2 side is little-endian with no byte-order mark due (settled,
//    or fresh: the first character settles it so); a UTF-8 target keeps no
//    state, so nothing is asked of it (run_kernel_reach_into_utf8); a UTF-8
//    source has started (its first character, which may be a signature, is
//    the per-character path's);
//  - from ISO-2022-KR: the decoder is in single- or double-byte mode. With
//    hex text asked for (TO_HEX flags), the decoder keeps designators and
//    shift bytes on record for the next character's hex text, so a kernel
//    takes only characters of the current mode then, never those bytes;
//  - into ISO-2022-KR: the encoder knows its shift (no raw restored bytes
//    since the last character), and SO never stands without the designator.
// Characters that a policy could touch (bad input, characters without a
// code, NUL) end a run whatever the flags, so the policies need no rule.
enum class run_reach { nothing, characters, characters_and_controls };
enum class run_direction { iso2022kr_to_ucs2le, ucs2le_to_iso2022kr, utf8_to_iso2022kr };
inline bool run_kernels_allowed_for_call(const conv_state *st)
{
    return (st->flags & (ILLEGAL_FROM_HEX | NONID_FROM_HEX)) == 0 && st->compose_tbl == nullptr &&
           st->inc_to_inc == nullptr && !st->from_wchar && !st->to_wchar;
}
run_reach run_kernel_reach(const conv_state *st, run_direction dir);
// The same from ISO-2022-KR into UTF-8.
run_reach run_kernel_reach_into_utf8(const conv_state *st);

// Bad input that a run takes as the policy in force would, where the reach
// is characters_and_controls (no hex text asked for): under ILLEGAL_DROP it
// is consumed and nothing written; under BAD_TO_REPLACEMENT, with a
// replacement of one character that the target writes as one unit, that
// unit is written. Other policies leave bad input to the per-character
// path. Each bad read is one the decoder makes: from ISO-2022-KR a byte
// above 0x7F in single-byte mode; in double-byte mode a byte outside
// 0x21..0x7E but SO, SI and ESC, a pair without a character, or the first
// byte of a pair whose second is outside 0x21..0x7E.
struct run_bad_input {
    bool taken;
    bool replace;   // written as `unit`; else dropped
    uint16_t unit;  // the replacement: a UCS-2 unit, or the BMP code point a UTF-8 target writes
};
run_bad_input run_bad_input_policy(const conv_state *st);

// Into ISO-2022-KR, characters without a code that a run takes as the
// policy in force would: counted (in source bytes: two from UCS-2LE, two
// or three from UTF-8), then dropped (NONID_DROP) or written as
// the replacement, a single-byte character. Hex text and transliteration
// leave them to the per-character path.
struct run_non_identical {
    bool taken;
    bool drop;
    unsigned char replacement;
};
run_non_identical run_non_identical_policy(const conv_state *st);

// ---- Shared by the forward tiers ---------------------------------------------

// The forward kernels look pairs and ASCII up in one table, by token: a
// pair b1 b2 (both GL) at b1 << 7 | b2, so that a row's cells lie together,
// and an ASCII byte c at FWD_ASCII_TOKEN + c, which holds c itself.
constexpr unsigned FWD_ASCII_TOKEN = 1u << 14;
// Two entries of padding: 32-bit gathers read two bytes past an entry.
constexpr unsigned FWD_TOKENS = FWD_ASCII_TOKEN + 128 + 2;
static_assert((0x7Eu << 7 | 0x7Eu) < FWD_ASCII_TOKEN, "pair tokens stay below the ASCII ones");
struct fwd_token_table {
    uint16_t value[FWD_TOKENS];
};
// The UCS-2 value of each token, 0 for a pair without a character.
extern const fwd_token_table FWD_TOKEN_TABLE;

// The block loop classifies FWD_BLOCK bytes at once, as bit masks.
constexpr size_t FWD_BLOCK = 64;
static_assert(FWD_BLOCK == 64, "a block's masks are 64-bit words");
// A block reads one byte past itself (the second byte of a pair at its end).
constexpr size_t FWD_BLOCK_READ = FWD_BLOCK + 1;
// Bytes that a tier's emit may write at its output: a block's units and
// what whole vectors past the last of them reach.
constexpr size_t FWD_EMIT_ROOM = 2 * FWD_BLOCK + 64;
// The copy of the input's end that blocks near it read: its last bytes
// (at most a block's) and padding that a block starting at any of them
// reads past them.
constexpr size_t FWD_TAIL_BYTES = 2 * FWD_BLOCK + 16;
// The tokens that a run of whole blocks holds before it looks them up
// (the tiers that look tokens up apart from compacting them).
constexpr size_t FWD_BATCH_TOKENS = 4 * FWD_BLOCK;
// What a block's compaction writes past its tokens (a whole register of
// 32 with AVX-512), and the zeros stored after them for the lookups.
constexpr size_t FWD_BATCH_OVER = 32 + 8;

struct fwd_block_masks {
    uint64_t so;       // SO
    uint64_t si;       // SI
    uint64_t stop;     // NUL, ESC and bytes above 0x7F: end a run in either mode
    uint64_t gl;       // 0x21..0x7E: the bytes of a pair
    uint64_t partial;  // 0x22..0x2F: the rows where some pairs have no character
};
// The rows FWD_PARTIAL_FIRST..FWD_PARTIAL_LAST hold every pair without a
// character (pair_tables.cpp checks it): pairs of other rows need no check.
constexpr unsigned FWD_PARTIAL_FIRST = 0x22;
constexpr unsigned FWD_PARTIAL_LAST = 0x2F;

// ---- Shared by the reverse tiers ---------------------------------------------

// A block of the reverse kernels' block loop writes at most three bytes a
// unit (shift byte and pair) and may write scratch bytes past them inside
// the room: it runs only while this much room is left.
constexpr size_t REV_BLOCK_ROOM = 256;

// ---- The tiers -----------------------------------------------------------------

#define ICV_KERNEL_DECL(dir, tier)                                                                                     \
    size_t dir##_##tier(conv_state *st, const unsigned char *in, size_t inleft, unsigned char *out, size_t outleft,    \
                        size_t *written)

// Every family of kernels.def, each tier where the build has it.
// WebAssembly with SIMD128 builds the SSE2 and SSSE3 tiers through its
// compiler's x86 intrinsics headers, which map them onto wasm vectors; it
// has no run-time detection, so the build decides (kernel_tier.cpp).
#if defined(__wasm_simd128__) && defined(__SSSE3__)
#define ICV_WASM_SIMD 1
#endif
#if defined(__x86_64__) || defined(ICV_WASM_SIMD)
#define ICV_KERNEL_DECL_SSE(family)                                                                                    \
    ICV_KERNEL_DECL(family, sse2);                                                                                     \
    ICV_KERNEL_DECL(family, ssse3);
#else
#define ICV_KERNEL_DECL_SSE(family)
#endif
#if defined(__x86_64__)
#define ICV_KERNEL_DECL_AVX(family)                                                                                    \
    ICV_KERNEL_DECL(family, avx2);                                                                                     \
    ICV_KERNEL_DECL(family, avx512);
#else
#define ICV_KERNEL_DECL_AVX(family)
#endif
#define ICV_PAIR_KERNELS(from, to, family)                                                                             \
    ICV_KERNEL_DECL(family, scalar);                                                                                   \
    ICV_KERNEL_DECL_SSE(family)                                                                                        \
    ICV_KERNEL_DECL_AVX(family)
#include "encodings/kernels/kernels.def"

// The families, in the order of kernels.def.
enum class kernel_family : unsigned {
#define ICV_PAIR_KERNELS(from, to, family) family,
#include "encodings/kernels/kernels.def"
    count
};

// The kernel of a family for the tier in force.
run_kernel_fn family_run_kernel(kernel_family family);

// A tier's code: the target region its file is compiled in. Everything
// between ICV_TARGET_BEGIN and ICV_TARGET_END may use that instruction set,
// so nothing there may be an inline function or template shared with other
// files (the linker could keep this tier's copy for all of them): the
// drivers' code lives in an anonymous namespace.
#if defined(ICV_WASM_SIMD)
// The whole wasm build is compiled for its one vector set.
#define ICV_TARGET_BEGIN(isa)
#define ICV_TARGET_END
#elif defined(__clang__)
#define ICV_PRAGMA(x)         _Pragma(#x)
#define ICV_TARGET_BEGIN(isa) ICV_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define ICV_TARGET_END        _Pragma("clang attribute pop")
#else
#define ICV_PRAGMA(x)         _Pragma(#x)
#define ICV_TARGET_BEGIN(isa) _Pragma("GCC push_options") ICV_PRAGMA(GCC target(isa))
#define ICV_TARGET_END        _Pragma("GCC pop_options")
#endif
