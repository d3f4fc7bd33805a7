/*
 * Checks each JavaScript value before converting it and throws an error built around the caller's
 * argument name; the number conversion alone never throws.
 */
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

}  // namespace

float toFloat32(double value) {
  // Half a unit in the last place above the largest float: from there on, rounding gives infinity.
  constexpr double kOverflow = 3.4028235677973366e38;
  // The cast below is undefined for doubles beyond the float range, so those leave here: 1e39
  // becomes infinity. NaN fails both comparisons and is cast, staying NaN.
  if (value >= kOverflow) return INFINITY;
  if (value <= -kOverflow) return -INFINITY;
  return static_cast<float>(value);
}

std::string toText(jsi::Runtime& runtime, const jsi::Value& value, std::string_view name) {
  // Nothing is coerced: the number 5 throws instead of becoming "5".
  if (!value.isString()) throw typedError(runtime, named("TypeError: ", name, " must be a string"));
  return value.getString(runtime).utf8(runtime);
}

DisplayTarget toTarget(jsi::Runtime& runtime, const jsi::Value& value, std::string_view name) {
  const std::shared_ptr<PlayerCanvasState> canvas = readPlayerCanvas(runtime, value);
  if (!canvas) throw typedError(runtime, named("TypeError: ", name, " must be a player canvas"));
  // Tested after the null check, since a canvas may exist before it has a device or texture;
  // replayDisplayList refuses sizes of zero or less.
  if (!canvas->configured || !canvas->device || !canvas->currentTexture)
    throw typedError(runtime,
                     named("InvalidStateError: ", name, " has no texture yet; configure it and get its texture"));
  return {canvas->currentTexture, static_cast<std::int32_t>(canvas->width), static_cast<std::int32_t>(canvas->height)};
}

}  // namespace tavrin::player::display
