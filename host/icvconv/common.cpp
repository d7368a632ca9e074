// icvconv: the sizes of blocks and chunks, and error texts.
#include "host/icvconv/common.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace icvconv {

namespace {

// Tests shrink the block and chunk sizes so that small inputs cross many
// of their boundaries; these variables are not for users.
size_t size_from_env(const char *name, size_t fallback, size_t minimum)
{
    const char *text = std::getenv(name);
    if (text == nullptr || *text < '0' || *text > '9')
        return fallback;
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < minimum || v > (1ull << 30))
        return fallback;
    return static_cast<size_t>(v);
}

} // namespace

Sizes sizes_from_env()
{
    Sizes sz;
    sz.block = size_from_env("ICVCONV_BLOCK_BYTES", DEFAULT_BLOCK, 16);
    sz.chunk = size_from_env("ICVCONV_CHUNK_BYTES", DEFAULT_CHUNK, 1);
    return sz;
}

std::string errno_text(int err)
{
    return std::strerror(err);
}

} // namespace icvconv
