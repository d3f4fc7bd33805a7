/*
 * Carries JSI's operations on strings, property names, symbols, bigints, objects, arrays and
 * functions over to V8. The usual path is to turn JSI handles into V8 locals with local or toV8,
 * do the V8 call, and wrap the outcome with own. Operations that can run script or raise a
 * JavaScript exception open a CallScope and then a TryCatch, and pass an empty result to
 * throwPending; simpler ones use a LightScope or no scope. Code after throwPending relies on it
 * not returning, since it uses the result at once.
 */
#include "V8RuntimeImpl.h"

// Strings, names, symbols, bigints, objects, arrays and calls.

namespace tavrin::js::detail {

// ---- strings, names, symbols, bigints --------------------------------------------------------------

jsi::PropNameID Impl::createPropNameIDFromAscii(const char* str, size_t length) {
  // The name is internalized, so equal names share one string inside V8, which suits property
  // lookup. Each byte becomes one character, which is right for ASCII but not for multi-byte
  // UTF-8.
  LightScope scope(*this);
  v8::Local<v8::String> name;
  if (!v8::String::NewFromOneByte(isolate_, reinterpret_cast<const uint8_t*>(str), v8::NewStringType::kInternalized,
                                  static_cast<int>(length))
           .ToLocal(&name)) {
    throw jsi::JSINativeException(kStringTooLong);
  }
  return own<jsi::PropNameID>(name);
}

jsi::PropNameID Impl::createPropNameIDFromUtf8(const uint8_t* utf8, size_t length) {
  LightScope scope(*this);
  v8::Local<v8::String> name;
  // V8 decodes the bytes here and puts U+FFFD in place of invalid sequences instead of failing. An
  // empty handle therefore points to the length.
  if (!v8::String::NewFromUtf8(isolate_, reinterpret_cast<const char*>(utf8), v8::NewStringType::kInternalized,
                               static_cast<int>(length))
           .ToLocal(&name)) {
    throw jsi::JSINativeException(kStringTooLong);
  }
  return own<jsi::PropNameID>(name);
}

jsi::PropNameID Impl::createPropNameIDFromUtf16(const char16_t* utf16, size_t length) {
  LightScope scope(*this);
  v8::Local<v8::String> name;
  if (!v8::String::NewFromTwoByte(isolate_, reinterpret_cast<const uint16_t*>(utf16), v8::NewStringType::kInternalized,
                                  static_cast<int>(length))
           .ToLocal(&name)) {
    throw jsi::JSINativeException(kStringTooLong);
  }
  return own<jsi::PropNameID>(name);
}

// The name wraps the string it is given without internalizing it. Comparing names still works,
// because compare goes by content for strings.
jsi::PropNameID Impl::createPropNameIDFromString(const jsi::String& str) { return own<jsi::PropNameID>(local(str)); }

// A property name can thus hold a symbol as well as a string, which is why utf8 and utf16 below
// have to tell the two apart.
jsi::PropNameID Impl::createPropNameIDFromSymbol(const jsi::Symbol& sym) { return own<jsi::PropNameID>(local(sym)); }

std::string Impl::utf8(const jsi::PropNameID& name) {
  LightScope scope(*this);
  v8::Local<v8::Value> key = local(name);
  // A symbol gives its description, or an empty string if it has none. A symbol described as "a"
  // and the string "a" yield the same text, so this text cannot serve as the identity of a name;
  // compare can.
  if (key->IsSymbol()) {
    v8::Local<v8::Value> description = key.As<v8::Symbol>()->Description(isolate_);
    return description->IsString() ? toUtf8(description.As<v8::String>()) : std::string();
  }
  return toUtf8(key.As<v8::String>());
}

// Strict equality matches strings by content and symbols by identity, so two symbols with the same
// description are different names.
bool Impl::compare(const jsi::PropNameID& a, const jsi::PropNameID& b) { return local(a)->StrictEquals(local(b)); }

std::string Impl::symbolToString(const jsi::Symbol& sym) {
  LightScope scope(*this);
  v8::Local<v8::Value> description = local<v8::Symbol>(sym)->Description(isolate_);
  // A symbol without a description gives "Symbol()", as it does in JavaScript.
  return "Symbol(" + (description->IsString() ? toUtf8(description.As<v8::String>()) : std::string()) + ")";
}

jsi::BigInt Impl::createBigIntFromInt64(int64_t value) {
  LightScope scope(*this);
  return own<jsi::BigInt>(v8::BigInt::New(isolate_, value));
}

jsi::BigInt Impl::createBigIntFromUint64(uint64_t value) {
  LightScope scope(*this);
  return own<jsi::BigInt>(v8::BigInt::NewFromUnsigned(isolate_, value));
}

// Int64Value wraps silently and reports through the flag whether anything was lost. For -1 this is
// true and bigintIsUint64 is false; for 2^63 it is the other way round.
bool Impl::bigintIsInt64(const jsi::BigInt& value) {
  bool lossless = false;
  local<v8::BigInt>(value)->Int64Value(&lossless);
  return lossless;
}

bool Impl::bigintIsUint64(const jsi::BigInt& value) {
  bool lossless = false;
  local<v8::BigInt>(value)->Uint64Value(&lossless);
  return lossless;
}

// Keeps the low 64 bits in two's complement without reporting any loss: -1 gives
// 18446744073709551615 and 2^64 gives 0. Callers that need an exact value have to ask
// bigintIsInt64 or bigintIsUint64 first.
uint64_t Impl::truncate(const jsi::BigInt& value) { return local<v8::BigInt>(value)->Uint64Value(); }

// Calls the script-level BigInt.prototype.toString with the bigint as receiver, so that
// JavaScript's own radix rules apply: 255 with radix 16 gives "ff", and a radix outside 2 to 36
// raises a RangeError that leaves through throwPending.
jsi::String Impl::bigintToString(const jsi::BigInt& value, int radix) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  v8::Local<v8::Context> ctx = context();
  v8::Local<v8::Value> bigIntClass, prototype, toString, result;
  // Each step uses the value found by the one before it, so the order of the tests matters: the
  // type check must pass before the cast that follows it.
  if (!ctx->Global()->Get(ctx, toV8String("BigInt")).ToLocal(&bigIntClass) || !bigIntClass->IsObject() ||
      !bigIntClass.As<v8::Object>()->Get(ctx, toV8String("prototype")).ToLocal(&prototype) || !prototype->IsObject() ||
      !prototype.As<v8::Object>()->Get(ctx, toV8String("toString")).ToLocal(&toString) || !toString->IsFunction()) {
    throwPending(tryCatch);
  }
  v8::Local<v8::Value> args[] = {v8::Integer::New(isolate_, radix)};
  if (!toString.As<v8::Function>()->Call(ctx, local(value), 1, args).ToLocal(&result)) throwPending(tryCatch);
  return own<jsi::String>(result);
}

jsi::String Impl::createStringFromAscii(const char* str, size_t length) {
  LightScope scope(*this);
  v8::Local<v8::String> text;
  // Unlike the property names above, ordinary text is not internalized, which avoids a table
  // lookup for strings that may never be used as keys.
  if (!v8::String::NewFromOneByte(isolate_, reinterpret_cast<const uint8_t*>(str), v8::NewStringType::kNormal,
                                  static_cast<int>(length))
           .ToLocal(&text)) {
    throw jsi::JSINativeException(kStringTooLong);
  }
  return own<jsi::String>(text);
}

jsi::String Impl::createStringFromUtf8(const uint8_t* utf8, size_t length) {
  LightScope scope(*this);
  return own<jsi::String>(toV8String(std::string_view(reinterpret_cast<const char*>(utf8), length)));
}

jsi::String Impl::createStringFromUtf16(const char16_t* utf16, size_t length) {
  LightScope scope(*this);
  v8::Local<v8::String> text;
  if (!v8::String::NewFromTwoByte(isolate_, reinterpret_cast<const uint16_t*>(utf16), v8::NewStringType::kNormal,
                                  static_cast<int>(length))
           .ToLocal(&text)) {
    throw jsi::JSINativeException(kStringTooLong);
  }
  return own<jsi::String>(text);
}

std::string Impl::utf8(const jsi::String& str) {
  LightScope scope(*this);
  return toUtf8(local<v8::String>(str));
}

std::u16string Impl::utf16(const jsi::String& str) {
  LightScope scope(*this);
  v8::Local<v8::String> text = local<v8::String>(str);
  // Length counts UTF-16 units, so a character outside the basic plane takes two. The buffer has
  // exactly that many units.
  std::u16string out(static_cast<size_t>(text->Length()), u'\0');
  // The -1 asks for the whole string. No terminator may be written, as there is no room for one in
  // the count passed on; std::u16string keeps its own.
  text->Write(isolate_, reinterpret_cast<uint16_t*>(out.data()), 0, -1, v8::String::NO_NULL_TERMINATION);
  return out;
}

std::u16string Impl::utf16(const jsi::PropNameID& name) {
  LightScope scope(*this);
  v8::Local<v8::Value> key = local(name);
  v8::Local<v8::String> text;
  if (key->IsString()) {
    text = key.As<v8::String>();
  } else {
    v8::Local<v8::Value> description = key.As<v8::Symbol>()->Description(isolate_);
    // A symbol without a description gives an empty string, matching utf8 for names.
    if (!description->IsString()) return {};
    text = description.As<v8::String>();
  }
  std::u16string out(static_cast<size_t>(text->Length()), u'\0');
  text->Write(isolate_, reinterpret_cast<uint16_t*>(out.data()), 0, -1, v8::String::NO_NULL_TERMINATION);
  return out;
}

void Impl::getStringData(const jsi::String& str, void* ctx,
                         void (*cb)(void* ctx, bool ascii, const void* data, size_t num)) {
  // Passes the whole string in a single callback. The ascii flag is false even for ASCII text, so
  // the data must be read as char16_t, and num counts those units and not bytes: "abc" gives 3, in
  // 6 bytes. The copy is local, so the pointer is valid only during the callback.
  const std::u16string text = utf16(str);
  cb(ctx, false, text.data(), text.size());
}

void Impl::getPropNameIdData(const jsi::PropNameID& name, void* ctx,
                             void (*cb)(void* ctx, bool ascii, const void* data, size_t num)) {
  // Works like getStringData; a symbol is passed as its description, and one without a description
  // gives a count of 0.
  const std::u16string text = utf16(name);
  cb(ctx, false, text.data(), text.size());
}

jsi::Value Impl::createValueFromJsonUtf8(const uint8_t* json, size_t length) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  v8::Local<v8::Value> value;
  // Malformed JSON leaves a SyntaxError pending, which throwPending passes on to the caller.
  if (!v8::JSON::Parse(context(), toV8String(std::string_view(reinterpret_cast<const char*>(json), length)))
           .ToLocal(&value)) {
    throwPending(tryCatch);
  }
  return own(value);
}

// ---- objects -----------------------------------------------------------------------------------------

jsi::Object Impl::global() {
  LightScope scope(*this);
  return own<jsi::Object>(context()->Global());
}

std::string Impl::description() { return "V8 " + std::string(engineVersion()) + " (" + config_.name + ")"; }

jsi::Object Impl::createObjectWithPrototype(const jsi::Value& prototype) {
  LightScope scope(*this);
  // V8 accepts only an object or null as prototype here, so anything else, undefined included, is
  // turned into a JavaScript error before the call.
  if (!prototype.isObject() && !prototype.isNull()) throw jsi::JSError(*this, kBadPrototype);
  return own<jsi::Object>(v8::Object::New(isolate_, toV8(prototype), nullptr, nullptr, 0));
}

void Impl::setPrototypeOf(const jsi::Object& object, const jsi::Value& prototype) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  const v8::Maybe<bool> done = local<v8::Object>(object)->SetPrototype(context(), toV8(prototype));
  // Nothing has to be ruled out before FromJust, which aborts the process when there is no value.
  // A plain false carries no exception, so an error is made for it here.
  if (done.IsNothing()) throwPending(tryCatch);
  if (!done.FromJust()) throw jsi::JSError(*this, "Object.setPrototypeOf failed");
}

jsi::Value Impl::getPrototypeOf(const jsi::Object& object) {
  LightScope scope(*this);
  // At the end of the chain V8 returns JavaScript null, so the result is a null value and not an
  // error.
  return own(local<v8::Object>(object)->GetPrototype());
}

// Reading a property can run a getter or a proxy trap, hence the CallScope and the TryCatch. A
// missing property is no failure: it gives undefined, and only an exception leaves the handle
// empty.
jsi::Value Impl::getProperty(const jsi::Object& object, const jsi::PropNameID& name) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  v8::Local<v8::Value> value;
  if (!local<v8::Object>(object)->Get(context(), local(name)).ToLocal(&value)) throwPending(tryCatch);
  return own(value);
}

jsi::Value Impl::getProperty(const jsi::Object& object, const jsi::String& name) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  v8::Local<v8::Value> value;
  if (!local<v8::Object>(object)->Get(context(), local(name)).ToLocal(&value)) throwPending(tryCatch);
  return own(value);
}

jsi::Value Impl::getProperty(const jsi::Object& object, const jsi::Value& name) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  v8::Local<v8::Value> value;
  // V8 turns the value into a property key by JavaScript's rules, so the number 1 and the string
  // "1" reach the same property. For an object as key this conversion can run script and throw.
  if (!local<v8::Object>(object)->Get(context(), toV8(name)).ToLocal(&value)) throwPending(tryCatch);
  return own(value);
}

// Looks along the prototype chain like the "in" operator, so inherited properties count. Proxy
// traps can throw, which gives Nothing instead of an answer and must be handled before FromJust.
bool Impl::hasProperty(const jsi::Object& object, const jsi::PropNameID& name) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  const v8::Maybe<bool> has = local<v8::Object>(object)->Has(context(), local(name));
  if (has.IsNothing()) throwPending(tryCatch);
  return has.FromJust();
}

bool Impl::hasProperty(const jsi::Object& object, const jsi::String& name) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  const v8::Maybe<bool> has = local<v8::Object>(object)->Has(context(), local(name));
  if (has.IsNothing()) throwPending(tryCatch);
  return has.FromJust();
}

bool Impl::hasProperty(const jsi::Object& object, const jsi::Value& name) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  const v8::Maybe<bool> has = local<v8::Object>(object)->Has(context(), toV8(name));
  if (has.IsNothing()) throwPending(tryCatch);
  return has.FromJust();
}

void Impl::setPropertyValue(const jsi::Object& object, const jsi::PropNameID& name, const jsi::Value& value) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  // Only Nothing, meaning an exception from a setter or a proxy for example, counts as failure;
  // the value inside the result is not looked at.
  if (local<v8::Object>(object)->Set(context(), local(name), toV8(value)).IsNothing()) throwPending(tryCatch);
}

void Impl::setPropertyValue(const jsi::Object& object, const jsi::String& name, const jsi::Value& value) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  if (local<v8::Object>(object)->Set(context(), local(name), toV8(value)).IsNothing()) throwPending(tryCatch);
}

void Impl::setPropertyValue(const jsi::Object& object, const jsi::Value& name, const jsi::Value& value) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  if (local<v8::Object>(object)->Set(context(), toV8(name), toV8(value)).IsNothing()) throwPending(tryCatch);
}

// Distinguishes three outcomes: an exception goes to throwPending, a refusal such as a
// non-configurable property becomes a JSError, and success returns. Deleting a property that does
// not exist counts as success.
void Impl::deleteProperty(const jsi::Object& object, const jsi::PropNameID& name) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  const v8::Maybe<bool> done = local<v8::Object>(object)->Delete(context(), local(name));
  if (done.IsNothing()) throwPending(tryCatch);
  if (!done.FromJust()) throw jsi::JSError(*this, kDeleteFailed);
}

void Impl::deleteProperty(const jsi::Object& object, const jsi::String& name) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  const v8::Maybe<bool> done = local<v8::Object>(object)->Delete(context(), local(name));
  if (done.IsNothing()) throwPending(tryCatch);
  if (!done.FromJust()) throw jsi::JSError(*this, kDeleteFailed);
}

void Impl::deleteProperty(const jsi::Object& object, const jsi::Value& name) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  const v8::Maybe<bool> done = local<v8::Object>(object)->Delete(context(), toV8(name));
  if (done.IsNothing()) throwPending(tryCatch);
  if (!done.FromJust()) throw jsi::JSError(*this, kDeleteFailed);
}

bool Impl::isArray(const jsi::Object& object) const { return local(object)->IsArray(); }
bool Impl::isArrayBuffer(const jsi::Object& object) const { return local(object)->IsArrayBuffer(); }
bool Impl::isFunction(const jsi::Object& object) const { return local(object)->IsFunction(); }

jsi::Array Impl::getPropertyNames(const jsi::Object& object) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  v8::Local<v8::Array> names;
  // Collects what a for-in loop would visit: enumerable string keys, inherited ones included,
  // without symbols. Indices are converted to strings, so the array [7] yields "0" and not the
  // number 0.
  if (!local<v8::Object>(object)
           ->GetPropertyNames(context(), v8::KeyCollectionMode::kIncludePrototypes,
                              static_cast<v8::PropertyFilter>(v8::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS),
                              v8::IndexFilter::kIncludeIndices, v8::KeyConversionMode::kConvertToString)
           .ToLocal(&names)) {
    throwPending(tryCatch);
  }
  return own<jsi::Object>(names).getArray(*this);
}

jsi::Array Impl::createArray(size_t length) {
  LightScope scope(*this);
  // The new array has the given length but only holes, which read as undefined until they are set.
  return own<jsi::Object>(v8::Array::New(isolate_, static_cast<int>(length))).getArray(*this);
}

jsi::ArrayBuffer Impl::createArrayBuffer(std::shared_ptr<jsi::MutableBuffer> buffer) {
  LightScope scope(*this);
  // Both values are read before the buffer is moved into ExternalBuffer below, since the shared
  // pointer is null after that.
  uint8_t* bytes = buffer->data();
  const size_t length = buffer->size();
  // The engine never calls the deleter of a store of no bytes: such a buffer has nothing to keep alive.
  if (length == 0) {
    buffer.reset();
    return own<jsi::Object>(v8::ArrayBuffer::New(isolate_, 0)).getArrayBuffer(*this);
  }
  // Script and native code share these bytes without a copy, so ExternalBuffer holds the shared
  // pointer to keep them alive. V8 hands the raw pointer to release when the backing store dies,
  // which may be after the JavaScript object is gone and on a thread of V8's own.
  auto* external = new ExternalBuffer{std::move(buffer), sink_};
  sink_->externalBuffers.fetch_add(1);
  std::unique_ptr<v8::BackingStore> store =
      v8::ArrayBuffer::NewBackingStore(bytes, length, &ExternalBuffer::release, external);
  return own<jsi::Object>(v8::ArrayBuffer::New(isolate_, std::move(store))).getArrayBuffer(*this);
}

size_t Impl::size(const jsi::Array& array) { return local<v8::Array>(array)->Length(); }
size_t Impl::size(const jsi::ArrayBuffer& buffer) { return local<v8::ArrayBuffer>(buffer)->ByteLength(); }
// Points straight into the backing store and does not keep it alive, so the pointer is good only
// while the buffer exists and is not detached.
uint8_t* Impl::data(const jsi::ArrayBuffer& buffer) {
  return static_cast<uint8_t*>(local<v8::ArrayBuffer>(buffer)->Data());
}

// The index is not checked against the length. For [5, 6], index 2 normally gives undefined, just
// as in script.
jsi::Value Impl::getValueAtIndex(const jsi::Array& array, size_t i) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  v8::Local<v8::Value> value;
  if (!local<v8::Array>(array)->Get(context(), static_cast<uint32_t>(i)).ToLocal(&value)) throwPending(tryCatch);
  return own(value);
}

void Impl::setValueAtIndexImpl(const jsi::Array& array, size_t i, const jsi::Value& value) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  // Follows JavaScript's rules for indexed writes, so writing past the end lengthens the array:
  // index 4 on an array of length 2 makes the length 5 and leaves holes at 2 and 3.
  if (local<v8::Array>(array)->Set(context(), static_cast<uint32_t>(i), toV8(value)).IsNothing()) {
    throwPending(tryCatch);
  }
}

// Calls the function with converted arguments and passes on whatever it throws. An undefined
// jsThis reaches a sloppy-mode function as the global object. The memory and time limits are
// tested after a successful return too, and the time limit only at depth_ 1, so a deeper call
// gives its result back normally.
jsi::Value Impl::call(const jsi::Function& function, const jsi::Value& jsThis, const jsi::Value* args, size_t count) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  constexpr size_t kInline = 8;
  v8::Local<v8::Value> inlineArgv[kInline];
  std::vector<v8::Local<v8::Value>> moreArgv;
  v8::Local<v8::Value>* argv = inlineArgv;
  // Up to 8 arguments fit in the array on the stack and need no allocation; a ninth moves all of
  // them to the vector. The vector must not be resized after argv has taken its address.
  if (count > kInline) {
    moreArgv.resize(count);
    argv = moreArgv.data();
  }
  for (size_t i = 0; i < count; ++i) argv[i] = toV8(args[i]);
  v8::Local<v8::Value> result;
  if (!local<v8::Function>(function)->Call(context(), toV8(jsThis), static_cast<int>(count), argv).ToLocal(&result)) {
    throwPending(tryCatch);
  }
  throwIfOutOfMemory();
  // The limit passed where V8 had no stop to notice it (inside native code, just before a return).
  if (depth_ == 1 && timedOut_) [[unlikely]] throwTermination();
  return own(result);
}

jsi::Value Impl::callAsConstructor(const jsi::Function& function, const jsi::Value* args, size_t count) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  std::vector<v8::Local<v8::Value>> argv(count);
  for (size_t i = 0; i < count; ++i) argv[i] = toV8(args[i]);
  v8::Local<v8::Object> result;
  // NewInstance behaves like "new", so the result is an object whatever the constructor returns. A
  // function that cannot construct, such as an arrow function, raises a TypeError.
  if (!local<v8::Function>(function)->NewInstance(context(), static_cast<int>(count), argv.data()).ToLocal(&result)) {
    throwPending(tryCatch);
  }
  throwIfOutOfMemory();
  return own(result);
}

// Symbols and objects are equal only if they are the same one, while strings and bigints compare
// by value, so separately created strings with the same content are equal.
bool Impl::strictEquals(const jsi::Symbol& a, const jsi::Symbol& b) const { return local(a)->StrictEquals(local(b)); }
bool Impl::strictEquals(const jsi::BigInt& a, const jsi::BigInt& b) const { return local(a)->StrictEquals(local(b)); }
bool Impl::strictEquals(const jsi::String& a, const jsi::String& b) const { return local(a)->StrictEquals(local(b)); }
bool Impl::strictEquals(const jsi::Object& a, const jsi::Object& b) const { return local(a)->StrictEquals(local(b)); }

bool Impl::instanceOf(const jsi::Object& object, const jsi::Function& function) {
  CallScope scope(*this);
  v8::TryCatch tryCatch(isolate_);
  // A Symbol.hasInstance method on the function can run script here and throw, so the answer may
  // be Nothing and not just true or false.
  const v8::Maybe<bool> is = local<v8::Object>(object)->InstanceOf(context(), local<v8::Object>(function));
  if (is.IsNothing()) throwPending(tryCatch);
  return is.FromJust();
}

}  // namespace tavrin::js::detail
