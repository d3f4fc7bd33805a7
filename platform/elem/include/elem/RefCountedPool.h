#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "elem/HandOver.h"

namespace elem {

// Objects that cross to the rendering thread. The pool keeps one reference to every object it ever
// made and never shrinks, so the rendering thread only ever lowers counts and never frees. An object
// is free again when the pool's reference is the only one left. Control thread only.
template <typename T>
class RefCountedPool {
public:
    using Maker = std::function<std::shared_ptr<T>()>;

    explicit RefCountedPool(std::size_t initialSize = 4, Maker makerIn = {})
        : maker(makerIn ? std::move(makerIn) : Maker([] { return std::make_shared<T>(); }))
    {
        objects.reserve(initialSize);
        for (std::size_t i = 0; i < initialSize; ++i)
            objects.push_back(maker());
    }

    RefCountedPool(RefCountedPool const&) = delete;
    RefCountedPool& operator=(RefCountedPool const&) = delete;

    // The first object only the pool holds, with a second reference taken; when every object is
    // held elsewhere, a new one joins the pool.
    std::shared_ptr<T> allocate()
    {
        if (auto free = allocateAvailable())
            return free;
        objects.push_back(maker());
        return objects.back();
    }

    // Like allocate, but null instead of growing the pool.
    std::shared_ptr<T> allocateAvailable() noexcept
    {
        for (auto const& object : objects)
            if (heldOnlyHere(object))
                return object;
        return nullptr;
    }

    // fn(T&) for every object that only the pool holds.
    template <typename Fn>
    void forEachFree(Fn&& fn)
    {
        for (auto const& object : objects)
            if (heldOnlyHere(object))
                fn(*object);
    }

    // fn(std::shared_ptr<T> const&) for every pooled object, free or not.
    template <typename Fn>
    void forEach(Fn&& fn) const
    {
        for (auto const& object : objects)
            fn(object);
    }

    std::size_t size() const noexcept { return objects.size(); }

private:
    Maker maker;
    std::vector<std::shared_ptr<T>> objects;
};

} // namespace elem
