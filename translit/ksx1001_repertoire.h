// Which Unicode values the ISO-2022-KR encoder can write: ASCII and what
// KS X 1001 holds. Every offer the library makes is checked against this.
#pragma once

#include <cstdint>

namespace ideo {

// True when the encoder has a code for the value, exactly as its own lookup
// answers (the same generated tables, the same user-defined rows).
bool encodable(uint32_t value);

} // namespace ideo
