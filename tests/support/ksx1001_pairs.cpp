/*
 * Gives the tests access to file-local pair tables through accessors; each length comes separately
 * because a row pointer carries no bound.
 */
#include "support/ksx1001_pairs.h"

namespace {
#include "support/ksx1001_pairs.inc"
} // namespace

const uint32_t (*iso2022kr_euc2uni_tbl())[2] { return euc2uni_tbl; }
int iso2022kr_euc2uni_len() { return EUC2UNI_TBL_LEN; }
const uint32_t (*iso2022kr_uni2euc_tbl())[2] { return uni2euc_tbl; }
int iso2022kr_uni2euc_len() { return UNI2EUC_TBL_LEN; }
