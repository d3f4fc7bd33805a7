/*
 * Replaces the program's global operator new and delete so that large requests can be made to fail
 * on demand. The throwing and nothrow forms of new go through one allocating function, which
 * checks the calling thread's limit first, and the forms of delete go through one release.
 */
#include "RefusingAllocator.h"

#include <cstdlib>
#include <new>

namespace tavrin::testing {
namespace {

// The limit belongs to one thread, so other threads go on allocating. Its constant initialisation
// means that reading it inside operator new runs no set-up code.
constinit thread_local std::size_t refuseFrom = 0;

void* allocate(std::size_t size, std::size_t alignment) {
  if (refuseFrom != 0 && size >= refuseFrom) throw std::bad_alloc();
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    // A zero-byte request must still give a usable pointer, and malloc(0) may return null, which
    // would look like a failure below.
    p = std::malloc(size == 0 ? 1 : size);
  } else if (posix_memalign(&p, alignment, size == 0 ? alignment : size) != 0) {
    p = nullptr;
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Memory from malloc and from posix_memalign both goes back through free, so the alignment need
// not be known here.
void release(void* p) noexcept {
  if (p == nullptr) return;
  std::free(p);
}

}  // namespace

void refuseFromBytes(std::size_t bytes) { refuseFrom = bytes; }

}  // namespace tavrin::testing

using tavrin::testing::allocate;
using tavrin::testing::release;

void* operator new(std::size_t size) { return allocate(size, alignof(std::max_align_t)); }
void* operator new[](std::size_t size) { return allocate(size, alignof(std::max_align_t)); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, alignof(std::max_align_t));
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, alignof(std::max_align_t));
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
