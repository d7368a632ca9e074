// Allocation hooks of the fault-injection modules, and the controls that a
// test resolves by name to drive them.
#include <cstddef>
#include <cstdlib>
#include <mutex>

// This file is compiled with the hooks' header force-included, like the
// rest of the module; the hooks themselves call the real allocator.
#undef malloc
#undef calloc
#undef free

#define FAULT_API extern "C" __attribute__((visibility("default")))

namespace {
constexpr int MAX_LIVE = 64;
void *live[MAX_LIVE];
int live_count = 0;
int allocations = 0;
int fail_at = 0;  // 1-based index of the allocation to fail; 0: none
int bad_frees = 0;
// icvconv -j opens a descriptor per worker thread: unguarded, two threads
// could lose a table entry, and its block would then never be freed.
std::mutex lock;

void *track(void *p)
{
    if (p == nullptr)
        return p;
    if (live_count < MAX_LIVE)
        live[live_count++] = p;
    else
        ++bad_frees;  // more live blocks than any descriptor should hold
    return p;
}

bool should_fail()
{
    ++allocations;
    return allocations == fail_at;
}
} // namespace

FAULT_API void icv_fault_arm(int nth)
{
    const std::lock_guard<std::mutex> hold(lock);
    fail_at = nth;
    allocations = 0;
}

FAULT_API int icv_fault_allocations()
{
    const std::lock_guard<std::mutex> hold(lock);
    return allocations;
}

FAULT_API int icv_fault_live()
{
    const std::lock_guard<std::mutex> hold(lock);
    return live_count;
}

FAULT_API int icv_fault_bad_frees()
{
    const std::lock_guard<std::mutex> hold(lock);
    return bad_frees;
}

FAULT_API void *icv_fault_malloc(size_t size)
{
    const std::lock_guard<std::mutex> hold(lock);
    return should_fail() ? nullptr : track(std::malloc(size));
}

FAULT_API void *icv_fault_calloc(size_t count, size_t size)
{
    const std::lock_guard<std::mutex> hold(lock);
    return should_fail() ? nullptr : track(std::calloc(count, size));
}

FAULT_API void icv_fault_free(void *p)
{
    if (p == nullptr)
        return;
    const std::lock_guard<std::mutex> hold(lock);
    for (int k = 0; k < live_count; ++k) {
        if (live[k] == p) {
            live[k] = live[--live_count];
            std::free(p);
            return;
        }
    }
    // Not a block the module holds: a double free or a foreign pointer.
    // Count it and leave it alone.
    ++bad_frees;
}
