// A global operator new of this test program that counts what a chosen thread allocates and frees,
// and can refuse large requests, so tests see the rendering thread's allocations and a failed
// allocation of a long delay line.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin::testing {

struct AllocationCounts {
  std::uint64_t allocations = 0;
  std::uint64_t deallocations = 0;
};

// Counting starts and stops for the calling thread only.
void countThisThread(bool on);
AllocationCounts countedSoFar();
// Requests of at least this many bytes from the calling thread throw std::bad_alloc (0: none).
void refuseFromBytes(std::size_t bytes);

}  // namespace tavrin::testing
