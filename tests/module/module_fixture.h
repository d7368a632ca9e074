// Shared scaffolding for tests that load a real conversion module through
// the host layer and call its entry points the way a host does.
//
// A suite names its module with a small traits type and derives from
// ModuleSuite<Traits>; the module is loaded once per test suite and every
// test reaches it through mod(). The helpers below run one call and return
// everything a test wants to look at (result, errno, bytes consumed, bytes
// written), and they check that nothing was written outside the room given
// to the module.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "encodings/encoding_common.h"
#include "generic_iconv/icv_flags.h"
#include "host/icv_host.h"

namespace icvtest {

using Bytes = std::string; // raw bytes, NULs included

constexpr size_t kFail = static_cast<size_t>(-1);
inline void *const kBadCd = reinterpret_cast<void *>(-1);

// "41 80 42" -> the three bytes. Anything that is not a hex digit separates.
inline Bytes hex(const char *text)
{
    Bytes out;
    int nibble = -1;
    for (const char *p = text; *p; ++p) {
        const int v = ascii_hex_to_int(static_cast<unsigned char>(*p));
        if (v < 0) {
            nibble = -1;
            continue;
        }
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<char>(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

// The bytes as "41 00 42 00", for failure messages.
inline std::string dump(const Bytes &b)
{
    std::string s;
    char tmp[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(tmp, sizeof tmp, "%02X", static_cast<unsigned char>(b[i]));
        if (i)
            s += ' ';
        s += tmp;
    }
    return s;
}

// ASCII text as UCS-2LE, e.g. for hex text as the module writes it.
inline Bytes ucs2le(const std::string &ascii)
{
    Bytes out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

inline std::string module_path(const char *dir, const char *file)
{
    return std::string(dir) + "/" + file;
}

// What one call gave back.
struct Outcome {
    size_t result = 0;
    int err = 0;          // errno after the call (meaningful when result is kFail)
    size_t consumed = 0;  // entry input length minus returned input length
    size_t in_left = 0;   // returned input length
    size_t out_left = 0;  // returned output room
    Bytes out;            // the bytes written (entry room minus returned room)
    bool outside_intact = true; // nothing written outside the room (nor to the input, for iconvstr)
    // The room past what was reported still holds the fill. A run of several
    // incs that does not fit may leave scratch bytes there (only the
    // pointers are taken back), so this holds only where no run failed.
    bool tail_intact = true;
    bool pointers_agree = true; // pointers moved exactly as far as the lengths say (iconv only)
};

inline std::ostream &operator<<(std::ostream &os, const Outcome &o)
{
    os << "{result=" << (o.result == kFail ? std::string("-1") : std::to_string(o.result))
       << " errno=" << o.err << " consumed=" << o.consumed << " in_left=" << o.in_left
       << " out_left=" << o.out_left << " out=[" << dump(o.out) << "]"
       << (o.outside_intact ? "" : " WROTE-OUTSIDE") << (o.tail_intact ? "" : " TAIL-CHANGED")
       << (o.pointers_agree ? "" : " POINTERS-DISAGREE")
       << "}";
    return os;
}

// An output area with guard bytes on both sides, so that a write outside the
// room given to the module shows up.
class GuardedOutput {
public:
    static constexpr size_t kGuard = 32;
    static constexpr unsigned char kFill = 0xA5;

    explicit GuardedOutput(size_t room) : room_(room), buf_(room + 2 * kGuard, static_cast<char>(kFill)) {}

    char *area() { return buf_.data() + kGuard; }
    size_t room() const { return room_; }

    // Takes what lies in [area, area + used). *outside_intact tells whether
    // the guards on both sides of the room still hold the fill, *tail_intact
    // (when given) whether the room past `used` does.
    Bytes take(size_t used, bool *outside_intact, bool *tail_intact = nullptr) const
    {
        bool guards = used <= room_;
        bool tail = true;
        for (size_t i = 0; i < buf_.size(); ++i) {
            const bool fill = static_cast<unsigned char>(buf_[i]) == kFill;
            if (i < kGuard || i >= kGuard + room_)
                guards = guards && fill;
            else if (i >= kGuard + used)
                tail = tail && fill;
        }
        *outside_intact = guards;
        if (tail_intact)
            *tail_intact = tail;
        return Bytes(buf_.data() + kGuard, used <= room_ ? used : room_);
    }

private:
    size_t room_;
    std::vector<char> buf_;
};

// One converting call on an open descriptor: input `in` (all of it), room
// `room` bytes of output.
inline Outcome iconv_call(const icvhost::Module &m, void *cd, const Bytes &in, size_t room)
{
    GuardedOutput g(room);
    const char *ip = in.data();
    size_t il = in.size();
    char *op = g.area();
    size_t ol = room;
    errno = 0;
    Outcome o;
    o.result = m.icv_iconv(cd, &ip, &il, &op, &ol);
    o.err = errno;
    o.in_left = il;
    o.out_left = ol;
    o.consumed = in.size() - il;
    o.pointers_agree = (ip == in.data() + o.consumed) && (op == g.area() + (room - ol));
    o.out = g.take(room - ol, &o.outside_intact, &o.tail_intact);
    return o;
}

// The flushing call with an output area of `room` bytes.
inline Outcome reset_call(const icvhost::Module &m, void *cd, size_t room)
{
    GuardedOutput g(room);
    char *op = g.area();
    size_t ol = room;
    errno = 0;
    Outcome o;
    o.result = m.icv_iconv(cd, nullptr, nullptr, &op, &ol);
    o.err = errno;
    o.out_left = ol;
    o.pointers_agree = op == g.area() + (room - ol);
    o.out = g.take(room - ol, &o.outside_intact, &o.tail_intact);
    return o;
}

// _icv_iconvstr on `in` with `room` bytes of output. The input is copied
// into an array of its own so that a read past its end is not masked by the
// string's terminator, and the copy is checked to be left alone.
inline Outcome iconvstr_call(const icvhost::Module &m, const Bytes &in, size_t room, int flags)
{
    std::vector<char> inarr(in.begin(), in.end());
    GuardedOutput g(room);
    size_t il = in.size();
    size_t ol = room;
    errno = 0;
    Outcome o;
    o.result = m.icv_iconvstr(inarr.data(), &il, g.area(), &ol, flags);
    o.err = errno;
    o.in_left = il;
    o.out_left = ol;
    o.consumed = in.size() - il;
    o.out = g.take(room - ol, &o.outside_intact, &o.tail_intact);
    if (Bytes(inarr.begin(), inarr.end()) != in)
        o.outside_intact = false;
    return o;
}

// A descriptor of a loaded module, opened with _icv_open (plain) or
// _icv_open_attr(flags) and closed at scope end.
class Descriptor {
public:
    Descriptor(const icvhost::Module &m, int flags, bool plain = false) : m_(m)
    {
        errno = 0;
        cd_ = plain ? m_.icv_open() : m_.icv_open_attr(flags, nullptr);
        open_errno_ = errno;
    }
    ~Descriptor()
    {
        if (ok())
            m_.icv_close(cd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    bool ok() const { return cd_ != kBadCd && cd_ != nullptr; }
    int open_errno() const { return open_errno_; }
    void *cd() const { return cd_; }

    Outcome convert(const Bytes &in, size_t room) { return iconv_call(m_, cd_, in, room); }
    Outcome reset(size_t room) { return reset_call(m_, cd_, room); }
    int ctl(int request, int *arg) { return m_.icv_iconvctl(cd_, request, arg); }
    int flags()
    {
        int v = 0x5A5A5A5A;
        EXPECT_EQ(m_.icv_iconvctl(cd_, CTL_GET_FLAGS, &v), 0);
        return v;
    }

private:
    const icvhost::Module &m_;
    void *cd_ = kBadCd;
    int open_errno_ = 0;
};

// Opens a descriptor with `flags`, makes one converting call and closes it.
inline Outcome convert_once(const icvhost::Module &m, int flags, const Bytes &in, size_t room)
{
    Descriptor d(m, flags);
    if (!d.ok()) {
        ADD_FAILURE() << "open failed, errno " << d.open_errno();
        Outcome o;
        o.result = kFail;
        o.err = d.open_errno();
        return o;
    }
    return d.convert(in, room);
}

// Module traits for the suites: which directory and file to load.
struct Iso2022KrToUcs2Le {
    static constexpr const char *dir = ICV_MODULE_DIR;
    static constexpr const char *file = "iso2022kr_ucs2le.so";
};
struct Ucs2LeToIso2022Kr {
    static constexpr const char *dir = ICV_MODULE_DIR;
    static constexpr const char *file = "ucs2le_iso2022kr.so";
};
// The reverse module built with the test transliteration library.
struct Ucs2LeToIso2022KrTestTranslit {
    static constexpr const char *dir = ICV_TESTTL_MODULE_DIR;
    static constexpr const char *file = "ucs2le_iso2022kr.so";
};

// Loads Traits' module once for the suite. Derive a suite fixture from it
// (add ::testing::WithParamInterface<T> for parameterised suites).
template <typename Traits> class ModuleSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        load_error() = {};
        module().reset(icvhost::Module::load(module_path(Traits::dir, Traits::file), &load_error()));
    }
    static void TearDownTestSuite() { module().reset(); }

    void SetUp() override
    {
        ASSERT_NE(module(), nullptr) << "cannot load " << module_path(Traits::dir, Traits::file) << ": "
                                     << load_error();
    }

    static const icvhost::Module &mod() { return *module(); }

private:
    static std::unique_ptr<icvhost::Module> &module()
    {
        static std::unique_ptr<icvhost::Module> m;
        return m;
    }
    static std::string &load_error()
    {
        static std::string e;
        return e;
    }
};

} // namespace icvtest
