// A global operator new of this test program that can refuse large requests, so tests see what a
// failed allocation of a long delay line does. (Counting allocations is the engine tests' shared
// counter's job; the two cannot live in one program.)
#pragma once

#include <cstddef>

namespace tavrin::testing {

// Requests of at least this many bytes from the calling thread throw std::bad_alloc (0: none).
void refuseFromBytes(std::size_t bytes);

}  // namespace tavrin::testing
