#include "display/SkiaArguments.h"

#include <cmath>

#include "gpu/PlayerCanvasContext.h"
#include "host/TypedError.h"

namespace tavrin::player::display {
namespace {

std::string named(const char* before, std::string_view name, const char* after) {
  std::string text(before);
  text.append(name);
  text.append(after);
  return text;
}

// A view's offset or length: 0 when not a number; else it must be finite, whole and not negative.
bool viewField(jsi::Runtime& runtime, const jsi::Object& view, const char* field, double& out) {
  const jsi::Value value = view.getProperty(runtime, field);
  out = value.isNumber() ? value.getNumber() : 0.0;
  return std::isfinite(out) && out >= 0 && std::trunc(out) == out;
}

}  // namespace

float toFloat32(double value) {
  // Half a unit in the last place above the largest float: from there on, rounding gives infinity.
  constexpr double kOverflow = 3.4028235677973366e38;
  if (value >= kOverflow) return INFINITY;
  if (value <= -kOverflow) return -INFINITY;
  return static_cast<float>(value);
}

std::string toText(jsi::Runtime& runtime, const jsi::Value& value, std::string_view name) {
  if (!value.isString()) throw typedError(runtime, named("TypeError: ", name, " must be a string"));
  return value.getString(runtime).utf8(runtime);
}

ByteView toBytes(jsi::Runtime& runtime, const jsi::Value& value, std::string_view name) {
  const auto notBytes = [&] {
    return typedError(runtime, named("TypeError: ", name, " must be an ArrayBuffer or a view of one"));
  };
  if (!value.isObject()) throw notBytes();
  const jsi::Object object = value.getObject(runtime);
  if (object.isArrayBuffer(runtime)) {
    const jsi::ArrayBuffer buffer = object.getArrayBuffer(runtime);
    return {buffer.data(runtime), buffer.size(runtime)};
  }
  const jsi::Value bufferValue = object.getProperty(runtime, "buffer");
  if (!bufferValue.isObject() || !bufferValue.getObject(runtime).isArrayBuffer(runtime)) throw notBytes();
  const jsi::ArrayBuffer buffer = bufferValue.getObject(runtime).getArrayBuffer(runtime);
  const double size = double(buffer.size(runtime));
  double offset = 0, length = 0;
  const bool whole = viewField(runtime, object, "byteOffset", offset) && viewField(runtime, object, "byteLength", length);
  if (!whole || offset > size || length > size - offset)
    throw typedError(runtime, named("RangeError: ", name, " is outside its buffer"));
  return {buffer.data(runtime) + std::size_t(offset), std::size_t(length)};
}

DisplayTarget toTarget(jsi::Runtime& runtime, const jsi::Value& value, std::string_view name) {
  const std::shared_ptr<PlayerCanvasState> canvas = readPlayerCanvas(runtime, value);
  if (!canvas) throw typedError(runtime, named("TypeError: ", name, " must be a player canvas"));
  if (!canvas->configured || !canvas->device || !canvas->currentTexture)
    throw typedError(runtime,
                     named("InvalidStateError: ", name, " has no texture yet; configure it and get its texture"));
  return {canvas->currentTexture, static_cast<std::int32_t>(canvas->width), static_cast<std::int32_t>(canvas->height)};
}

}  // namespace tavrin::player::display
