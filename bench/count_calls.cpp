// Converts one file through a module a given number of times, for
// instruction counts under callgrind (tools/count-instructions.sh): on a
// shared machine the count of a call is steady where its time is not.
//
//   count_calls [--lines | --unit-lines] MODULE FILE PASSES
//
// Each pass converts the file through one kept descriptor and resets it,
// the way a mail reader converts a header line; with --lines each line
// (up to and with its LF byte) is a call of its own with a reset after
// it, and --unit-lines does the same for UCS-2LE input, whose lines end
// at the unit U+000A. Prints the calls made and the bytes written by the
// PASSES passes, and a hash of the bytes of one more pass made first, so
// that two builds can be checked to write the same bytes. That pass runs
// whatever PASSES is, so a count at PASSES less one at 0 holds none of it.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "host/icv_host.h"

namespace {

int usage()
{
    std::fprintf(stderr, "usage: count_calls [--lines | --unit-lines] MODULE FILE PASSES\n");
    return 2;
}

// Where each line ends: after an LF byte, or after the unit U+000A.
std::vector<size_t> line_ends(const std::string &in, bool units)
{
    std::vector<size_t> ends;
    const size_t step = units ? 2 : 1;
    for (size_t i = 0; i + step <= in.size(); i += step)
        if (in[i] == '\n' && (!units || in[i + 1] == '\0'))
            ends.push_back(i + step);
    if (ends.empty() || ends.back() != in.size())
        ends.push_back(in.size());
    return ends;
}

}  // namespace

int main(int argc, char **argv)
{
    int arg = 1;
    bool lines = false;
    bool units = false;
    if (arg < argc && (std::strcmp(argv[arg], "--lines") == 0 || std::strcmp(argv[arg], "--unit-lines") == 0)) {
        lines = true;
        units = argv[arg][2] == 'u';
        ++arg;
    }
    if (argc - arg != 3)
        return usage();
    char *end = nullptr;
    const long passes = std::strtol(argv[arg + 2], &end, 10);
    if (*end != '\0' || passes < 0)
        return usage();
    std::string error;
    // Declared before the descriptor, so that it outlives it.
    const std::unique_ptr<icvhost::Module> m(icvhost::Module::load(argv[arg], &error));
    if (m == nullptr) {
        std::fprintf(stderr, "count_calls: %s\n", error.c_str());
        return 1;
    }
    std::ifstream f(argv[arg + 1], std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "count_calls: cannot read %s\n", argv[arg + 1]);
        return 1;
    }
    const std::string in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::vector<size_t> ends = lines ? line_ends(in, units) : std::vector<size_t>{in.size()};
    // Room for any line: at most four bytes out for each byte in, and a
    // reset's few.
    std::vector<char> out(4 * in.size() + 64);
    icvhost::Converter conv(*m);
    if (!conv.ok()) {
        std::fprintf(stderr, "count_calls: the open failed (errno %d)\n", conv.open_errno());
        return 1;
    }
    uint64_t calls = 0;
    uint64_t written = 0;
    uint64_t hash = 0xcbf29ce484222325u;  // FNV-1a
    for (long p = -1; p < passes; ++p) {
        size_t start = 0;
        for (const size_t stop : ends) {
            const char *ip = in.data() + start;
            size_t il = stop - start;
            char *op = out.data();
            size_t ol = out.size();
            if (conv.convert(&ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0 ||
                conv.reset(&op, &ol) == static_cast<size_t>(-1)) {
                std::fprintf(stderr, "count_calls: the call at byte %zu failed (errno %d)\n", start, errno);
                return 1;
            }
            start = stop;
            if (p < 0) {
                for (const char *c = out.data(); c < op; ++c)
                    hash = (hash ^ static_cast<unsigned char>(*c)) * 0x100000001b3u;
                continue;
            }
            written += static_cast<uint64_t>(op - out.data());
            ++calls;
        }
    }
    std::printf("calls %llu written %llu hash %016llx\n", static_cast<unsigned long long>(calls),
                static_cast<unsigned long long>(written), static_cast<unsigned long long>(hash));
    return 0;
}
