// Force-included into the fault-injection build of the core and modules:
// every allocation and release they make goes through counting hooks that
// can be told to fail one chosen allocation.
#pragma once

#include <cstddef>
#include <cstdlib>

extern "C" void *icv_fault_malloc(size_t size);
extern "C" void *icv_fault_calloc(size_t count, size_t size);
extern "C" void icv_fault_free(void *p);

#define malloc(size) icv_fault_malloc(size)
#define calloc(count, size) icv_fault_calloc(count, size)
#define free(p) icv_fault_free(p)
