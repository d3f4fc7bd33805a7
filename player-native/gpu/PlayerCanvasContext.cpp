/*
 * Implements a canvas object for JavaScript with `width`, `height` and a "webgpu" context. The
 * canvas and its context share one PlayerCanvasState, which the accessors and context methods
 * capture. The program first calls configure, which stores the device and format;
 * getCurrentTexture then creates a texture on first need and returns the same one until
 * releaseTexture drops it. Resizing, configuring again and unconfiguring all go through
 * releaseTexture. Native code gets from a JavaScript value to the state with readPlayerCanvas, and
 * asks canvasTextureProblem why a canvas has no usable texture.
 */
#include "gpu/PlayerCanvasContext.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <utility>

#include "gpu/TextureFormats.h"

namespace tavrin::player {

namespace {

// Thrown as plain Errors whose message is the whole text.
constexpr const char* kConfigureNeedsConfiguration = "TypeError: configure needs a configuration";
constexpr const char* kConfigurationNeedsFormat = "TypeError: a canvas configuration needs a format";
constexpr const char* kNotATextureFormat = " is not a texture format";
constexpr const char* kNotAnAlphaMode = " is not a canvas alpha mode";
constexpr const char* kContextNotConfigured = "InvalidStateError: the canvas context is not configured";

constexpr const char* kContextProperty = "__tavrinContext";
// Added to whatever usage the program configured, so the canvas texture can also be copied from
// and to, sampled and rendered to. The stored usage stays as the program gave it.
constexpr uint32_t kTextureUsageAdded = wgpu::TextureUsage::CopySrc | wgpu::TextureUsage::CopyDst |
                                        wgpu::TextureUsage::TextureBinding | wgpu::TextureUsage::RenderAttachment;

// Atomic, so canvases made on different threads still get different ids.
std::atomic<uint64_t> nextCanvasId{1};

using CanvasBody =
    std::function<jsi::Value(jsi::Runtime&, const jsi::Value& thisValue, const jsi::Value* args, size_t count)>;

jsi::Function canvasMethod(jsi::Runtime& runtime, const char* name, unsigned params, CanvasBody body) {
  return jsi::Function::createFromHostFunction(
      runtime, jsi::PropNameID::forAscii(runtime, name), params,
      [body = std::move(body)](jsi::Runtime& rt, const jsi::Value& thisValue, const jsi::Value* args, size_t count) {
        return body(rt, thisValue, args, count);
      });
}

void defineCanvasProperty(jsi::Runtime& runtime, const jsi::Object& object, const char* name,
                          const jsi::Object& descriptor) {
  runtime.global()
      .getPropertyAsObject(runtime, "Object")
      .getPropertyAsFunction(runtime, "defineProperty")
      .call(runtime, object, jsi::String::createFromAscii(runtime, name), descriptor);
}

// `width` or `height`: an enumerable, fixed accessor whose setter drops the texture when the side changes.
void defineSide(jsi::Runtime& runtime, const jsi::Object& canvas, const char* name,
                const std::shared_ptr<PlayerCanvasState>& state, uint32_t PlayerCanvasState::*side) {
  jsi::Object descriptor(runtime);
  descriptor.setProperty(
      runtime, "get",
      canvasMethod(runtime, name, 0, [state, side](jsi::Runtime&, const jsi::Value&, const jsi::Value*, size_t) {
        return jsi::Value(double((*state).*side));
      }));
  descriptor.setProperty(
      runtime, "set",
      canvasMethod(
          runtime, name, 1, [state, side](jsi::Runtime& rt, const jsi::Value&, const jsi::Value* args, size_t count) {
            // JavaScript's own Number does the conversion: "300" becomes 300, and a missing
            // argument becomes NaN, which canvasSide turns into 0.
            const jsi::Value number = rt.global()
                                          .getPropertyAsFunction(rt, "Number")
                                          .call(rt, count > 0 ? jsi::Value(rt, args[0]) : jsi::Value::undefined());
            const uint32_t next = canvasSide(number.getNumber());
            // Compared after the conversion: setting 300.7 on a side of 300 gives 300 again and
            // keeps the texture.
            if (next != (*state).*side) {
              (*state).*side = next;
              releaseTexture(*state);
            }
            return jsi::Value::undefined();
          }));
  descriptor.setProperty(runtime, "enumerable", true);
  // Not configurable, so a program can't replace the accessor and leave the state with a size
  // other than the one it shows.
  descriptor.setProperty(runtime, "configurable", false);
  defineCanvasProperty(runtime, canvas, name, descriptor);
}

jsi::String text(jsi::Runtime& runtime, const std::string& value) {
  return jsi::String::createFromUtf8(runtime, value);
}

// Reads and checks the whole configuration into locals and only then writes the state, so a call
// that throws leaves the former configuration and its texture in use.
jsi::Value configure(jsi::Runtime& rt, PlayerCanvasState& state, const jsi::Value* args, size_t count) {
  if (count == 0 || !args[0].isObject()) throw jsi::JSError(rt, kConfigureNeedsConfiguration);
  const jsi::Object configuration = args[0].getObject(rt);
  std::shared_ptr<rnwgpu::GPUDevice> device = rnwgpu::GPUDevice::fromJs(rt, configuration.getProperty(rt, "device"));
  std::string format = toFormat(rt, configuration.getProperty(rt, "format"));
  const jsi::Value usageValue = configuration.getProperty(rt, "usage");
  // Only an undefined usage gets the default; null or a string makes asNumber throw.
  const uint64_t usage =
      usageValue.isUndefined() ? wgpu::TextureUsage::RenderAttachment : toUint32(usageValue.asNumber());
  std::string alphaMode = "opaque";
  const jsi::Value alphaValue = configuration.getProperty(rt, "alphaMode");
  // Anything but a string, such as undefined or a number, silently means "opaque"; a string must
  // be one of the two known modes.
  if (alphaValue.isString()) {
    alphaMode = alphaValue.getString(rt).utf8(rt);
    if (alphaMode != "opaque" && alphaMode != "premultiplied")
      throw jsi::JSError(rt, "TypeError: " + alphaMode + kNotAnAlphaMode);
  }
  std::vector<std::string> viewFormats;
  const jsi::Value viewValue = configuration.getProperty(rt, "viewFormats");
  // A value that is not an object counts as an empty list, while an object that is not an array
  // makes asArray throw.
  if (viewValue.isObject()) {
    const jsi::Array array = viewValue.getObject(rt).asArray(rt);
    for (size_t i = 0, n = array.size(rt); i < n; ++i)
      viewFormats.push_back(toFormat(rt, array.getValueAtIndex(rt, i)));
  }
  // Nothing changes before every member was read.
  releaseTexture(state);
  // The old texture is gone by now, since it belonged to the former device and format; the next
  // getCurrentTexture makes one from the values set here.
  state.configured = true;
  state.device = std::move(device);
  state.format = std::move(format);
  state.usage = usage;
  state.viewFormats = std::move(viewFormats);
  state.alphaMode = std::move(alphaMode);
  return jsi::Value::undefined();
}

// What the engine is told a texture holds outside its heap, so that a dropped canvas is collected in time.
uint64_t textureBytes(const std::string& format, uint32_t width, uint32_t height) {
  // An estimate by name prefix, with 4 bytes for every format not matched below. A 1920 by 1080
  // "rgba16float" texture counts as 8 * 1920 * 1080 = 16588800 bytes.
  uint64_t texel = 4;
  if (format.starts_with("rgba32")) texel = 16;
  if (format.starts_with("rgba16") || format.starts_with("rg32")) texel = 8;
  // `texel` is 64 bits wide and stands first, so the product is not cut to 32 bits for large
  // sides.
  return texel * width * height;
}

jsi::Value currentTexture(jsi::Runtime& rt, PlayerCanvasState& state) {
  if (!state.configured) throw jsi::JSError(rt, kContextNotConfigured);
  // A texture that is already held is returned without a new size check, because a change of side
  // or configuration would have dropped it.
  if (!state.currentTexture) {
    // Refused here, once per call, rather than made invalid and reported by Dawn at every use.
    if (std::string tooLarge = canvasSizeProblem(state); !tooLarge.empty())
      throw jsi::JSError(rt, "RangeError: " + tooLarge);
    wgpu::TextureDescriptor descriptor;
    descriptor.usage = uint32_t(state.usage) | kTextureUsageAdded;
    descriptor.size = {state.width, state.height, 1};
    descriptor.format = state.format;
    descriptor.viewFormats = state.viewFormats;
    auto texture = std::make_shared<rnwgpu::GPUTexture>(state.device->device().createTexture(descriptor), "");
    rnwgpu::GPUTexture::watchDestroy(texture);
    texture->texture().js().setExternalMemoryPressure(rt, textureBytes(state.format, state.width, state.height));
    // Kept only after every step above succeeded, so an exception leaves the state without a
    // texture and the next call tries again.
    state.currentTexture = std::move(texture);
  }
  return state.currentTexture->jsObject();
}

// Builds a new object and a new array on each call, so a program that changes the result does not
// change the state.
jsi::Value configuration(jsi::Runtime& rt, const PlayerCanvasState& state) {
  if (!state.configured) return jsi::Value::null();
  jsi::Value device = state.device->jsObject(rt);
  // When the GPUDevice has no JavaScript object to give for this runtime, the value of the
  // underlying device stands in.
  if (!device.isObject()) device = state.device->device().value();
  jsi::Array viewFormats(rt, state.viewFormats.size());
  for (size_t i = 0; i < state.viewFormats.size(); ++i)
    viewFormats.setValueAtIndex(rt, i, text(rt, state.viewFormats[i]));
  jsi::Object result(rt);
  result.setProperty(rt, "device", device);
  result.setProperty(rt, "format", text(rt, state.format));
  // The program's own usage, without the bits currentTexture adds.
  result.setProperty(rt, "usage", double(state.usage));
  result.setProperty(rt, "alphaMode", text(rt, state.alphaMode));
  result.setProperty(rt, "viewFormats", viewFormats);
  return result;
}

// The methods capture the state and ignore `this`, so they also work when taken off the context,
// as in `const { configure } = context`. Each closure shares ownership, so the state lives as long
// as any of them.
jsi::Object makeContext(jsi::Runtime& runtime, const std::shared_ptr<PlayerCanvasState>& state) {
  jsi::Object context(runtime);
  context.setProperty(runtime, "configure",
                      canvasMethod(runtime, "configure", 1,
                                   [state](jsi::Runtime& rt, const jsi::Value&, const jsi::Value* args, size_t count) {
                                     return configure(rt, *state, args, count);
                                   }));
  context.setProperty(
      runtime, "unconfigure",
      canvasMethod(runtime, "unconfigure", 0, [state](jsi::Runtime&, const jsi::Value&, const jsi::Value*, size_t) {
        // The texture is destroyed while the state still holds its device. Format and usage keep
        // their old values, but with `configured` false getCurrentTexture throws and
        // getConfiguration gives null before reading them.
        releaseTexture(*state);
        state->configured = false;
        state->device.reset();
        return jsi::Value::undefined();
      }));
  context.setProperty(runtime, "getCurrentTexture",
                      canvasMethod(runtime, "getCurrentTexture", 0,
                                   [state](jsi::Runtime& rt, const jsi::Value&, const jsi::Value*, size_t) {
                                     return currentTexture(rt, *state);
                                   }));
  context.setProperty(runtime, "getConfiguration",
                      canvasMethod(runtime, "getConfiguration", 0,
                                   [state](jsi::Runtime& rt, const jsi::Value&, const jsi::Value*, size_t) {
                                     return configuration(rt, *state);
                                   }));
  return context;
}

}  // namespace

PlayerCanvasState::PlayerCanvasState(uint32_t width, uint32_t height)
    : id(nextCanvasId.fetch_add(1)), width(width), height(height) {}

// Wraps modulo 2^32 as JavaScript's ToUint32 does: 4294967297 gives 1, -1 gives 4294967295, and
// NaN or an infinity gives 0.
uint32_t toUint32(double number) {
  if (!std::isfinite(number)) return 0;
  constexpr double kTwo32 = 4294967296.0;
  double reduced = std::fmod(std::trunc(number), kTwo32);
  // fmod keeps the sign of its first argument, so -1 is still -1 here; converting a negative
  // double to an unsigned type would be undefined.
  if (reduced < 0) reduced += kTwo32;
  return static_cast<uint32_t>(reduced);
}

// Clamps where toUint32 wraps: -5 gives 0, 300.7 gives 300 and 5000000000 gives 4294967295. Both
// infinities and NaN give 0.
uint32_t canvasSide(double number) {
  if (!std::isfinite(number) || number < 0) return 0;
  // Checked before the cast, which is undefined for a double beyond the range of uint32_t.
  if (number >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(number);
}

// Serves both `format` and the entries of `viewFormats`, so a non-string entry in that list is
// also reported as a missing format.
std::string toFormat(jsi::Runtime& runtime, const jsi::Value& value) {
  if (!value.isString()) throw jsi::JSError(runtime, kConfigurationNeedsFormat);
  std::string name = value.getString(runtime).utf8(runtime);
  if (!rnwgpu::isTextureFormatName(name)) throw jsi::JSError(runtime, "TypeError: " + name + kNotATextureFormat);
  return name;
}

// Destroys the texture explicitly instead of only dropping the reference, since the program may
// still hold its JavaScript object. Without a texture it does nothing, so repeated calls are
// harmless.
void releaseTexture(PlayerCanvasState& state) {
  if (!state.currentTexture) return;
  state.currentTexture->destroy();
  state.currentTexture.reset();
}

// An empty result means there is no problem, which is also the answer while no device is set.
std::string canvasSizeProblem(PlayerCanvasState& state) {
  if (!state.device) return {};
  const uint32_t most = state.device->maxTextureSide();
  // A limit of 0 counts as unknown and refuses nothing. With a limit of 8192, a canvas of 8192 by
  // 8192 passes and one of 8193 by 1 does not.
  if (most == 0 || (state.width <= most && state.height <= most)) return {};
  return "the canvas is " + std::to_string(state.width) + " by " + std::to_string(state.height) +
         " pixels, more than its device takes (" + std::to_string(most) + " a side)";
}

// Gives the first reason that applies, in the order lost device, size, destroyed texture. An
// unconfigured canvas, or one whose texture was not yet asked for, is not a problem in itself.
std::string canvasTextureProblem(PlayerCanvasState& state) {
  if (!state.configured || !state.device) return {};
  if (state.device->isLost()) return "the canvas's device was lost";
  if (std::string tooLarge = canvasSizeProblem(state); !tooLarge.empty()) return tooLarge;
  // The state still holds a texture after something other than releaseTexture has destroyed it, so
  // the flag has to be asked for.
  if (state.currentTexture && state.currentTexture->destroyed()) return "the canvas's texture was destroyed";
  return {};
}

jsi::Object createPlayerCanvas(jsi::Runtime& runtime, uint32_t width, uint32_t height,
                               const std::shared_ptr<JsReleaseQueue>& releases) {
  // The pointer queueRelease returns is the one to share from here on: the native state, both
  // accessors and the context methods all hold it.
  const std::shared_ptr<PlayerCanvasState> state =
      queueRelease(std::make_shared<PlayerCanvasState>(width, height), releases);
  jsi::Object canvas(runtime);
  canvas.setNativeState(runtime, state);
  defineSide(runtime, canvas, "width", state, &PlayerCanvasState::width);
  defineSide(runtime, canvas, "height", state, &PlayerCanvasState::height);
  jsi::Object context = makeContext(runtime, state);
  // Canvas and context refer to each other through JavaScript properties, a cycle the garbage
  // collector can see and free. Being hidden and read-only, the links can't be swapped by the
  // program, and getContext gives the same context each time.
  rnwgpu::defineHiddenProperty(runtime, context, "canvas", jsi::Value(runtime, canvas));
  rnwgpu::defineHiddenProperty(runtime, canvas, kContextProperty, jsi::Value(runtime, context));
  canvas.setProperty(runtime, "getContext",
                     canvasMethod(runtime, "getContext", 1,
                                  [](jsi::Runtime& rt, const jsi::Value& thisValue, const jsi::Value* args,
                                     size_t count) -> jsi::Value {
                                    // The canvas comes from `this` and is not captured, because a
                                    // host function holding a strong reference to its own canvas
                                    // would keep it from being collected. Called without an object
                                    // as `this`, it returns null.
                                    if (count == 0 || !args[0].isString() || !thisValue.isObject())
                                      return jsi::Value::null();
                                    if (args[0].getString(rt).utf8(rt) != "webgpu") return jsi::Value::null();
                                    return thisValue.getObject(rt).getProperty(rt, kContextProperty);
                                  }));
  return canvas;
}

std::shared_ptr<PlayerCanvasState> readPlayerCanvas(jsi::Runtime& runtime, const jsi::Value& value) {
  if (!value.isObject()) return nullptr;
  const jsi::Object object = value.getObject(runtime);
  if (!object.hasNativeState(runtime)) return nullptr;
  // The dynamic cast makes native state of another class, such as a GPU object's wrapper, come
  // back as null instead of being misread.
  return std::dynamic_pointer_cast<PlayerCanvasState>(object.getNativeState(runtime));
}

}  // namespace tavrin::player
