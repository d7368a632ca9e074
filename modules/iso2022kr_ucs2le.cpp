// ISO-2022-KR to UCS-2LE: the module's only own code is its open entry,
// which binds the source and target descriptors.
#include "generic_iconv/generic_iconv.h"

extern "C" ICV_EXPORT void *_icv_open(void)
{
    return icv_open_pair(&iso2022kr_desc, &ucs2le_desc);
}
