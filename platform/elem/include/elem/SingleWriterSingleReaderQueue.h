#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace elem {

// A fixed ring for exactly one writer thread and one reader thread, without locks or allocation
// after construction. The slot count is a power of two; the ring holds at most slots - 1 entries.
// The writer publishes the write index after storing the slot; the reader empties the slot before
// advancing the read index, so the writer never overwrites anything the reader still uses.
template <typename T>
class SingleWriterSingleReaderQueue {
public:
    // Rounded up to a power of two, at least 2.
    explicit SingleWriterSingleReaderQueue(std::size_t slotCount = 32)
        : numSlots(roundUp(slotCount)), mask(numSlots - 1), slots(std::make_unique<T[]>(numSlots))
    {
    }

    SingleWriterSingleReaderQueue(SingleWriterSingleReaderQueue const&) = delete;
    SingleWriterSingleReaderQueue& operator=(SingleWriterSingleReaderQueue const&) = delete;

    // Writer thread. False when full; the value is then left untouched.
    bool push(T&& value) { return pushImpl(std::move(value)); }
    bool push(T const& value) { return pushImpl(value); }

    // Reader thread. False when empty.
    bool pop(T& out)
    {
        auto const r = readIndex.load(std::memory_order_relaxed);
        if (r == writeIndex.load(std::memory_order_acquire))
            return false;
        out = std::move(slots[r]);
        slots[r] = T{};
        readIndex.store((r + 1) & mask, std::memory_order_release);
        return true;
    }

    // Either thread: entries waiting now (a snapshot).
    std::size_t size() const noexcept
    {
        auto const w = writeIndex.load(std::memory_order_acquire);
        auto const r = readIndex.load(std::memory_order_acquire);
        return (w - r) & mask;
    }

    bool empty() const noexcept { return size() == 0; }
    std::size_t slotCount() const noexcept { return numSlots; }
    // The most entries that can wait at once.
    std::size_t capacity() const noexcept { return numSlots - 1; }

private:
    static std::size_t roundUp(std::size_t n) noexcept
    {
        std::size_t p = 2;
        while (p < n)
            p <<= 1;
        return p;
    }

    template <typename U>
    bool pushImpl(U&& value)
    {
        auto const w = writeIndex.load(std::memory_order_relaxed);
        auto const r = readIndex.load(std::memory_order_acquire);
        auto const free = r > w ? r - w : r - w + numSlots;
        if (free < 2)
            return false;
        slots[w] = std::forward<U>(value);
        writeIndex.store((w + 1) & mask, std::memory_order_release);
        return true;
    }

    std::size_t const numSlots;
    std::size_t const mask;
    std::unique_ptr<T[]> slots;
    alignas(64) std::atomic<std::size_t> writeIndex{0};
    alignas(64) std::atomic<std::size_t> readIndex{0};
};

} // namespace elem
