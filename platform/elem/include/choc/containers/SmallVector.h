/*
 * Holds a growable run of items whose location is looked up on each access: data() gives the heap
 * block when there is one and the inline bytes otherwise, and indexing and iteration go through
 * it. Appending past the capacity calls reserve(), which carries the items to a larger block.
 * Copying duplicates the bytes, while moving takes over a heap block and leaves the source empty.
 * Whenever heap is null, cap is N.
 */
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace choc {

// A vector that keeps up to N items inline and moves to the heap only past that. Items are plain data
// (copied as bytes), which is all the render sequences keep in it: buffer and list pointers.
template <typename T, std::size_t N>
class SmallVector {
    // Lets growth, copies and moves use memcpy, and lets clear() drop items without running
    // destructors.
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    SmallVector() noexcept = default;
    SmallVector(std::initializer_list<T> items)
    {
        for (auto const& item : items)
            push_back(item);
    }
    SmallVector(SmallVector const& other) { copyFrom(other); }
    SmallVector(SmallVector&& other) noexcept { moveFrom(other); }
    SmallVector& operator=(SmallVector const& other)
    {
        if (this != &other) {
            // With the count at zero, a reallocation in copyFrom carries over no old items. A heap
            // block that is large enough is reused, even if the new items would fit inline.
            clear();
            copyFrom(other);
        }
        return *this;
    }
    SmallVector& operator=(SmallVector&& other) noexcept
    {
        if (this != &other) {
            freeHeap();
            moveFrom(other);
        }
        return *this;
    }
    ~SmallVector() { freeHeap(); }

    void push_back(T const& item)
    {
        // With N = 4, the fifth push raises cap to 8 on the heap and the ninth raises it to 16.
        if (count == cap)
            reserve(cap * 2);
        data()[count++] = item;
    }

    void reserve(std::size_t wanted)
    {
        if (wanted <= cap)
            return;
        T* fresh = static_cast<T*>(::operator new(wanted * sizeof(T)));
        // Copies before freeHeap(), while data() still finds the old storage; heap and cap are set
        // afterwards because freeHeap() resets both.
        std::memcpy(static_cast<void*>(fresh), data(), count * sizeof(T));
        freeHeap();
        heap = fresh;
        cap = wanted;
    }

    // Keeps the heap storage, if any.
    void clear() noexcept { count = 0; }

    T* data() noexcept { return heap != nullptr ? heap : reinterpret_cast<T*>(inlineItems); }
    T const* data() const noexcept { return heap != nullptr ? heap : reinterpret_cast<T const*>(inlineItems); }
    std::size_t size() const noexcept { return count; }
    std::size_t capacity() const noexcept { return cap; }
    bool empty() const noexcept { return count == 0; }
    bool isOnHeap() const noexcept { return heap != nullptr; }

    T& operator[](std::size_t i) noexcept { return data()[i]; }
    T const& operator[](std::size_t i) const noexcept { return data()[i]; }
    T& at(std::size_t i)
    {
        if (i >= count)
            throw std::out_of_range("SmallVector index out of range");
        return data()[i];
    }
    T* begin() noexcept { return data(); }
    T* end() noexcept { return data() + count; }
    T const* begin() const noexcept { return data(); }
    T const* end() const noexcept { return data() + count; }
    T& front() noexcept { return data()[0]; }
    // Needs a non-empty vector, since count - 1 wraps at zero.
    T& back() noexcept { return data()[count - 1]; }

private:
    // Leaves count alone, as reserve() relies on it staying valid.
    void freeHeap() noexcept
    {
        if (heap != nullptr)
            ::operator delete(heap);
        heap = nullptr;
        cap = N;
    }

    void copyFrom(SmallVector const& other)
    {
        reserve(other.count);
        std::memcpy(static_cast<void*>(data()), other.data(), other.count * sizeof(T));
        count = other.count;
    }

    // Expects no heap block here, or its pointer would be overwritten and leaked. Item addresses
    // survive the move only when the items were on the heap.
    void moveFrom(SmallVector& other) noexcept
    {
        if (other.heap != nullptr) {
            heap = other.heap;
            cap = other.cap;
            other.heap = nullptr;
            other.cap = N;
        } else {
            std::memcpy(static_cast<void*>(inlineItems), other.inlineItems, other.count * sizeof(T));
        }
        count = other.count;
        other.count = 0;
    }

    alignas(T) unsigned char inlineItems[N * sizeof(T)];
    T* heap = nullptr;
    std::size_t count = 0;
    std::size_t cap = N;
};

} // namespace choc
