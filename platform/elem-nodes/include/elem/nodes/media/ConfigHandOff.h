#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "elem/PooledHandOver.h"

namespace elem::nodes::media {

// Carries objects a node prepares on the control thread (settings, buffers, FFT plans) to its rendering
// thread without locks (PooledHandOver). T needs a `release()` that lets go of what a free object holds,
// so a buffer a node no longer plays is not kept alive by the pool.
template <typename T>
class ConfigHandOff {
public:
    explicit ConfigHandOff(std::size_t slots = 8) : handOver(2, slots) {}

    // Control thread: an object no other thread holds, to fill and then publish.
    std::shared_ptr<T> prepare() { return handOver.prepare(); }

    // Control thread: queues the object; when the ring is full it waits and goes with the next retry.
    void publish(std::shared_ptr<T> object) { handOver.publish(std::move(object)); }

    // Control thread: sends a waiting object and releases what free objects still hold.
    void retry()
    {
        handOver.flush();
        handOver.forEachFree([](T& object) { object.release(); });
    }

    // Rendering thread: the newest published object, or the one adopted before; null before any.
    // `changed`, when given, tells whether a new object arrived.
    T* adopt(bool* changed = nullptr) noexcept { return handOver.adopt(changed); }

private:
    PooledHandOver<T> handOver;
};

} // namespace elem::nodes::media
