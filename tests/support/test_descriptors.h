// Small encodings that exist only for the tests, so that the engine can be
// driven down paths that ISO-2022-KR and UCS-2LE never take (non-identical
// characters, wide-character slots, inc_to_inc, readers that consume many
// bytes, targets that write several bytes per inc), and a helper that runs a
// conv_state through open, conversion calls and close.
//
// Behaviour that a test wants to choose (what a byte reads as, what the
// direct converter answers) lives in global configuration records. Call
// reset_test_descriptors() before each test; descriptor_test does it in
// SetUp. Descriptors are plain records, so a test that needs a variant
// copies one and changes a slot:
//     encoding_desc src = tdesc::bytes_desc;
//     src.init_udata = tdesc::enomem_init_udata;
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "generic_iconv/generic_iconv.h"

namespace tdesc {

using bytes = std::vector<unsigned char>;

constexpr size_t FAIL = static_cast<size_t>(-1);
constexpr uint32_t NO_CHAR = 0xFFFFFFFFu;

// ---------------------------------------------------------------------------
// "bytes": one byte per character, inc = byte value.
//
// UCS-4 value of byte b: b for 0x00..0x7F, U+0100 + (b - 0x80) for
// 0x80..0xFF (so byte 0x80 is U+0100, the test transliteration library's
// TO_A; see ucs4_byte()). With the ascii7 target the upper half is
// therefore non-identical.
//
// Each byte value has a rule: what a read that starts at it does and how
// many bytes it consumes (capped at the bytes available, except that a
// character that needs more bytes than are left is truncated). The reader
// keeps no bytes in ilseq_bytes, so hex text is written from the bytes it
// consumed.
//
// Private state (bytes_udata): a position that every read advances by the
// bytes it looked at, even a read that fails, and a saved copy. After the
// engine has restored the state it therefore equals the bytes of the
// characters that went through since open or the last reset.
//
// As a target: the inverse of the default mapping (values that no byte
// maps to are non-identical), one byte per inc.
// ---------------------------------------------------------------------------
enum class read_kind : uint8_t {
    character,  // inc = first byte; `consume` bytes; EINVAL when fewer are left
    illegal,    // EILSEQ; consumes min(consume, bytes left)
    truncated,  // EINVAL; result 0
    no_char,    // inc -1 (no character); consumes min(consume, bytes left)
};

struct byte_rule {
    read_kind kind = read_kind::character;
    unsigned consume = 1;
};

constexpr uint32_t NO_UCS4 = 0xFFFFFFFFu;  // inc_to_ucs4 fails for this byte

struct bytes_config {
    byte_rule rule[256];
    uint32_t ucs4[256];  // the byte's UCS-4 value, or NO_UCS4
};
extern bytes_config bytes_cfg;

struct bytes_udata {
    uint32_t position;
    uint32_t saved_position;
};

// The bytes source's position (see above).
uint32_t bytes_position(const conv_state *st);
// The byte whose UCS-4 value is u (u in 0x00..0x7F or U+0100..U+017F).
unsigned char ucs4_byte(uint32_t u);

int bytes_init_udata(void **udata);
void bytes_save_udata(void *udata);
void bytes_restore_udata(void *udata);
int bytes_read_char(conv_state *st, const unsigned char *in, size_t left, uint32_t *inc);
int bytes_output_char(conv_state *st, uint32_t inc, unsigned char *out, size_t left);
int bytes_inc_to_ucs4(uint32_t *ucs4, int *ucs4_len, uint32_t inc);
int bytes_ucs4_to_inc(uint32_t *inc, const uint32_t *ucs4, int ucs4_len);
extern const encoding_desc bytes_desc;

// ---------------------------------------------------------------------------
// "ascii7": only U+0000..U+007F, one byte each; every other value is
// non-identical. Replacement "?", prefixes "NI--"/"IL--" like the real
// descriptors. As a source a byte 0x80..0xFF is illegal (EILSEQ, 1 byte).
// Private state (ascii7_udata): the number of bytes output_char has written
// and a saved copy, so a test can see that a run that did not fit was
// taken back from the target state as well.
// ---------------------------------------------------------------------------
struct ascii7_udata {
    uint32_t written;
    uint32_t saved_written;
};
uint32_t ascii7_written(const conv_state *st);

int ascii7_init_udata(void **udata);
void ascii7_save_udata(void *udata);
void ascii7_restore_udata(void *udata);
int ascii7_read_char(conv_state *st, const unsigned char *in, size_t left, uint32_t *inc);
int ascii7_output_char(conv_state *st, uint32_t inc, unsigned char *out, size_t left);
int ascii7_inc_to_ucs4(uint32_t *ucs4, int *ucs4_len, uint32_t inc);
int ascii7_ucs4_to_inc(uint32_t *inc, const uint32_t *ucs4, int ucs4_len);
extern const encoding_desc ascii7_desc;

// ---------------------------------------------------------------------------
// "quad": a target that writes every inc as four bytes, big-endian, and
// accepts every UCS-4 value up to U+10FFFF. Target only (no reader), no
// private state. The room left can thus end in the middle of an inc.
// ---------------------------------------------------------------------------
int quad_output_char(conv_state *st, uint32_t inc, unsigned char *out, size_t left);
int quad_ucs4_to_inc(uint32_t *inc, const uint32_t *ucs4, int ucs4_len);
extern const encoding_desc quad_desc;

// ---------------------------------------------------------------------------
// "wide": has the wide-character slots. read_char reads one byte,
// read_wchar one 16-bit little-endian unit (EINVAL on a lone byte);
// output_char writes the inc's low byte, output_wchar two bytes,
// little-endian. UCS-4 is the inc itself (up to U+FFFF). No private state
// and no init_udata.
// ---------------------------------------------------------------------------
int wide_read_char(conv_state *st, const unsigned char *in, size_t left, uint32_t *inc);
int wide_read_wchar(conv_state *st, const unsigned char *in, size_t left, uint32_t *inc);
int wide_output_char(conv_state *st, uint32_t inc, unsigned char *out, size_t left);
int wide_output_wchar(conv_state *st, uint32_t inc, unsigned char *out, size_t left);
extern const encoding_desc wide_desc;

// ---------------------------------------------------------------------------
// A direct converter for conv_state::inc_to_inc. For incs below 256 it
// answers inc_to_inc_cfg.result[inc] (default 4; larger incs always get
// 4); any answer other than -1 and 0 stores the inc with ASCII lower case
// turned to upper case, so output shows that it, not the UCS-4 pivot, did
// the conversion.
// ---------------------------------------------------------------------------
struct inc_to_inc_config {
    int result[256];
};
extern inc_to_inc_config inc_to_inc_cfg;
int upcasing_inc_to_inc(uint32_t *target_inc, uint32_t source_inc);

// An init_udata that allocates nothing and fails the way running out of
// memory does: errno ENOMEM, result -1.
int enomem_init_udata(void **udata);

// Calls of the test descriptors' slots since the last reset.
struct call_counts {
    int bytes_init;
    int ascii7_init;
    int enomem_init;
    int bytes_reads;
};
extern call_counts calls;

// Back to the documented defaults, counters to zero.
void reset_test_descriptors();

// ---------------------------------------------------------------------------
// Expected data.
// ---------------------------------------------------------------------------
bytes ascii(std::string_view text);
// ASCII text as UCS-2LE.
bytes ucs2le(std::string_view text);
// 16-bit units as UCS-2LE.
bytes ucs2le_units(std::initializer_list<uint16_t> units);
// Hex text: prefix and two upper-case digits for every byte.
std::string hex_text(std::string_view prefix, const bytes &b);
bytes cat(std::initializer_list<bytes> parts);
// Regex for a death test on an engine assertion: "func: Assertion `expr'
// failed." with the regex metacharacters of expr escaped.
std::string assertion_regex(std::string_view func, std::string_view expr);

// ---------------------------------------------------------------------------
// A conv_state over two descriptors: allocated zero-filled and bound at
// construction, opened by open() (so that a test can set from_wchar,
// to_wchar or flags first), closed and freed at destruction.
// ---------------------------------------------------------------------------

// What one call did. errno is set to ERRNO_SENTINEL before every call made
// by engine_state, so `err` shows whether the call set errno at all.
constexpr int ERRNO_SENTINEL = EDOM;
struct conversion {
    size_t ret = 0;
    int err = 0;          // errno right after the call
    size_t consumed = 0;  // input bytes the call moved past
    bytes out;            // bytes the call wrote
};

class engine_state {
public:
    engine_state(const encoding_desc *from, const encoding_desc *to);
    ~engine_state();
    engine_state(const engine_state &) = delete;
    engine_state &operator=(const engine_state &) = delete;

    // _generic_iconv_open; its result. The destructor closes.
    int open();
    // _generic_iconv_close now (at most once).
    void close();

    conv_state *get() const { return st_; }
    conv_state *operator->() const { return st_; }

    // A converting call on `in` with `room` bytes of output. The counts and
    // pointers the engine hands back are checked against each other, and
    // bytes beyond `room` must stay untouched.
    conversion convert(const bytes &in, size_t room);
    // A reset (input pointer null) with `room` bytes of output.
    conversion reset(size_t room);
    // A reset without an output buffer; `null_pointer` chooses whether
    // outbuf itself is null or the output pointer it points to.
    conversion reset_without_output(bool null_pointer = true);

private:
    conversion run(const bytes *in, size_t room, bool null_out, bool null_out_pointer);

    conv_state *st_;
    bool opened_ = false;
};

// What a test expects of a call; expect_outcome compares field by field.
struct outcome {
    size_t ret;
    int err;
    size_t consumed;
    bytes out;
};
void expect_outcome(const conversion &got, const outcome &want);

// Fixture base: test descriptors back to their defaults for every test.
class descriptor_test : public ::testing::Test {
protected:
    void SetUp() override { reset_test_descriptors(); }
};

} // namespace tdesc
