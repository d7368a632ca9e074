// UTF-8 to ISO-2022-KR, portable: the reference of the other tiers, and the
// kernel of machines without them. The loops are those into ISO-2022-KR
// from UCS-2LE, on the units the decoder makes.
#include <cstring>

#include "encodings/UCS-2.h"
#include "encodings/UTF-8.h"
#include "encodings/kernels/run_kernels.h"

#include "encodings/kernels/rev_portable.inc"
#include "encodings/kernels/utf8_portable.inc"

namespace {
namespace tier {
using portable::ascii_run;
using portable::utf8_decode;
} // namespace tier
} // namespace

#define ICV_REV_UTF8 1
#include "encodings/kernels/rev_driver.inc"

ICV_KERNEL_DECL(utf8_iso2022kr, scalar)
{
    return rev_run_utf8(st, in, inleft, out, outleft, written);
}
