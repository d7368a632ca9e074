// The generic conversion engine: the conversion state, the encoding
// descriptor contract and the engine's entry points. The engine knows an
// encoding only through its constant encoding_desc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "generic_iconv/icv_flags.h"

#define ICV_EXPORT __attribute__((visibility("default")))

// A block from malloc that the caller fills itself. The empty asm hides
// where the pointer came from, so that the compiler cannot fuse malloc and
// the zero-fill that follows into calloc: the C library's calloc passes by
// its per-thread cache of small blocks, which costs more than converting a
// short line.
#define ICV_MALLOC_UNCLEARED(size)                                                                           \
    ([](size_t icv_size_) {                                                                                  \
        void *icv_block_ = malloc(icv_size_);                                                                \
        __asm__ volatile("" : "+r"(icv_block_));                                                            \
        return icv_block_;                                                                                   \
    }(size))

extern "C" {

struct conv_state;

// One entry of a composition table: seq[0..seq_len) stands for composed.
struct compose_entry {
    uint32_t seq[4];
    uint32_t seq_len;
    uint32_t composed;
};

typedef int (*translit_fn)(uint32_t *result, int *result_len, const uint32_t *ucs4, int ucs4_len);
typedef int (*inc_to_inc_fn)(uint32_t *target_inc, uint32_t source_inc);

// Readers get at most INT_MAX bytes at a time from the engine (their result
// is an int); the count parameter is size_t so that nothing is narrowed on
// the way in.
typedef int (*read_char_fn)(conv_state *st, const unsigned char *inbuf, size_t inbytesleft, uint32_t *inc);
typedef int (*output_char_fn)(conv_state *st, uint32_t inc, unsigned char *outbuf, size_t outbytesleft);

struct encoding_desc {
    const uint32_t *non_id_chars;
    unsigned non_id_chars_len;
    const uint32_t *non_id_replace_prefix;
    unsigned non_id_replace_prefix_len;
    const uint32_t *illegal_replace_prefix;
    unsigned illegal_replace_prefix_len;
    int (*hex_to_int)(uint32_t inc);
    int (*init_udata)(void **udata);
    void (*save_udata)(void *udata);
    void (*restore_udata)(void *udata);
    read_char_fn read_char;
    read_char_fn read_wchar;
    output_char_fn output_char;
    output_char_fn output_wchar;
    int (*reset_shift_state)(conv_state *st, unsigned char *outbuf, size_t outbytesleft);
    int (*inc_to_ucs4)(uint32_t *ucs4, int *ucs4_len, uint32_t inc);
    int (*ucs4_to_inc)(uint32_t *inc, const uint32_t *ucs4, int ucs4_len);
};

struct conv_state {
    int _errno;
    int flags;
    int num_non_identical;
    int from_wchar;
    int to_wchar;
    int trivial;
    const encoding_desc *from_enc;
    const encoding_desc *to_enc;
    translit_fn translit;
    inc_to_inc_fn inc_to_inc;
    void *from_enc_udata;
    void *to_enc_udata;
    void *translit_lib;
    int via_iconvstr;
    int compose_mode;
    const compose_entry *compose_tbl;
    uint32_t compose_tbl_len;
    uint32_t compose_buf[4];
    int compose_len;
    uint32_t hexres_buf[6];
    int hexres_len;
    unsigned char ilseq_bytes[20];
    uint32_t ilseq_len;
};

ICV_EXPORT int _generic_iconv_open(conv_state *st);
ICV_EXPORT void _generic_iconv_close(conv_state *st);
ICV_EXPORT size_t _generic_iconv(conv_state *cd, const char **inbuf, size_t *inbytesleft, char **outbuf,
                                 size_t *outbytesleft);

} // extern "C"

// The replacement text and the hex-text prefixes, as UCS-4 values. Each
// translation unit that uses them has its own copy.
namespace {
[[maybe_unused]] constexpr uint32_t GENERIC_UCS4_NON_ID_CHARS[1] = {0x3F};
[[maybe_unused]] constexpr uint32_t GENERIC_NON_ID_UCS4_REPLACE_PREFIX[4] = {'N', 'I', '-', '-'};
[[maybe_unused]] constexpr uint32_t GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX[4] = {'I', 'L', '-', '-'};
} // namespace

// Engine internals shared with the encodings and the tests; not exported.
int incs_to_incs(conv_state *st, uint32_t *out, int *out_len, const uint32_t *in, int in_len);
void generic_output_str(conv_state *st, const uint32_t *incs, int len, char **outbuf, size_t *outbytesleft);
void replace_with_hex_string(conv_state *st, uint32_t *incs, int *out_len, const unsigned char *bytes,
                             size_t count, int non_identical);
void process_non_identical(conv_state *st, uint32_t *incs, int *out_len, const unsigned char *bytes,
                           size_t count, const uint32_t *ucs4, int ucs4_len);
int compose_match(const uint32_t *buf, int buf_len, const compose_entry *comp, uint32_t comp_len, uint32_t *inc);
int generic_read_compose_char(conv_state *st, const unsigned char *inbuf, size_t inbytesleft, uint32_t *inc);

// What an encoding can do for the engine beyond its descriptor's slots.
// Every slot may be null.
struct encoding_extras {
    // Bytes that the encoder did not write (restored hex text) now stand in
    // its output, so it no longer knows its shift state there.
    void (*forget_output_shift)(void *udata);
    // The size of the private block that init_udata allocates, so that a
    // descriptor in its caller's frame can hold it (frame_descriptor);
    // 0: not known, init_udata allocates it.
    size_t udata_size;
};

// The extras of an encoding, or null; defined with the encodings that are
// linked with the engine.
const encoding_extras *encoding_extras_of(const encoding_desc *desc);

// A run kernel of a pair of encodings converts the longest run of
// characters that it fully owns straight from source bytes to target bytes,
// leaving both private states as the per-character path would, and stops
// before anything else. Returns the source bytes consumed; *written is the
// target bytes written, 0 and nothing when it may not run here.
typedef size_t (*run_kernel_fn)(conv_state *st, const unsigned char *in, size_t inleft, unsigned char *out,
                                size_t outleft, size_t *written);

// The kernel of the record's pair for one converting call, or null: the
// pair has none, or what the call cannot change (its flags, the record's
// bindings) keeps it off for the whole call. Asked once per call; the
// kernel asks the rest of its rule at every step.
run_kernel_fn run_kernel_for_call(const conv_state *st);

// A descriptor that lives in its caller's frame, with room for both
// encodings' private blocks beside the record, so that opening it allocates
// nothing (the string entry opens one per call). init_udata allocates only
// when the pointer it is given is null, so the engine hands each encoding
// that declares its block size (encoding_extras::udata_size, at most
// FRAME_UDATA_SIZE) a zeroed block here; an encoding that declares none
// gets a null pointer and allocates as at any open. The record and the
// descriptor slots are those of every other descriptor.
constexpr size_t FRAME_UDATA_SIZE = 16;
struct frame_descriptor {
    conv_state st;
    alignas(alignof(std::max_align_t)) unsigned char udata[2][FRAME_UDATA_SIZE];
};

// Zeroes fd, binds the two encodings and opens the record as
// _generic_iconv_open does; same result. Close it with generic_frame_close,
// also after a 0 result.
int generic_frame_open(frame_descriptor *fd, const encoding_desc *from, const encoding_desc *to);
// What opening a frame descriptor over one pair does, worked out once (a
// module's string entry keeps one for the process): which encodings get a
// block of the frame, those blocks as init_udata leaves a zeroed block
// (what it makes of a block depends on the block's bytes alone), and the
// transliteration binding. generic_frame_open_planned then opens a frame
// with the same record and blocks as generic_frame_open, by copying them
// when both sides were opened so; otherwise it is generic_frame_open.
struct frame_plan {
    const encoding_desc *from;
    const encoding_desc *to;
    bool opened[2];  // that side's frame block, opened, is blocks[side]
    alignas(alignof(std::max_align_t)) unsigned char blocks[2][FRAME_UDATA_SIZE];
    void *translit_lib;
    translit_fn translit;
};
frame_plan generic_frame_plan(const encoding_desc *from, const encoding_desc *to);
int generic_frame_open_planned(frame_descriptor *fd, const frame_plan &plan);
// Releases what generic_frame_open acquired (a private block that an
// encoding allocated itself); the frame's blocks stay where they are.
// errno is left as it was.
void generic_frame_close(frame_descriptor *fd);

// What a reset with this output writes (the values held across calls, the
// target's shift back to its initial state), for a record that is closed
// right after it: neither is the source put back at its last character
// nor are the private states put back as an open leaves them. Result and
// errno as the reset's.
size_t generic_iconv_finish(conv_state *st, char **outbuf, size_t *outbytesleft);

// The string entry over a pair: a frame descriptor opened from the plan
// (the flags masked to the string entry's), one converting call, the final
// reset (generic_iconv_finish) and the close; result, errno and lengths as
// those calls give them.
size_t generic_iconvstr(const frame_plan &plan, const char *inarray, size_t *inlen, char *outarray, size_t *outlen,
                        int flags);

// The pair of encodings a module binds; each module's file defines
// icv_module_pair.
struct icv_pair {
    const encoding_desc *from;
    const encoding_desc *to;
};
extern const icv_pair icv_module_pair;

// Shared body of every module's _icv_open: allocate, bind, open.
void *icv_open_pair(const encoding_desc *from, const encoding_desc *to);
