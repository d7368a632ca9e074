// UCS-2LE to ISO-2022-KR: the same engine and shared entry points, with the
// descriptors bound the other way round.
#include "generic_iconv/generic_iconv.h"

const icv_pair icv_module_pair = {&ucs2le_desc, &iso2022kr_desc};

extern "C" ICV_EXPORT void *_icv_open(void)
{
    return icv_open_pair(icv_module_pair.from, icv_module_pair.to);
}
