#include "translit/ksx1001_repertoire.h"

#include "encodings/ksx1001_user_rows.h"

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
    if (ksx1001::in_user_rows_block(v))
        return ksx1001::user_row_code(v) != 0;
    return uni2gl_blocks[uni2gl_page[v >> 8]][v & 0xFF] != 0;
}

} // namespace ideo
