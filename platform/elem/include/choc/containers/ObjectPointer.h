#pragma once

namespace choc {

// A non-owning pointer that says so in its type.
template <typename T>
struct ObjectPointer {
    ObjectPointer() noexcept = default;
    ObjectPointer(T* p) noexcept : pointer(p) {}
    ObjectPointer(T& object) noexcept : pointer(&object) {}

    T* get() const noexcept { return pointer; }
    T* operator->() const noexcept { return pointer; }
    T& operator*() const noexcept { return *pointer; }
    explicit operator bool() const noexcept { return pointer != nullptr; }
    bool operator==(ObjectPointer const&) const = default;

    T* pointer = nullptr;
};

} // namespace choc
