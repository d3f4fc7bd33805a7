#pragma once

#include <jsi/jsi.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/ValueAccessor.h"
#include "runtime/ByteViews.h"
#include "tavrin/js/AnyThreadBuffer.h"

// ValueAccessor and ValueBuilder over JSI. Everything here belongs to the JS thread and to one native call.
namespace tavrin::binding {

namespace jsi = facebook::jsi;

// The globals that classification compares against, looked up once per native call.
struct JsiTypes {
  explicit JsiTypes(jsi::Runtime& runtime);

  jsi::Runtime& runtime;
  jsi::Function float32Array;
  jsi::Function float64Array;
  jsi::Function uint8Array;
  jsi::Function getPrototypeOf;
  jsi::Value objectPrototype;
  // Array.isArray, asked only of objects that JSI does not already know as arrays (Proxies).
  jsi::Function isArray;
};

class JsiValueAccessor final : public ValueAccessor {
 public:
  // Classifies the value at once; a getter or trap that throws while classifying passes through.
  JsiValueAccessor(const JsiTypes& types, const jsi::Value& value);

  ValueKind getKind() const override { return kind_; }
  bool getBoolean() const override;
  double getNumber() const override;
  std::string getString() const override;
  std::uint64_t getLength() const override;
  void copyFloat32(float* destination, std::uint64_t count) const override;
  void copyFloat64(double* destination, std::uint64_t count) const override;
  void copyBytes(std::uint8_t* destination, std::uint64_t count) const override;
  void writeFloat32(const float* source, std::uint64_t count) const override;
  void readElement(std::uint64_t index, ValueCallback callback) const override;
  std::vector<std::string> getKeys() const override;
  void readProperty(std::string_view name, ValueCallback callback) const override;

 private:
  struct Owned {};
  // An element's or property's value, taken over so that its handle moves instead of being copied.
  JsiValueAccessor(const JsiTypes& types, jsi::Value&& value, Owned);
  void classify();

  // The bytes of a typed array's view as its "buffer", "byteOffset" and "byteLength" name them, checked to lie
  // inside that buffer and to hold count elements; the view keeps the buffer alive while they are copied.
  player::ByteView viewBytes(std::uint64_t elementSize, std::uint64_t count) const;
  const jsi::Object& object() const;
  void requireKind(bool ok, const char* operation) const;

  const JsiTypes& types_;
  jsi::Value owned_;
  // The value read; for an owned object or string, owned_ is moved into object_ or string_.
  const jsi::Value& value_;
  std::optional<jsi::String> string_;
  // An object is kept from classification in one of these: plain arrays and ArrayBuffers as JSI's own types.
  std::optional<jsi::Object> object_;
  std::optional<jsi::Array> array_;
  std::optional<jsi::ArrayBuffer> arrayBuffer_;
  ValueKind kind_ = ValueKind::Undefined;
};

// The byte store behind every ArrayBuffer the builder makes; freed when the collector drops the last
// ArrayBuffer over it, or when the runtime goes.
class OwnedBuffer final : public tavrin::js::AnyThreadBuffer {
 public:
  explicit OwnedBuffer(std::vector<std::uint8_t> bytes);
  ~OwnedBuffer() override;
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;

  size_t size() const override { return bytes_.size(); }
  std::uint8_t* data() override { return bytes_.data(); }

  // How many exist now, on every thread.
  static std::size_t live() noexcept { return live_.load(std::memory_order_relaxed); }

 private:
  std::vector<std::uint8_t> bytes_;
  static std::atomic<std::size_t> live_;
};

class JsiValueBuilder final : public ValueBuilder {
 public:
  explicit JsiValueBuilder(const JsiTypes& types) : types_(types) {}

  Handle makeUndefined() override;
  Handle makeNull() override;
  Handle makeBoolean(bool value) override;
  Handle makeNumber(double value) override;
  Handle makeString(std::string value) override;
  Handle makeFloat32Array(std::vector<float> elements) override;
  Handle makeUint8Array(std::vector<std::uint8_t> bytes) override;
  Handle makeArrayBuffer(std::vector<std::uint8_t> bytes) override;
  Handle makeArray(const std::vector<Handle>& elements) override;
  Handle makeObject(const std::vector<std::pair<std::string, Handle>>& properties) override;

  // Stores an existing value and returns its handle.
  Handle keep(jsi::Value value);
  // Moves the value out, leaving undefined behind.
  jsi::Value take(Handle handle);

 private:
  Handle append(jsi::Value value);
  jsi::Value& at(Handle handle);
  jsi::ArrayBuffer newArrayBuffer(std::vector<std::uint8_t> bytes);

  const JsiTypes& types_;
  std::vector<jsi::Value> values_;
};

}  // namespace tavrin::binding
