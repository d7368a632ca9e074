// What the encodings linked with the engine offer it beyond their
// descriptors' slots, found by descriptor.
#include "encodings/ISO2022-KR.h"
#include "generic_iconv/generic_iconv.h"

namespace {
constexpr encoding_extras iso2022kr_extras = {
    .forget_output_shift = forget_iso2022kr_output_shift,
};
} // namespace

const encoding_extras *encoding_extras_of(const encoding_desc *desc)
{
    if (desc == &iso2022kr_desc)
        return &iso2022kr_extras;
    return nullptr;
}
