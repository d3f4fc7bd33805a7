// One reference of a GVariant or a GObject, taken where the value is made and dropped once. Whatever is
// handed to WebKit or GIO goes through these: a function that only borrows its argument (WebKit's async
// script call among them) then never leaves a floating value behind, and an early return drops it too.
#pragma once

#include <glib-object.h>

#include <utility>

namespace tavrin::glib {

class Variant {
 public:
  Variant() = default;
  // Takes a new value: a floating one is sunk, a full reference (a D-Bus reply) is taken as it is.
  explicit Variant(GVariant* value) : value_(value != nullptr ? g_variant_take_ref(value) : nullptr) {}
  // Another holder's value (a signal's parameters): one reference more.
  static Variant borrowed(GVariant* value) { return Variant(value != nullptr ? g_variant_ref(value) : nullptr); }

  Variant(Variant&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  Variant& operator=(Variant&& other) noexcept {
    if (this != &other) reset(std::exchange(other.value_, nullptr));
    return *this;
  }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { reset(nullptr); }

  // Borrowed for the length of a call; the reference stays here.
  GVariant* get() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  void reset(GVariant* value) {
    if (value_ != nullptr) g_variant_unref(value_);
    value_ = value;
  }
  GVariant* value_ = nullptr;
};

template <typename T>
class Object {
 public:
  Object() = default;
  // Takes a new object: a floating one is sunk, a full reference is taken as it is.
  explicit Object(T* object) : object_(object != nullptr ? static_cast<T*>(g_object_take_ref(object)) : nullptr) {}
  static Object borrowed(T* object) {
    return Object(object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr);
  }

  Object(Object&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Object& operator=(Object&& other) noexcept {
    if (this != &other) reset(std::exchange(other.object_, nullptr));
    return *this;
  }
  Object(const Object& other) : object_(other.object_ != nullptr ? static_cast<T*>(g_object_ref(other.object_)) : nullptr) {}
  Object& operator=(const Object& other) {
    if (this != &other) reset(other.object_ != nullptr ? static_cast<T*>(g_object_ref(other.object_)) : nullptr);
    return *this;
  }
  ~Object() { reset(nullptr); }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  void reset(T* object) {
    if (object_ != nullptr) g_object_unref(object_);
    object_ = object;
  }
  T* object_ = nullptr;
};

}  // namespace tavrin::glib
