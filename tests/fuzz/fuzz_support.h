// Small pieces every fuzz target uses: invariant checks that end the run
// with a message, a reader over the fuzz input, exact-size input copies and
// an output area with guard bytes.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "generic_iconv/icv_flags.h"
#include "host/icv_host.h"

namespace fuzz {

using Bytes = std::vector<unsigned char>;

constexpr size_t FAIL = static_cast<size_t>(-1);

// Shown with the message of a broken invariant, so that a crash report
// names the case without decoding the input by hand.
inline std::string &context()
{
    static std::string text;
    return text;
}

[[noreturn]] inline void broken(const char *file, int line, const std::string &what)
{
    std::fprintf(stderr, "\n*** invariant broken (%s:%d): %s\n", file, line, what.c_str());
    if (!context().empty())
        std::fprintf(stderr, "*** case: %s\n", context().c_str());
    std::fflush(stderr);
    std::abort();
}

// FZ_CHECK(cond, message): the message is any expression that yields a
// std::string (or a string literal); it is built only when cond fails.
#define FZ_CHECK(cond, msg)                                              \
    do {                                                                 \
        if (!(cond))                                                     \
            ::fuzz::broken(__FILE__, __LINE__, std::string(#cond) + ": " + std::string(msg)); \
    } while (0)

inline std::string hex(const unsigned char *p, size_t n, size_t limit = 96)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t k = 0; k < n && k < limit; ++k) {
        if (k)
            s.push_back(' ');
        s.push_back(digits[p[k] >> 4]);
        s.push_back(digits[p[k] & 0xF]);
    }
    if (n > limit)
        s += " ... (" + std::to_string(n) + " bytes)";
    return s;
}
inline std::string hex(const Bytes &b, size_t limit = 96) { return hex(b.data(), b.size(), limit); }

inline std::string hexnum(unsigned long long v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llX", v);
    return buf;
}

// Consumes the fuzz input front to back; past its end every read gives 0,
// so a short input is a valid input with default choices.
class Reader {
public:
    Reader(const uint8_t *data, size_t size) : p_(data), left_(size) {}
    uint8_t byte()
    {
        if (left_ == 0)
            return 0;
        --left_;
        return *p_++;
    }
    Bytes rest()
    {
        Bytes b(p_, p_ + left_);
        p_ += left_;
        left_ = 0;
        return b;
    }
    size_t left() const { return left_; }

private:
    const uint8_t *p_;
    size_t left_;
};

// The behaviour flags a fuzz byte selects, one bit each, in this order; a
// ninth bit (NONID_TRANSLIT) comes from elsewhere.
inline int flags_from_byte(uint8_t b)
{
    static const int bits[8] = {NUL_SKIP,         BAD_TO_REPLACEMENT, ILLEGAL_DROP, ILLEGAL_TO_HEX,
                                ILLEGAL_FROM_HEX, NONID_DROP,         NONID_TO_HEX, NONID_FROM_HEX};
    int f = 0;
    for (int k = 0; k < 8; ++k)
        if (b & (1 << k))
            f |= bits[k];
    return f;
}

inline bool restores_hex(int flags) { return (flags & (ILLEGAL_FROM_HEX | NONID_FROM_HEX)) != 0; }

// Values held across calls (hexres_len, compose_len) are a count, plus a
// bit set when a reset without output ended their sequence (the engine's
// HELD_ENDED), which only values actually held may carry.
constexpr int HELD_ENDED_BIT = 0x100;
inline int held_count(int len) { return len & 0xFF; }
inline void check_held(const char *name, int len, int most)
{
    const int count = held_count(len);
    FZ_CHECK((len & ~(HELD_ENDED_BIT | 0xFF)) == 0 && count <= most && (count > 0 || len == 0),
             std::string(name) + " " + hexnum(static_cast<unsigned>(len)));
}

// A copy of input bytes in an allocation of exactly their size, so that
// AddressSanitizer sees any read past the end. An empty input still gets a
// valid, non-null pointer.
class InputCopy {
public:
    explicit InputCopy(const unsigned char *p, size_t n) : size_(n), data_(new char[n ? n : 1])
    {
        if (n)
            std::memcpy(data_.get(), p, n);
    }
    const char *data() const { return data_.get(); }
    size_t size() const { return size_; }

private:
    size_t size_;
    std::unique_ptr<char[]> data_;
};

// An output area of `room` bytes with guard bytes on both sides. check()
// tells whether anything outside the area changed.
class GuardedOutput {
public:
    static constexpr size_t GUARD = 32;
    static constexpr unsigned char PATTERN = 0xA5;

    explicit GuardedOutput(size_t room) : room_(room), buf_(room + 2 * GUARD, PATTERN) {}
    char *area() { return reinterpret_cast<char *>(buf_.data() + GUARD); }
    size_t room() const { return room_; }
    bool guards_intact() const
    {
        for (size_t k = 0; k < GUARD; ++k)
            if (buf_[k] != PATTERN || buf_[GUARD + room_ + k] != PATTERN)
                return false;
        return true;
    }
    const unsigned char *bytes() const { return buf_.data() + GUARD; }

private:
    size_t room_;
    Bytes buf_;
};

inline std::string errno_name(int e)
{
    switch (e) {
    case 0:
        return "0";
    case E2BIG:
        return "E2BIG";
    case EINVAL:
        return "EINVAL";
    case EILSEQ:
        return "EILSEQ";
    case EBADF:
        return "EBADF";
    case ENOTSUP:
        return "ENOTSUP";
    default:
        return "errno " + std::to_string(e);
    }
}

// A module loaded for the whole run; a module that does not load ends it.
inline icvhost::Module &load_module(const std::string &path)
{
    std::string err;
    icvhost::Module *m = icvhost::Module::load(path, &err);
    if (m == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), err.c_str());
        std::abort();
    }
    return *m;
}

} // namespace fuzz
