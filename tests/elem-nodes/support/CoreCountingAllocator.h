#pragma once

// Replaces the global allocation functions with ones that count, per thread, the allocations and
// frees made while a `CountAllocations` scope is open on that thread. Include from exactly one file of
// a test program.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace elem::testing::core {

struct AllocationCounts {
    bool counting = false;
    std::size_t allocations = 0;
    std::size_t frees = 0;
};

inline thread_local AllocationCounts threadAllocations;

// Counts the calling thread's allocations and frees while alive.
class CountAllocations {
public:
    CountAllocations() { threadAllocations = {true, 0, 0}; }
    ~CountAllocations() { threadAllocations.counting = false; }
    CountAllocations(CountAllocations const&) = delete;
    CountAllocations& operator=(CountAllocations const&) = delete;

    std::size_t allocations() const { return threadAllocations.allocations; }
    std::size_t frees() const { return threadAllocations.frees; }
};

namespace detail {

inline void* countedAllocate(std::size_t size, std::size_t alignment)
{
    if (threadAllocations.counting)
        ++threadAllocations.allocations;
    if (size == 0)
        size = 1;
    void* p = alignment > alignof(std::max_align_t)
                  ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                  : std::malloc(size);
    return p;
}

// Kept out of line: once inlined into a delete expression, the compiler would pair the free with the
// `new` it sees and warn about a mismatch that the replacement makes correct.
[[gnu::noinline]] inline void countedFree(void* p) noexcept
{
    if (p != nullptr && threadAllocations.counting)
        ++threadAllocations.frees;
    std::free(p);
}

} // namespace detail
} // namespace elem::testing::core

void* operator new(std::size_t size)
{
    if (void* p = elem::testing::core::detail::countedAllocate(size, 0))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    if (void* p = elem::testing::core::detail::countedAllocate(size, 0))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t a)
{
    if (void* p = elem::testing::core::detail::countedAllocate(size, static_cast<std::size_t>(a)))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t a)
{
    if (void* p = elem::testing::core::detail::countedAllocate(size, static_cast<std::size_t>(a)))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::nothrow_t const&) noexcept
{
    return elem::testing::core::detail::countedAllocate(size, 0);
}
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept
{
    return elem::testing::core::detail::countedAllocate(size, 0);
}
void operator delete(void* p) noexcept { elem::testing::core::detail::countedFree(p); }
void operator delete[](void* p) noexcept { elem::testing::core::detail::countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { elem::testing::core::detail::countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { elem::testing::core::detail::countedFree(p); }
void operator delete(void* p, std::align_val_t) noexcept { elem::testing::core::detail::countedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { elem::testing::core::detail::countedFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { elem::testing::core::detail::countedFree(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { elem::testing::core::detail::countedFree(p); }
void operator delete(void* p, std::nothrow_t const&) noexcept { elem::testing::core::detail::countedFree(p); }
void operator delete[](void* p, std::nothrow_t const&) noexcept { elem::testing::core::detail::countedFree(p); }
