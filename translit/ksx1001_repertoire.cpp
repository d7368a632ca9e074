#include "translit/ksx1001_repertoire.h"

// The encoder's generated tables, so that the library and the encoder can
// never disagree on what KS X 1001 holds.
#include "encodings/ISO2022-KR_tables.inc"

namespace ideo {

bool encodable(uint32_t v)
{
    if (v < 0x80)
        return true;
    if (v > 0xFFFF)
        return false;
    if (v >= 0xF700 && v <= 0xF8FF) {
        // The user-defined rows 0x49 and 0x7E, less the cells of the five
        // added syllables (which have codes of their own).
        const uint32_t o = v - 0xF700;
        return o < 188 && (o < 0x59 || o > 0x5D);
    }
    return uni2gl_blocks[uni2gl_page[v >> 8]][v & 0xFF] != 0;
}

} // namespace ideo
