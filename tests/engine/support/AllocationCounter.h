#pragma once

#include <cstddef>

namespace tavrin::testing {

// Counts of operator new and operator delete calls made on one thread.
struct AllocationCounts {
    std::size_t allocations = 0;
    std::size_t deallocations = 0;
    bool operator==(AllocationCounts const&) const = default;
};

// Counts every operator new / delete made on the calling thread while alive. Linking this file
// replaces the global operators of the test binary; threads without a scope are not counted.
class AllocationScope {
public:
    AllocationScope() noexcept;
    ~AllocationScope();
    AllocationScope(AllocationScope const&) = delete;
    AllocationScope& operator=(AllocationScope const&) = delete;

    // What this thread allocated and freed since the scope began.
    AllocationCounts counts() const noexcept;

private:
    AllocationCounts start;
    bool wasCounting;
};

// Counts of the calling thread since it first counted (running totals).
AllocationCounts threadAllocationTotals() noexcept;

// The bytes the calling thread asked operator new for while counting (a running total).
std::size_t threadAllocatedBytes() noexcept;

} // namespace tavrin::testing
