#pragma once

// A ValueAccessor over plain C++ values, so that binding code can be tested without a JavaScript
// runtime (and under TSan, which libnode cannot run under). It keeps the JSI accessor's contract:
// the same kinds, lengths capped at 2^53, the same messages for typed-array reads.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "binding/BindingError.h"
#include "binding/ValueAccessor.h"

namespace tavrin::binding::testing {

struct PlainValue {
  ValueKind kind = ValueKind::Undefined;
  bool flag = false;
  double number = 0;
  std::string text;
  // Array: the stored elements; an array's length may be larger (declaredLength), the rest are holes.
  std::vector<PlainValue> elements;
  std::optional<std::uint64_t> declaredLength;
  // Float32Array, Float64Array, Bytes: the samples or bytes held; declaredLength models a view whose
  // "length" says otherwise (the reads then fail as a spoofed view does).
  std::vector<float> floats;
  std::vector<double> doubles;
  std::vector<std::uint8_t> bytes;
  // Object: properties in for-in order.
  std::vector<std::pair<std::string, PlainValue>> properties;

  // Defined below the struct: std::pair<std::string, PlainValue> asks whether PlainValue is default
  // constructible, which clang answers only once the struct is complete.
  PlainValue();

  static PlainValue undefined() { return {}; }
  static PlainValue null() { return withKind(ValueKind::Null); }
  static PlainValue boolean(bool b) {
    PlainValue v = withKind(ValueKind::Boolean);
    v.flag = b;
    return v;
  }
  static PlainValue num(double n) {
    PlainValue v = withKind(ValueKind::Number);
    v.number = n;
    return v;
  }
  static PlainValue str(std::string s) {
    PlainValue v = withKind(ValueKind::String);
    v.text = std::move(s);
    return v;
  }
  static PlainValue array(std::vector<PlainValue> items) {
    PlainValue v = withKind(ValueKind::Array);
    v.elements = std::move(items);
    return v;
  }
  // An array of `length` holes, none of them stored.
  static PlainValue sparse(std::uint64_t length) {
    PlainValue v = withKind(ValueKind::Array);
    v.declaredLength = length;
    return v;
  }
  static PlainValue float32(std::vector<float> samples) {
    PlainValue v = withKind(ValueKind::Float32Array);
    v.floats = std::move(samples);
    return v;
  }
  static PlainValue float64(std::vector<double> samples) {
    PlainValue v = withKind(ValueKind::Float64Array);
    v.doubles = std::move(samples);
    return v;
  }
  static PlainValue byteArray(std::vector<std::uint8_t> data) {
    PlainValue v = withKind(ValueKind::Bytes);
    v.bytes = std::move(data);
    return v;
  }
  static PlainValue object(std::vector<std::pair<std::string, PlainValue>> members) {
    PlainValue v = withKind(ValueKind::Object);
    v.properties = std::move(members);
    return v;
  }
  static PlainValue other() { return withKind(ValueKind::Other); }

  static PlainValue withKind(ValueKind k) {
    PlainValue v;
    v.kind = k;
    return v;
  }
};

inline PlainValue::PlainValue() = default;

class PlainValueAccessor final : public ValueAccessor {
 public:
  explicit PlainValueAccessor(const PlainValue& value) : value_(value) {}

  // Reads of elements and properties made through this accessor and those it handed out.
  std::uint64_t reads() const { return *reads_; }

  ValueKind getKind() const override { return value_.kind; }
  bool getBoolean() const override {
    require(ValueKind::Boolean, "getBoolean");
    return value_.flag;
  }
  double getNumber() const override {
    require(ValueKind::Number, "getNumber");
    return value_.number;
  }
  std::string getString() const override {
    require(ValueKind::String, "getString");
    return value_.text;
  }
  std::uint64_t getLength() const override {
    std::uint64_t held = 0;
    switch (value_.kind) {
      case ValueKind::Array: held = value_.elements.size(); break;
      case ValueKind::Float32Array: held = value_.floats.size(); break;
      case ValueKind::Float64Array: held = value_.doubles.size(); break;
      case ValueKind::Bytes: held = value_.bytes.size(); break;
      default: throw std::logic_error("getLength on a value without a length");
    }
    const std::uint64_t length = value_.declaredLength.value_or(held);
    return length < kMaxLength ? length : kMaxLength;
  }
  void copyFloat32(float* destination, std::uint64_t count) const override {
    require(ValueKind::Float32Array, "copyFloat32");
    copyOut(destination, value_.floats, count, "a typed array changed length while it was read");
  }
  void copyFloat64(double* destination, std::uint64_t count) const override {
    require(ValueKind::Float64Array, "copyFloat64");
    copyOut(destination, value_.doubles, count, "a typed array changed length while it was read");
  }
  void copyBytes(std::uint8_t* destination, std::uint64_t count) const override {
    require(ValueKind::Bytes, "copyBytes");
    copyOut(destination, value_.bytes, count, "a byte array changed length while it was read");
  }
  // Plain values are read only: a write lands in the accessor's own copy, which written() shows.
  void writeFloat32(const float* source, std::uint64_t count) const override {
    require(ValueKind::Float32Array, "writeFloat32");
    if (count != getLength()) throw BindingError("a typed array changed length while it was written");
    if (count > value_.floats.size()) throw BindingError("a typed array's view reaches past its buffer");
    written_.assign(source, source + count);
  }
  const std::vector<float>& written() const { return written_; }

  void readElement(std::uint64_t index, ValueCallback callback) const override {
    require(ValueKind::Array, "readElement");
    ++*reads_;
    static const PlainValue hole;
    const PlainValue& element = index < value_.elements.size() ? value_.elements[index] : hole;
    const PlainValueAccessor accessor(element, reads_);
    callback(accessor);
  }
  std::vector<std::string> getKeys() const override {
    require(ValueKind::Object, "getKeys");
    std::vector<std::string> keys;
    for (const auto& member : value_.properties) keys.push_back(member.first);
    return keys;
  }
  void readProperty(std::string_view name, ValueCallback callback) const override {
    require(ValueKind::Object, "readProperty");
    ++*reads_;
    static const PlainValue missing;
    const PlainValue* found = &missing;
    for (const auto& member : value_.properties) {
      if (member.first == name) {
        found = &member.second;
        break;
      }
    }
    const PlainValueAccessor accessor(*found, reads_);
    callback(accessor);
  }

 private:
  PlainValueAccessor(const PlainValue& value, std::shared_ptr<std::uint64_t> reads)
      : value_(value), reads_(std::move(reads)) {}

  void require(ValueKind kind, const char* operation) const {
    if (value_.kind != kind) throw std::logic_error(std::string(operation) + " on a value of another kind");
  }

  template <class T>
  void copyOut(T* destination, const std::vector<T>& held, std::uint64_t count, const char* changed) const {
    if (count != getLength()) throw BindingError(changed);
    if (count == 0) return;
    if (count > held.size()) throw BindingError("a typed array's view reaches past its buffer");
    std::memcpy(destination, held.data(), count * sizeof(T));
  }

  const PlainValue& value_;
  std::shared_ptr<std::uint64_t> reads_ = std::make_shared<std::uint64_t>(0);
  mutable std::vector<float> written_;
};

}  // namespace tavrin::binding::testing
