// `__tavrinLiveSources`: the program takes the newest frame of each live video source the shell feeds in,
// draws shared textures into its own GPU textures, and reads the counters of the sources and publications.
// Every method runs on the JS thread; each holds the live sources weakly, so a method kept past its player
// throws instead of reaching freed state.
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "gpu/GPUTexture.h"
#include "gpu/PlayerWebGpu.h"
#include "host/BindingGlobal.h"
#include "host/PlayerInstallers.h"
#include "host/TypedError.h"
#include "media/LiveFrameBuffer.h"
#include "media/PlayerLiveSources.h"
#include "views/PlayerPublish.h"
#include "views/SharedTextureHandle.h"

namespace tavrin::player {
namespace livesources {
namespace {

constexpr const char* kGlobal = "__tavrinLiveSources";
constexpr const char* kBadKind = "TypeError: a live source is a camera, a screen, NDI, Spout or Syphon";
// The 16 is written out here while readSlot compares against PlayerLiveSources::kMaxSlot, so a
// change to that limit needs this text changed too.
constexpr const char* kBadSlot = "RangeError: a live source's slot is a whole number below 16";
constexpr const char* kNotTexture = "TypeError: a shared texture draws into a GPU texture";
constexpr const char* kNoDevice = "the player has no GPU device";
constexpr const char* kWrongSize = "the texture is not the shared texture's size";

// Returns a reference, so the undefined value for an absent argument is static; the readers then
// refuse it with their own error.
const jsi::Value& liveArgument(const jsi::Value* args, size_t count, size_t index) {
  static const jsi::Value missing;
  return index < count ? args[index] : missing;
}

// A value that is not a string and a string that names no kind end in the same TypeError.
LiveSourceKind readKind(jsi::Runtime& runtime, const jsi::Value& value) {
  if (value.isString()) {
    if (auto kind = readLiveSourceKind(value.getString(runtime).utf8(runtime))) return *kind;
  }
  throw typedError(runtime, kBadKind);
}

// The checks run before the cast because converting a negative, infinite or too large double to
// uint32_t is undefined. A slot of 2.5 is refused, since its floor is 2.
uint32_t readSlot(jsi::Runtime& runtime, const jsi::Value& value) {
  if (value.isNumber()) {
    const double slot = value.getNumber();
    // -0 passes: it compares equal to 0.
    if (std::isfinite(slot) && slot >= 0 && slot == std::floor(slot) && slot <= PlayerLiveSources::kMaxSlot)
      return uint32_t(slot);
  }
  throw typedError(runtime, kBadSlot);
}

// Builds the list from one set of rows fetched up front. Counters become script numbers, which
// hold whole values exactly up to 2^53.
jsi::Value states(jsi::Runtime& runtime, PlayerLiveSources& sources) {
  const auto rows = sources.states();
  jsi::Array array(runtime, rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const LiveSourceState& row = rows[i];
    jsi::Object entry(runtime);
    entry.setProperty(runtime, "kind", jsi::String::createFromAscii(runtime, toString(row.kind)));
    entry.setProperty(runtime, "slot", double(row.slot));
    entry.setProperty(runtime, "width", double(row.width));
    entry.setProperty(runtime, "height", double(row.height));
    entry.setProperty(runtime, "frames", double(row.frames));
    entry.setProperty(runtime, "replaced", double(row.replaced));
    entry.setProperty(runtime, "taken", double(row.taken));
    entry.setProperty(runtime, "shared", double(row.shared));
    entry.setProperty(runtime, "path", jsi::String::createFromAscii(runtime, row.newestIsShared ? "shared" : "cpu"));
    array.setValueAtIndex(runtime, i, std::move(entry));
  }
  return array;
}

jsi::Value take(jsi::Runtime& runtime, PlayerLiveSources& sources, const jsi::Value* args, size_t count) {
  const LiveSourceKind kind = readKind(runtime, liveArgument(args, count, 0));
  const uint32_t slot = readSlot(runtime, liveArgument(args, count, 1));
  std::shared_ptr<const LiveFrame> frame = sources.take(kind, slot);
  // No frame to take is an ordinary result, so it gives null and not an error.
  if (!frame) return jsi::Value::null();
  jsi::Object result(runtime);
  // The frame's fields have to be read before the pixels line, which moves the pointer away and
  // leaves frame null.
  result.setProperty(runtime, "width", double(frame->width));
  result.setProperty(runtime, "height", double(frame->height));
  result.setProperty(runtime, "frame", double(frame->sequence));
  // Lends the frame's own bytes: the buffer keeps the frame until the collector lets it go.
  result.setProperty(runtime, "pixels", jsi::ArrayBuffer(runtime, std::make_shared<FrameBuffer>(std::move(frame))));
  return result;
}

// The WebGPU layer's handle on a texture object of the program (dawn.node's own), made with the instance
// that owns it.
class ProgramTexture : public wgpu::Texture {
 public:
  // Takes over the script object and pairs it with the state of the given instance.
  ProgramTexture(const wgpu::Instance& instance, jsi::Object object)
      : wgpu::Texture(InstanceOf::of(instance), std::move(object)) {}

 private:
  // instance_ is not public in wgpu::Object, but a derived struct may name it. The member pointer
  // formed through InstanceOf has the base class's type, so it can be applied to an owner that is
  // not an InstanceOf.
  struct InstanceOf : wgpu::Object {
    static std::shared_ptr<wgpu::detail::InstanceState> of(const wgpu::Object& owner) {
      return owner.*(&InstanceOf::instance_);
    }
  };
};

// The program's GPUTexture as a texture of the WebGPU layer, or none.
std::optional<wgpu::Texture> readGpuTexture(jsi::Runtime& runtime, const jsi::Value& value) {
  if (!value.isObject()) return std::nullopt;
  // A native rnwgpu texture is tried first and settles the matter: if it no longer holds a texture
  // the answer is none, and the script-object route below is not tried.
  if (const auto native = rnwgpu::GPUTexture::fromValue(runtime, value))
    return native->texture() ? std::optional<wgpu::Texture>(native->texture()) : std::nullopt;
  jsi::Object object = value.getObject(runtime);
  // Only something shaped like a texture is worth starting the GPU instance for.
  const jsi::Value createView = object.getProperty(runtime, "createView");
  if (!createView.isObject() || !createView.getObject(runtime).isFunction(runtime)) return std::nullopt;
  const std::shared_ptr<PlayerWebGpu> webGpu = findPlayerWebGpu(runtime);
  if (!webGpu || !webGpu->gpu) return std::nullopt;
  const wgpu::Instance instance = webGpu->gpu->instance();
  if (!instance) return std::nullopt;
  // Having a createView function is not proof enough, since a plain object can have one. The
  // object must also be an instance of the GPUTexture class belonging to this GPU instance.
  const jsi::Value textureClass = instance.globals().getProperty(runtime, "GPUTexture");
  if (!textureClass.isObject() || !textureClass.getObject(runtime).isFunction(runtime) ||
      !object.instanceOf(runtime, textureClass.getObject(runtime).getFunction(runtime)))
    return std::nullopt;
  // The optional keeps only the wgpu::Texture part, which loses nothing because ProgramTexture
  // adds no fields.
  return ProgramTexture(instance, std::move(object));
}

// Bad arguments throw, while a draw that cannot be done returns an object with drawn false and a
// reason, so the program can carry on with the next frame.
jsi::Value drawShared(jsi::Runtime& runtime, PlayerLiveSources& sources, const jsi::Value* args, size_t count) {
  const LiveSourceKind kind = readKind(runtime, liveArgument(args, count, 0));
  const uint32_t slot = readSlot(runtime, liveArgument(args, count, 1));
  // Read before takeShared, so a wrong destination throws without using up the waiting shared
  // texture.
  const std::optional<wgpu::Texture> destination = readGpuTexture(runtime, liveArgument(args, count, 2));
  if (!destination) throw typedError(runtime, kNotTexture);
  // Consumed even when the draw fails below.
  const std::shared_ptr<SharedTextureHandle> shared = sources.takeShared(kind, slot);
  // Null means there was no shared texture to take, which sets it apart from a draw that failed.
  if (!shared) return jsi::Value::null();

  std::string reason;
  bool drawn = false;
  const std::shared_ptr<PlayerWebGpu> webGpu = findPlayerWebGpu(runtime);
  // Null if the player has no WebGPU layer or the layer has no live device; both end in kNoDevice
  // below.
  const std::shared_ptr<rnwgpu::GPUDevice> device = webGpu && webGpu->gpu ? webGpu->gpu->liveDevice() : nullptr;
  const wgpu::Texture& texture = *destination;
  if (!device) {
    reason = kNoDevice;
  } else if (texture.width() != shared->width() || texture.height() != shared->height()) {
    // Nothing is scaled or cropped: a shared texture of 1920 by 1080 is refused for a destination
    // of 1280 by 720.
    reason = kWrongSize;
  } else {
    drawn = shared->copyInto(device->device(), texture, reason);
    // Drops any text copyInto left behind, so that an empty reason means success both in
    // noteShared and in the result.
    if (drawn) reason.clear();
  }
  // Called for successes and failures alike, with the reason as the only sign of which it was.
  sources.noteShared(reason);
  jsi::Object result(runtime);
  result.setProperty(runtime, "drawn", drawn);
  result.setProperty(runtime, "reason", jsi::String::createFromUtf8(runtime, reason));
  return result;
}

jsi::Value publishStates(jsi::Runtime& runtime, PlayerLiveSources& sources) {
  // Stays empty when the sources have no publish object, so the program gets an empty list and not
  // an error.
  std::vector<PublishState> rows;
  if (sources.publish()) rows = sources.publish()->states();
  jsi::Array array(runtime, rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const PublishState& row = rows[i];
    jsi::Object entry(runtime);
    entry.setProperty(runtime, "target", jsi::String::createFromUtf8(runtime, std::string(toString(row.target))));
    // Mode 1 is reported as "shared" and every other value as "cpu".
    entry.setProperty(runtime, "route", jsi::String::createFromAscii(runtime, row.mode == 1 ? "shared" : "cpu"));
    entry.setProperty(runtime, "frames", double(row.published));
    entry.setProperty(runtime, "skipped", double(row.skipped));
    entry.setProperty(runtime, "failed", double(row.failed));
    // The row's first and second counters reach the program under the names program and preview.
    entry.setProperty(runtime, "program", double(row.first));
    entry.setProperty(runtime, "preview", double(row.second));
    array.setValueAtIndex(runtime, i, std::move(entry));
  }
  return array;
}

// Builds the object the program sees. kinds and limits are filled in once here, while the four
// methods read the sources anew at each call.
jsi::Object makeLiveSources(jsi::Runtime& runtime, const std::shared_ptr<PlayerLiveSources>& sources) {
  jsi::Object binding(runtime);
  jsi::Array kinds(runtime, kLiveSourceKinds);
  // Casts each index to a kind, so the enum's values have to run from 0 without gaps up to
  // kLiveSourceKinds - 1; the position in the script's list is then the kind's value.
  for (uint32_t i = 0; i < kLiveSourceKinds; ++i)
    kinds.setValueAtIndex(runtime, i, jsi::String::createFromAscii(runtime, toString(LiveSourceKind(i))));
  binding.setProperty(runtime, "kinds", std::move(kinds));
  jsi::Object limits(runtime);
  limits.setProperty(runtime, "sources", double(PlayerLiveSources::kMaxSources));
  // A count, not the highest slot: slots start at 0, so a highest slot of 15 gives 16.
  limits.setProperty(runtime, "slots", double(PlayerLiveSources::kMaxSlot + 1));
  limits.setProperty(runtime, "side", double(PlayerLiveSources::kMaxSide));
  binding.setProperty(runtime, "limits", std::move(limits));

  // Each lambda only adapts the signature bindingMethod expects and passes the sources it is
  // handed to the function of the same name above.
  binding.setProperty(runtime, "states",
                      bindingMethod(runtime, kGlobal, "states", 0, sources,
                                    [](jsi::Runtime& rt, PlayerLiveSources& held, const jsi::Value&,
                                       const jsi::Value*, size_t) { return states(rt, held); }));
  binding.setProperty(runtime, "take",
                      bindingMethod(runtime, kGlobal, "take", 2, sources,
                                    [](jsi::Runtime& rt, PlayerLiveSources& held, const jsi::Value&,
                                       const jsi::Value* args, size_t count) { return take(rt, held, args, count); }));
  binding.setProperty(runtime, "drawShared",
                      bindingMethod(runtime, kGlobal, "drawShared", 3, sources,
                                    [](jsi::Runtime& rt, PlayerLiveSources& held, const jsi::Value&,
                                       const jsi::Value* args, size_t count) {
                                      return drawShared(rt, held, args, count);
                                    }));
  binding.setProperty(runtime, "publishStates",
                      bindingMethod(runtime, kGlobal, "publishStates", 0, sources,
                                    [](jsi::Runtime& rt, PlayerLiveSources& held, const jsi::Value&,
                                       const jsi::Value*, size_t) { return publishStates(rt, held); }));
  return binding;
}

}  // namespace
}  // namespace livesources

std::shared_ptr<void> installLiveSources(jsi::Runtime& runtime, const PlayerBindingContext& context) {
  std::shared_ptr<PlayerLiveSources> sources = context.liveSources;
  // A runtime started without a player (tests, tools) still gets working, empty sources.
  if (!sources) sources = std::make_shared<PlayerLiveSources>(std::make_shared<PlayerPublish>());
  defineBindingGlobal(runtime, livesources::kGlobal,
                      jsi::Value(runtime, livesources::makeLiveSources(runtime, sources)));
  // The caller has to keep this pointer. The methods hold the sources weakly, so for the empty
  // sources made above it is the only lasting owner, and dropping it would make each method throw.
  return sources;
}

}  // namespace tavrin::player
