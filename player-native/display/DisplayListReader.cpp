/*
 * Copies a display list out of JavaScript into vectors that a replay can view without touching the
 * runtime again. The op stream is copied first, then the strings, then the handles, where each
 * object that is not a player canvas is parsed as a filter. Every element yields one entry or an
 * exception, so an index written in the op stream means the same place in the copied table.
 * Whether the ops name existing entries is not looked at here: that is the work of
 * validateDisplayList, on the view of the finished tables.
 */
#include "display/DisplayListReader.h"

#include <algorithm>
#include <string>

#include "display/SkiaArguments.h"
#include "gpu/PlayerCanvasContext.h"
#include "host/ByteArguments.h"
#include "host/TypedError.h"

namespace tavrin::player::display {
namespace {

constexpr const char* kNotFloat32Array = "TypeError: a display list must be a Float32Array";
constexpr const char* kStringsNotArray = "TypeError: a display list's strings must be an array";
constexpr const char* kHandlesNotArray = "TypeError: a display list's handles must be an array";
constexpr const char* kNotAHandle = "TypeError: a display list handle is a player canvas or a filter";
constexpr const char* kNotAFilterSuffix = " is not a display list filter";
constexpr const char* kMatrixNeeds20 = "TypeError: a colour matrix filter needs 20 numbers";

// Nothing is coerced: a missing property or a numeric string reads as 0 rather than throwing.
float numberOr0(const jsi::Value& value) { return value.isNumber() ? toFloat32(value.getNumber()) : 0.0f; }

float numberProperty(jsi::Runtime& runtime, const jsi::Object& object, const char* name) {
  return numberOr0(object.getProperty(runtime, name));
}

// The sigmas are read for every type, though a colour matrix has no use for them. Fields the type
// does not set keep the defaults of DisplayFilter.
DisplayFilter readFilter(jsi::Runtime& runtime, const jsi::Object& object) {
  const jsi::Value typeValue = object.getProperty(runtime, "type");
  const std::string type = typeValue.isString() ? typeValue.getString(runtime).utf8(runtime) : std::string();
  DisplayFilter filter;
  filter.sigmaX = numberProperty(runtime, object, "sigmaX");
  filter.sigmaY = numberProperty(runtime, object, "sigmaY");
  if (type == "blur") {
    filter.kind = DisplayFilter::Blur;
  } else if (type == "dropShadow") {
    filter.kind = DisplayFilter::DropShadow;
    filter.dx = numberProperty(runtime, object, "dx");
    filter.dy = numberProperty(runtime, object, "dy");
    const jsi::Value color = object.getProperty(runtime, "color");
    if (color.isObject() && color.getObject(runtime).isArray(runtime)) {
      const jsi::Array components = color.getObject(runtime).getArray(runtime);
      // Components past the fourth are ignored, and missing ones keep the default of opaque black:
      // an array of three leaves alpha at 1. A component that is present but not a number becomes
      // 0, alpha included.
      const std::size_t count = std::min<std::size_t>(components.size(runtime), 4);
      for (std::size_t i = 0; i < count; ++i) filter.color[i] = numberOr0(components.getValueAtIndex(runtime, i));
    }
  } else if (type == "colorMatrix") {
    filter.kind = DisplayFilter::ColorMatrix;
    const jsi::Value matrix = object.getProperty(runtime, "matrix");
    if (!matrix.isObject() || !matrix.getObject(runtime).isArray(runtime)) throw typedError(runtime, kMatrixNeeds20);
    const jsi::Array values = matrix.getObject(runtime).getArray(runtime);
    // Unlike a colour, a matrix of any other length is refused, since no default could complete
    // it; its elements may still fall back to 0.
    if (values.size(runtime) != 20) throw typedError(runtime, kMatrixNeeds20);
    for (std::size_t i = 0; i < 20; ++i) filter.matrix[i] = numberOr0(values.getValueAtIndex(runtime, i));
  } else {
    // A type of "glow" gives "TypeError: glow is not a display list filter"; a type that is not a
    // string ends here too.
    throw typedError(runtime, "TypeError: " + type + kNotAFilterSuffix);
  }
  return filter;
}

}  // namespace

DisplayListTables readDisplayList(jsi::Runtime& runtime, const jsi::Value& list, const jsi::Value& strings,
                                  const jsi::Value& handles, CostMeter* meter) {
  DisplayListTables tables;
  const jsi::Function float32Array = runtime.global().getPropertyAsFunction(runtime, "Float32Array");
  if (!list.isObject() || !list.getObject(runtime).instanceOf(runtime, float32Array))
    throw typedError(runtime, kNotFloat32Array);
  const ByteView bytes = readBytes(runtime, list, BytesArgument::displayList);
  // Copied a piece at a time, each once (no zeroing first): a list of millions of gradient stops is hundreds
  // of megabytes. A Float32Array's bytes always lie on a float's boundary.
  const auto* floats = reinterpret_cast<const float*>(bytes.data);
  // Four bytes to a float. The copy below finishes before the strings and handles are read,
  // because reading those can run the program's own getters, which could change the array.
  const std::size_t count = bytes.size / 4;
  tables.ops.reserve(count);
  for (std::size_t from = 0; from < count; from += CostMeter::kUnitsPerLook) {
    const std::size_t piece = std::min<std::size_t>(CostMeter::kUnitsPerLook, count - from);
    // Charged before the piece is copied, so once the time is up no further piece is; the
    // exception frees what was copied so far.
    if (meter && meter->charge(piece)) throw typedError(runtime, std::string("Error: ") + kDrawingStopped);
    tables.ops.insert(tables.ops.end(), floats + from, floats + from + piece);
  }

  if (!strings.isObject() || !strings.getObject(runtime).isArray(runtime)) throw typedError(runtime, kStringsNotArray);
  const jsi::Array stringArray = strings.getObject(runtime).getArray(runtime);
  const std::size_t stringCount = stringArray.size(runtime);
  tables.strings.reserve(stringCount);
  for (std::size_t i = 0; i < stringCount; ++i)
    tables.strings.push_back(toText(runtime, stringArray.getValueAtIndex(runtime, i), "each string of a display list"));

  if (!handles.isObject() || !handles.getObject(runtime).isArray(runtime)) throw typedError(runtime, kHandlesNotArray);
  const jsi::Array handleArray = handles.getObject(runtime).getArray(runtime);
  const std::size_t handleCount = handleArray.size(runtime);
  tables.handles.reserve(handleCount);
  for (std::size_t i = 0; i < handleCount; ++i) {
    const jsi::Value element = handleArray.getValueAtIndex(runtime, i);
    // The canvas test has to come first, because the next branch takes any object for a filter and
    // would refuse a canvas for its type.
    if (readPlayerCanvas(runtime, element)) {
      tables.handles.emplace_back(toTarget(runtime, element, "a drawn target"));
    } else if (element.isObject()) {
      tables.handles.emplace_back(readFilter(runtime, element.getObject(runtime)));
    } else {
      throw typedError(runtime, kNotAHandle);
    }
  }
  // The spans of view() point into these vectors, so the caller must keep the tables alive and
  // unchanged while the view is in use.
  return tables;
}

}  // namespace tavrin::player::display
