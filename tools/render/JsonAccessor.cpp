/*
 * Answers the binding's value interface from two sources: parsed JSON, and float samples already
 * converted by `readChannels`. `getKind` tells which readers fit a value, and a reader that does
 * not fit throws std::logic_error. Nested values reach the callback as temporary accessors that
 * refer to the data without copying it, so the JSON or the sample vectors must outlive them.
 */
#include "JsonAccessor.h"

#include <algorithm>
#include <stdexcept>

namespace tavrin::render {

namespace {

using binding::ValueKind;

// Being noreturn, it can stand as the whole body of a method that returns a value.
[[noreturn]] void wrongKind(const char* operation) {
  throw std::logic_error(std::string(operation) + " on a value of another kind");
}

}  // namespace

ValueKind JsonAccessor::getKind() const {
  switch (value_.type()) {
    case nlohmann::json::value_t::null: return ValueKind::Null;
    case nlohmann::json::value_t::boolean: return ValueKind::Boolean;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return ValueKind::Number;
    case nlohmann::json::value_t::string: return ValueKind::String;
    case nlohmann::json::value_t::array: return ValueKind::Array;
    case nlohmann::json::value_t::object: return ValueKind::Object;
    case nlohmann::json::value_t::discarded: return ValueKind::Undefined;  // a missing element or property
    // The library's binary values end here; parsing JSON text does not produce them.
    default: return ValueKind::Other;
  }
}

bool JsonAccessor::getBoolean() const {
  if (!value_.is_boolean()) wrongKind("getBoolean");
  return value_.get<bool>();
}

double JsonAccessor::getNumber() const {
  if (!value_.is_number()) wrongKind("getNumber");
  return value_.get<double>();
}

std::string JsonAccessor::getString() const {
  if (!value_.is_string()) wrongKind("getString");
  return value_.get<std::string>();
}

std::uint64_t JsonAccessor::getLength() const {
  // The check matters because size() also answers for other types: the member count for an object,
  // 1 for a number.
  if (!value_.is_array()) wrongKind("getLength");
  return value_.size();
}

// JSON has no typed arrays, so these refuse whatever the value is; samples go through
// `SamplesAccessor`.
void JsonAccessor::copyFloat32(float*, std::uint64_t) const { wrongKind("copyFloat32"); }
void JsonAccessor::copyFloat64(double*, std::uint64_t) const { wrongKind("copyFloat64"); }
void JsonAccessor::copyBytes(std::uint8_t*, std::uint64_t) const { wrongKind("copyBytes"); }
void JsonAccessor::writeFloat32(const float*, std::uint64_t) const { wrongKind("writeFloat32"); }

void JsonAccessor::readElement(std::uint64_t index, binding::ValueCallback callback) const {
  if (!value_.is_array()) wrongKind("readElement");
  // An index past the end reads as Undefined instead of indexing out of range. The placeholder is
  // static because the accessor keeps a reference to it.
  static const nlohmann::json undefined = nlohmann::json::value_t::discarded;
  callback(JsonAccessor(index < value_.size() ? value_[index] : undefined));
}

std::vector<std::string> JsonAccessor::getKeys() const {
  if (!value_.is_object()) wrongKind("getKeys");
  std::vector<std::string> keys;
  // nlohmann::json keeps an object's members sorted, so the keys come in byte order, not in the
  // order of the text.
  for (const auto& item : value_.items()) keys.push_back(item.key());
  return keys;
}

void JsonAccessor::readProperty(std::string_view name, binding::ValueCallback callback) const {
  if (!value_.is_object()) wrongKind("readProperty");
  static const nlohmann::json undefined = nlohmann::json::value_t::discarded;
  const auto it = value_.find(std::string(name));
  // An absent property reads as Undefined, while one written as null reads as Null.
  callback(JsonAccessor(it != value_.end() ? *it : undefined));
}

// Each constructor sets just one of the two pointers, and that one decides the kind.
ValueKind SamplesAccessor::getKind() const { return samples_ ? ValueKind::Float32Array : ValueKind::Array; }
bool SamplesAccessor::getBoolean() const { wrongKind("getBoolean"); }
double SamplesAccessor::getNumber() const { wrongKind("getNumber"); }
std::string SamplesAccessor::getString() const { wrongKind("getString"); }

// Two channels of 480 samples have length 2, and each element then has length 480.
std::uint64_t SamplesAccessor::getLength() const { return samples_ ? samples_->size() : channels_->size(); }

void SamplesAccessor::copyFloat32(float* destination, std::uint64_t count) const {
  if (!samples_) wrongKind("copyFloat32");
  // Copies no more than there is; when `count` is larger, the rest of the destination stays
  // untouched.
  std::copy_n(samples_->begin(), std::min<std::uint64_t>(count, samples_->size()), destination);
}

void SamplesAccessor::copyFloat64(double*, std::uint64_t) const { wrongKind("copyFloat64"); }
void SamplesAccessor::copyBytes(std::uint8_t*, std::uint64_t) const { wrongKind("copyBytes"); }
void SamplesAccessor::writeFloat32(const float*, std::uint64_t) const { wrongKind("writeFloat32"); }

void SamplesAccessor::readElement(std::uint64_t index, binding::ValueCallback callback) const {
  if (!channels_) wrongKind("readElement");
  // The element is a Float32Array in its own right. Unlike the JSON accessor, an index past the
  // end throws std::out_of_range.
  callback(SamplesAccessor(channels_->at(index)));
}

std::vector<std::string> SamplesAccessor::getKeys() const { wrongKind("getKeys"); }
void SamplesAccessor::readProperty(std::string_view, binding::ValueCallback) const { wrongKind("readProperty"); }

// The first element decides the shape, and the rest must follow it: [1, [2]] and [[1], 2] both
// fail. An empty list is one empty channel, and [[1, 2], [3]] passes with unequal lengths. After a
// failure `channels` may hold a partial result, so use it only on true.
bool readChannels(const nlohmann::json& value, std::vector<std::vector<float>>& channels, bool& oneChannel) {
  if (!value.is_array()) return false;
  oneChannel = value.empty() || !value.front().is_array();
  auto readOne = [](const nlohmann::json& list, std::vector<float>& out) {
    if (!list.is_array()) return false;
    out.reserve(list.size());
    for (const auto& x : list) {
      if (!x.is_number()) return false;
      out.push_back(static_cast<float>(x.get<double>()));
    }
    return true;
  };
  channels.clear();
  if (oneChannel) {
    channels.emplace_back();
    return readOne(value, channels.back());
  }
  for (const auto& channel : value) {
    channels.emplace_back();
    if (!readOne(channel, channels.back())) return false;
  }
  return true;
}

}  // namespace tavrin::render
