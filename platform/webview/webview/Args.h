// Argument readers: one JSON value converted to a declared type, or a conversion error text.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "webview/Json.h"

namespace tavrin::webview {

// Why a JSON value does not convert; the text becomes part of the "invalid args" refusal.
struct ConversionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace args {

std::string describe(const Json& value);
[[noreturn]] void fail(std::string_view expected, const Json& value);

template <class T>
struct Reader;

// Whether the value converts, without building the result where building it is a copy (texts, whole
// values, lists of them): a large argument is then checked at no cost.
template <class T>
struct Checker {
  static void check(const Json& value) { (void)Reader<T>::read(value); }
};

template <>
struct Reader<Json> {
  static Json read(const Json& value) { return value; }
};

template <>
struct Reader<std::string> {
  static std::string read(const Json& value) {
    if (!value.is_string()) fail("a text", value);
    return value.get<std::string>();
  }
};

// A view of the text where it stands in the body, for a command that only reads it: the main thread
// then never copies an argument, however large. Valid while the call's body is.
template <>
struct Reader<std::string_view> {
  static std::string_view read(const Json& value) {
    if (!value.is_string()) fail("a text", value);
    return value.get_ref<const std::string&>();
  }
};

template <>
struct Checker<std::string> {
  static void check(const Json& value) {
    if (!value.is_string()) fail("a text", value);
  }
};

template <>
struct Checker<Json> {
  static void check(const Json&) {}
};

template <>
struct Reader<bool> {
  static bool read(const Json& value) {
    if (!value.is_boolean()) fail("a boolean", value);
    return value.get<bool>();
  }
};

template <>
struct Reader<double> {
  static double read(const Json& value) {
    if (!value.is_number()) fail("a number", value);
    return value.get<double>();
  }
};

template <class T>
  requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
struct Reader<T> {
  static T read(const Json& value) {
    // Only numbers written as whole numbers convert; 1.5, 1e2 and -1 do not.
    if (!value.is_number_unsigned() || value.get<uint64_t>() > std::numeric_limits<T>::max()) {
      fail("a whole number from 0 to " + std::to_string(std::numeric_limits<T>::max()), value);
    }
    return static_cast<T>(value.get<uint64_t>());
  }
};

template <class T>
  requires(std::is_integral_v<T> && std::is_signed_v<T>)
struct Reader<T> {
  static T read(const Json& value) {
    bool whole = value.is_number_integer();
    if (whole && value.is_number_unsigned() &&
        value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      whole = false;
    }
    if (whole && !value.is_number_unsigned() && (value.get<int64_t>() < std::numeric_limits<T>::min() ||
                                                 value.get<int64_t>() > std::numeric_limits<T>::max())) {
      whole = false;
    }
    if (!whole) {
      fail("a whole number from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
               std::to_string(std::numeric_limits<T>::max()),
           value);
    }
    return static_cast<T>(value.get<int64_t>());
  }
};

template <class T>
struct Reader<std::optional<T>> {
  static std::optional<T> read(const Json& value) {
    if (value.is_null()) return std::nullopt;
    return Reader<T>::read(value);
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static std::vector<T> read(const Json& value) {
    if (!value.is_array()) fail("a list", value);
    std::vector<T> out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
      try {
        out.push_back(Reader<T>::read(value[i]));
      } catch (const ConversionError& e) {
        throw ConversionError("item " + std::to_string(i) + ": " + e.what());
      }
    }
    return out;
  }
};

template <class T>
struct Checker<std::vector<T>> {
  static void check(const Json& value) {
    if (!value.is_array()) fail("a list", value);
    for (size_t i = 0; i < value.size(); ++i) {
      try {
        Checker<T>::check(value[i]);
      } catch (const ConversionError& e) {
        throw ConversionError("item " + std::to_string(i) + ": " + e.what());
      }
    }
  }
};

template <class T>
struct Checker<std::optional<T>> {
  static void check(const Json& value) {
    if (!value.is_null()) Checker<T>::check(value);
  }
};

template <>
struct Reader<std::map<std::string, std::string>> {
  static std::map<std::string, std::string> read(const Json& value) {
    if (!value.is_object()) fail("an object of texts", value);
    std::map<std::string, std::string> out;
    for (const auto& [key, item] : value.items()) {
      if (!item.is_string()) throw ConversionError("key \"" + key + "\": expected a text, got " + describe(item));
      out.emplace(key, item.get<std::string>());
    }
    return out;
  }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace args

}  // namespace tavrin::webview
