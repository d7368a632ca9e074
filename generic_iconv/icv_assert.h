// Contract checks that stay on in every build type: a broken contract is a
// programming error, so report it the way assert(3) does and end the process.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace icv_detail {
[[noreturn]] inline void assert_fail(const char *expr, const char *file, int line, const char *func)
{
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, func, expr);
    std::fflush(stderr);
    std::abort();
}
} // namespace icv_detail

#define ICV_ASSERT(expr) \
    ((expr) ? static_cast<void>(0) : ::icv_detail::assert_fail(#expr, __FILE__, __LINE__, __func__))
