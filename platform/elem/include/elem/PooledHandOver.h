#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <utility>

#include "elem/HandOver.h"
#include "elem/RefCountedPool.h"
#include "elem/SingleWriterSingleReaderQueue.h"

namespace elem {

// Carries objects the control thread prepares (settings, programs, buffers) to the rendering thread
// without locks: objects come from a pool that keeps a reference to each, they travel through a ring,
// and the rendering thread adopts the newest. The pool outlives every reference, so the rendering thread
// only ever drops counts and never frees. Only the newest object ever waits on the control side: when
// the ring holds `maxWaiting` objects (or is full) it stays staged and goes with a later flush, and a
// newer one replaces it. A null object travels too, for "none".
template <typename T>
class PooledHandOver {
public:
    PooledHandOver(std::size_t poolSize, std::size_t ringSlots,
                   std::size_t maxWaitingIn = std::numeric_limits<std::size_t>::max())
        : pool(poolSize), ring(ringSlots), maxWaiting(maxWaitingIn)
    {
    }

    PooledHandOver(PooledHandOver const&) = delete;
    PooledHandOver& operator=(PooledHandOver const&) = delete;

    // Control thread: an object no other thread holds, to fill and then publish (the pool grows when
    // none is free).
    std::shared_ptr<T> prepare() { return pool.allocate(); }

    // Control thread: stages the object as the newest and sends it if there is room.
    void publish(std::shared_ptr<T> object)
    {
        staged = std::move(object);
        pending = true;
        flush();
    }

    // Control thread: sends the staged object; true when it went now.
    bool flush()
    {
        if (!pending || ring.size() >= maxWaiting || !ring.push(std::move(staged)))
            return false;
        staged.reset();
        pending = false;
        return true;
    }

    // Control thread: forgets the staged object, so the pool can hand it out again.
    void discardStaged() noexcept
    {
        staged.reset();
        pending = false;
    }

    // Control thread: fn(T&) on every pooled object no thread holds and none waits to send, e.g. to let
    // go of what it holds.
    template <typename Fn>
    void forEachFree(Fn&& fn)
    {
        pool.forEachFree([&](T& object) {
            if (&object != staged.get())
                fn(object);
        });
    }

    bool hasPending() const noexcept { return pending; }
    // Control thread: the object waiting to be sent (null for "none", or when nothing waits).
    T const* stagedObject() const noexcept { return staged.get(); }
    // Either thread: objects in the ring now.
    std::size_t queued() const noexcept { return ring.size(); }
    // Control thread: objects the pool ever made.
    std::size_t pooled() const noexcept { return pool.size(); }

    // Rendering thread: adopts the newest object sent (older ones go back to the pool) and returns the
    // adopted one, null before the first or after a "none". `changed`, when given, tells whether anything
    // arrived: comparing addresses cannot, since the control thread may reuse, refill and send again the
    // very object this call let go of a moment before.
    T* adopt(bool* changed = nullptr) noexcept
    {
        bool took = false;
        std::shared_ptr<T> next;
        while (ring.pop(next)) {
            releaseToPool(active);
            active = std::move(next);
            took = true;
        }
        if (changed != nullptr)
            *changed = took;
        return active.get();
    }

    // Rendering thread: the object adopted last.
    T* adopted() const noexcept { return active.get(); }

private:
    RefCountedPool<T> pool;
    SingleWriterSingleReaderQueue<std::shared_ptr<T>> ring;
    std::size_t const maxWaiting;
    // Control thread only.
    std::shared_ptr<T> staged;
    bool pending = false;
    // Rendering thread only.
    std::shared_ptr<T> active;
};

} // namespace elem
