// The "webgpu" installer: the program's `navigator.gpu` over the runtime's PlayerGpu, the WebGPU flag
// namespaces and `__tavrinCanvases`; and the wiring of the binding into the runtime (releases through the
// release queue, destroyed objects counted, events pumped after every task).
#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gpu/GpuBinding.h"
#include "gpu/GpuErrors.h"
#include "gpu/PlayerCanvasContext.h"
#include "gpu/PlayerTextureReadback.h"
#include "gpu/PlayerWebGpu.h"
#include "host/BindingGlobal.h"
#include "host/PlayerInstallers.h"
#include "tavrin/js/AnyThreadBuffer.h"
#include "tavrin/js/V8Runtime.h"

namespace tavrin::player {

namespace {

constexpr const char* kCanvasNeedsSides = "TypeError: a canvas needs a width and a height";
constexpr const char* kCanvasSideRange = "RangeError: a canvas side must be a whole number of pixels";
constexpr const char* kOnlyCanvasPresented = "TypeError: only a player canvas can be presented";
constexpr const char* kOnlyCanvasRead = "TypeError: only a player canvas can be read back";
// Joined to the end of the text from canvasTextureProblem, hence the leading comma.
constexpr const char* kCanvasCannotBeRead = ", so it cannot be read back";
constexpr const char* kNeedsV8 = "the WebGPU binding needs the player's JavaScript runtime";

// Each name has to match the `space` of its rows in kStandardFlags; one without rows would become
// an empty object.
constexpr const char* kFlagNamespaces[] = {"GPUBufferUsage", "GPUMapMode", "GPUShaderStage", "GPUTextureUsage"};

// One flag of one namespace. Within a namespace each value is a bit of its own, so programs can
// join them: COPY_DST | VERTEX is 8 + 32 = 40. A double, because that is how a JavaScript number
// is set.
struct StandardFlag {
  const char* space;
  const char* name;
  double value;
};

// The standard's values. dawn.node has its own, but it is loaded only when the program first asks for the
// GPU, and these must be there from the start.
constexpr StandardFlag kStandardFlags[] = {
    {"GPUBufferUsage", "MAP_READ", 1},
    {"GPUBufferUsage", "MAP_WRITE", 2},
    {"GPUBufferUsage", "COPY_SRC", 4},
    {"GPUBufferUsage", "COPY_DST", 8},
    {"GPUBufferUsage", "INDEX", 16},
    {"GPUBufferUsage", "VERTEX", 32},
    {"GPUBufferUsage", "UNIFORM", 64},
    {"GPUBufferUsage", "STORAGE", 128},
    {"GPUBufferUsage", "INDIRECT", 256},
    {"GPUBufferUsage", "QUERY_RESOLVE", 512},
    {"GPUMapMode", "READ", 1},
    {"GPUMapMode", "WRITE", 2},
    {"GPUShaderStage", "VERTEX", 1},
    {"GPUShaderStage", "FRAGMENT", 2},
    {"GPUShaderStage", "COMPUTE", 4},
    {"GPUTextureUsage", "COPY_SRC", 1},
    {"GPUTextureUsage", "COPY_DST", 2},
    {"GPUTextureUsage", "TEXTURE_BINDING", 4},
    {"GPUTextureUsage", "STORAGE_BINDING", 8},
    {"GPUTextureUsage", "RENDER_ATTACHMENT", 16},
};

// The string_view makes the comparison below go by characters; two const char pointers would
// compare addresses.
jsi::Object flagNamespace(jsi::Runtime& runtime, std::string_view space) {
  jsi::Object flags(runtime);
  for (const StandardFlag& flag : kStandardFlags)
    if (space == flag.space) flags.setProperty(runtime, flag.name, flag.value);
  return flags;
}

// The bytes behind the ArrayBuffer that `read` answers. They go back for reuse as soon as the collector drops
// the buffer, even while one task reads frame after frame: fresh memory costs a page fault a page.
class BytesBuffer final : public js::AnyThreadBuffer {
 public:
  BytesBuffer(PixelBytes bytes, const std::shared_ptr<PlayerReadBuffers>& reuse)
      : bytes_(std::move(bytes)), reuse_(reuse) {}
  ~BytesBuffer() override {
    // The buffers may be gone when the collector gets here late; the bytes are then freed with
    // this object.
    if (const auto held = reuse_.lock()) held->give(std::move(bytes_));
  }
  size_t size() const override { return bytes_.size(); }
  uint8_t* data() override { return bytes_.data(); }

 private:
  PixelBytes bytes_;
  // Weak, so that an ArrayBuffer the program still holds does not keep the whole store of spare
  // buffers alive.
  std::weak_ptr<PlayerReadBuffers> reuse_;
};

// A private mapping of published bytes behind the ArrayBuffer that `read` answers.
class MappedPixels final : public js::AnyThreadBuffer {
 public:
  // Takes over a view made by SharedPixels::map, with that object's size, since munmap needs the
  // same length. It needs no hold on the SharedPixels: the mapping stands by itself.
  MappedPixels(uint8_t* view, size_t size) : view_(view), size_(size) {}
  ~MappedPixels() override { ::munmap(view_, size_); }
  size_t size() const override { return size_; }
  uint8_t* data() override { return view_; }

 private:
  uint8_t* view_;
  size_t size_;
};

// Compares the control blocks, not the addresses of the objects. A weak reference keeps its block
// allocated, so a new texture cannot pass for a dead one whose address it got. Two empty
// references count as the same owner.
bool sameOwner(const std::weak_ptr<const void>& a, const std::weak_ptr<const void>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

PixelBytes copyOf(const PixelBytes& bytes, PlayerReadBuffers& buffers) {
  PixelBytes copy = buffers.take(bytes.size());
  // An empty buffer has a null data pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(copy.data(), bytes.data(), bytes.size());
  return copy;
}

// One side of `create`, from its argument position.
uint32_t readCanvasSide(jsi::Runtime& runtime, const jsi::Value* args, size_t count, size_t index) {
  // A missing argument and one that is not a number end alike; nothing is converted, so the string
  // "640" is refused.
  if (index >= count || !args[index].isNumber()) throw jsi::JSError(runtime, kCanvasNeedsSides);
  const double side = args[index].getNumber();
  // The upper bound is the largest uint32_t, which keeps the cast below defined. NaN has to be
  // caught by isfinite, as it passes both comparisons.
  if (!std::isfinite(side) || side < 0 || side > 4294967295.0) throw jsi::JSError(runtime, kCanvasSideRange);
  return static_cast<uint32_t>(side);
}

const char* presentResultText(PresentResult result) {
  switch (result) {
    case PresentResult::presented:
      return "presented";
    case PresentResult::skipped:
      return "skipped";
    default:
      return "unshown";
  }
}

// `params` only sets the function's reported length; the program may pass fewer arguments, so each
// body checks `count` itself.
jsi::Function canvasesFunction(jsi::Runtime& runtime, const char* name, unsigned params, jsi::HostFunctionType body) {
  return jsi::Function::createFromHostFunction(runtime, jsi::PropNameID::forAscii(runtime, name), params,
                                               std::move(body));
}

// Builds the object with `present`, `create` and `read`. The functions capture what they need from
// the context by value, because they are called long after the installer has returned.
jsi::Object makeCanvases(jsi::Runtime& runtime, const PlayerBindingContext& context,
                         const std::shared_ptr<PlayerWebGpu>& webGpu) {
  jsi::Object canvases(runtime);
  canvases.setProperty(
      runtime, "present",
      canvasesFunction(runtime, "present", 1,
                       [present = context.present](jsi::Runtime& rt, const jsi::Value&, const jsi::Value* args,
                                                   size_t count) -> jsi::Value {
                         // The count is tested first, since args[0] may not be touched when
                         // nothing was passed.
                         if (count == 0 || !readPlayerCanvas(rt, args[0])) throw jsi::JSError(rt, kOnlyCanvasPresented);
                         // A host that gave no present function still gets the argument check, and
                         // the program then sees "unshown".
                         const PresentResult result = present ? present(rt, args[0]) : PresentResult::unshown;
                         return jsi::String::createFromAscii(rt, presentResultText(result));
                       }));
  canvases.setProperty(
      runtime, "create",
      canvasesFunction(runtime, "create", 2,
                       [releases = context.releases](jsi::Runtime& rt, const jsi::Value&, const jsi::Value* args,
                                                     size_t count) -> jsi::Value {
                         // Width is read before height, so when both are bad the error is about
                         // the width.
                         const uint32_t width = readCanvasSide(rt, args, count, 0);
                         const uint32_t height = readCanvasSide(rt, args, count, 1);
                         return createPlayerCanvas(rt, width, height, releases);
                       }));
  canvases.setProperty(
      runtime, "read",
      canvasesFunction(runtime, "read", 1,
                       [weakWebGpu = std::weak_ptr<PlayerWebGpu>(webGpu)](jsi::Runtime& rt, const jsi::Value&,
                                                                       const jsi::Value* args,
                                                                       size_t count) -> jsi::Value {
                         const std::shared_ptr<PlayerCanvasState> canvas =
                             count > 0 ? readPlayerCanvas(rt, args[0]) : nullptr;
                         if (!canvas) throw jsi::JSError(rt, kOnlyCanvasRead);
                         // Dawn would copy zeros out of such a texture without a word.
                         if (const std::string problem = canvasTextureProblem(*canvas); !problem.empty())
                           throw jsi::JSError(rt, problem + kCanvasCannotBeRead);
                         // Held weakly by the function, so a program that keeps `read` does not
                         // keep the GPU state alive; this lock holds it for the length of the
                         // call.
                         const std::shared_ptr<PlayerWebGpu> held = weakWebGpu.lock();
                         // Null, not an error, when the state was let go or the canvas has no
                         // device or no current texture yet.
                         if (!held || !canvas->device || !canvas->currentTexture) return jsi::Value::null();
                         const auto answer = [&rt, &held](PixelBytes bytes) {
                           return jsi::ArrayBuffer(rt, std::make_shared<BytesBuffer>(std::move(bytes), held->readBuffers));
                         };
                         const std::weak_ptr<const void> texture(canvas->currentTexture);
                         // Taken before anything is read, so that a write during the read shows as
                         // a different count afterwards. The count is not asked for one texture,
                         // so a write to another one also makes the kept bytes count as old; that
                         // costs a fresh read but never gives stale pixels.
                         const uint64_t writes = wgpu::textureWrites();
                         PlayerWebGpu::Answered& answered = held->answered;
                         // Three reads with the count staying at 5 go like this: the first notes
                         // the texture and 5 and answers with its own bytes; the second finds them
                         // unchanged, publishes the bytes and answers with a mapping; the third
                         // maps the published bytes right here and returns.
                         const bool unchanged = sameOwner(answered.texture, texture) && !answered.texture.expired() &&
                                                answered.writes == writes;
                         if (unchanged && answered.pixels)
                           if (uint8_t* view = answered.pixels->map())
                             return jsi::ArrayBuffer(rt, std::make_shared<MappedPixels>(view, answered.pixels->size()));
                         // A canvas read a second time with nothing written since is published: the reads after
                         // map its bytes instead of copying them into a canvas's worth of fresh pages.
                         const auto finish = [&](PixelBytes bytes) -> jsi::Value {
                           // Something was written while the bytes were fetched, so they cannot
                           // stand for either count. This read still answers with them, but
                           // nothing is remembered.
                           if (wgpu::textureWrites() != writes) {
                             answered = {};
                           } else if (!unchanged) {
                             // First read at this count: only noted. Publishing costs one more
                             // copy, which pays off only when the canvas is read again.
                             answered = {texture, writes, nullptr};
                           } else if ((answered.pixels = SharedPixels::publish(bytes))) {
                             // If publishing or mapping fails, control falls through to the plain
                             // answer below with the bytes still in hand. Published pixels stay
                             // noted even when this mapping failed, so the next read tries to map
                             // them again.
                             if (uint8_t* view = answered.pixels->map()) {
                               // The program gets the mapping, so the buffer the bytes came in is
                               // free for a later read.
                               held->readBuffers->give(std::move(bytes));
                               return jsi::ArrayBuffer(rt, std::make_shared<MappedPixels>(view, answered.pixels->size()));
                             }
                           }
                           return answer(std::move(bytes));
                         };
                         if (held->readDrawn) {
                           // The cast comes first so that the product is not formed in 32 bits. A
                           // canvas of 1280 × 720 takes 3,686,400 bytes.
                           PixelBytes drawn = held->readBuffers->take(size_t(canvas->width) * canvas->height * 4);
                           if (held->readDrawn(*canvas, drawn)) return finish(std::move(drawn));
                           // Not drawn from memory: the buffer goes back, and a later take of this
                           // size, such as a copy below, finds it again.
                           held->readBuffers->give(std::move(drawn));
                         }
                         PlayerWebGpu::LastRead& last = held->lastRead;
                         // Answered from a copy, because the program may write into its
                         // ArrayBuffer while lastRead has to keep the canvas's real bytes.
                         if (sameOwner(last.texture, texture) && !last.texture.expired() && last.writes == writes)
                           return finish(copyOf(last.bytes, *held->readBuffers));
                         std::string error;
                         std::function<bool()> timeUp;
                         // On a V8 runtime the read can be stopped between bands by the time
                         // limit; otherwise timeUp stays empty. The plain pointer is enough, since
                         // the read ends within this call.
                         if (auto* v8 = dynamic_cast<js::V8Runtime*>(&rt)) timeUp = [v8] { return v8->timeLimitPassed(); };
                         std::optional<PlayerTextureBytes> read =
                             readPlayerTexture(*held->gpu, canvas->device->device(),
                                               canvas->currentTexture->texture(), error, &held->readStaging, timeUp);
                         // A failed read throws before lastRead or the noted answer is touched.
                         if (!read) throw jsi::JSError(rt, error);
                         // Only when nothing may have written a texture while the read waited for the GPU.
                         if (wgpu::textureWrites() == writes) last = {texture, writes, copyOf(read->bytes, *held->readBuffers)};
                         else last = {};
                         // Moved only here, after lastRead has taken its copy.
                         return finish(std::move(read->bytes));
                       }));
  return canvases;
}

}  // namespace

std::shared_ptr<void> installWebGpu(jsi::Runtime& runtime, const PlayerBindingContext& context) {
  auto* v8 = dynamic_cast<js::V8Runtime*>(&runtime);
  // Checked before anything is set, so a runtime of another kind is left as it was.
  if (!v8) throw std::logic_error(kNeedsV8);

  rnwgpu::nativeObjectDestroyedHook().exchange(&onObjectDestroyed);
  // Set before the first binding object is made further down, so that the releases of all of them
  // go through the queue.
  rnwgpu::setReleaseScheduler(runtime, countedReleaseScheduler(context.releases));

  auto webGpu = std::make_shared<PlayerWebGpu>();
  webGpu->gpu = std::make_shared<PlayerGpu>(*v8, context.useTestAdapter, context.diagnostic, context.frameFenceMode);
  // The instance comes with the program's first use of the GPU; the binding wires itself to it then, before
  // any dawn.node object reaches the program.
  auto asyncContext = rnwgpu::async::RuntimeContext::install(runtime, wgpu::Instance(), context.scheduler);
  // PlayerGpu keeps this hook, so the context is held weakly and a hook that comes after its end
  // does nothing. The instance is set before the promise-returning methods are routed through the
  // context, which starts out with a null instance.
  webGpu->gpu->setInstanceHook([rt = &runtime, weak = std::weak_ptr<rnwgpu::async::RuntimeContext>(asyncContext)](
                                   const wgpu::Instance& instance) {
    const auto held = weak.lock();
    if (!held) return;
    held->setInstance(instance);
    rnwgpu::async::installAsyncMethods(*rt, held);
  });
  webGpu->pump = std::make_shared<PlayerGpuPump>(context.scheduler, asyncContext);
  // An empty registration throws std::bad_function_call: a context without it cannot host this binding.
  context.addAfterTask([pump = std::weak_ptr<PlayerGpuPump>(webGpu->pump)] {
    // The registration stays with the host, but once the installer's result is let go it finds no
    // pump and does nothing.
    if (auto held = pump.lock()) held->afterTask();
  });
  storePlayerWebGpu(runtime, webGpu);
  // Dawn's last GL calls come while the runtime dies; only then can the thread let go of the context.
  if (context.addRuntimeEnd) context.addRuntimeEnd([] {
    // Checked when the runtime ends, not now, and only for OpenGL ES, where a context is current
    // on a thread.
    if (PlayerGpu::backend().type == wgpu::BackendType::OpenGLES) wgpu::releaseThreadContexts();
  });

  jsi::Object navigator(runtime);
  // The GPU object is handed its own share of PlayerGpu, so a program that keeps `navigator.gpu`
  // can hold it longer than the PlayerWebGpu.
  navigator.setProperty(runtime, "gpu", rnwgpu::GPU::create(runtime, std::make_shared<rnwgpu::GPU>(webGpu->gpu)));
  defineBindingGlobal(runtime, "navigator", jsi::Value(runtime, navigator));

  for (const char* name : kFlagNamespaces)
    defineBindingGlobal(runtime, name, jsi::Value(runtime, flagNamespace(runtime, name)));
  jsi::Object errorClasses = rnwgpu::gpuErrorClasses(runtime);
  jsi::Array errorNames = errorClasses.getPropertyNames(runtime);
  // Goes by the names on the object, so an error class added there becomes a global without a
  // change here.
  for (size_t i = 0, n = errorNames.size(runtime); i < n; ++i) {
    const std::string name = errorNames.getValueAtIndex(runtime, i).getString(runtime).utf8(runtime);
    defineBindingGlobal(runtime, name.c_str(), errorClasses.getProperty(runtime, name.c_str()));
  }

  defineBindingGlobal(runtime, "__tavrinCanvases", jsi::Value(runtime, makeCanvases(runtime, context, webGpu)));
  // The caller's pointer is the owner, since the runtime and `read` hold only weak references.
  // Dropping it shuts the GPU down, after which findPlayerWebGpu answers null.
  return webGpu;
}

}  // namespace tavrin::player
