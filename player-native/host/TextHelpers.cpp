/*
 * Converts between JavaScript strings and UTF-8 bytes for script callers. Each conversion picks
 * its arguments by position, a byte range taking three consecutive slots, then passes UTF-16 text
 * or a checked view to the codec and wraps the result as a JavaScript value. Unusable arguments
 * throw before any byte is encoded or decoded. No call leaves state for the next.
 */
#include "host/TextHelpers.h"

#include <utility>
#include <vector>

#include "host/ByteArguments.h"
#include "runtime/Utf8.h"
#include "tavrin/js/AnyThreadBuffer.h"

namespace tavrin::player {

namespace {

// A missing argument reads as undefined, which every conversion below refuses.
const jsi::Value& argument(const jsi::Value* args, size_t count, size_t index) {
  // Static because the function returns a reference, which must stay valid after it returns.
  static const jsi::Value kUndefined;
  return index < count ? args[index] : kUndefined;
}

std::u16string utf16Argument(jsi::Runtime& runtime, const jsi::Value* args, size_t count, size_t index) {
  return argument(args, count, index).asString(runtime).utf16(runtime);
}

class ByteVectorBuffer final : public js::AnyThreadBuffer {
 public:
  explicit ByteVectorBuffer(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  size_t size() const override { return bytes_.size(); }
  uint8_t* data() override { return bytes_.data(); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace

ByteView viewBytes(jsi::Runtime& runtime, const jsi::Value* args, size_t count, size_t index) {
  jsi::Object object = argument(args, count, index).asObject(runtime);
  if (!object.isArrayBuffer(runtime)) throw jsi::JSError(runtime, kTextViewNotOverBuffer);
  const double offset = argument(args, count, index + 1).asNumber();
  const double length = argument(args, count, index + 2).asNumber();
  // Whatever the fault, the script sees the same message.
  ViewRead read = readRange(runtime, object.getArrayBuffer(runtime), offset, length, ByteCounts::truncated);
  if (read.fault != ViewFault::none) throw jsi::JSError(runtime, kTextViewOutside);
  return std::move(read.bytes);
}

jsi::Value utf8Encode(jsi::Runtime& runtime, const jsi::Value* args, size_t count) {
  // The vector is moved into the buffer object, which the ArrayBuffer then shares, so the encoded
  // bytes are not copied again.
  std::vector<uint8_t> bytes = encodeUtf8(utf16Argument(runtime, args, count, 0));
  return jsi::ArrayBuffer(runtime, std::make_shared<ByteVectorBuffer>(std::move(bytes)));
}

jsi::Value utf8EncodeInto(jsi::Runtime& runtime, const jsi::Value* args, size_t count) {
  const std::u16string text = utf16Argument(runtime, args, count, 0);
  const ByteView view = viewBytes(runtime, args, count, 1);
  const auto [read, written] = encodeUtf8Into(text, view.data, view.size);
  // For example, one surrogate pair written to a four-byte view gives [2, 4].
  return jsi::Array::createWithElements(runtime, {jsi::Value(double(read)), jsi::Value(double(written))});
}

jsi::Value utf8Decode(jsi::Runtime& runtime, const jsi::Value* args, size_t count) {
  const ByteView view = viewBytes(runtime, args, count, 0);
  // Slots 0 to 2 hold the view, so the flag is the fourth argument and must be a real boolean.
  const bool fatal = argument(args, count, 3).asBool();
  std::optional<std::u16string> text = decodeUtf8(view.data, view.size, fatal);
  if (!text) return jsi::Value::null();
  return jsi::String::createFromUtf16(runtime, *text);
}

}  // namespace tavrin::player
