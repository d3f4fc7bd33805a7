#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace choc::memory {

// A bump allocator of objects that all live until reset() or the pool's destruction. Each object's
// storage is zero-filled before it is constructed. Not thread-safe: the owner's thread only.
class Pool {
public:
    explicit Pool(std::size_t blockSizeIn = 65536) : blockSize(blockSizeIn) {}
    ~Pool() { release(); }

    Pool(Pool const&) = delete;
    Pool& operator=(Pool const&) = delete;

    template <typename T, typename... Args>
    T& allocate(Args&&... args)
    {
        void* storage = allocateBytes(sizeof(T), alignof(T));
        T* object = new (storage) T(std::forward<Args>(args)...);
        if constexpr (!std::is_trivially_destructible_v<T>)
            destructors.push_back({object, [](void* p) { static_cast<T*>(p)->~T(); }});
        return *object;
    }

    // n zero-filled items of plain data.
    template <typename T>
    T* allocateArray(std::size_t n)
    {
        static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
        return static_cast<T*>(allocateBytes(sizeof(T) * (n == 0 ? 1 : n), alignof(T)));
    }

    // Destroys every object (newest first). The memory stays with the pool for the objects made
    // after, so that clearing and refilling does not go back to the system each time.
    void reset() noexcept
    {
        for (auto it = destructors.rbegin(); it != destructors.rend(); ++it)
            it->destroy(it->object);
        destructors.clear();
        current = 0;
        used = 0;
    }

    // Destroys every object and frees all memory.
    void release() noexcept
    {
        reset();
        blocks.clear();
    }

private:
    struct Destructor {
        void* object;
        void (*destroy)(void*);
    };

    struct FreeDeleter {
        void operator()(std::byte* p) const noexcept { std::free(p); }
    };

    struct Block {
        std::unique_ptr<std::byte, FreeDeleter> memory;
        std::size_t size;
    };

    void* allocateBytes(std::size_t size, std::size_t align)
    {
        if (align < alignof(std::max_align_t))
            align = alignof(std::max_align_t);
        for (; current < blocks.size(); ++current, used = 0) {
            auto& block = blocks[current];
            auto base = reinterpret_cast<std::uintptr_t>(block.memory.get());
            auto start = (base + used + align - 1) & ~(std::uintptr_t(align) - 1);
            if (start + size <= base + block.size) {
                used = start + size - base;
                std::memset(reinterpret_cast<void*>(start), 0, size);
                return reinterpret_cast<void*>(start);
            }
        }
        auto const bytes = (std::max(blockSize, size + align) + 63) & ~std::size_t(63);
        auto* memory = static_cast<std::byte*>(std::aligned_alloc(alignof(std::max_align_t), bytes));
        if (memory == nullptr)
            throw std::bad_alloc();
        blocks.push_back({std::unique_ptr<std::byte, FreeDeleter>(memory), bytes});
        current = blocks.size() - 1;
        used = 0;
        return allocateBytes(size, align);
    }

    std::size_t current = 0;
    std::size_t blockSize;
    std::size_t used = 0;
    std::vector<Block> blocks;
    std::vector<Destructor> destructors;
};

} // namespace choc::memory
