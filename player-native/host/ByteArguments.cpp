/*
 * Turns a script value into the bytes it covers, or into a typed error worded by the argument's
 * row. readBytes checks the form, takes a whole ArrayBuffer directly where the row allows one, and
 * sends other objects through readView, whose fault picks between notBytesText and outsideText.
 */
#include "host/ByteArguments.h"

#include <utility>

#include "host/TypedError.h"

namespace tavrin::player {
namespace {

const char* formType(ByteForm form) {
  switch (form) {
    case ByteForm::uint8Array: return "Uint8Array";
    case ByteForm::float32Array: return "Float32Array";
    case ByteForm::bufferOrView: break;
  }
  return nullptr;
}

}  // namespace

std::string notBytesText(const ByteArgument& argument) {
  // An empty row text falls through to the built one: the pngPixels row gives "TypeError: the
  // pixels must be a Uint8Array".
  if (*argument.notBytes) return argument.notBytes;
  const char* type = formType(argument.form);
  if (!type) return std::string("TypeError: ") + argument.name + " must be an ArrayBuffer or a view of one";
  return std::string("TypeError: ") + argument.name + " must be a " + type;
}

std::string outsideText(const ByteArgument& argument) {
  if (*argument.outside) return argument.outside;
  return std::string("RangeError: ") + argument.name + " is outside its buffer";
}

ByteView readBytes(jsi::Runtime& runtime, const jsi::Value& value, const ByteArgument& argument) {
  if (!value.isObject()) throw typedError(runtime, notBytesText(argument));
  const jsi::Object object = value.getObject(runtime);
  // The typed-array forms need an instance of their constructor, so a bare ArrayBuffer is refused
  // there and only bufferOrView reaches the whole-buffer path.
  if (const char* type = formType(argument.form)) {
    if (!object.instanceOf(runtime, runtime.global().getPropertyAsFunction(runtime, type)))
      throw typedError(runtime, notBytesText(argument));
  } else if (object.isArrayBuffer(runtime)) {
    return bufferBytes(runtime, object.getArrayBuffer(runtime));
  }
  ViewRead read = readView(runtime, object, argument.counts);
  switch (read.fault) {
    case ViewFault::none: return std::move(read.bytes);
    case ViewFault::notOverABuffer: throw typedError(runtime, notBytesText(argument));
    case ViewFault::outside: break;
  }
  throw typedError(runtime, outsideText(argument));
}

ByteView readBytes(jsi::Runtime& runtime, const jsi::Value& value, BytesArgument argument) {
  return readBytes(runtime, value, byteArgument(argument));
}

}  // namespace tavrin::player
