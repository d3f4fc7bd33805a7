// The render counter that lets the control thread know when the audio thread has left a render: odd while
// a render runs, and any change after a value was read means the render seen then has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace tavrin::host {

// A per-thread identity that costs no system call to take.
inline std::uintptr_t currentThreadMark() noexcept
{
    static thread_local char mark;
    return reinterpret_cast<std::uintptr_t>(&mark);
}

class RenderGate {
public:
    // Rendering thread, first thing in a render.
    void enter() noexcept
    {
        thread.store(currentThreadMark(), std::memory_order_relaxed);
        counter.fetch_add(1, std::memory_order_seq_cst);
    }
    // Rendering thread, last thing in a render.
    void leave() noexcept
    {
        counter.fetch_add(1, std::memory_order_seq_cst);
        thread.store(0, std::memory_order_relaxed);
    }

    // Any thread.
    std::uint64_t value() const noexcept { return counter.load(std::memory_order_seq_cst); }

    // Control thread: waits, without a lock, until a render that is running now has ended. Returns at
    // once outside a render and when called from inside the render itself.
    void awaitRender() const noexcept
    {
        auto const seen = counter.load(std::memory_order_seq_cst);
        if ((seen & 1) == 0 || thread.load(std::memory_order_relaxed) == currentThreadMark())
            return;
        while (counter.load(std::memory_order_seq_cst) == seen)
            std::this_thread::yield();
    }

private:
    std::atomic<std::uint64_t> counter{0};
    std::atomic<std::uintptr_t> thread{0};
};

} // namespace tavrin::host
