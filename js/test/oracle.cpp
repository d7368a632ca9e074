// The C modules as the JavaScript package's tests see them: converts a
// batch of cases read from stdin through one module and writes each result
// to stdout, so that one process serves a whole test.
//
// Usage: icvjs_oracle MODULE.so < cases > results
// A case: mode (1 byte), length (4 bytes, little-endian), the input bytes.
// Each case is converted on a descriptor of its own by one call and the
// final reset, as a host converts a whole text:
//   mode 0: no flags: bad input stops the conversion
//   mode 1: BAD_TO_REPLACEMENT; a character cut short at the end of the
//           input becomes one '?' (3F 00) as well
//   mode 2: ILLEGAL_DROP | NONID_DROP; a character cut short at the end is
//           dropped as well
// A result: the byte offset where the conversion stopped at bad input or
// at a character cut short (mode 0), or -1 (4 bytes, little-endian,
// signed), the output's length (4 bytes), the output.
#include <dlfcn.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "generic_iconv/icv_flags.h"

namespace {

using open_attr_fn = void *(*)(int, void *);
using iconv_fn = size_t (*)(void *, const char **, size_t *, char **, size_t *);
using close_fn = void (*)(void *);

bool read_exact(void *p, size_t n)
{
    return std::fread(p, 1, n, stdin) == n;
}

void put_u32(uint32_t v)
{
    unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    std::fwrite(b, 1, 4, stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: icvjs_oracle MODULE.so < cases > results\n");
        return 2;
    }
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "icvjs_oracle: %s\n", dlerror());
        return 2;
    }
    auto open_attr = reinterpret_cast<open_attr_fn>(dlsym(lib, "_icv_open_attr"));
    auto conv = reinterpret_cast<iconv_fn>(dlsym(lib, "_icv_iconv"));
    auto close = reinterpret_cast<close_fn>(dlsym(lib, "_icv_close"));
    if (!open_attr || !conv || !close) {
        std::fprintf(stderr, "icvjs_oracle: %s lacks an entry point\n", argv[1]);
        return 2;
    }
    unsigned char mode;
    while (read_exact(&mode, 1)) {
        unsigned char lb[4];
        if (!read_exact(lb, 4))
            return 2;
        const size_t len = lb[0] | lb[1] << 8 | lb[2] << 16 | static_cast<size_t>(lb[3]) << 24;
        std::vector<char> in(len + 1);
        if (!read_exact(in.data(), len))
            return 2;
        // Room for any output: at most a few bytes a source byte.
        std::vector<char> out(8 * len + 64);
        int32_t stopped = -1;
        if (mode > 2) {
            std::fprintf(stderr, "icvjs_oracle: unknown mode %d\n", mode);
            return 2;
        }
        const int flags = mode == 1 ? BAD_TO_REPLACEMENT : mode == 2 ? ILLEGAL_DROP | NONID_DROP : 0;
        void *cd = open_attr(flags, nullptr);
        if (cd == reinterpret_cast<void *>(-1)) {
            std::perror("icvjs_oracle: _icv_open_attr");
            return 2;
        }
        const char *ip = in.data();
        size_t inleft = len;
        char *op = out.data();
        size_t outleft = out.size();
        if (conv(cd, &ip, &inleft, &op, &outleft) == static_cast<size_t>(-1)) {
            const int e = errno;
            if (e == EILSEQ || (e == EINVAL && mode == 0)) {
                stopped = static_cast<int32_t>(len - inleft);
            } else if (e == EINVAL && mode == 1) {
                *op++ = '?';
                *op++ = 0;
                outleft -= 2;
            } else if (e != EINVAL) {
                std::perror("icvjs_oracle: _icv_iconv");
                return 2;
            }
        }
        if (conv(cd, nullptr, nullptr, &op, &outleft) == static_cast<size_t>(-1)) {
            std::perror("icvjs_oracle: reset");
            return 2;
        }
        close(cd);
        const size_t written = out.size() - outleft;
        put_u32(static_cast<uint32_t>(stopped));
        put_u32(static_cast<uint32_t>(written));
        std::fwrite(out.data(), 1, written, stdout);
    }
    return 0;
}
