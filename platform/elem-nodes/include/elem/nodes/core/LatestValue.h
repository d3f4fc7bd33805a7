#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace elem::nodes::core {

// Hands the newest object from the control thread to the rendering thread without locks, waiting or a
// queue that can fill up. Three slots: the writer fills one, the reader uses one, the third sits in
// between and is swapped by either side with one atomic exchange. Only the writer ever assigns a slot,
// so objects are made and destroyed on the control thread; the reader only borrows a plain pointer.
template <typename T>
class LatestValue {
public:
    LatestValue() = default;
    LatestValue(LatestValue const&) = delete;
    LatestValue& operator=(LatestValue const&) = delete;

    // Control thread. A value published before the reader took the previous one replaces it.
    void publish(std::shared_ptr<T> next)
    {
        slots[back] = std::move(next);
        auto const previous = middle.exchange(static_cast<std::uint8_t>(back | fresh), std::memory_order_acq_rel);
        back = previous & indexMask;
        // The slot now in hand holds what the reader gave up or never saw: drop it here, so a large
        // object (a long delay line) does not outlive its replacement.
        slots[back].reset();
    }

    // Rendering thread: the newest published object, or null before the first. The pointer stays valid
    // until the next call.
    T* acquire() noexcept
    {
        if ((middle.load(std::memory_order_relaxed) & fresh) != 0) {
            auto const previous = middle.exchange(front, std::memory_order_acq_rel);
            front = previous & indexMask;
        }
        return slots[front].get();
    }

private:
    static constexpr std::uint8_t fresh = 4;
    static constexpr std::uint8_t indexMask = 3;

    std::shared_ptr<T> slots[3];
    std::uint8_t back = 0;                     // control thread only
    std::uint8_t front = 1;                    // rendering thread only
    std::atomic<std::uint8_t> middle{2};
};

} // namespace elem::nodes::core
