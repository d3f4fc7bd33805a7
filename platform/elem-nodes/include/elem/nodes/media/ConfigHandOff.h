#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "elem/HandOver.h"
#include "elem/RefCountedPool.h"
#include "elem/SingleWriterSingleReaderQueue.h"

namespace elem::nodes::media {

// Carries objects a node prepares on the control thread (settings, buffers, FFT plans) to its rendering
// thread without locks. Objects come from a pool that outlives every reference, so the rendering thread
// only ever drops counts and never frees. T needs a `release()` that lets go of what a free object holds.
template <typename T>
class ConfigHandOff {
public:
    explicit ConfigHandOff(std::size_t slots = 8) : pool(2), queue(slots) {}

    // Control thread: an object no other thread holds, to fill and then publish.
    std::shared_ptr<T> prepare() { return pool.allocate(); }

    // Control thread: queues the object; when the ring is full it waits and goes with the next retry.
    void publish(std::shared_ptr<T> object)
    {
        pending = std::move(object);
        retry();
    }

    // Control thread: sends a waiting object and releases what free objects still hold.
    void retry()
    {
        if (pending && queue.push(std::move(pending)))
            pending.reset();
        pool.forEachFree([this](T& object) {
            if (&object != pending.get())
                object.release();
        });
    }

    // Rendering thread: the newest published object, or the one adopted before; null before any.
    T* adopt() noexcept
    {
        std::shared_ptr<T> next;
        while (queue.pop(next)) {
            releaseToPool(active);
            active = std::move(next);
        }
        return active.get();
    }

private:
    RefCountedPool<T> pool;
    SingleWriterSingleReaderQueue<std::shared_ptr<T>> queue;
    // Control thread only.
    std::shared_ptr<T> pending;
    // Rendering thread only.
    std::shared_ptr<T> active;
};

}  // namespace elem::nodes::media
