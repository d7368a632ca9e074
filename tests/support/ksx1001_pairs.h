// The forward KS X 1001 pairs, which the modules do not carry (they decode
// through a row-and-cell index); the tests check that index against them.
#pragma once

#include <cstdint>

const uint32_t (*iso2022kr_euc2uni_tbl())[2];
int iso2022kr_euc2uni_len();
