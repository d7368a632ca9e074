// ISO-2022-KR to UTF-8, portable: the scalar tier's loops into a scratch of
// units, each then written as UTF-8 one at a time.
#include <cstring>

#include "encodings/kernels/run_kernels.h"

#define ICV_FWD_INTO_UTF8 1

#include "encodings/kernels/fwd_portable.inc"

#include "encodings/kernels/fwd_utf8_portable.inc"

namespace {
namespace tier {
using portable::ascii_run;
using portable::classify;
using portable::copy_tail;
using portable::emit;
using portable::pair_run;
using portable::prefix_xor;
using portable::widen;
}  // namespace tier
}  // namespace

#include "encodings/kernels/fwd_driver.inc"
#include "encodings/kernels/fwd_utf8.inc"

ICV_KERNEL_DECL(iso2022kr_utf8, scalar)
{
    return fwd_utf8_run(st, in, inleft, out, outleft, written);
}
