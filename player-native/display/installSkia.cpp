// `__tavrinSkia`: the program's 2D drawing. Display lists are replayed into player canvases; paragraphs are
// measured; fonts and images are registered and dropped; the caches report their counters. Every method runs
// on the JS thread, inside the call from JavaScript.
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display/DisplayListReader.h"
#include "display/PlayerSkia.h"
#include "display/SkiaArguments.h"
#include "gpu/PlayerCanvasContext.h"
#include "gpu/PlayerWebGpu.h"
#include "host/BindingGlobal.h"
#include "host/ByteArguments.h"
#include "host/PlayerInstallers.h"
#include "host/TypedError.h"
#include "tavrin/js/V8Runtime.h"

namespace tavrin::player {
namespace skia {
namespace {

using display::PlayerSkia;

constexpr const char* kGlobal = "__tavrinSkia";
// Compared with std::string::size(), so it limits bytes, not characters: a family of 256 bytes
// passes and one of 257 throws. The number is spelled out again in kFamilyTooLong, so change both
// together.
constexpr std::size_t kMaxFamilyBytes = 256;
// Texts given to typedError start with an error type's name and a colon; replay and
// measureParagraph put the same kind of prefix before the messages they get back.
constexpr const char* kNoWebGpu = "Error: WebGPU is not installed";
constexpr const char* kOwnTarget = "Error: a display list cannot draw its own target";
constexpr const char* kFamilyTooLong = "RangeError: a font's family is at most 256 bytes";

// Owned by the script host for the runtime's life; the methods only reach it weakly. The drawing state is made
// at the first call of any method: its font set costs milliseconds (tens for the process's first), which a
// runtime that never draws should not spend inside its start's time limit.
struct SkiaBinding : std::enable_shared_from_this<SkiaBinding> {
  // May be empty; warn is then left as PlayerSkia set it up.
  DiagnosticFunction diagnostic;
  // Null when the runtime is not a V8Runtime; timeUp is then left as PlayerSkia set it up.
  js::V8Runtime* runtime = nullptr;
  // Null until the first skia() call. Code that must not create the drawing state tests this field
  // instead of calling skia().
  std::unique_ptr<PlayerSkia> made;

  // Reads diagnostic and runtime once, when the state is made, so both must be set before any
  // method can run; changing them afterwards has no effect on warn or timeUp.
  PlayerSkia& skia() {
    if (!made) {
      made = std::make_unique<PlayerSkia>();
      if (diagnostic) made->warn = [diagnostic = diagnostic](const std::string& message) { diagnostic("warn", message); };
      if (runtime) made->timeUp = [runtime = runtime] { return runtime->timeLimitPassed(); };
    }
    return *made;
  }
  // The caches hold what belongs to the context, so they go before it, and all of it before the members die.
  ~SkiaBinding() {
    // Goes through made, not skia(), which would build the whole drawing state just to clear it
    // when nothing was ever drawn.
    if (made) made->clear();
  }
};

// Lets a method read a parameter the caller left out: with count 2, index 3 gives undefined
// instead of reading past args. The shared value is a plain undefined, which belongs to no
// runtime, so one static serves them all.
const jsi::Value& argumentAt(const jsi::Value* args, size_t count, size_t index) {
  static const jsi::Value kUndefined;
  return index < count ? args[index] : kUndefined;
}

// JavaScript numbers are doubles, so counts are exact up to 2^53 and rounded beyond that.
double asNumber(std::uint64_t count) { return static_cast<double>(count); }

jsi::Object toCacheJson(jsi::Runtime& rt, const display::CacheStats& stats) {
  jsi::Object object(rt);
  object.setProperty(rt, "entries", asNumber(stats.entries));
  object.setProperty(rt, "cost", asNumber(stats.cost));
  object.setProperty(rt, "hits", asNumber(stats.hits));
  object.setProperty(rt, "misses", asNumber(stats.misses));
  object.setProperty(rt, "evictions", asNumber(stats.evictions));
  return object;
}

// Shared ending of addImage and addImageFile. The error is thrown as it stands, with no prefix
// added, unlike the messages replay and measureParagraph pass on.
jsi::Object imageSize(jsi::Runtime& rt, const display::ImageAddResult& result) {
  if (!result.error.empty()) throw typedError(rt, result.error);
  jsi::Object object(rt);
  object.setProperty(rt, "width", asNumber(result.width));
  object.setProperty(rt, "height", asNumber(result.height));
  return object;
}

// Two different wrappers can hold one underlying texture, so when the wrapper pointers differ the
// handles inside are compared too. A missing wrapper or an empty handle matches nothing, not even
// another empty one.
bool sameTexture(const display::DisplayTarget& a, const display::DisplayTarget& b) {
  if (!a.texture || !b.texture) return false;
  if (a.texture == b.texture) return true;
  const wgpu::Texture& left = a.texture->texture();
  const wgpu::Texture& right = b.texture->texture();
  return left && right && left.is(right);
}

// Reads the list, then the target, then runs its checks; each of these can throw, and all of them
// come before replayDisplayList, so a refused call has drawn nothing.
jsi::Value replay(jsi::Runtime& rt, SkiaBinding& binding, const jsi::Value* args, size_t count) {
  // This skia() call makes the drawing state if no method has yet, so timeUp is already set when
  // the meter takes it. The meter charges the reading of the list.
  CostMeter meter(binding.skia().timeUp);
  const display::DisplayListTables tables = display::readDisplayList(
      rt, argumentAt(args, count, 0), argumentAt(args, count, 1), argumentAt(args, count, 2), &meter);
  const jsi::Value& targetValue = argumentAt(args, count, 3);
  const display::DisplayTarget target = display::toTarget(rt, targetValue, "a replay's target");
  const std::shared_ptr<PlayerWebGpu> webGpu = findPlayerWebGpu(rt);
  if (!webGpu || !webGpu->gpu) throw typedError(rt, kNoWebGpu);
  // Handles are a variant; only those holding a DisplayTarget can be the canvas being drawn to,
  // and the others are skipped.
  for (const display::DisplayHandle& handle : tables.handles) {
    const auto* canvas = std::get_if<display::DisplayTarget>(&handle);
    if (canvas && sameTexture(*canvas, target)) throw typedError(rt, kOwnTarget);
  }
  // The canvas's device is held for the call: the program may reconfigure the canvas from a callback later.
  const std::shared_ptr<PlayerCanvasState> canvas = readPlayerCanvas(rt, targetValue);
  const std::shared_ptr<rnwgpu::GPUDevice> device = canvas->device;
  // Set by the first replay to get this far and kept by later ones. It captures the binding weakly
  // so that the WebGPU object does not keep the drawing state alive; once the binding is gone, or
  // has no state made, the callback answers false.
  if (!webGpu->readDrawn)
    webGpu->readDrawn = [weak = binding.weak_from_this()](const PlayerCanvasState& read, PixelBytes& rgba) {
      const std::shared_ptr<SkiaBinding> held = weak.lock();
      return held && held->made && display::readDrawnCanvas(*held->made, read.device, read.currentTexture, rgba);
    };
  const std::optional<std::string> failed =
      display::replayDisplayList(binding.skia(), *webGpu->gpu, device, tables.view(), target);
  if (failed) throw typedError(rt, "Error: " + *failed);
  return jsi::Value::undefined();
}

jsi::Value measureParagraph(jsi::Runtime& rt, SkiaBinding& binding, const jsi::Value* args, size_t count) {
  const std::string description = display::toText(rt, argumentAt(args, count, 0), "a paragraph description");
  const jsi::Value& widthValue = argumentAt(args, count, 1);
  // A width that is missing or not a number is not refused here: it goes to measure as NaN.
  const float width = widthValue.isNumber() ? display::toFloat32(widthValue.getNumber())
                                            : std::numeric_limits<float>::quiet_NaN();
  std::string error;
  // Failure is told through error, not the return value, so the metrics are used only after error
  // is found empty.
  const display::ParagraphMetrics metrics = binding.skia().paragraphs.measure(description, width, error);
  if (!error.empty()) throw typedError(rt, "TypeError: " + error);
  jsi::Object object(rt);
  object.setProperty(rt, "width", double(metrics.width));
  object.setProperty(rt, "height", double(metrics.height));
  object.setProperty(rt, "longestLine", double(metrics.longestLine));
  object.setProperty(rt, "minIntrinsicWidth", double(metrics.minIntrinsicWidth));
  object.setProperty(rt, "maxIntrinsicWidth", double(metrics.maxIntrinsicWidth));
  object.setProperty(rt, "alphabeticBaseline", double(metrics.alphabeticBaseline));
  object.setProperty(rt, "lineCount", asNumber(metrics.lineCount));
  return object;
}

jsi::Value addFont(jsi::Runtime& rt, SkiaBinding& binding, const jsi::Value* args, size_t count) {
  const ByteView bytes = readBytes(rt, argumentAt(args, count, 0), BytesArgument::font);
  const jsi::Value& familyValue = argumentAt(args, count, 1);
  std::string family;
  // Only undefined counts as no family and leaves the string empty; null goes through toText like
  // any other value.
  if (!familyValue.isUndefined()) {
    family = display::toText(rt, familyValue, "a font's family");
    if (family.size() > kMaxFamilyBytes) throw typedError(rt, kFamilyTooLong);
  }
  const std::vector<std::string> families = binding.skia().fonts.add(bytes.data, bytes.size, family);
  // A laid-out paragraph must not keep a font choice made before this face existed.
  if (!families.empty()) binding.skia().paragraphs.clear();
  jsi::Array result(rt, families.size());
  for (std::size_t i = 0; i < families.size(); ++i)
    result.setValueAtIndex(rt, i, jsi::String::createFromUtf8(rt, families[i]));
  return result;
}

jsi::Value addImage(jsi::Runtime& rt, SkiaBinding& binding, const jsi::Value* args, size_t count) {
  const std::string key = display::toText(rt, argumentAt(args, count, 0), "an image key");
  const ByteView bytes = readBytes(rt, argumentAt(args, count, 1), BytesArgument::image);
  return imageSize(rt, display::addImage(binding.skia().images, key, bytes.data, bytes.size));
}

jsi::Value addImageFile(jsi::Runtime& rt, SkiaBinding& binding, const jsi::Value* args, size_t count) {
  const std::string key = display::toText(rt, argumentAt(args, count, 0), "an image key");
  const std::string path = display::toText(rt, argumentAt(args, count, 1), "an image path");
  return imageSize(rt, display::addImageFile(binding.skia().images, key, path));
}

jsi::Value dropImage(jsi::Runtime& rt, SkiaBinding& binding, const jsi::Value* args, size_t count) {
  const std::string key = display::toText(rt, argumentAt(args, count, 0), "an image key");
  binding.skia().images.erase(key);
  return jsi::Value::undefined();
}

// The paragraphs go with the fonts, for the reason addFont clears them: their layout rests on
// faces chosen from the set being emptied.
jsi::Value dropFonts(SkiaBinding& binding) {
  binding.skia().fonts.clear();
  binding.skia().paragraphs.clear();
  return jsi::Value::undefined();
}

// Goes through skia(), so asking for the counters first makes the drawing state too.
jsi::Value cacheStats(jsi::Runtime& rt, SkiaBinding& binding) {
  const PlayerSkia& skia = binding.skia();
  jsi::Object object(rt);
  object.setProperty(rt, "paragraphs", toCacheJson(rt, skia.paragraphs.stats()));
  object.setProperty(rt, "paths", toCacheJson(rt, skia.paths.stats()));
  object.setProperty(rt, "styles", toCacheJson(rt, skia.styles.stats()));
  object.setProperty(rt, "filters", toCacheJson(rt, skia.filters.stats()));
  object.setProperty(rt, "filterFailures", asNumber(skia.filters.failures()));
  object.setProperty(rt, "images", toCacheJson(rt, skia.images.stats()));
  object.setProperty(rt, "fonts", asNumber(skia.fonts.count()));
  object.setProperty(rt, "contexts", asNumber(skia.context.contextsCreated()));
  object.setProperty(rt, "replays", asNumber(skia.replays));
  object.setProperty(rt, "ops", asNumber(skia.ops));
  return object;
}

}  // namespace
}  // namespace skia

// The returned pointer is the owner the methods depend on, so the caller has to hold it for as
// long as they may be called.
std::shared_ptr<void> installSkia(jsi::Runtime& runtime, const PlayerBindingContext& context) {
  auto binding = std::make_shared<skia::SkiaBinding>();
  binding->diagnostic = context.diagnostic;
  binding->runtime = dynamic_cast<js::V8Runtime*>(&runtime);
  jsi::Object object(runtime);
  // Adapts a body to the signature bindingMethod takes, dropping the this value. The body is
  // captured by copy because the method outlives this call.
  const auto define = [&](const char* name, unsigned params, auto body) {
    object.setProperty(runtime, name,
                       bindingMethod(runtime, skia::kGlobal, name, params, binding,
                                     [body](jsi::Runtime& rt, skia::SkiaBinding& held, const jsi::Value&,
                                            const jsi::Value* args, size_t count) { return body(rt, held, args, count); }));
  };
  // The number is the parameter count given to bindingMethod; the bodies still cope with fewer
  // arguments through argumentAt.
  define("replay", 4, &skia::replay);
  define("measureParagraph", 2, &skia::measureParagraph);
  define("addFont", 2, &skia::addFont);
  define("addImage", 2, &skia::addImage);
  define("addImageFile", 2, &skia::addImageFile);
  define("dropImage", 1, &skia::dropImage);
  define("dropFonts", 0, [](jsi::Runtime&, skia::SkiaBinding& held, const jsi::Value*, size_t) { return skia::dropFonts(held); });
  define("cacheStats", 0,
         [](jsi::Runtime& rt, skia::SkiaBinding& held, const jsi::Value*, size_t) { return skia::cacheStats(rt, held); });
  // Comes last, so the global appears with all its methods already in place.
  defineBindingGlobal(runtime, skia::kGlobal, jsi::Value(runtime, object));
  return binding;
}

}  // namespace tavrin::player
