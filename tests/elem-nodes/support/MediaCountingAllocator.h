/*
 * Routes each replaced operator new and delete through a few helpers that sit on malloc,
 * aligned_alloc and free and update a thread-local tally. Opening a scope zeroes the tally and
 * turns counting on, and closing it turns counting off. Outside a scope the operators still
 * allocate and free in the same way, just uncounted.
 */
#pragma once

// Replaces the global allocation functions with ones that count, per thread, the allocations and frees
// made while a `MediaAllocationScope` is open on that thread. It defines the replaceable functions, so
// it belongs in exactly one file of a test program, and in a program with no other replacement.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace elem::testing::media {

struct MediaAllocationCounts {
    bool counting = false;
    std::size_t allocations = 0;
    std::size_t frees = 0;
};

inline thread_local MediaAllocationCounts mediaThreadCounts;

// Counts what the calling thread allocates and frees while alive.
class MediaAllocationScope {
public:
    // Scopes must not be nested on one thread: they share one tally, so an inner scope would zero
    // the outer one's counts and end its counting on destruction.
    MediaAllocationScope() { mediaThreadCounts = {true, 0, 0}; }
    ~MediaAllocationScope() { mediaThreadCounts.counting = false; }
    MediaAllocationScope(MediaAllocationScope const&) = delete;
    MediaAllocationScope& operator=(MediaAllocationScope const&) = delete;

    std::size_t allocations() const { return mediaThreadCounts.allocations; }
    std::size_t frees() const { return mediaThreadCounts.frees; }
};

namespace detail {

inline void* mediaAllocate(std::size_t size, std::size_t alignment) noexcept
{
    // Counted before the memory is requested, so a failed attempt counts too.
    if (mediaThreadCounts.counting)
        ++mediaThreadCounts.allocations;
    // operator new must return a non-null pointer even for zero bytes, which malloc(0) does not
    // guarantee.
    if (size == 0)
        size = 1;
    // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 100 bytes
    // at alignment 64 become 128. The unaligned operators pass 0 and so reach malloc.
    if (alignment > alignof(std::max_align_t))
        return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    return std::malloc(size);
}

inline void mediaFree(void* p) noexcept
{
    // Deleting null is legal and releases nothing, so it is not counted.
    if (p != nullptr && mediaThreadCounts.counting)
        ++mediaThreadCounts.frees;
    // free accepts memory from both malloc and aligned_alloc, so the delete overloads can ignore
    // their size and alignment arguments.
    std::free(p);
}

inline void* mediaAllocateOrThrow(std::size_t size, std::size_t alignment)
{
    if (void* p = mediaAllocate(size, alignment))
        return p;
    throw std::bad_alloc();
}

}  // namespace detail
}  // namespace elem::testing::media

void* operator new(std::size_t size) { return elem::testing::media::detail::mediaAllocateOrThrow(size, 0); }
void* operator new[](std::size_t size) { return elem::testing::media::detail::mediaAllocateOrThrow(size, 0); }
void* operator new(std::size_t size, std::align_val_t a)
{
    return elem::testing::media::detail::mediaAllocateOrThrow(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a)
{
    return elem::testing::media::detail::mediaAllocateOrThrow(size, static_cast<std::size_t>(a));
}
// The nothrow forms report failure by returning null, so they bypass the throwing helper.
void* operator new(std::size_t size, std::nothrow_t const&) noexcept { return elem::testing::media::detail::mediaAllocate(size, 0); }
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept { return elem::testing::media::detail::mediaAllocate(size, 0); }
void operator delete(void* p) noexcept { elem::testing::media::detail::mediaFree(p); }
void operator delete[](void* p) noexcept { elem::testing::media::detail::mediaFree(p); }
void operator delete(void* p, std::size_t) noexcept { elem::testing::media::detail::mediaFree(p); }
void operator delete[](void* p, std::size_t) noexcept { elem::testing::media::detail::mediaFree(p); }
void operator delete(void* p, std::align_val_t) noexcept { elem::testing::media::detail::mediaFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { elem::testing::media::detail::mediaFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { elem::testing::media::detail::mediaFree(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { elem::testing::media::detail::mediaFree(p); }
void operator delete(void* p, std::nothrow_t const&) noexcept { elem::testing::media::detail::mediaFree(p); }
void operator delete[](void* p, std::nothrow_t const&) noexcept { elem::testing::media::detail::mediaFree(p); }
