// The platform's own iconv(3) as an oracle, for the module tests and the
// fuzz targets alike: one whole conversion, flushed at the end. Bytes is
// the caller's byte container (std::string, std::vector<unsigned char>).
#pragma once

#include <iconv.h>

#include <cerrno>
#include <string>
#include <vector>

template <typename Bytes> struct PlatformResultOf {
    bool opened = false;  // iconv_open took the pair
    bool ok = false;      // the platform converted all of the input
    int err = 0;          // errno of the failure, or of iconv_open
    Bytes out;
};

using PlatformResult = PlatformResultOf<std::string>;

template <typename Bytes> PlatformResultOf<Bytes> platform_convert(const char *to, const char *from, const Bytes &in)
{
    PlatformResultOf<Bytes> r;
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        r.err = errno;
        return r;
    }
    r.opened = true;
    // iconv(3) takes a non-const input pointer; a copy keeps the caller's
    // bytes out of its reach.
    std::vector<char> copy(in.begin(), in.end());
    std::vector<char> out(in.size() * 8 + 64);
    char *ip = copy.data();
    size_t il = copy.size();
    char *op = out.data();
    size_t ol = out.size();
    errno = 0;
    r.ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1);
    if (r.ok)
        r.ok = iconv(cd, nullptr, nullptr, &op, &ol) != static_cast<size_t>(-1);
    r.err = r.ok ? 0 : errno;
    r.out.assign(out.data(), op);
    iconv_close(cd);
    return r;
}
