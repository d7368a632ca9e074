// UCS-2LE to ISO-2022-KR, portable: the reference of the other tiers, and
// the kernel of machines without them.
#include <cstring>

#include "encodings/UCS-2.h"
#include "encodings/kernels/run_kernels.h"

#include "encodings/kernels/rev_portable.inc"

namespace {
namespace tier {
using portable::ascii_run;
} // namespace tier
} // namespace

#include "encodings/kernels/rev_driver.inc"

ICV_KERNEL_DECL(ucs2le_iso2022kr, scalar)
{
    return rev_run(st, in, inleft, out, outleft, written);
}
