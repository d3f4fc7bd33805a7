#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "elem/SingleWriterSingleReaderQueue.h"

namespace elem::nodes::media {

// A ring of float samples for one writer thread (rendering) and one reader thread (control). Sized on the
// control thread at construction; neither side allocates afterwards.
class SampleRing {
public:
    explicit SampleRing(std::size_t capacity) : slots(capacity + 1) {}

    // Writer thread: room for this many samples now.
    std::size_t writable() const noexcept
    {
        auto const w = writeIndex.load(std::memory_order_relaxed);
        auto const r = readIndex.load(std::memory_order_acquire);
        return (r + slots.size() - w - 1) % slots.size();
    }

    // Writer thread: all n samples or nothing.
    bool write(float const* data, std::size_t n) noexcept
    {
        if (n > writable())
            return false;
        auto w = writeIndex.load(std::memory_order_relaxed);
        auto const first = std::min(n, slots.size() - w);
        std::copy(data, data + first, slots.data() + w);
        std::copy(data + first, data + n, slots.data());
        w = (w + n) % slots.size();
        writeIndex.store(w, std::memory_order_release);
        return true;
    }

    // Reader thread: samples waiting now.
    std::size_t readable() const noexcept
    {
        auto const w = writeIndex.load(std::memory_order_acquire);
        auto const r = readIndex.load(std::memory_order_relaxed);
        return (w + slots.size() - r) % slots.size();
    }

    // Reader thread: appends up to n waiting samples to out; returns how many.
    std::size_t readInto(std::vector<float>& out, std::size_t n)
    {
        n = std::min(n, readable());
        auto r = readIndex.load(std::memory_order_relaxed);
        auto const first = std::min(n, slots.size() - r);
        out.insert(out.end(), slots.begin() + static_cast<std::ptrdiff_t>(r),
                   slots.begin() + static_cast<std::ptrdiff_t>(r + first));
        out.insert(out.end(), slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(n - first));
        r = (r + n) % slots.size();
        readIndex.store(r, std::memory_order_release);
        return n;
    }

    std::size_t capacity() const noexcept { return slots.size() - 1; }

private:
    std::vector<float> slots;
    alignas(64) std::atomic<std::size_t> writeIndex{0};
    alignas(64) std::atomic<std::size_t> readIndex{0};
};

// What the rendering thread reports to the control thread: the event's values, and for events that
// carry sample data, how many samples of it wait in the node's SampleRing.
struct EventMarker {
    double first = 0.0;
    double second = 0.0;
    std::uint64_t frames = 0;
    std::uint32_t channels = 0;
    bool dropped = false;
};

using MarkerQueue = SingleWriterSingleReaderQueue<EventMarker>;

}  // namespace elem::nodes::media
