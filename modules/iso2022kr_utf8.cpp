// ISO-2022-KR to UTF-8: the pair it binds and its open entry.
#include "generic_iconv/generic_iconv.h"

const icv_pair icv_module_pair = {&iso2022kr_desc, &utf8_desc};

extern "C" ICV_EXPORT void *_icv_open(void)
{
    return icv_open_pair(icv_module_pair.from, icv_module_pair.to);
}
