// The KS X 1001 pair tables, which the modules do not carry (they decode
// through a row-and-cell index and encode through a two-level table); the
// tests check those against them.
#pragma once

#include <cstdint>

const uint32_t (*iso2022kr_euc2uni_tbl())[2];
int iso2022kr_euc2uni_len();
const uint32_t (*iso2022kr_uni2euc_tbl())[2];
int iso2022kr_uni2euc_len();
