/*
 * Shows the program's canvas, either by drawing it into the view's window surface or by handing it
 * to a frame sink's buffers. Presenting reads the canvas, makes and configures the surface as
 * needed and counts the outcome. A skipped frame keeps its canvas, so that retrySkipped can try it
 * again on later ticks. A new source or another device resets what is tied to the old surface,
 * after a last clear if content is still shown. A configured width of zero marks a surface that
 * must be configured before use.
 */
#include "views/PlayerPresenter.h"

#include <algorithm>

#include "gpu/PlayerWebGpu.h"
#include "views/PlayerFrameBuffers.h"
#include "views/PlayerFrameSink.h"

namespace tavrin::player {

namespace {

constexpr uint32_t kQuickRetries = 3;
constexpr uint32_t kTicksBetweenSlowRetries = 30;
constexpr const char* kViewSurfaceFormat = "bgra8unorm";
constexpr const char* kBlitLabel = "tavrin-player-view-blit";

// Indexed by the skip reason, so the order must follow the enum. `warned_` must not have more
// entries than this table, since skip checks the reason against its size alone.
constexpr std::string_view kSkipWarnings[] = {
    "no surface could be made for the view, so its frames are not presented",
    "the view's surface does not take the scene canvas's format, so its frames are not presented",
    "the view had no drawable in time, so a frame was skipped; the player counts each skip",
    "the view's surface was outdated or lost, so a frame was skipped; the player counts each skip",
};

constexpr std::string_view kCannotPresentWarning = "the scene canvas cannot be presented, so its frames are skipped: ";

// One pixel of the canvas per pixel of the target, converted to the target's format; beyond the canvas the
// last row and column repeat. The triangle covers the whole target from the vertex index alone.
constexpr const char* kCopyShader = R"(@group(0) @binding(0) var source: texture_2d<f32>;

@vertex
fn vertexMain(@builtin(vertex_index) index: u32) -> @builtin(position) vec4f {
  let corner = vec2f(f32((index << 1u) & 2u), f32(index & 2u));
  return vec4f(corner * vec2f(2.0, -2.0) + vec2f(-1.0, 1.0), 0.0, 1.0);
}

@fragment
fn fragmentMain(@builtin(position) position: vec4f) -> @location(0) vec4f {
  let last = vec2i(textureDimensions(source, 0)) - vec2i(1, 1);
  return textureLoad(source, min(vec2i(position.xy), last), 0);
}
)";

// A source without a flag counts as not shown.
bool isShown(const PlayerSurfaceSource& source) { return source.shown && source.shown->load(); }

// Zero stands for no device, the value that reset gives blitDevice_.
uint64_t deviceKey(const wgpu::Device& device) { return device ? device.serial() : 0; }

// Two null devices do not count as the same, so a presenter without a surface device goes on to
// configure.
bool sameDevice(const wgpu::Device& a, const wgpu::Device& b) { return a && b && a.is(b); }

// A plain JavaScript object with the given properties, for dawn.node's descriptors.
jsi::Object jsObject(jsi::Runtime& rt, std::initializer_list<std::pair<const char*, jsi::Value>> properties) {
  jsi::Object object(rt);
  for (const auto& [name, value] : properties) object.setProperty(rt, name, value);
  return object;
}

jsi::Value jsCall(jsi::Runtime& rt, const jsi::Object& self, const char* method, std::initializer_list<jsi::Value> args) {
  std::vector<jsi::Value> values;
  // The list's elements are const and a jsi::Value cannot be copied plainly, so each is cloned
  // through the runtime.
  for (const jsi::Value& arg : args) values.emplace_back(rt, arg);
  return self.getPropertyAsFunction(rt, method).callWithThis(rt, self, static_cast<const jsi::Value*>(values.data()),
                                                             values.size());
}

jsi::Value text(jsi::Runtime& rt, const char* value) { return jsi::String::createFromAscii(rt, value); }

}  // namespace

PlayerPresenter::PlayerPresenter(Warn warn, PlayerCanvasReader readCanvas, PlayerSurfaceFactory makeSurface)
    : warn_(std::move(warn)), readCanvas_(std::move(readCanvas)), makeSurface_(std::move(makeSurface)) {}

PlayerPresenter::~PlayerPresenter() {
  // Must come first, as it still needs the surface and its device for the last clear. The
  // remaining members are then let go, with gpu_, from which the surface was made, at the end.
  reset();
  retained_ = nullptr;
  surfaceHook_ = nullptr;
  blitPipeline_ = nullptr;
  surfaceDevice_ = {};
  surface_ = nullptr;
  gpu_ = nullptr;
}

PresentResult PlayerPresenter::present(jsi::Runtime& runtime, const jsi::Value& value) {
  std::shared_ptr<PlayerCanvasState> canvas = readCanvas_ ? readCanvas_(runtime, value) : nullptr;
  const PresentResult result = presentTo(runtime, canvas);
  retryPending_ = result == PresentResult::skipped;
  // Makes the next retrySkipped pass without a retry, so the same frame is not tried again
  // straight away.
  justPresented_ = true;
  retries_ = 0;
  ticksWaited_ = 0;
  // Only a skipped frame keeps its canvas. A later present replaces it, so a retry shows the
  // newest frame and not an older one.
  retained_ = retryPending_ ? std::move(canvas) : nullptr;
  return result;
}

PresentResult PlayerPresenter::presentTo(jsi::Runtime& runtime, const std::shared_ptr<PlayerCanvasState>& canvas) {
  return source_.frameSinkTarget ? presentToSink(runtime, canvas) : presentCanvas(runtime, canvas);
}

PresentResult PlayerPresenter::presentToSink(jsi::Runtime& runtime, const std::shared_ptr<PlayerCanvasState>& canvas) {
  PlayerFrameSinkTarget& target = *source_.frameSinkTarget;
  // Unshown, unlike skipped, brings no warning, no count and no retry.
  if (!isShown(source_) || !target.buffers) return PresentResult::unshown;
  const std::shared_ptr<PlayerWebGpu> webGpu = findPlayerWebGpu(runtime);
  if (!webGpu || !canvas) return PresentResult::unshown;
  if (std::string problem = canvasTextureProblem(*canvas); !problem.empty()) return refuse(problem);
  if (!canvas->hasCurrentTexture()) return PresentResult::unshown;
  // A starting value for the case that the buffers skip without naming a reason.
  tavrin::player::PresentSkip reason = tavrin::player::PresentSkip::NoFreeBuffer;
  const int result = target.buffers->present(target, canvas->device->device(), webGpu->gpu,
                                             canvas->currentTexture->texture(), reason);
  if (result == PlayerFrameBuffers::kPresented) {
    ++counters_[kPresented];
    return PresentResult::presented;
  }
  // The buffers' reason is taken over as this class's own number; whatever lies above kNoBuffer
  // counts as kNoBuffer, which keeps the counter index in skip within range.
  if (result == PlayerFrameBuffers::kSkipped) return skip(PresentSkip(std::min<uint32_t>(uint32_t(reason), kNoBuffer)));
  return PresentResult::unshown;
}

PresentResult PlayerPresenter::presentCanvas(jsi::Runtime& runtime, const std::shared_ptr<PlayerCanvasState>& canvas) {
  if (!source_.shown) return PresentResult::unshown;
  if (!source_.shown->load()) {
    // A view that has just been hidden is wiped here; clear returns at once if nothing is on show.
    clear(&runtime);
    return PresentResult::unshown;
  }
  if (source_.window == 0 || !canvas) return PresentResult::unshown;
  if (std::string problem = canvasTextureProblem(*canvas); !problem.empty()) return refuse(problem);
  if (!canvas->hasCurrentTexture()) return PresentResult::unshown;
  const wgpu::Device& device = canvas->device->device();
  const wgpu::Texture& texture = canvas->currentTexture->texture();
  // A surface configured for one device cannot take another's textures, so everything is dropped
  // and made anew below.
  if (surface_ && surfaceDevice_ && !sameDevice(device, surfaceDevice_)) reset();
  if (!ensureSurface(runtime)) return skip(kNoSurface);

  // An X11 window is drawn through the blit and has one fixed format; other kinds would take the
  // canvas's own.
  const bool blitted = source_.kind == PlayerSurfaceSource::kX11Window;
  const std::string format = blitted ? std::string(kViewSurfaceFormat) : canvas->format;
  // The viewport decides the surface's size when there is one. A 1920 × 1080 canvas in a 1280 ×
  // 720 viewport shows its top left 1280 × 720 pixels, unscaled.
  const uint32_t width = source_.viewport ? source_.viewport->width : canvas->width;
  const uint32_t height = source_.viewport ? source_.viewport->height : canvas->height;
  if (width == 0 || height == 0) return PresentResult::unshown;
  // Also true after unconfigure: the remembered width is then 0, and a width of 0 has already
  // returned above.
  if (!sameDevice(device, surfaceDevice_) || format != configuredFormat_ || width != configuredWidth_ ||
      height != configuredHeight_) {
    if (!configure(device, format, width, height, blitted)) {
      unconfigure();
      return skip(kFormat);
    }
  }

  wgpu::Texture surfaceTexture;
  const SurfaceTextureStatus status = surface_->currentTexture(surfaceTexture);
  // The configuration is kept: a timeout says nothing against the surface, and the next try can
  // use it as it is.
  if (status == SurfaceTextureStatus::Timeout) return skip(kNoTexture);
  if (status != SurfaceTextureStatus::SuccessOptimal && status != SurfaceTextureStatus::SuccessSuboptimal) {
    // Forgetting the configuration makes the next try configure the same surface again.
    unconfigure();
    return skip(kLost);
  }
  // Only the blitted kind exists on this platform; other kinds would copy the canvas as it is.
  if (blitted) blit(device, texture, surfaceTexture);
  // Between the drawing and the present, since the texture belongs to the surface again once it
  // has been presented.
  if (surfaceHook_ && hookTakesCopies_) surfaceHook_(runtime, const_cast<wgpu::Device*>(&device), &surfaceTexture);
  surface_->present();
  ++counters_[kPresented];
  // Without a viewport the content is not marked, and clear then leaves it alone.
  shownContent_ = source_.viewport != nullptr;
  return PresentResult::presented;
}

bool PlayerPresenter::ensureSurface(jsi::Runtime& runtime) {
  if (surface_) return true;
  const std::shared_ptr<PlayerWebGpu> webGpu = findPlayerWebGpu(runtime);
  if (!webGpu || !webGpu->gpu) return false;
  gpu_ = webGpu->gpu;
  // Other kinds, or a presenter without a factory, get no surface and end as a skip. A failed
  // attempt is made again at the next present.
  if (source_.kind == PlayerSurfaceSource::kX11Window && makeSurface_) surface_ = makeSurface_(gpu_, source_);
  return surface_ != nullptr;
}

// The remembered device, format and size change only after the surface has accepted them, so they
// describe a configuration that took effect.
bool PlayerPresenter::configure(const wgpu::Device& device, const std::string& format, uint32_t width,
                                uint32_t height, bool blitted) {
  SurfaceCapabilities capabilities;
  if (!surface_->capabilities(device, capabilities)) return false;
  if (std::find(capabilities.formats.begin(), capabilities.formats.end(), format) == capabilities.formats.end())
    return false;
  uint32_t usage = wgpu::TextureUsage::RenderAttachment;
  if (!blitted) usage |= wgpu::TextureUsage::CopyDst;
  // The hook sees frames only if the surface allows copies out of its textures. This is settled at
  // each configure, which is why setSurfaceHook forgets the configuration.
  hookTakesCopies_ = surfaceHook_ && (capabilities.usages & wgpu::TextureUsage::CopySrc);
  if (hookTakesCopies_) usage |= wgpu::TextureUsage::CopySrc;
  if (!surface_->configure({device, format, usage, width, height})) return false;
  surfaceDevice_ = device;
  configuredFormat_ = format;
  configuredWidth_ = width;
  configuredHeight_ = height;
  return true;
}

// Clears the presenter's memory alone: the surface is not told, and surfaceDevice_ stays. Width 0
// is the mark that clear and reset look for.
void PlayerPresenter::unconfigure() {
  configuredWidth_ = 0;
  configuredHeight_ = 0;
  configuredFormat_.clear();
}

void PlayerPresenter::blit(const wgpu::Device& device, const wgpu::Texture& canvas, const wgpu::Texture& surface) {
  jsi::Runtime& rt = device.runtime();
  const jsi::Object& gpuDevice = device.js();
  // The pipeline belongs to one device and is kept for later frames; another device's serial makes
  // a new one.
  if (!blitPipeline_ || blitDevice_ != deviceKey(device)) {
    jsi::Value module = jsCall(rt, gpuDevice, "createShaderModule", {jsObject(rt, {{"code", text(rt, kCopyShader)}})});
    jsi::Array targets(rt, 1);
    targets.setValueAtIndex(rt, 0, jsObject(rt, {{"format", text(rt, kViewSurfaceFormat)}, {"writeMask", 0xF}}));
    // The "auto" layout is derived from the shader, so the bind group below has to take its layout
    // from this very pipeline.
    jsi::Object descriptor = jsObject(
        rt, {{"label", text(rt, kBlitLabel)},
             {"layout", text(rt, "auto")},
             {"vertex", jsObject(rt, {{"module", jsi::Value(rt, module)},
                                      {"entryPoint", text(rt, "vertexMain")},
                                      {"buffers", jsi::Array(rt, 0)}})},
             {"primitive", jsObject(rt, {{"topology", text(rt, "triangle-list")}, {"cullMode", text(rt, "none")}})},
             {"multisample", jsObject(rt, {{"count", 1}, {"mask", double(0xFFFFFFFFu)}})},
             {"fragment", jsObject(rt, {{"module", jsi::Value(rt, module)},
                                        {"entryPoint", text(rt, "fragmentMain")},
                                        {"targets", std::move(targets)}})}});
    blitPipeline_ = std::make_shared<jsi::Object>(jsCall(rt, gpuDevice, "createRenderPipeline", {std::move(descriptor)}).asObject(rt));
    blitDevice_ = deviceKey(device);
  }
  // Made anew for each frame, since the canvas may hand over another texture each time.
  jsi::Array entries(rt, 1);
  entries.setValueAtIndex(rt, 0, jsObject(rt, {{"binding", 0}, {"resource", jsCall(rt, canvas.js(), "createView", {})}}));
  jsi::Value bindGroup = jsCall(
      rt, gpuDevice, "createBindGroup",
      {jsObject(rt, {{"layout", jsCall(rt, *blitPipeline_, "getBindGroupLayout", {0})}, {"entries", std::move(entries)}})});
  jsi::Array attachments(rt, 1);
  attachments.setValueAtIndex(
      rt, 0,
      jsObject(rt, {{"view", jsCall(rt, surface.js(), "createView", {})},
                    {"loadOp", text(rt, "clear")},
                    {"storeOp", text(rt, "store")},
                    {"clearValue", jsObject(rt, {{"r", 0}, {"g", 0}, {"b", 0}, {"a", 1}})}}));
  jsi::Object encoder = jsCall(rt, gpuDevice, "createCommandEncoder", {}).asObject(rt);
  jsi::Object pass =
      jsCall(rt, encoder, "beginRenderPass", {jsObject(rt, {{"colorAttachments", std::move(attachments)}})}).asObject(rt);
  jsCall(rt, pass, "setPipeline", {jsi::Value(rt, *blitPipeline_)});
  jsCall(rt, pass, "setBindGroup", {0, std::move(bindGroup)});
  // Vertices 0, 1 and 2 give the corners (0, 0), (2, 0) and (0, 2), placed at (-1, 1), (3, 1) and
  // (-1, -3): one triangle that reaches beyond the target on two sides and so covers all of it.
  jsCall(rt, pass, "draw", {3, 1});
  jsCall(rt, pass, "end", {});
  jsi::Array commands(rt, 1);
  commands.setValueAtIndex(rt, 0, jsCall(rt, encoder, "finish", {}));
  jsCall(rt, gpuDevice.getPropertyAsObject(rt, "queue"), "submit", {std::move(commands)});
}

void PlayerPresenter::clear(jsi::Runtime* runtime) {
  if (!shownContent_ || !surface_ || !surfaceDevice_ || configuredWidth_ == 0) return;
  // Falls before the attempt, so a surface that gives no texture is not asked again after every
  // task.
  shownContent_ = false;
  wgpu::Texture surfaceTexture;
  const SurfaceTextureStatus status = surface_->currentTexture(surfaceTexture);
  if (status != SurfaceTextureStatus::SuccessOptimal && status != SurfaceTextureStatus::SuccessSuboptimal) return;
  // Taken from the device because reset passes no runtime; the hook below is left out in that
  // case.
  jsi::Runtime& rt = surfaceDevice_.runtime();
  const jsi::Object& gpuDevice = surfaceDevice_.js();
  jsi::Array attachments(rt, 1);
  // The pass draws nothing: the load operation alone fills the texture, with alpha 0 where the
  // blit uses 1.
  attachments.setValueAtIndex(
      rt, 0,
      jsObject(rt, {{"view", jsCall(rt, surfaceTexture.js(), "createView", {})},
                    {"loadOp", text(rt, "clear")},
                    {"storeOp", text(rt, "store")},
                    {"clearValue", jsObject(rt, {{"r", 0}, {"g", 0}, {"b", 0}, {"a", 0}})}}));
  jsi::Object encoder = jsCall(rt, gpuDevice, "createCommandEncoder", {}).asObject(rt);
  jsi::Object pass =
      jsCall(rt, encoder, "beginRenderPass", {jsObject(rt, {{"colorAttachments", std::move(attachments)}})}).asObject(rt);
  jsCall(rt, pass, "end", {});
  jsi::Array commands(rt, 1);
  commands.setValueAtIndex(rt, 0, jsCall(rt, encoder, "finish", {}));
  jsCall(rt, gpuDevice.getPropertyAsObject(rt, "queue"), "submit", {std::move(commands)});
  if (runtime && surfaceHook_ && hookTakesCopies_) surfaceHook_(*runtime, &surfaceDevice_, &surfaceTexture);
  surface_->present();
  ++counters_[kCleared];
}

PresentResult PlayerPresenter::skip(PresentSkip reason) {
  ++counters_[kSkipped];
  // The counters for single reasons lie one after another from kSkippedNoSurface, in the order of
  // the enum; a reason above kNoBuffer adds to the total alone.
  if (reason <= kNoBuffer) ++counters_[size_t(kSkippedNoSurface) + reason];
  // Each reason warns once in the presenter's life, since reset leaves these marks; later skips
  // show in the counters.
  if (reason < warned_.size() && !warned_[reason]) {
    warned_[reason] = true;
    if (warn_) warn_(kSkipWarnings[reason]);
  }
  return PresentResult::skipped;
}

PresentResult PlayerPresenter::refuse(const std::string& problem) {
  // Only the first problem is put into words; a different one later is counted without a warning.
  if (!warnedCannotPresent_) {
    warnedCannotPresent_ = true;
    if (warn_) warn_(std::string(kCannotPresentWarning) + problem);
  }
  return skip(kCannotPresent);
}

void PlayerPresenter::retrySkipped(jsi::Runtime& runtime) {
  if (justPresented_) {
    justPresented_ = false;
    return;
  }
  if (!retryPending_) return;
  // If frames keep being skipped, the first tick after a present passes, ticks 2, 3 and 4 retry,
  // ticks 5 to 33 wait and tick 34 retries; from then on every thirtieth tick does.
  if (retries_ >= kQuickRetries && ++ticksWaited_ < kTicksBetweenSlowRetries) return;
  const PresentResult result = retained_ ? presentTo(runtime, retained_) : PresentResult::unshown;
  ++counters_[kRetried];
  // Held at the limit, so the slow pace lasts until a new present or a reset sets it back to 0.
  retries_ = std::min(retries_ + 1, kQuickRetries);
  ticksWaited_ = 0;
  retryPending_ = result == PresentResult::skipped;
  if (!retryPending_) retained_ = nullptr;
}

void PlayerPresenter::setSource(PlayerSurfaceSource source) {
  // Before the new source is stored, because reset still finishes the old surface with the old
  // source_.
  reset();
  source_ = std::move(source);
}

void PlayerPresenter::reset() {
  // Comes first, while the surface, its device and the configured size are still there to draw
  // with.
  clear(nullptr);
  retryPending_ = false;
  justPresented_ = false;
  retries_ = 0;
  ticksWaited_ = 0;
  retained_ = nullptr;
  // Noted now because surface_ is null by the time it is asked.
  const bool hadSurface = surface_ != nullptr;
  if (surface_) {
    if (configuredWidth_ != 0) surface_->unconfigure();
    surface_ = nullptr;
  }
  unconfigure();
  blitPipeline_ = nullptr;
  blitDevice_ = 0;
  // The view surface's present reads its texture back, so no work of the device is still owed to the
  // surface here: there is nothing to wait for before letting it go.
  if (hadSurface) finishLinuxPlayerSurface(source_);
  surfaceDevice_ = {};
}

void PlayerPresenter::clearIfHidden(jsi::Runtime& runtime) {
  // Cheap enough to run after every task: once the view has been wiped, clear returns at its first
  // check.
  if (source_.shown && !source_.shown->load()) clear(&runtime);
}

void PlayerPresenter::setSurfaceHook(SurfaceHook hook) {
  surfaceHook_ = std::move(hook);
  // The next present configures again and so asks for the texture usage that suits the new hook.
  unconfigure();
}

std::array<uint64_t, PlayerPresenter::kCounters> PlayerPresenter::stats() const {
  std::array<uint64_t, kCounters> out{};
  // Each counter is read on its own, so the total of skips and its parts may be a moment apart.
  for (size_t i = 0; i < kCounters; ++i) out[i] = counters_[i].load();
  return out;
}

}  // namespace tavrin::player
