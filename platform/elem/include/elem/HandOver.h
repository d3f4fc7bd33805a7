#pragma once

#include <atomic>
#include <memory>

// How a reference dropped on the rendering thread hands the object back to the control thread.
// The drop is an acq_rel decrement; the control thread sees the count fall to 1 with a relaxed load
// (shared_ptr::use_count) and follows it with an acquire fence. ThreadSanitizer does not model
// fences, so in its builds the two sides are paired with explicit annotations instead.

#if defined(__SANITIZE_THREAD__)
#define ELEM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ELEM_TSAN 1
#endif
#endif

#if defined(ELEM_TSAN)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace elem {

// Control thread: true when the control thread alone holds the object through `ref`, and everything
// the other thread did with it before dropping its reference is visible here.
template <typename T>
bool heldOnlyHere(std::shared_ptr<T> const& ref) noexcept
{
    if (!ref || ref.use_count() != 1)
        return false;
#if defined(ELEM_TSAN)
    __tsan_acquire(static_cast<void*>(const_cast<std::remove_cv_t<T>*>(ref.get())));
#else
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
    return true;
}

// Any thread: drops a reference that a pool outlives, so the count only falls and nothing is freed.
template <typename T>
void releaseToPool(std::shared_ptr<T>& ref) noexcept
{
#if defined(ELEM_TSAN)
    if (ref)
        __tsan_release(static_cast<void*>(const_cast<std::remove_cv_t<T>*>(ref.get())));
#endif
    ref.reset();
}

} // namespace elem
