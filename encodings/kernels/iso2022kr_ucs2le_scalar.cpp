// ISO-2022-KR to UCS-2LE, portable: the reference of the other tiers, and
// the kernel of machines without them.
#include <cstring>

#include "encodings/UCS-2.h"
#include "encodings/kernels/run_kernels.h"

#include "encodings/kernels/fwd_portable.inc"

namespace {
namespace tier {
using portable::ascii_run;
using portable::classify;
using portable::copy_tail;
using portable::emit;
using portable::pair_run;
using portable::prefix_xor;
} // namespace tier
} // namespace

#include "encodings/kernels/fwd_driver.inc"

ICV_KERNEL_DECL(iso2022kr_ucs2le, scalar)
{
    return fwd_run(st, in, inleft, out, outleft, written);
}
