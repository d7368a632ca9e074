// The platform's own iconv(3), used as an oracle: one whole conversion,
// flushed at the end.
#pragma once

#include <iconv.h>

#include <cerrno>
#include <string>
#include <vector>

struct PlatformResult {
    bool ok = false;  // the platform converted all of the input
    int err = 0;      // errno of the failure, or of iconv_open
    std::string out;
};

inline PlatformResult platform_convert(const char *to, const char *from, const std::string &in)
{
    PlatformResult r;
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        r.err = errno;
        return r;
    }
    std::vector<char> out(in.size() * 4 + 64);
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    char *op = out.data();
    size_t ol = out.size();
    errno = 0;
    r.ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1);
    if (r.ok)
        r.ok = iconv(cd, nullptr, nullptr, &op, &ol) != static_cast<size_t>(-1);
    r.err = r.ok ? 0 : errno;
    r.out.assign(out.data(), static_cast<size_t>(op - out.data()));
    iconv_close(cd);
    return r;
}
