/*
 * Defines three small synthetic encodings for fuzzing the conversion engine: fz can be read and
 * written, while ascii7 and shifty are targets only. A reader turns bytes into an internal code
 * (inc), which reaches a target either through UCS-4 or through a direct fz_to_* function, and the
 * target's output function turns it back into bytes. State between calls lives in a udata block
 * that init_udata must create first; for fz and shifty it holds the shift state. Callbacks return
 * byte counts and report trouble through st->_errno. The pools at the end list sequences with a
 * single code for each.
 */
#include "fuzz_descriptors.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "encodings/encoding_common.h"
#include "fuzz_support.h"

namespace fzdesc {

namespace {

constexpr uint32_t NO_CHAR = 0xFFFFFFFFu;
constexpr unsigned char SO = 0x0E;
constexpr unsigned char SI = 0x0F;
constexpr unsigned char ESC = 0x1B;
constexpr unsigned char LONG = 0x1C;

const uint32_t REPLACEMENT[1] = {'?'};
const uint32_t NI_PREFIX[4] = {'N', 'I', '-', '-'};
const uint32_t IL_PREFIX[4] = {'I', 'L', '-', '-'};

// Private state of every descriptor here: a current word and a saved copy.
struct udata {
    // For fz and shifty, nonzero means shifted; ascii7 uses the same word to count the characters
    // it has written.
    uint32_t cur;
    uint32_t saved;
};

udata *U(void *p) { return static_cast<udata *>(p); }

// Allocates on the first call and only resets on later ones: an existing block is kept, cur goes
// back to 0 and saved survives. Failure is reported in the global errno, since no conv_state is
// passed in.
int init_udata(void **p)
{
    if (*p == nullptr) {
        *p = std::malloc(sizeof(udata));
        if (*p == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        U(*p)->saved = 0;
    }
    U(*p)->cur = 0;
    return 1;
}
// One level only: a second save overwrites the first.
void save_udata(void *p) { U(p)->saved = U(p)->cur; }
void restore_udata(void *p) { U(p)->cur = U(p)->saved; }

// --- fz ---------------------------------------------------------------

int fz_read(conv_state *st, const unsigned char *in, size_t left, uint32_t *inc)
{
    // The code below reads in[0] without a further check, so an empty input must be stopped here.
    FZ_CHECK(left > 0 && st->_errno == 0, "fz reader called with no input or an error pending");
    udata *u = U(st->from_enc_udata);
    const unsigned char b = in[0];
    if (b == SO || b == SI) {
        // Shift bytes are read on their own; the character after them
        // begins a new read.
        size_t i = 0;
        // Takes the whole run of shift bytes at once, and the last one wins: 0E 0F 0E returns 3
        // and leaves the state shifted.
        while (i < left && (in[i] == SO || in[i] == SI))
            u->cur = in[i++] == SO;
        *inc = NO_CHAR;
        return static_cast<int>(i);
    }
    if (b == ESC || b == LONG) {
        // ESC takes two bytes; LONG takes two plus the low five bits of its second byte, so 1C 03
        // is five bytes long and the maximum is 33. n stays 0 while the second byte has not
        // arrived. Both forms are handled before the shift state is looked at, so they work in
        // either state.
        const size_t n = left < 2 ? 0 : b == ESC ? 2 : 2 + (in[1] & 0x1F);
        if (n == 0 || left < n) {
            st->_errno = EINVAL;
            return 0;
        }
        // Tested only once the whole sequence is present, so the illegal length covers all of it:
        // 1C 83 with three more bytes reports 5.
        if (in[1] >= 0x80) {
            st->_errno = EILSEQ;
            return static_cast<int>(n);
        }
        *inc = b == ESC ? 0x100 + in[1] : 0x15F;
        return static_cast<int>(n);
    }
    const bool shifted = u->cur != 0;
    // Shifted bytes 21 to 7E give 0x221 to 0x27E, exactly the double-page range fz_output accepts.
    // An illegal byte is consumed alone and leaves the shift state as it was.
    if (shifted ? (b < 0x21 || b > 0x7E) : b >= 0x80) {
        st->_errno = EILSEQ;
        return 1;
    }
    *inc = shifted ? 0x200 + b : b;
    return 1;
}

// Reads one little-endian 16-bit unit without using the shift state. 0xFFFE and 0xFFFF pass here
// and are turned down later by fz_inc_to_ucs4.
int fz_read_wide(conv_state *st, const unsigned char *in, size_t left, uint32_t *inc)
{
    if (left < 2) {
        st->_errno = EINVAL;
        return 0;
    }
    const uint32_t unit = in[0] | in[1] << 8;
    if (unit == 0xFEFF) {
        *inc = NO_CHAR;
        return 2;
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
        st->_errno = EILSEQ;
        return 2;
    }
    *inc = unit;
    return 2;
}

// Mostly the identity, with gaps. In the 0x200 block each code divisible by 8 has no mapping:
// 0x221 becomes 0x3021, but 0x228 returns 0. Codes 0x300 to 0x30F, where the read_pool results
// lie, become 0xC0 to 0xCF. On 0 neither output is touched.
int fz_inc_to_ucs4(uint32_t *ucs4, int *len, uint32_t inc)
{
    uint32_t v;
    if (inc < 0x80 || (inc >= 0x100 && inc < 0x180))
        v = inc;
    else if (inc >= 0x200 && inc < 0x280)
        v = (inc & 7) == 0 ? NO_CHAR : 0x3000 + (inc & 0xFF);
    else if (inc >= 0x300 && inc < 0x310)
        v = 0xC0 + (inc - 0x300);
    else if (inc < 0xD800 || (inc >= 0xE000 && inc < 0xFFFE))
        v = inc;
    else
        v = NO_CHAR;
    if (v == NO_CHAR)
        return 0;
    *ucs4 = v;
    *len = 4;
    return 4;
}

// Takes back 0x3021 as 0x221, but has no entry for 0xC0 to 0xCF, so pool results cannot return to
// fz through UCS-4. Just the first value is used, however large len is.
int fz_ucs4_to_inc(uint32_t *inc, const uint32_t *ucs4, int len)
{
    FZ_CHECK(len >= 4, "ucs4_to_inc given " + std::to_string(len) + " bytes");
    const uint32_t v = *ucs4;
    if (v < 0x80 || (v >= 0x100 && v < 0x180))
        *inc = v;
    else if (v >= 0x3000 && v < 0x3080 && (v & 7) != 0)
        *inc = 0x200 + (v & 0xFF);
    else
        return 0;
    return 4;
}

int fz_output(conv_state *st, uint32_t inc, unsigned char *out, size_t left)
{
    udata *u = U(st->to_enc_udata);
    // The sequence is built here first, and the new shift state is kept in a local. Nothing is
    // committed until the room check has passed, so after E2BIG the same call can be repeated with
    // more room.
    unsigned char seq[3];
    size_t n = 0;
    uint32_t shifted = u->cur;
    if (inc < 0x80) {
        if (shifted)
            seq[n++] = SI;
        seq[n++] = static_cast<unsigned char>(inc);
        shifted = 0;
    } else if (inc >= 0x100 && inc < 0x180) {
        seq[n++] = ESC;
        seq[n++] = static_cast<unsigned char>(inc - 0x100);
    } else if (inc >= 0x221 && inc <= 0x27E) {
        // 0x221 is written as 0E 21 from the unshifted state and as plain 21 when already shifted.
        if (!shifted)
            seq[n++] = SO;
        seq[n++] = static_cast<unsigned char>(inc & 0xFF);
        shifted = 1;
    } else {
        fuzz::broken(__FILE__, __LINE__, "fz target handed inc " + fuzz::hexnum(inc) + ", which no fz read yields");
    }
    if (n > left) {
        st->_errno = E2BIG;
        return 0;
    }
    std::memcpy(out, seq, n);
    u->cur = shifted;
    return static_cast<int>(n);
}

// Serves both fz and shifty. It writes nothing while an error is pending or when already
// unshifted, and with no room it keeps cur so that the reset is still due.
int shift_reset(conv_state *st, unsigned char *out, size_t left)
{
    udata *u = U(st->to_enc_udata);
    if (st->_errno != 0 || u->cur == 0)
        return 0;
    if (left == 0) {
        st->_errno = E2BIG;
        return 0;
    }
    *out = SI;
    u->cur = 0;
    return 1;
}

// --- ascii7 -------------------------------------------------------------

int ascii7_output(conv_state *st, uint32_t inc, unsigned char *out, size_t left)
{
    FZ_CHECK(inc < 0x80, "ascii7 target handed inc " + fuzz::hexnum(inc) + ", which its ucs4_to_inc never yields");
    if (left < 1) {
        st->_errno = E2BIG;
        return 0;
    }
    *out = static_cast<unsigned char>(inc);
    // Counted after the room check, so a refused character does not change it. It is not a shift
    // flag, and ascii7_desc accordingly has no reset function.
    ++U(st->to_enc_udata)->cur;
    return 1;
}

int ascii7_ucs4_to_inc(uint32_t *inc, const uint32_t *ucs4, int len)
{
    FZ_CHECK(len >= 4, "ucs4_to_inc given " + std::to_string(len) + " bytes");
    if (*ucs4 >= 0x80)
        return 0;
    *inc = *ucs4;
    return 4;
}

// --- shifty -------------------------------------------------------------

int shifty_output(conv_state *st, uint32_t inc, unsigned char *out, size_t left)
{
    udata *u = U(st->to_enc_udata);
    unsigned char seq[4];
    size_t n = 0;
    uint32_t shifted = u->cur;
    if (inc < 0x80) {
        if (shifted)
            seq[n++] = SI;
        seq[n++] = static_cast<unsigned char>(inc);
        shifted = 0;
    } else if (inc >= 0xFFFF0000u) {
        // Codes from 0xFFFF0000 up are written with their low byte only: 0xFFFF0001 becomes 1B 5A
        // 01. The shift state does not matter and does not change.
        seq[n++] = ESC;
        seq[n++] = 'Z';
        seq[n++] = static_cast<unsigned char>(inc & 0xFF);
    } else {
        FZ_CHECK(inc <= 0xFFFF, "shifty target handed inc " + fuzz::hexnum(inc));
        if (!shifted)
            seq[n++] = SO;
        // High byte first, unlike shifty_output_wide: 0x3041 from the unshifted state is 0E 30 41.
        seq[n++] = static_cast<unsigned char>(inc >> 8);
        seq[n++] = static_cast<unsigned char>(inc & 0xFF);
        shifted = 1;
    }
    if (n > left) {
        st->_errno = E2BIG;
        return 0;
    }
    std::memcpy(out, seq, n);
    u->cur = shifted;
    return static_cast<int>(n);
}

// Keeps only the low 16 bits and leaves the shift state alone, so 0xFFFF0001 comes out as 01 00.
int shifty_output_wide(conv_state *st, uint32_t inc, unsigned char *out, size_t left)
{
    if (left < 2) {
        st->_errno = E2BIG;
        return 0;
    }
    out[0] = static_cast<unsigned char>(inc & 0xFF);
    out[1] = static_cast<unsigned char>((inc >> 8) & 0xFF);
    return 2;
}

int shifty_ucs4_to_inc(uint32_t *inc, const uint32_t *ucs4, int len)
{
    FZ_CHECK(len >= 4, "ucs4_to_inc given " + std::to_string(len) + " bytes");
    const uint32_t v = *ucs4;
    // This gap and the next make conversions fail on known values. fz code 0x22F, for example,
    // maps to 0x302F and is refused by the second test.
    if (v >= 0x100 && v < 0x160)
        return 0;
    if (v >= 0x3000 && v < 0x3100 && (v & 0xF) == 0xF)
        return 0;
    // 0x160 to 0x167 become 0xFFFF0001 to 0xFFFF0008, which shifty_output writes in its three-byte
    // escape form. This has to come before the general case, which would store the value
    // unchanged.
    if (v >= 0x160 && v < 0x168) {
        *inc = 0xFFFF0001u + (v - 0x160);
        return 4;
    }
    if (v >= 0xFFFE)
        return 0;
    *inc = v;
    return 4;
}

} // namespace

// The entries are positional and the lengths are in bytes. Neighbouring slots such as save and
// restore have the same type, so swapping them would still compile.
const encoding_desc fz_desc = {
    REPLACEMENT, sizeof REPLACEMENT, NI_PREFIX, sizeof NI_PREFIX, IL_PREFIX, sizeof IL_PREFIX, ascii_hex_to_int,
    init_udata,  save_udata,         restore_udata, fz_read,    fz_read_wide, fz_output, nullptr, shift_reset,
    fz_inc_to_ucs4, fz_ucs4_to_inc,
};

const encoding_desc ascii7_desc = {
    REPLACEMENT, sizeof REPLACEMENT, NI_PREFIX, sizeof NI_PREFIX, IL_PREFIX, sizeof IL_PREFIX, ascii_hex_to_int,
    init_udata,  save_udata,         restore_udata, nullptr,    nullptr,      ascii7_output, nullptr, nullptr,
    nullptr,     ascii7_ucs4_to_inc,
};

const encoding_desc shifty_desc = {
    REPLACEMENT, sizeof REPLACEMENT, NI_PREFIX, sizeof NI_PREFIX, IL_PREFIX, sizeof IL_PREFIX, ascii_hex_to_int,
    init_udata,  save_udata,         restore_udata, nullptr,    nullptr,      shifty_output, shifty_output_wide,
    shift_reset, nullptr,            shifty_ucs4_to_inc,
};

// Picks the outcome from the low two bits so that all of them are easy to reach: 0x144 gives 0,
// 0x141 gives -1 and 0x142 gives '#'. The target is written only when 4 is returned.
int fz_to_ascii7(uint32_t *target_inc, uint32_t source_inc)
{
    if (source_inc < 0x80) {
        *target_inc = source_inc;
        return 4;
    }
    switch (source_inc & 3) {
    case 0:
        return 0;
    case 1:
        return -1;
    default:
        *target_inc = '#';
        return 4;
    }
}

int fz_to_shifty(uint32_t *target_inc, uint32_t source_inc)
{
    if (source_inc < 0x80) {
        *target_inc = source_inc;
        return 4;
    }
    switch (source_inc & 3) {
    case 0:
        return 0;
    case 1:
        return -1;
    // The mask keeps the code at or below 0xFFFF, clear of the values shifty_output writes as
    // escapes.
    default:
        *target_inc = source_inc & 0xFFFF;
        return 4;
    }
}

// Entries overlap on purpose of matching: "ab" begins both "abc" and "abd", "b" also stands alone,
// and "xy" lies inside "wxyz". New results should stay within 0x300 to 0x30F, the block
// fz_inc_to_ucs4 maps specially.
const pool_entry read_pool[] = {
    {{{'a', 'b'}, 2, 0x300}, true},
    {{{'a', 'b', 'c'}, 3, 0x301}, true},
    {{{'a', 'c'}, 2, 0x302}, true},
    {{{'w', 'x', 'y', 'z'}, 4, 0x303}, true},
    {{{'b'}, 1, 0x304}, true},
    {{{'a', 'b', 'd'}, 3, 0x305}, true},
    {{{'x', 'y'}, 2, 0x306}, true},
    {{{'I', 'L'}, 2, 0x307}, true},
    {{{0x221, 0x222}, 2, 0x308}, false},
    {{{0x170, 'a'}, 2, 0x309}, false},
};
const int read_pool_len = sizeof read_pool / sizeof read_pool[0];

// Includes an entry of length 0, and two sequences, "PQ" and "DUP", that share the result
// 0xFFFF0001. Every result lies in the range shifty_output writes as an escape.
const compose_entry write_pool[] = {
    {{'P', 'Q'}, 2, 0xFFFF0001u},
    {{'R'}, 1, 0xFFFF0002u},
    {{0}, 0, 0xFFFF0003u},
    {{'W', 'X', 'Y', 'Z'}, 4, 0xFFFF0004u},
    {{0x3041, 'k'}, 2, 0xFFFF0005u},
    {{'D', 'U', 'P'}, 3, 0xFFFF0001u},
};
const int write_pool_len = sizeof write_pool / sizeof write_pool[0];

} // namespace fzdesc
