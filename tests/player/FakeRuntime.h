/*
 * Supplies a concrete jsi::Runtime for tests that only need a reference to pass around and compare
 * by address. Its operations end in one shared helper that throws, so a test that reaches
 * JavaScript by accident fails loudly instead of continuing with a made-up value. The single
 * exception is the interface cast, which answers null. The object has no state of its own, so one
 * instance can be handed to tasks on another thread.
 */
#pragma once
// A runtime that only stands in where a jsi::Runtime& must be passed: tests of the thread and scheduling
// machinery never touch JavaScript, and any call into it throws.

#include <jsi/jsi.h>

#include <stdexcept>
#include <string>

namespace tavrin::player::testing {

namespace jsi = facebook::jsi;
using namespace facebook::jsi;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

// Each pure virtual method of jsi::Runtime needs an override here, or the class stays abstract and
// the tests cannot create one. When the JSI headers gain such a method, add it with the same
// throwing body. The override keyword turns a changed signature into a compile error instead of a
// silent new overload.
class FakeRuntime final : public Runtime {
 public:
  // Null is how a JSI object says that it does not offer the requested interface, so a caller that
  // probes for an optional one gets an ordinary answer and no exception.
  ICast* castInterface(const UUID&) override { return nullptr; }
  // The body has no return statement: the helper is marked noreturn, so the compiler accepts that
  // control never reaches the end. This matters most for results that could not easily be made up,
  // such as a Value or an Object.
  Value evaluateJavaScript(const std::shared_ptr<const Buffer>& buffer, const std::string& sourceURL) override { fail(); }
  std::shared_ptr<const PreparedJavaScript> prepareJavaScript(const std::shared_ptr<const Buffer>& buffer, std::string sourceURL) override { fail(); }
  Value evaluatePreparedJavaScript(const std::shared_ptr<const PreparedJavaScript>& js) override { fail(); }
  // Queueing throws at once, so no microtask is ever kept, and draining throws too instead of
  // reporting an empty queue.
  void queueMicrotask(const jsi::Function& callback) override { fail(); }
  bool drainMicrotasks(int maxMicrotasksHint) override { fail(); }
  Object global() override { fail(); }
  std::string description() override { fail(); }
  bool isInspectable() override { fail(); }
  // The clone methods are what JSI calls to copy a handle. No handle can come from this runtime,
  // because the methods that would create one throw first.
  PointerValue* cloneSymbol(const Runtime::PointerValue* pv) override { fail(); }
  PointerValue* cloneBigInt(const Runtime::PointerValue* pv) override { fail(); }
  PointerValue* cloneString(const Runtime::PointerValue* pv) override { fail(); }
  PointerValue* cloneObject(const Runtime::PointerValue* pv) override { fail(); }
  PointerValue* clonePropNameID(const Runtime::PointerValue* pv) override { fail(); }
  PropNameID createPropNameIDFromAscii(const char* str, size_t length) override { fail(); }
  PropNameID createPropNameIDFromUtf8(const uint8_t* utf8, size_t length) override { fail(); }
  PropNameID createPropNameIDFromString(const String& str) override { fail(); }
  PropNameID createPropNameIDFromSymbol(const Symbol& sym) override { fail(); }
  std::string utf8(const PropNameID&) override { fail(); }
  bool compare(const PropNameID&, const PropNameID&) override { fail(); }
  std::string symbolToString(const Symbol&) override { fail(); }
  BigInt createBigIntFromInt64(int64_t) override { fail(); }
  BigInt createBigIntFromUint64(uint64_t) override { fail(); }
  bool bigintIsInt64(const BigInt&) override { fail(); }
  bool bigintIsUint64(const BigInt&) override { fail(); }
  uint64_t truncate(const BigInt&) override { fail(); }
  String bigintToString(const BigInt&, int) override { fail(); }
  String createStringFromAscii(const char* str, size_t length) override { fail(); }
  String createStringFromUtf8(const uint8_t* utf8, size_t length) override { fail(); }
  std::string utf8(const String&) override { fail(); }
  Object createObject() override { fail(); }
  Object createObject(std::shared_ptr<HostObject> ho) override { fail(); }
  std::shared_ptr<HostObject> getHostObject(const jsi::Object&) override { fail(); }
  // A reference has to refer to something, so throwing also spares the class a dummy host function
  // to return.
  HostFunctionType& getHostFunction(const jsi::Function&) override { fail(); }
  bool hasNativeState(const jsi::Object&) override { fail(); }
  std::shared_ptr<NativeState> getNativeState(const jsi::Object&) override { fail(); }
  void setNativeState(const jsi::Object&, std::shared_ptr<NativeState> state) override { fail(); }
  Value getProperty(const Object&, const PropNameID& name) override { fail(); }
  Value getProperty(const Object&, const String& name) override { fail(); }
  bool hasProperty(const Object&, const PropNameID& name) override { fail(); }
  bool hasProperty(const Object&, const String& name) override { fail(); }
  void setPropertyValue(const Object&, const PropNameID& name, const Value& value) override { fail(); }
  void setPropertyValue(const Object&, const String& name, const Value& value) override { fail(); }
  // Several queries are const in the base class, and the helper is static, so it can be called
  // from const and non-const overrides alike.
  bool isArray(const Object&) const override { fail(); }
  bool isArrayBuffer(const Object&) const override { fail(); }
  bool isFunction(const Object&) const override { fail(); }
  bool isHostObject(const jsi::Object&) const override { fail(); }
  bool isHostFunction(const jsi::Function&) const override { fail(); }
  Array getPropertyNames(const Object&) override { fail(); }
  WeakObject createWeakObject(const Object&) override { fail(); }
  Value lockWeakObject(const WeakObject&) override { fail(); }
  Array createArray(size_t length) override { fail(); }
  ArrayBuffer createArrayBuffer(std::shared_ptr<MutableBuffer> buffer) override { fail(); }
  size_t size(const Array&) override { fail(); }
  size_t size(const ArrayBuffer&) override { fail(); }
  uint8_t* data(const ArrayBuffer&) override { fail(); }
  Value getValueAtIndex(const Array&, size_t i) override { fail(); }
  void setValueAtIndexImpl(const Array&, size_t i, const Value& value) override { fail(); }
  Function createFunctionFromHostFunction(const PropNameID& name, unsigned int paramCount, HostFunctionType func) override { fail(); }
  Value call(const Function&, const Value& jsThis, const Value* args, size_t count) override { fail(); }
  Value callAsConstructor(const Function&, const Value* args, size_t count) override { fail(); }
  bool strictEquals(const Symbol& a, const Symbol& b) const override { fail(); }
  bool strictEquals(const BigInt& a, const BigInt& b) const override { fail(); }
  bool strictEquals(const String& a, const String& b) const override { fail(); }
  bool strictEquals(const Object& a, const Object& b) const override { fail(); }
  bool instanceOf(const Object& o, const Function& f) override { fail(); }
  void setExternalMemoryPressure(const jsi::Object& obj, size_t amount) override { fail(); }

 private:
  // The noreturn promise must hold: if this ever returned, the value-returning overrides would run
  // off their end, which is undefined behaviour. A logic_error marks a mistake in the test itself,
  // not a condition to recover from.
  [[noreturn]] static void fail() { throw std::logic_error("the fake runtime runs no JavaScript"); }
};

#pragma GCC diagnostic pop

}  // namespace tavrin::player::testing
