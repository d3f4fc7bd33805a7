/*
 * Replaces the global operators new and delete so that tests can count the heap calls of one
 * thread. Each operator form ends in `allocate` or `release`, which add to thread-local totals
 * only while `counting` is set. A scope sets that flag, remembers the totals it started from and
 * reports the difference, so the totals are never reset.
 */
#include "AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace {

// Constant initialization matters here: operator new can run very early on a thread, and these
// need no setup code before their first use.
constinit thread_local bool counting = false;
constinit thread_local std::size_t allocated = 0;
constinit thread_local std::size_t freed = 0;
constinit thread_local std::size_t bytes = 0;

void* allocate(std::size_t size, std::size_t alignment, bool nothrow)
{
    // Counted before the memory is obtained, so a failed request counts too, and a request for
    // zero bytes adds 0 to `bytes`.
    if (counting) {
        ++allocated;
        bytes += size;
    }
    // malloc(0) may return null, which would be taken below for running out of memory.
    if (size == 0)
        size = 1;
    void* p = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
        p = std::malloc(size);
    } else {
        // aligned_alloc wants a size that is a multiple of the alignment: 40 bytes at alignment 32
        // become (40 + 31) / 32 * 32 = 64.
        auto const rounded = (size + alignment - 1) / alignment * alignment;
        p = std::aligned_alloc(alignment, rounded);
    }
    if (p == nullptr && !nothrow)
        throw std::bad_alloc();
    return p;
}

void release(void* p) noexcept
{
    if (p == nullptr)
        return;
    if (counting)
        ++freed;
    std::free(p);
}

} // namespace

namespace tavrin::testing {

// Keeping the earlier flag lets scopes nest: when an inner one ends, the outer one goes on
// counting, and its counts include the inner one's calls.
AllocationScope::AllocationScope() noexcept : start{allocated, freed}, wasCounting(counting)
{
    counting = true;
}

AllocationScope::~AllocationScope() { counting = wasCounting; }

AllocationCounts AllocationScope::counts() const noexcept
{
    return {allocated - start.allocations, freed - start.deallocations};
}

AllocationCounts threadAllocationTotals() noexcept { return {allocated, freed}; }

std::size_t threadAllocatedBytes() noexcept { return bytes; }

} // namespace tavrin::testing

void* operator new(std::size_t size) { return allocate(size, 0, false); }
void* operator new[](std::size_t size) { return allocate(size, 0, false); }
void* operator new(std::size_t size, std::nothrow_t const&) noexcept { return allocate(size, 0, true); }
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept { return allocate(size, 0, true); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a), false); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a), false); }
void* operator new(std::size_t size, std::align_val_t a, std::nothrow_t const&) noexcept
{
    return allocate(size, static_cast<std::size_t>(a), true);
}
void* operator new[](std::size_t size, std::align_val_t a, std::nothrow_t const&) noexcept
{
    return allocate(size, static_cast<std::size_t>(a), true);
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::nothrow_t const&) noexcept { release(p); }
void operator delete[](void* p, std::nothrow_t const&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, std::nothrow_t const&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, std::nothrow_t const&) noexcept { release(p); }
