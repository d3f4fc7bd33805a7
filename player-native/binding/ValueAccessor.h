#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// The audio binding reads every argument through a ValueAccessor and builds every result through a
// ValueBuilder, so its logic never touches JavaScript and its tests can feed it plain C++ values.
namespace tavrin::binding {

// The numbers are compared by callers: keep the order.
enum class ValueKind : std::uint8_t {
  Undefined = 0,
  Null = 1,
  Boolean = 2,
  Number = 3,
  String = 4,
  Array = 5,
  Float32Array = 6,
  Float64Array = 7,
  Bytes = 8,
  Object = 9,
  Other = 10,
};

const char* valueKindName(ValueKind kind) noexcept;

class ValueAccessor;

// A borrowed callable for readElement and readProperty: no allocation per element.
class ValueCallback {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, ValueCallback>>>
  ValueCallback(F&& f) noexcept  // NOLINT: built implicitly from lambdas at every call
      : target_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* target, const ValueAccessor& value) { (*static_cast<std::remove_reference_t<F>*>(target))(value); }) {}

  void operator()(const ValueAccessor& value) const { call_(target_, value); }

 private:
  void* target_;
  void (*call_)(void*, const ValueAccessor&);
};

// Reads one value. Never owns it: valid only while the value and the call that made it live. Each
// operation applies to the kinds its comment names; on another kind it throws std::logic_error.
class ValueAccessor {
 public:
  virtual ~ValueAccessor() = default;

  virtual ValueKind getKind() const = 0;
  // Boolean.
  virtual bool getBoolean() const = 0;
  // Number; the bits are unchanged (NaN, infinities, -0).
  virtual double getNumber() const = 0;
  // String, as UTF-8.
  virtual std::string getString() const = 0;
  // Array, Float32Array, Float64Array, Bytes: the element count, at most 2^53.
  virtual std::uint64_t getLength() const = 0;
  // Typed copies: count must equal getLength(), else a BindingError.
  virtual void copyFloat32(float* destination, std::uint64_t count) const = 0;
  virtual void copyFloat64(double* destination, std::uint64_t count) const = 0;
  virtual void copyBytes(std::uint8_t* destination, std::uint64_t count) const = 0;
  virtual void writeFloat32(const float* source, std::uint64_t count) const = 0;
  // Array: calls back once with element index (a missing element reads as undefined).
  virtual void readElement(std::uint64_t index, ValueCallback callback) const = 0;
  // Object: the property names in for-in order.
  virtual std::vector<std::string> getKeys() const = 0;
  // Object: calls back once with the property's value (a missing property reads as undefined).
  virtual void readProperty(std::string_view name, ValueCallback callback) const = 0;
};

// Builds values; every operation returns a handle to the new value, valid only in the builder that made it.
// makeArray and makeObject move the values of the handles they are given, which then stand for undefined.
class ValueBuilder {
 public:
  using Handle = std::uint64_t;

  virtual ~ValueBuilder() = default;

  virtual Handle makeUndefined() = 0;
  virtual Handle makeNull() = 0;
  virtual Handle makeBoolean(bool value) = 0;
  virtual Handle makeNumber(double value) = 0;
  virtual Handle makeString(std::string value) = 0;
  virtual Handle makeFloat32Array(std::vector<float> elements) = 0;
  virtual Handle makeUint8Array(std::vector<std::uint8_t> bytes) = 0;
  virtual Handle makeArrayBuffer(std::vector<std::uint8_t> bytes) = 0;
  virtual Handle makeArray(const std::vector<Handle>& elements) = 0;
  virtual Handle makeObject(const std::vector<std::pair<std::string, Handle>>& properties) = 0;
};

// The most an element count can be read as: larger lengths (1e300, Infinity) hold no exact count, and
// every budget or view check refuses this one.
inline constexpr std::uint64_t kMaxLength = std::uint64_t{1} << 53;

// A "length" or offset property read as a count: a non-negative number truncated, capped at kMaxLength;
// anything else (NaN, negative, not a number) is 0.
std::uint64_t countFromNumber(double number) noexcept;

}  // namespace tavrin::binding
