// Reads a node property that must be a plain array of numbers (slot programs, layouts, identities).
#pragma once

#include <cstddef>
#include <vector>

namespace tavrin {

// How readNumbers sees an engine value. The default fits a value with isArray() (false for typed arrays
// and objects), getArray() giving a sized range of values, isNumber(), and getNumber() or a conversion to
// double; specialise it for a value type that spells these differently.
template <typename Value>
struct EngineValueAccess {
  static bool isArray(const Value& value) { return value.isArray(); }
  static const auto& elements(const Value& value) { return value.getArray(); }
  static bool isNumber(const Value& value) { return value.isNumber(); }
  static double number(const Value& value) {
    if constexpr (requires { value.getNumber(); }) {
      return static_cast<double>(value.getNumber());
    } else {
      return static_cast<double>(value);
    }
  }
};

// Control thread. True when value is an array of at most maxCount numbers, which out then holds in order.
// False when value is not an array or is longer than maxCount (out untouched either way), or at the first
// element that is not a number (out then holds the numbers before it).
template <typename Value>
bool readNumbers(const Value& value, std::vector<double>& out, std::size_t maxCount) {
  using Access = EngineValueAccess<Value>;
  if (!Access::isArray(value)) return false;
  const auto& elements = Access::elements(value);
  if (static_cast<std::size_t>(elements.size()) > maxCount) return false;
  out.clear();
  out.reserve(elements.size());
  for (const auto& element : elements) {
    if (!Access::isNumber(element)) return false;
    out.push_back(Access::number(element));
  }
  return true;
}

}  // namespace tavrin
