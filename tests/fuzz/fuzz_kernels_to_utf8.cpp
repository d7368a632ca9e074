// The run kernels from ISO-2022-KR into UTF-8 against the per-character
// path: fuzz_kernels on iso2022kr_utf8.so, with the same input layout (byte
// 0 picks the tier; its direction bit is ignored), the same calls and the
// same checks of every call's result, errno, positions and output.
#define ICV_FUZZ_INTO_UTF8 1
#include "fuzz_kernels.cpp"
