// UCS-2LE to ISO-2022-KR: the real module through the host layer, as a
// streaming host drives it (module_target.h says what is asserted).
#include <cstddef>
#include <cstdint>

#include "module_target.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::module_init(fuzz::Direction::reverse);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz::module_case(fuzz::Direction::reverse, data, size);
}
