// A program outside this project that uses the installed host layer only:
// it converts its standard input from ISO-2022-KR to UCS-2LE with the
// installed module and writes the result to standard output, then takes
// that result back to ISO-2022-KR and once more to UCS-2LE, which must give
// the same characters again.
//
// Usage: consumer [-c]   (-c drops illegal input, through the installed flags)
// Exit status: 0 done; 1 a conversion failed; 2 a module did not load; 3 the
// round trip differs.
#include <icv/icv_flags.h>
#include <icv/icv_host.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#ifndef ICV_CONSUMER_MODULE_DIR
#error "ICV_CONSUMER_MODULE_DIR names the installed module directory"
#endif

namespace {

std::unique_ptr<icvhost::Module> load(const std::string &from, const std::string &to)
{
    const std::string file = icvhost::module_file_for(from, to);
    std::string why;
    std::unique_ptr<icvhost::Module> m(
        file.empty() ? nullptr : icvhost::Module::load(std::string(ICV_CONSUMER_MODULE_DIR) + "/" + file, &why));
    if (!m)
        std::cerr << "consumer: " << from << " to " << to << ": " << why << "\n";
    return m;
}

// The whole text through one descriptor, in calls with a small output area
// so that the loop over E2BIG runs too, then the flushing call.
bool convert(const icvhost::Module &m, int flags, const std::string &in, std::string *out)
{
    icvhost::Converter cv(m, flags);
    if (!cv.ok()) {
        std::cerr << "consumer: open: " << std::strerror(cv.open_errno()) << "\n";
        return false;
    }
    int got = -1;
    if (cv.ctl(CTL_GET_FLAGS, &got) != 0 || got != flags) {
        std::cerr << "consumer: the descriptor's flags are not the ones it was opened with\n";
        return false;
    }
    const char *ip = in.data();
    size_t il = in.size();
    char buf[16];
    for (bool flushing = false;;) {
        char *op = buf;
        size_t ol = sizeof buf;
        const size_t r = flushing ? cv.reset(&op, &ol) : cv.convert(&ip, &il, &op, &ol);
        const int err = errno;
        out->append(buf, static_cast<size_t>(op - buf));
        if (r == static_cast<size_t>(-1)) {
            if (err == E2BIG)
                continue;
            std::cerr << "consumer: conversion stopped at byte " << (ip - in.data()) << ": "
                      << std::strerror(err) << "\n";
            return false;
        }
        if (flushing)
            return true;
        flushing = true;
    }
}

} // namespace

int main(int argc, char **argv)
{
    const int flags = (argc > 1 && std::strcmp(argv[1], "-c") == 0) ? ILLEGAL_DROP : 0;
    const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());

    const auto fwd = load("ISO-2022-KR", "UCS-2LE");
    const auto rev = load("UCS-2LE", "ISO-2022-KR");
    if (!fwd || !rev)
        return 2;

    std::string ucs, kr, again;
    // What was converted before a failure is written too, as icvconv does.
    const bool converted = convert(*fwd, flags, text, &ucs);
    std::fwrite(ucs.data(), 1, ucs.size(), stdout);
    if (!converted)
        return 1;
    if (!convert(*rev, 0, ucs, &kr) || !convert(*fwd, 0, kr, &again))
        return 1;
    if (again != ucs) {
        std::cerr << "consumer: UCS-2LE -> ISO-2022-KR -> UCS-2LE changed the text\n";
        return 3;
    }
    return 0;
}
