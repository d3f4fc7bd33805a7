/*
 * Reads JavaScript values into native form and builds JavaScript values from native data, both
 * through JSI. A reader classifies its value once, on construction, and keeps the resulting
 * handle; later reads check that kind first, and copies in or out of typed arrays measure the
 * length again, because script can run between calls. Elements and properties are handed to a
 * callback through a nested reader that lives only for that call. The builder stores each value it
 * makes in a list and gives out its index as a handle; putting a value into an array or object
 * moves it out of that list.
 */
#include "binding/JsiValues.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "binding/BindingError.h"
#include "runtime/ByteViews.h"

namespace tavrin::binding {

namespace {

// A caller measures first and allocates by that count, so these are thrown when the count it
// passes back no longer fits the array.
constexpr const char* kReadChangedLength = "a typed array changed length while it was read";
constexpr const char* kBytesChangedLength = "a byte array changed length while it was read";
constexpr const char* kWriteChangedLength = "a typed array changed length while it was written";

jsi::Function globalFunction(jsi::Runtime& rt, const char* name) {
  return rt.global().getPropertyAsFunction(rt, name);
}

// A number property read as a count; anything that is not a number reads as 0.
std::uint64_t countProperty(jsi::Runtime& rt, const jsi::Object& object, const char* name) {
  const jsi::Value value = object.getProperty(rt, name);
  return value.isNumber() ? countFromNumber(value.getNumber()) : 0;
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// kind added later; the last return covers a value outside the enumeration.
const char* valueKindName(ValueKind kind) noexcept {
  switch (kind) {
    case ValueKind::Undefined: return "Undefined";
    case ValueKind::Null: return "Null";
    case ValueKind::Boolean: return "Boolean";
    case ValueKind::Number: return "Number";
    case ValueKind::String: return "String";
    case ValueKind::Array: return "Array";
    case ValueKind::Float32Array: return "Float32Array";
    case ValueKind::Float64Array: return "Float64Array";
    case ValueKind::Bytes: return "Bytes";
    case ValueKind::Object: return "Object";
    case ValueKind::Other: return "Other";
  }
  return "Other";
}

// Turns a JavaScript number into a count by dropping the fraction, so 3.9 gives 3. Both ends are
// handled before the cast because converting a double that does not fit the integer type is
// undefined in C++; positive infinity gives kMaxLength.
std::uint64_t countFromNumber(double number) noexcept {
  if (!(number >= 0.0)) return 0;  // NaN and negatives
  if (number >= static_cast<double>(kMaxLength)) return kMaxLength;
  return static_cast<std::uint64_t>(number);
}

// ---- JsiTypes --------------------------------------------------------------------------------------

JsiTypes::JsiTypes(jsi::Runtime& rt)
    : runtime(rt),
      float32Array(globalFunction(rt, "Float32Array")),
      float64Array(globalFunction(rt, "Float64Array")),
      uint8Array(globalFunction(rt, "Uint8Array")),
      getPrototypeOf(rt.global().getPropertyAsObject(rt, "Object").getPropertyAsFunction(rt, "getPrototypeOf")),
      objectPrototype(rt.global().getPropertyAsObject(rt, "Object").getProperty(rt, "prototype")),
      isArray(rt.global().getPropertyAsObject(rt, "Array").getPropertyAsFunction(rt, "isArray")) {}

// ---- JsiValueAccessor ---------------------------------------------------------------------------------

JsiValueAccessor::JsiValueAccessor(const JsiTypes& types, const jsi::Value& value) : types_(types), value_(value) {
  classify();
}

// value_ is bound to the member owned_, not to the parameter, so it stays valid after the caller's
// temporary is gone. This relies on owned_ being declared before value_, and classify() recognises
// an owned value by that binding.
JsiValueAccessor::JsiValueAccessor(const JsiTypes& types, jsi::Value&& value, Owned)
    : types_(types), owned_(std::move(value)), value_(owned_) {
  classify();
}

// Tests run from cheap to costly: primitive tags, then what JSI can tell about an object by
// itself, then calls into JavaScript. An object ends up in exactly one of array_, arrayBuffer_ and
// object_, which later reads use to choose their route.
void JsiValueAccessor::classify() {
  jsi::Runtime& rt = types_.runtime;
  const jsi::Value& value = value_;
  const bool owned = &value_ == &owned_;
  if (value.isUndefined()) {
    kind_ = ValueKind::Undefined;
  } else if (value.isNull()) {
    kind_ = ValueKind::Null;
  } else if (value.isBool()) {
    kind_ = ValueKind::Boolean;
  } else if (value.isNumber()) {
    kind_ = ValueKind::Number;
  } else if (value.isString()) {
    kind_ = ValueKind::String;
    // The move empties owned_, and value_ refers to it, so getString() must look in string_ first.
    // Booleans and numbers are not moved and are still read through value_.
    if (owned) string_.emplace(std::move(owned_).getString(rt));
  } else if (!value.isObject()) {
    kind_ = ValueKind::Other;  // symbols, big integers
  } else {
    // An owned value gives up its handle here; a borrowed one belongs to the caller, so a second
    // handle to the same object is taken.
    jsi::Object object = owned ? std::move(owned_).getObject(rt) : value.getObject(rt);
    // JSI knows plain arrays, functions and ArrayBuffers without a call; Array.isArray settles Proxies,
    // which come before every instanceof test.
    if (object.isArray(rt)) {
      kind_ = ValueKind::Array;
      array_.emplace(std::move(object).getArray(rt));
      // object has been moved from, so this must return before the common emplace into object_ at
      // the end.
      return;
    }
    if (object.isArrayBuffer(rt)) {
      kind_ = ValueKind::Bytes;
      arrayBuffer_.emplace(std::move(object).getArrayBuffer(rt));
      return;
    }
    // Functions are settled here, which spares them the calls into JavaScript below.
    if (object.isFunction(rt)) {
      kind_ = ValueKind::Other;
    } else if (const jsi::Value isArray = types_.isArray.call(rt, object); isArray.isBool() && isArray.getBool()) {
      // array_ stays empty for such an object, and that is how getLength() and readElement() know
      // to use ordinary property reads.
      kind_ = ValueKind::Array;
    } else if (object.instanceOf(rt, types_.uint8Array)) {
      // instanceOf follows the prototype chain, so instances of subclasses match too. Other views,
      // such as Int16Array, Uint8ClampedArray and DataView, match none of the three tests and end
      // as Other, since their prototype is not Object.prototype.
      kind_ = ValueKind::Bytes;
    } else if (object.instanceOf(rt, types_.float32Array)) {
      kind_ = ValueKind::Float32Array;
    } else if (object.instanceOf(rt, types_.float64Array)) {
      kind_ = ValueKind::Float64Array;
    } else {
      const jsi::Value prototype = types_.getPrototypeOf.call(rt, object);
      // Object literals and Object.create(null) count as plain. A Date, a Map or an instance of a
      // class has another prototype and becomes Other, so it is not read as a bag of properties.
      const bool plain = prototype.isNull() ||
                         (prototype.isObject() && jsi::Value::strictEquals(rt, prototype, types_.objectPrototype));
      kind_ = plain ? ValueKind::Object : ValueKind::Other;
    }
    object_.emplace(std::move(object));
  }
}

// A wrong kind here is a mistake of the native caller, who should have asked getKind() first,
// hence logic_error and not BindingError. Calling getNumber on a string reads "getNumber on a
// value of kind String".
void JsiValueAccessor::requireKind(bool ok, const char* operation) const {
  if (!ok) throw std::logic_error(std::string(operation) + " on a value of kind " + valueKindName(kind_));
}

// Precondition: the value was classified as an object. For a primitive all three optionals are
// empty and the last dereference would be undefined, so callers check the kind first.
const jsi::Object& JsiValueAccessor::object() const {
  if (array_) return *array_;
  if (arrayBuffer_) return *arrayBuffer_;
  return *object_;
}

bool JsiValueAccessor::getBoolean() const {
  requireKind(kind_ == ValueKind::Boolean, "getBoolean");
  return value_.getBool();
}

double JsiValueAccessor::getNumber() const {
  requireKind(kind_ == ValueKind::Number, "getNumber");
  return value_.getNumber();
}

std::string JsiValueAccessor::getString() const {
  requireKind(kind_ == ValueKind::String, "getString");
  if (string_) return string_->utf8(types_.runtime);
  return value_.getString(types_.runtime).utf8(types_.runtime);
}

std::uint64_t JsiValueAccessor::getLength() const {
  jsi::Runtime& rt = types_.runtime;
  switch (kind_) {
    case ValueKind::Array:
      // JSI reports a plain array's size directly. The "length" reads below are ordinary property
      // reads that can run script, so two calls may give different answers.
      if (array_) return array_->size(rt);
      return countProperty(rt, object(), "length");
    case ValueKind::Bytes:
      if (arrayBuffer_) return arrayBuffer_->size(rt);
      return countProperty(rt, object(), "length");
    case ValueKind::Float32Array:
    case ValueKind::Float64Array:
      return countProperty(rt, object(), "length");
    default:
      // This call always throws; the return after it only satisfies the compiler.
      requireKind(false, "getLength");
      return 0;
  }
}

player::ByteView JsiValueAccessor::viewBytes(std::uint64_t elementSize, std::uint64_t count) const {
  // The view's own bytes, checked against its buffer as it is after its getters ran; then the elements the
  // caller counted must fit inside them.
  player::ViewRead read = player::readView(types_.runtime, object(), player::ByteCounts::clamped);
  // Dividing the size avoids the overflow that count * elementSize could have. A view of 10 bytes
  // read as 4-byte floats holds 10 / 4 = 2 elements, so a count of 3 is refused.
  if (read.fault != player::ViewFault::none || read.bytes.size / elementSize < count) throw BindingError(kViewPastBuffer);
  return std::move(read.bytes);
}

// The destination must have room for count floats. The length is compared before the bytes are
// fetched because reading it may run script; viewBytes() then checks the range again, as the last
// step before the copy.
void JsiValueAccessor::copyFloat32(float* destination, std::uint64_t count) const {
  requireKind(kind_ == ValueKind::Float32Array, "copyFloat32");
  if (count != getLength()) throw BindingError(kReadChangedLength);
  // An empty array may have no storage at all, and memcpy must not be given a null pointer even
  // for zero bytes.
  if (count == 0) return;
  // The temporary view lives until the end of this statement, so the buffer is held for the whole
  // copy. Keeping only its data pointer for a later statement would lose that hold.
  std::memcpy(destination, viewBytes(sizeof(float), count).data, count * sizeof(float));
}

// Works as copyFloat32 does, with 8-byte elements: a count of 3 needs 24 bytes inside the view.
void JsiValueAccessor::copyFloat64(double* destination, std::uint64_t count) const {
  requireKind(kind_ == ValueKind::Float64Array, "copyFloat64");
  if (count != getLength()) throw BindingError(kReadChangedLength);
  if (count == 0) return;
  std::memcpy(destination, viewBytes(sizeof(double), count).data, count * sizeof(double));
}

// Bytes covers two shapes: an ArrayBuffer is read from its start, while a Uint8Array may begin
// part way into its buffer and so goes through viewBytes().
void JsiValueAccessor::copyBytes(std::uint8_t* destination, std::uint64_t count) const {
  requireKind(kind_ == ValueKind::Bytes, "copyBytes");
  if (count != getLength()) throw BindingError(kBytesChangedLength);
  if (count == 0) return;
  if (arrayBuffer_) {
    const player::ByteView all = player::bufferBytes(types_.runtime, arrayBuffer_->getArrayBuffer(types_.runtime));
    // The size that came with this pointer is what bounds the copy, so it is tested as well as the
    // length measured above.
    if (all.size < count) throw BindingError(kBytesChangedLength);
    std::memcpy(destination, all.data, count);
    return;
  }
  std::memcpy(destination, viewBytes(1, count).data, count);
}

// The copy runs the other way here: the elements go straight into the JavaScript array's own
// storage, so script sees them without a further step. The length must still equal count; a
// shorter or longer array is refused before anything is written.
void JsiValueAccessor::writeFloat32(const float* source, std::uint64_t count) const {
  requireKind(kind_ == ValueKind::Float32Array, "writeFloat32");
  if (count != getLength()) throw BindingError(kWriteChangedLength);
  if (count == 0) return;
  std::memcpy(viewBytes(sizeof(float), count).data, source, count * sizeof(float));
}

void JsiValueAccessor::readElement(std::uint64_t index, ValueCallback callback) const {
  requireKind(kind_ == ValueKind::Array, "readElement");
  jsi::Runtime& rt = types_.runtime;
  // JSI indexes arrays with 32 bits; a Proxy (or a larger index) goes through an ordinary property read.
  jsi::Value element = array_ && index < 0xFFFFFFFFu
                           ? array_->getValueAtIndex(rt, index)
                           : object().getProperty(rt, jsi::Value(static_cast<double>(index)));
  // The accessor lives on this stack frame, so the callback must take what it needs before
  // returning and must not keep the reference.
  const JsiValueAccessor accessor(types_, std::move(element), Owned{});
  callback(accessor);
}

std::vector<std::string> JsiValueAccessor::getKeys() const {
  requireKind(kind_ == ValueKind::Object, "getKeys");
  jsi::Runtime& rt = types_.runtime;
  // JSI lists enumerable names along the prototype chain, as for...in does. For the kind required
  // here that chain is at most Object.prototype.
  const jsi::Array names = object().getPropertyNames(rt);
  const size_t count = names.size(rt);
  std::vector<std::string> keys;
  keys.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const jsi::Value name = names.getValueAtIndex(rt, i);
    if (name.isString()) keys.push_back(name.getString(rt).utf8(rt));
  }
  return keys;
}

void JsiValueAccessor::readProperty(std::string_view name, ValueCallback callback) const {
  requireKind(kind_ == ValueKind::Object, "readProperty");
  jsi::Runtime& rt = types_.runtime;
  // The name is passed with its length because a string_view need not end in a zero byte. The read
  // is an ordinary one, so a getter may run and its exception passes through.
  jsi::Value property = object().getProperty(
      rt, jsi::PropNameID::forUtf8(rt, reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  const JsiValueAccessor accessor(types_, std::move(property), Owned{});
  callback(accessor);
}

// ---- OwnedBuffer ---------------------------------------------------------------------------------------

std::atomic<std::size_t> OwnedBuffer::live_{0};

OwnedBuffer::OwnedBuffer(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {
  // Relaxed order is enough because the counter is only a tally; no other memory is published
  // through it. The atomic is still needed, since buffers may be created and destroyed on
  // different threads.
  live_.fetch_add(1, std::memory_order_relaxed);
}

OwnedBuffer::~OwnedBuffer() { live_.fetch_sub(1, std::memory_order_relaxed); }

// ---- JsiValueBuilder -----------------------------------------------------------------------------------

JsiValueBuilder::Handle JsiValueBuilder::append(jsi::Value value) {
  // A handle is the value's index in values_. Entries are emptied but not erased, so handles given
  // out earlier keep their meaning.
  values_.push_back(std::move(value));
  return values_.size() - 1;
}

// The reference is good only until the next append(), which may reallocate values_.
jsi::Value& JsiValueBuilder::at(Handle handle) {
  if (handle >= values_.size()) throw std::out_of_range("a handle of another builder");
  return values_[handle];
}

// The bytes are moved into a shared OwnedBuffer and the ArrayBuffer is laid over it, so this step
// copies no data and the store lives as long as JavaScript can reach it.
jsi::ArrayBuffer JsiValueBuilder::newArrayBuffer(std::vector<std::uint8_t> bytes) {
  return jsi::ArrayBuffer(types_.runtime, std::make_shared<OwnedBuffer>(std::move(bytes)));
}

JsiValueBuilder::Handle JsiValueBuilder::makeUndefined() { return append(jsi::Value()); }
JsiValueBuilder::Handle JsiValueBuilder::makeNull() { return append(jsi::Value(nullptr)); }
JsiValueBuilder::Handle JsiValueBuilder::makeBoolean(bool value) { return append(jsi::Value(value)); }
JsiValueBuilder::Handle JsiValueBuilder::makeNumber(double value) { return append(jsi::Value(value)); }

JsiValueBuilder::Handle JsiValueBuilder::makeString(std::string value) {
  return append(jsi::String::createFromUtf8(types_.runtime, value));
}

JsiValueBuilder::Handle JsiValueBuilder::makeFloat32Array(std::vector<float> elements) {
  // The floats are copied once into a byte vector, the form OwnedBuffer holds. Three floats become
  // 12 bytes, and the Float32Array constructor derives a length of 3 from them.
  std::vector<std::uint8_t> bytes(elements.size() * sizeof(float));
  if (!bytes.empty()) std::memcpy(bytes.data(), elements.data(), bytes.size());
  const jsi::ArrayBuffer buffer = newArrayBuffer(std::move(bytes));
  return append(types_.float32Array.callAsConstructor(types_.runtime, buffer));
}

JsiValueBuilder::Handle JsiValueBuilder::makeUint8Array(std::vector<std::uint8_t> bytes) {
  jsi::Runtime& rt = types_.runtime;
  const jsi::ArrayBuffer buffer = newArrayBuffer(std::move(bytes));
  return append(globalFunction(rt, "Uint8Array").callAsConstructor(rt, buffer));
}

JsiValueBuilder::Handle JsiValueBuilder::makeArrayBuffer(std::vector<std::uint8_t> bytes) {
  return append(newArrayBuffer(std::move(bytes)));
}

JsiValueBuilder::Handle JsiValueBuilder::makeArray(const std::vector<Handle>& elements) {
  jsi::Runtime& rt = types_.runtime;
  jsi::Array array(rt, elements.size());
  // take() empties each entry, so a handle can be placed once: listing the same handle twice gives
  // the value first and undefined the second time.
  for (size_t i = 0; i < elements.size(); ++i) array.setValueAtIndex(rt, i, take(elements[i]));
  return append(std::move(array));
}

JsiValueBuilder::Handle JsiValueBuilder::makeObject(const std::vector<std::pair<std::string, Handle>>& properties) {
  jsi::Runtime& rt = types_.runtime;
  jsi::Object object(rt);
  // Members are set in the order given, so when a name occurs twice the later value replaces the
  // earlier one. As in makeArray(), each handle is used up.
  for (const auto& [name, handle] : properties) {
    if (name == "__proto__") {
      // An assignment would replace the prototype and lose the member: define it as an own property.
      jsi::Object descriptor(rt);
      descriptor.setProperty(rt, "value", take(handle));
      // defineProperty treats missing flags as false; all three are set so that the member behaves
      // like one made by assignment.
      descriptor.setProperty(rt, "writable", true);
      descriptor.setProperty(rt, "enumerable", true);
      descriptor.setProperty(rt, "configurable", true);
      rt.global()
          .getPropertyAsObject(rt, "Object")
          .getPropertyAsFunction(rt, "defineProperty")
          .call(rt, object, jsi::String::createFromAscii(rt, "__proto__"), descriptor);
      continue;
    }
    object.setProperty(rt, jsi::PropNameID::forUtf8(rt, name), take(handle));
  }
  return append(std::move(object));
}

JsiValueBuilder::Handle JsiValueBuilder::keep(jsi::Value value) { return append(std::move(value)); }

jsi::Value JsiValueBuilder::take(Handle handle) {
  jsi::Value value = std::move(at(handle));
  // Emptying the slot, and not erasing it, keeps the indexes behind it unchanged.
  at(handle) = jsi::Value();
  return value;
}

}  // namespace tavrin::binding
