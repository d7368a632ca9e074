// icvconv: what every part of the program shares: its name, its exit
// statuses and the sizes of its blocks and chunks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

namespace icvconv {

constexpr const char *PROG = "icvconv";

enum ExitStatus {
    EXIT_OK = 0,
    EXIT_CONVERSION = 1,
    EXIT_USAGE = 2,
    EXIT_IO = 3,
};

// The input is read and converted in blocks at fixed offsets of the stream
// (multiples of the block size), one converting call per block, with the
// tail that a block boundary cuts carried into the next call. A call that
// ends in E2BIG or EINVAL reports no count of non-identical conversions, so
// the output buffer holds what a whole block becomes even as hex text (12
// bytes for a byte). Fixed offsets make the calls, and so the counts, the
// same whether one thread reads the stream or several convert its chunks.
constexpr size_t DEFAULT_BLOCK = 64 * 1024;
// Chunks that threads convert on their own: at least this long, ending at
// a line end.
constexpr size_t DEFAULT_CHUNK = 1024 * 1024;
constexpr unsigned MAX_JOBS = 256;

struct Sizes {
    size_t block = DEFAULT_BLOCK;
    size_t chunk = DEFAULT_CHUNK;
    size_t out_room() const { return std::max<size_t>(16 * block, 4096); }
};

// The sizes, as the tests may shrink them through the environment.
Sizes sizes_from_env();

std::string errno_text(int err);

} // namespace icvconv
