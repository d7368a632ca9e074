// The tests' own encodings and the conv_state helper; see
// support/test_descriptors.h for what each one does.
#include "support/test_descriptors.h"

#include "encodings/encoding_common.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tdesc {

// Supplies small, configurable encodings and a harness for driving the conversion engine. Each
// descriptor is a table of callbacks: a reader turns input bytes into an inc, a pair of functions
// maps incs to and from UCS-4, and a writer turns an inc into output bytes. The bytes and upcasing
// callbacks take their behaviour from the mutable globals here, which outlive a conversion, so
// reset_test_descriptors() has to run before a test sets its own rules. engine_state owns one
// conv_state: construct it, set fields, open(), then convert() or reset(), with every engine call
// checked in run().
bytes_config bytes_cfg;
inc_to_inc_config inc_to_inc_cfg;
call_counts calls;

namespace {

// Allocates a zeroed block of T when *udata is null; the engine frees it
// with free().
template <typename T>
T *alloc_udata(void **udata)
{
    // A block that is already there is reused without being zeroed again, so callers set the
    // fields they depend on themselves.
    if (*udata == nullptr) {
        *udata = std::calloc(1, sizeof(T));
        if (*udata == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
    }
    return static_cast<T *>(*udata);
}

// Moves the upper half of the byte range out of ASCII and Latin-1: 0xEE becomes 0x100 + 0x6E =
// 0x16E. ucs4_byte() and bytes_ucs4_to_inc() hard-code the inverse, so the three must change
// together.
uint32_t default_ucs4(unsigned b)
{
    return b < 0x80 ? b : 0x100 + (b - 0x80);
}

} // namespace

// --- bytes -----------------------------------------------------------------

uint32_t bytes_position(const conv_state *st)
{
    // Needs an opened state: the udata pointer is followed without a null check.
    return static_cast<const bytes_udata *>(st->from_enc_udata)->position;
}

// Inverse of default_ucs4(), for instance 0x16E gives back 0xEE. It ignores any values a test has
// put in bytes_cfg.ucs4.
unsigned char ucs4_byte(uint32_t u)
{
    if (u < 0x80)
        return static_cast<unsigned char>(u);
    // A value outside the range fails the test but does not stop it; a byte is still returned.
    EXPECT_TRUE(u >= 0x100 && u <= 0x17F) << "no byte of the bytes source maps to U+" << std::hex << u;
    return static_cast<unsigned char>(0x80 + (u - 0x100));
}

// Returns 1 on success and -1 with errno set to ENOMEM when allocation fails. The call is counted
// in both cases.
int bytes_init_udata(void **udata)
{
    ++calls.bytes_init;
    bytes_udata *u = alloc_udata<bytes_udata>(udata);
    if (u == nullptr)
        return -1;
    u->position = 0;
    return 1;
}

// Save and restore keep a single snapshot inside the udata block, so a second save overwrites the
// first.
void bytes_save_udata(void *udata)
{
    auto *u = static_cast<bytes_udata *>(udata);
    u->saved_position = u->position;
}

void bytes_restore_udata(void *udata)
{
    auto *u = static_cast<bytes_udata *>(udata);
    u->position = u->saved_position;
}

// Acts on the rule configured for the first byte, which is read without looking at left, so the
// input must not be empty. The position moves on failures too; a caller that wants the old
// position has to call bytes_restore_udata().
int bytes_read_char(conv_state *st, const unsigned char *in, size_t left, uint32_t *inc)
{
    ++calls.bytes_reads;
    auto *u = static_cast<bytes_udata *>(st->from_enc_udata);
    auto advance = [u](size_t n) {
        // Without udata the reader still works, it just keeps no position.
        if (u)
            u->position += static_cast<uint32_t>(n);
    };
    const byte_rule &r = bytes_cfg.rule[in[0]];
    // Limits the length to the input present: a rule of 3 bytes with 2 left gives n = 2.
    const size_t n = r.consume < left ? r.consume : left;
    switch (r.kind) {
    case read_kind::character:
        // A character that runs past the input counts as cut off. With a rule of 5 and 3 bytes
        // left, the position moves by 3 and the result is 0 with EINVAL.
        if (r.consume > left) {
            advance(left);
            st->_errno = EINVAL;
            return 0;
        }
        advance(n);
        *inc = in[0];
        return static_cast<int>(n);
    // The result is the length of the bad sequence, not zero, so only _errno tells it apart from a
    // character that was read.
    case read_kind::illegal:
        advance(n);
        st->_errno = EILSEQ;
        return static_cast<int>(n);
    case read_kind::truncated:
        advance(left);
        st->_errno = EINVAL;
        return 0;
    // Bytes are consumed but yield no character, as a shift sequence would do.
    case read_kind::no_char:
        advance(n);
        *inc = NO_CHAR;
        return static_cast<int>(n);
    }
    return 0;
}

int bytes_output_char(conv_state *st, uint32_t inc, unsigned char *out, size_t left)
{
    if (left < 1) {
        st->_errno = E2BIG;
        return 0;
    }
    *out = static_cast<unsigned char>(inc);
    return 1;
}

// Returns the size of the UCS-4 value in bytes, or 0 when the inc has none. The range test must
// come first, because it guards the table index.
int bytes_inc_to_ucs4(uint32_t *ucs4, int *ucs4_len, uint32_t inc)
{
    if (inc > 0xFF || bytes_cfg.ucs4[inc] == NO_UCS4)
        return 0;
    *ucs4 = bytes_cfg.ucs4[inc];
    *ucs4_len = 4;
    return 4;
}

// Uses the fixed default mapping, not bytes_cfg.ucs4, so reconfiguring that table affects only
// bytes as a source. Values 0x80 to 0xFF fall in the gap between the two ranges and are rejected.
int bytes_ucs4_to_inc(uint32_t *inc, const uint32_t *ucs4, int ucs4_len)
{
    if (ucs4_len < 4)
        return 0;
    const uint32_t v = ucs4[0];
    if (v < 0x80)
        *inc = v;
    else if (v >= 0x100 && v <= 0x17F)
        *inc = 0x80 + (v - 0x100);
    else
        return 0;
    return 4;
}

// The entries are positional, and reader and wide reader share one signature, as do the two
// writers, so swapping them would still compile. The null after the reader and the first null
// after the writer are the slots where wide_desc has its wchar functions.
const encoding_desc bytes_desc = {
    GENERIC_UCS4_NON_ID_CHARS,
    sizeof GENERIC_UCS4_NON_ID_CHARS,
    GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    ascii_hex_to_int,
    bytes_init_udata,
    bytes_save_udata,
    bytes_restore_udata,
    bytes_read_char,
    nullptr,
    bytes_output_char,
    nullptr,
    nullptr,
    bytes_inc_to_ucs4,
    bytes_ucs4_to_inc,
};

// --- ascii7 ----------------------------------------------------------------

uint32_t ascii7_written(const conv_state *st)
{
    // Counts the incs written since open, less those taken back by a restore. Needs non-null
    // udata.
    return static_cast<const ascii7_udata *>(st->to_enc_udata)->written;
}

int ascii7_init_udata(void **udata)
{
    ++calls.ascii7_init;
    ascii7_udata *u = alloc_udata<ascii7_udata>(udata);
    if (u == nullptr)
        return -1;
    u->written = 0;
    return 1;
}

void ascii7_save_udata(void *udata)
{
    auto *u = static_cast<ascii7_udata *>(udata);
    u->saved_written = u->written;
}

void ascii7_restore_udata(void *udata)
{
    auto *u = static_cast<ascii7_udata *>(udata);
    u->written = u->saved_written;
}

// A byte from 0x80 up reports EILSEQ with a length of 1. The count left is not consulted, so at
// least one byte must be there.
int ascii7_read_char(conv_state *st, const unsigned char *in, size_t left, uint32_t *inc)
{
    (void)left;
    if (in[0] >= 0x80) {
        st->_errno = EILSEQ;
        return 1;
    }
    *inc = in[0];
    return 1;
}

int ascii7_output_char(conv_state *st, uint32_t inc, unsigned char *out, size_t left)
{
    if (left < 1) {
        st->_errno = E2BIG;
        return 0;
    }
    *out = static_cast<unsigned char>(inc);
    // Counted only after the byte is stored, so a call that ends in E2BIG leaves the count alone.
    if (auto *u = static_cast<ascii7_udata *>(st->to_enc_udata))
        ++u->written;
    return 1;
}

int ascii7_inc_to_ucs4(uint32_t *ucs4, int *ucs4_len, uint32_t inc)
{
    if (inc >= 0x80)
        return 0;
    *ucs4 = inc;
    *ucs4_len = 4;
    return 4;
}

// Anything from 0x80 up has no equivalent here, which includes the whole upper half of the bytes
// source under its default mapping.
int ascii7_ucs4_to_inc(uint32_t *inc, const uint32_t *ucs4, int ucs4_len)
{
    if (ucs4_len < 4 || ucs4[0] >= 0x80)
        return 0;
    *inc = ucs4[0];
    return 4;
}

const encoding_desc ascii7_desc = {
    GENERIC_UCS4_NON_ID_CHARS,
    sizeof GENERIC_UCS4_NON_ID_CHARS,
    GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    ascii_hex_to_int,
    ascii7_init_udata,
    ascii7_save_udata,
    ascii7_restore_udata,
    ascii7_read_char,
    nullptr,
    ascii7_output_char,
    nullptr,
    nullptr,
    ascii7_inc_to_ucs4,
    ascii7_ucs4_to_inc,
};

// --- quad ------------------------------------------------------------------

int quad_output_char(conv_state *st, uint32_t inc, unsigned char *out, size_t left)
{
    // Checked before the first store, so a character is written whole or not at all.
    if (left < 4) {
        st->_errno = E2BIG;
        return 0;
    }
    // Highest byte first: 'A' goes out as 00 00 00 41.
    out[0] = static_cast<unsigned char>(inc >> 24);
    out[1] = static_cast<unsigned char>(inc >> 16);
    out[2] = static_cast<unsigned char>(inc >> 8);
    out[3] = static_cast<unsigned char>(inc);
    return 4;
}

// Accepts values up to 0x10FFFF, the top of the Unicode range, and passes them on unchanged.
int quad_ucs4_to_inc(uint32_t *inc, const uint32_t *ucs4, int ucs4_len)
{
    if (ucs4_len < 4 || ucs4[0] > 0x10FFFF)
        return 0;
    *inc = ucs4[0];
    return 4;
}

namespace {
// Shared by quad_desc and wide_desc, whose incs are the UCS-4 values themselves; it never fails.
int identity_inc_to_ucs4(uint32_t *ucs4, int *ucs4_len, uint32_t inc)
{
    *ucs4 = inc;
    *ucs4_len = 4;
    return 4;
}
} // namespace

// Has no reader, so it can serve only as a target, and no udata callbacks, since its writer keeps
// no state.
const encoding_desc quad_desc = {
    GENERIC_UCS4_NON_ID_CHARS,
    sizeof GENERIC_UCS4_NON_ID_CHARS,
    GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    ascii_hex_to_int,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    quad_output_char,
    nullptr,
    nullptr,
    identity_inc_to_ucs4,
    quad_ucs4_to_inc,
};

// --- wide ------------------------------------------------------------------

int wide_read_char(conv_state *st, const unsigned char *in, size_t left, uint32_t *inc)
{
    (void)st;
    (void)left;
    *inc = in[0];
    return 1;
}

// Reads two bytes, low byte first. Input 41 00 gives the one inc 0x41 here, while wide_read_char()
// gives 0x41 and then 0, which lets a test see which slot was used.
int wide_read_wchar(conv_state *st, const unsigned char *in, size_t left, uint32_t *inc)
{
    if (left < 2) {
        st->_errno = EINVAL;
        return 0;
    }
    *inc = static_cast<uint32_t>(in[0] | in[1] << 8);
    return 2;
}

// Keeps only the low byte: inc 0xAC00 is written as 00, where wide_output_wchar() writes 00 AC.
int wide_output_char(conv_state *st, uint32_t inc, unsigned char *out, size_t left)
{
    if (left < 1) {
        st->_errno = E2BIG;
        return 0;
    }
    out[0] = static_cast<unsigned char>(inc);
    return 1;
}

int wide_output_wchar(conv_state *st, uint32_t inc, unsigned char *out, size_t left)
{
    if (left < 2) {
        st->_errno = E2BIG;
        return 0;
    }
    out[0] = static_cast<unsigned char>(inc);
    out[1] = static_cast<unsigned char>(inc >> 8);
    return 2;
}

namespace {
int wide_ucs4_to_inc(uint32_t *inc, const uint32_t *ucs4, int ucs4_len)
{
    // The limit is what the two bytes of wide_output_wchar() can hold.
    if (ucs4_len < 4 || ucs4[0] > 0xFFFF)
        return 0;
    *inc = ucs4[0];
    return 4;
}
} // namespace

const encoding_desc wide_desc = {
    GENERIC_UCS4_NON_ID_CHARS,
    sizeof GENERIC_UCS4_NON_ID_CHARS,
    GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    ascii_hex_to_int,
    nullptr,
    nullptr,
    nullptr,
    wide_read_char,
    wide_read_wchar,
    wide_output_char,
    wide_output_wchar,
    nullptr,
    identity_inc_to_ucs4,
    wide_ucs4_to_inc,
};

// --- the rest --------------------------------------------------------------

int upcasing_inc_to_inc(uint32_t *target_inc, uint32_t source_inc)
{
    // The result table has 256 entries; a larger inc gets the default result of 4.
    const int r = source_inc < 256 ? inc_to_inc_cfg.result[source_inc] : 4;
    // For a result of -1 or 0 the target is left untouched, and the result is still passed back as
    // configured.
    if (r != -1 && r != 0)
        *target_inc = (source_inc >= 'a' && source_inc <= 'z') ? source_inc - ('a' - 'A') : source_inc;
    return r;
}

// Fails the way the other init functions do when memory runs out, leaving *udata as it was.
int enomem_init_udata(void **udata)
{
    (void)udata;
    ++calls.enomem_init;
    errno = ENOMEM;
    return -1;
}

// Overwrites all rules, mappings, results and counters, so call it before a test's own settings,
// not after.
void reset_test_descriptors()
{
    for (unsigned b = 0; b < 256; ++b) {
        bytes_cfg.rule[b] = byte_rule{};
        bytes_cfg.ucs4[b] = default_ucs4(b);
        inc_to_inc_cfg.result[b] = 4;
    }
    calls = call_counts{};
}

bytes ascii(std::string_view text)
{
    return bytes(text.begin(), text.end());
}

// Puts a zero after each byte, so it is meant for single-byte text and does not decode UTF-8. The
// view's length counts, so an embedded NUL is kept: "A\0B" with length 3 gives 6 bytes.
bytes ucs2le(std::string_view text)
{
    bytes out;
    for (unsigned char c : text) {
        out.push_back(c);
        out.push_back(0);
    }
    return out;
}

bytes ucs2le_units(std::initializer_list<uint16_t> units)
{
    bytes out;
    for (uint16_t u : units) {
        out.push_back(static_cast<unsigned char>(u & 0xFF));
        out.push_back(static_cast<unsigned char>(u >> 8));
    }
    return out;
}

// The prefix is repeated for every byte: prefix "%" with bytes 0E EE gives "%0E%EE".
std::string hex_text(std::string_view prefix, const bytes &b)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) {
        s += prefix;
        s += digits[c >> 4];
        s += digits[c & 0xF];
    }
    return s;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Builds a pattern for the message glibc's assert() prints. Only expr is escaped, so "a[0]"
// becomes "a\[0\]"; func goes in as it stands and is read as regex.
std::string assertion_regex(std::string_view func, std::string_view expr)
{
    std::string re(func);
    re += ": Assertion `";
    for (char c : expr) {
        if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr)
            re += '\\';
        re += c;
    }
    re += "' failed";
    return re;
}

// These checks do not stop the test, so one call reports all the fields that differ.
void expect_outcome(const conversion &got, const outcome &want)
{
    EXPECT_EQ(want.ret, got.ret) << "result";
    EXPECT_EQ(want.err, got.err) << "errno";
    EXPECT_EQ(want.consumed, got.consumed) << "input bytes consumed";
    EXPECT_EQ(want.out, got.out) << "output";
}

// --- engine_state ----------------------------------------------------------

engine_state::engine_state(const encoding_desc *from, const encoding_desc *to)
    : st_(static_cast<conv_state *>(std::calloc(1, sizeof(conv_state))))
{
    if (st_ == nullptr)
        std::abort();
    st_->from_enc = from;
    st_->to_enc = to;
}

engine_state::~engine_state()
{
    // The close must come first, since it still works on st_.
    close();
    std::free(st_);
}

int engine_state::open()
{
    // Set before the result is known, so close() also runs the engine's close after a failed open.
    opened_ = true;
    return _generic_iconv_open(st_);
}

void engine_state::close()
{
    // The flag makes a second close() do nothing, so a test may close early and leave the rest to
    // the destructor.
    if (opened_) {
        _generic_iconv_close(st_);
        opened_ = false;
    }
}

// Empty input is still a conversion here, not a reset; run() substitutes a non-null pointer for
// it.
conversion engine_state::convert(const bytes &in, size_t room)
{
    return run(&in, room, false, false);
}

conversion engine_state::reset(size_t room)
{
    return run(nullptr, room, false, false);
}

// Covers both ways of giving no output: true passes a null pointer to the output pointer, false
// passes a valid pointer that holds null.
conversion engine_state::reset_without_output(bool null_pointer)
{
    return run(nullptr, 0, null_pointer, !null_pointer);
}

// Makes one engine call and checks the pointers and counts it leaves behind against each other, so
// that tests need to compare only the returned conversion.
conversion engine_state::run(const bytes *in, size_t room, bool null_out, bool null_out_pointer)
{
    // A non-null pointer for empty input: a null input pointer means reset.
    static const unsigned char no_input[1] = {0};
    constexpr size_t GUARD = 16;
    constexpr unsigned char GUARD_BYTE = 0xA5;

    // The guard bytes after the room reveal overruns. They also keep the area non-empty when room
    // is 0, so its pointer is not null.
    std::vector<unsigned char> area(room + GUARD, GUARD_BYTE);
    char *const out_start = null_out_pointer ? nullptr : reinterpret_cast<char *>(area.data());
    char *outp = out_start;
    size_t out_left = room;

    const char *const in_start =
        in ? reinterpret_cast<const char *>(in->empty() ? no_input : in->data()) : nullptr;
    const char *inp = in_start;
    size_t in_left = in ? in->size() : 0;

    // A preset non-zero value shows whether the call really set errno, including clearing it on
    // success.
    errno = ERRNO_SENTINEL;
    conversion c;
    // A reset must not read the input count, nor the output count when
    // there is no output buffer: hand it null pointers there.
    c.ret = _generic_iconv(st_, in ? &inp : nullptr, in ? &in_left : nullptr, null_out ? nullptr : &outp,
                           null_out ? nullptr : &out_left);
    // Taken at once, before the checks below can change errno.
    c.err = errno;

    if (in) {
        // Tested first because the subtraction below is unsigned and would wrap to a huge count.
        if (in_left > in->size()) {
            ADD_FAILURE() << "input count grew from " << in->size() << " to " << in_left;
        } else {
            c.consumed = in->size() - in_left;
            EXPECT_EQ(in_start + c.consumed, inp) << "input pointer and input count disagree";
        }
    }
    if (out_start != nullptr) {
        const size_t written = static_cast<size_t>(outp - out_start);
        // A pointer outside the area must not be used to copy output, so c.out stays empty in that
        // case.
        if (outp < out_start || written > room) {
            ADD_FAILURE() << "output pointer moved outside the output area";
        } else {
            // For example, with room 3 and one two-byte character written, the free count must be
            // 1.
            EXPECT_EQ(room - written, out_left) << "output pointer and free output count disagree";
            c.out.assign(area.begin(), area.begin() + static_cast<std::ptrdiff_t>(written));
        }
    } else if (!null_out) {
        EXPECT_EQ(nullptr, outp) << "a null output pointer was moved";
    }
    // Starts at room, not at the end of the output, because bytes inside the room may be written
    // freely. It stops at the first damaged byte to give one failure per call.
    for (size_t k = room; k < area.size(); ++k) {
        if (area[k] != GUARD_BYTE) {
            ADD_FAILURE() << "byte " << k << " written beyond the " << room << " bytes of output room";
            break;
        }
    }
    return c;
}

} // namespace tdesc
