// Values read from JSON text handed to the engine binding as a program's values would be: JSON numbers are
// numbers, arrays are arrays, objects are plain objects. Sample data goes in as Float32Arrays.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "binding/ValueAccessor.h"

namespace tavrin::render {

class JsonAccessor final : public binding::ValueAccessor {
 public:
  explicit JsonAccessor(const nlohmann::json& value) : value_(value) {}

  binding::ValueKind getKind() const override;
  bool getBoolean() const override;
  double getNumber() const override;
  std::string getString() const override;
  std::uint64_t getLength() const override;
  void copyFloat32(float* destination, std::uint64_t count) const override;
  void copyFloat64(double* destination, std::uint64_t count) const override;
  void copyBytes(std::uint8_t* destination, std::uint64_t count) const override;
  void writeFloat32(const float* source, std::uint64_t count) const override;
  void readElement(std::uint64_t index, binding::ValueCallback callback) const override;
  std::vector<std::string> getKeys() const override;
  void readProperty(std::string_view name, binding::ValueCallback callback) const override;

 private:
  const nlohmann::json& value_;
};

// One Float32Array, or an array of them (one per channel).
class SamplesAccessor final : public binding::ValueAccessor {
 public:
  explicit SamplesAccessor(const std::vector<float>& samples) : samples_(&samples) {}
  explicit SamplesAccessor(const std::vector<std::vector<float>>& channels) : channels_(&channels) {}

  binding::ValueKind getKind() const override;
  bool getBoolean() const override;
  double getNumber() const override;
  std::string getString() const override;
  std::uint64_t getLength() const override;
  void copyFloat32(float* destination, std::uint64_t count) const override;
  void copyFloat64(double* destination, std::uint64_t count) const override;
  void copyBytes(std::uint8_t* destination, std::uint64_t count) const override;
  void writeFloat32(const float* source, std::uint64_t count) const override;
  void readElement(std::uint64_t index, binding::ValueCallback callback) const override;
  std::vector<std::string> getKeys() const override;
  void readProperty(std::string_view name, binding::ValueCallback callback) const override;

 private:
  const std::vector<float>* samples_ = nullptr;
  const std::vector<std::vector<float>>* channels_ = nullptr;
};

// A resource's JSON, [samples] or [[channel 0], [channel 1], ...], as float channels; false when it is
// neither.
bool readChannels(const nlohmann::json& value, std::vector<std::vector<float>>& channels, bool& oneChannel);

}  // namespace tavrin::render
