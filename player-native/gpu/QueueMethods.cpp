// The queue's image copies. Linux makes no image bitmaps, no native video frames and registers no platform
// context, so both methods check their arguments and then end with their fixed messages.
#include <cmath>
#include <stdexcept>

#include "gpu/GpuBinding.h"

namespace rnwgpu {

namespace {

constexpr const char* kCopySourceKind = "copyExternalImageToTexture: the source must be an ImageBitmap or a NativeVideoFrame";
constexpr const char* kDrawNoSource = "drawElementImageToTexture: expected a source dictionary";
constexpr const char* kDrawSourceRequired = "drawElementImageToTexture: `source.source` is required";
constexpr const char* kDrawNotAView =
    "drawElementImageToTexture: `source` must be a React Native view (a host component ref, its instance, or the "
    "tag returned by findNodeHandle)";
constexpr const char* kDrawNoDestination = "drawElementImageToTexture: expected a destination dictionary";
constexpr const char* kDrawNotInstalled = "drawElementImageToTexture: react-native-webgpu is not installed";

// Finds a view's tag in a number, in an object's `__nativeTag`, or behind `current`. For {current:
// {__nativeTag: 7}} depth 0 finds no tag and follows `current`, and depth 1 answers 7. At depth 2
// only a plain number still counts, which also ends the walk on an object whose `current` is
// itself.
std::optional<int32_t> tagAt(jsi::Runtime& runtime, const jsi::Value& value, int depth) {
  // A fraction is cut off toward zero: 7.9 becomes 7.
  if (value.isNumber()) return static_cast<int32_t>(std::trunc(value.getNumber()));
  if (!value.isObject() || depth >= 2) return std::nullopt;
  jsi::Object object = value.getObject(runtime);
  jsi::Value tag = object.getProperty(runtime, "__nativeTag");
  // The object's own tag wins over its `current`, which is not looked at then.
  if (tag.isNumber()) return static_cast<int32_t>(std::trunc(tag.getNumber()));
  // A `current` that is there but null goes one level down and ends as no tag, being neither a
  // number nor an object.
  if (!object.hasProperty(runtime, "current")) return std::nullopt;
  return tagAt(runtime, object.getProperty(runtime, "current"), depth + 1);
}

}  // namespace

// Starts at depth 0, so two steps through `current` are possible.
std::optional<int32_t> resolveViewTag(jsi::Runtime& runtime, const jsi::Value& source) { return tagAt(runtime, source, 0); }

// Puts both methods on the queue object as host functions. They report by throwing C++ exceptions,
// which JSI turns into JavaScript errors for the program.
void installQueueMethods(jsi::Runtime& runtime, jsi::Object& queue) {
  queue.setProperty(runtime, "copyExternalImageToTexture",
                    jsi::Function::createFromHostFunction(
                        runtime, jsi::PropNameID::forAscii(runtime, "copyExternalImageToTexture"), 3,
                        [](jsi::Runtime&, const jsi::Value&, const jsi::Value*, size_t) -> jsi::Value {
                          // Thrown whatever the arguments are: they are not looked at.
                          throw std::runtime_error(kCopySourceKind);
                        }));
  queue.setProperty(
      runtime, "drawElementImageToTexture",
      jsi::Function::createFromHostFunction(
          runtime, jsi::PropNameID::forAscii(runtime, "drawElementImageToTexture"), 2,
          [](jsi::Runtime& rt, const jsi::Value&, const jsi::Value* args, size_t count) -> jsi::Value {
            // The checks run in a fixed order and the first that fails picks the message, so a
            // call with both a bad source and a bad destination reports the source.
            if (count < 1 || !args[0].isObject()) throw std::runtime_error(kDrawNoSource);
            jsi::Object source = args[0].getObject(rt);
            if (!source.hasProperty(rt, "source")) throw std::runtime_error(kDrawSourceRequired);
            // Only whether a tag was found matters; tag 0 passes, because the test is on the
            // optional and not on the number.
            if (!resolveViewTag(rt, source.getProperty(rt, "source"))) throw std::runtime_error(kDrawNotAView);
            if (count < 2 || !args[1].isObject()) throw std::runtime_error(kDrawNoDestination);
            // No platform context is ever registered here.
            throw std::runtime_error(kDrawNotInstalled);
          }));
}

}  // namespace rnwgpu
