// `__tavrinVideo`: whether the system can play videos for the program, its limits, and "open", which hands a
// file (the program's path, or its bytes written to a private temporary file) to the platform layer and
// returns a video object whose frames are drawn into player canvases. Every call runs on the JS thread.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "gpu/PlayerCanvasContext.h"
#include "gpu/PlayerWebGpu.h"
#include "host/BindingGlobal.h"
#include "host/ByteArguments.h"
#include "host/PlayerInstallers.h"
#include "host/TypedError.h"
#include "media/PlayerVideo.h"

namespace tavrin::player {
namespace video {
namespace {

namespace fs = std::filesystem;
using media::PlatformVideo;
using media::VideoState;

// Opening turns the program's argument into a path, has the platform layer open it, and wraps the
// resulting Source in a JS object. After that the object's native state is the strong owner, while
// the methods and the binding's list refer to the Source without keeping it alive. Closing can
// come from the script, from collection of the object or from the end of the binding, and all
// three end in Source::close. A closed Source can still be called: it reports itself as failed,
// draws nothing, and ignores play, pause and valid seeks.
constexpr const char* kGlobal = "__tavrinVideo";
constexpr size_t kMaxNameBytes = 1024;
constexpr const char* kOpenOutlived = "Error: __tavrinVideo.open outlived its player";
constexpr const char* kNeedsName = "TypeError: a video needs its file's name";
// The number in this text is written by hand and has to change together with kMaxNameBytes; the
// size limit in kTooLarge is tied to media::kVideoMaxBytes in the same way.
constexpr const char* kNameTooLong = "RangeError: a video's name is at most 1024 bytes";
constexpr const char* kTooLarge = "RangeError: the video file is past the player's limit of 67108864 bytes";
constexpr const char* kNotWritten = "Error: the video could not be written to a temporary file";
constexpr const char* kCannotRead = "Error: the video file cannot be read";
constexpr const char* kNoWebGpu = "Error: WebGPU is not installed";
// Has no error class in front because open adds "Error: " to it, just as it does to the platform's
// own text.
constexpr const char* kCouldNotPlay = "the system could not play the video";
constexpr const char* kSourceOutlived = "Error: the video outlived its player";
constexpr const char* kBadSeek = "TypeError: a video seeks to a finite time of at least 0 seconds";
constexpr const char* kNotCanvas = "TypeError: a video draws into a player canvas";
constexpr const char* kNoTexture = "Error: the canvas has no texture yet; configure it and get its texture";
constexpr const char* kNotRgba = "TypeError: a video draws into an rgba8unorm canvas";
// Not thrown: describe reports it as the reason of a source that no longer has a video.
constexpr const char* kClosed = "the video was closed";

// One opened video; destroying it closes it.
struct Source {
  ~Source() { close(); }
  // May run more than once: a second call finds no video and an empty path. The video goes first,
  // so the platform object is destroyed before the file it was opened from is removed.
  void close() {
    video.reset();
    if (!temporary.empty()) {
      // The error_code overload keeps a failed removal from throwing, which matters because the
      // destructor runs this too and an exception there would end the process.
      std::error_code ignored;
      fs::remove(temporary, ignored);
      // Forgetting the path keeps a later close from deleting something else that has since taken
      // the same name.
      temporary.clear();
    }
  }
  std::unique_ptr<PlatformVideo> video;
  // Set only when the program passed bytes. It stays empty for a video opened by path, so the
  // program's own file is never deleted.
  fs::path temporary;
};

// The video object's native state. When the object is collected, the source (and its platform video) is
// destroyed on the JS thread after the current task, or at once while the runtime itself is going.
struct SourceState : jsi::NativeState {
  SourceState(std::shared_ptr<Source> s, std::shared_ptr<JsReleaseQueue> q)
      : source(std::move(s)), releases(std::move(q)) {}
  ~SourceState() override {
    // Moving the reference into the task leaves this state with nothing to destroy, so the
    // platform video is not torn down inside the collector's call. Without a queue the member is
    // simply released along with the state.
    if (releases && source) releases->handOver([last = std::move(source)]() mutable { last.reset(); });
  }
  std::shared_ptr<Source> source;
  std::shared_ptr<JsReleaseQueue> releases;
};

// Shared state behind "open". Its destructor closes the sources that still live even though their
// JS objects may hold them, so no platform video outlasts the binding.
struct VideoBinding {
  ~VideoBinding() {
    for (const auto& weak : sources)
      if (const auto source = weak.lock()) source->close();
  }
  std::shared_ptr<JsReleaseQueue> releases;
  // Weak, so being listed does not keep a collected video open. Expired entries are dropped at the
  // next successful open.
  std::vector<std::weak_ptr<Source>> sources;
};

// Gives undefined for an argument that was not passed, so callers test only the type and not the
// count. The shared value is a plain undefined, tied to no runtime, and can therefore be static.
const jsi::Value& videoArgument(const jsi::Value* args, size_t count, size_t index) {
  static const jsi::Value missing;
  return index < count ? args[index] : missing;
}

// The program's bytes in a temporary file the source owns.
void writeBytes(jsi::Runtime& runtime, Source& source, const std::string& name, const uint8_t* bytes, size_t size) {
  // Checked before any file work, so a refusal leaves nothing on disk. A size equal to the limit
  // passes.
  if (size > media::kVideoMaxBytes) throw typedError(runtime, kTooLarge);
  std::error_code error;
  const fs::path folder = fs::temp_directory_path(error);
  if (error || folder.empty()) throw typedError(runtime, kNotWritten);
  // A steady clock counts from an arbitrary start, so this number is not a date.
  const uint64_t clock = uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  auto path = media::writeVideoTemporary(folder, media::videoExtension(name), bytes, size, clock);
  if (!path) throw typedError(runtime, kNotWritten);
  // From here the source owns the file: if a later step of open throws, destroying the source
  // removes it.
  source.temporary = std::move(*path);
}

// An object is read as bytes and becomes a temporary file; a string is taken as a path and used in
// place, leaving source.temporary empty. The name matters only for bytes, where it supplies the
// file's extension.
fs::path readSource(jsi::Runtime& runtime, Source& source, const std::string& name, const jsi::Value& value) {
  if (value.isObject()) {
    const ByteView bytes = readBytes(runtime, value, BytesArgument::videoSource);
    writeBytes(runtime, source, name, bytes.data, bytes.size);
    return source.temporary;
  }
  if (value.isString()) {
    const std::string text = value.getString(runtime).utf8(runtime);
    const fs::path path(text);
    std::error_code error;
    // Relative paths are refused so the result never depends on the working directory:
    // "clips/a.mp4" fails while "/clips/a.mp4" goes on. A missing file or a folder fails the
    // second test, which reports through its result and does not throw.
    if (!path.has_root_directory() || !fs::is_regular_file(path, error)) throw typedError(runtime, kCannotRead);
    const uintmax_t size = fs::file_size(path, error);
    if (error || size > media::kVideoMaxBytes) throw typedError(runtime, kTooLarge);
    return path;
  }
  // Reached by numbers, booleans, null and a missing second argument.
  throw typedError(runtime, byteArgument(BytesArgument::videoSource).notBytes);
}

// Builds a fresh snapshot on each call, so a script that changes the object does not affect the
// video. Without a video it starts from a default VideoState and marks it failed, which lets
// scripts poll after close without an exception.
jsi::Value describe(jsi::Runtime& runtime, const Source& source) {
  VideoState state;
  if (source.video) {
    state = source.video->state();
  } else {
    state.status = 2;
    state.reason = kClosed;
    state.muted = true;
  }
  // Turns NaN and infinities into 0, so a duration that is not finite reaches the script as 0.
  const auto finite = [](double value) { return std::isfinite(value) ? value : 0.0; };
  jsi::Object result(runtime);
  // Status 1 is ready and 2 is failed; any other value reads as loading.
  result.setProperty(runtime, "status",
                     jsi::String::createFromAscii(runtime, state.status == 1   ? "ready"
                                                           : state.status == 2 ? "failed"
                                                                               : "loading"));
  result.setProperty(runtime, "reason",
                     state.reason.empty() ? jsi::Value::null()
                                          : jsi::Value(jsi::String::createFromUtf8(runtime, state.reason)));
  result.setProperty(runtime, "width", double(state.width));
  result.setProperty(runtime, "height", double(state.height));
  result.setProperty(runtime, "duration", finite(state.duration));
  result.setProperty(runtime, "currentTime", finite(state.currentTime));
  result.setProperty(runtime, "playing", state.playing);
  result.setProperty(runtime, "seeking", state.seeking);
  result.setProperty(runtime, "settled", state.settled);
  result.setProperty(runtime, "muted", state.muted);
  result.setProperty(runtime, "frames", double(state.frames));
  // Null means there is no frame time, which keeps it apart from a frame at time 0.
  result.setProperty(runtime, "frameTime", state.frameTime ? jsi::Value(*state.frameTime) : jsi::Value::null());
  result.setProperty(runtime, "importPath",
                     state.importPath == 1   ? jsi::Value(jsi::String::createFromAscii(runtime, "shared"))
                     : state.importPath == 2 ? jsi::Value(jsi::String::createFromAscii(runtime, "upload"))
                                             : jsi::Value::null());
  return result;
}

// Misuse throws, while conditions that can occur in normal play return false: closed, not ready,
// or a size that differs from the canvas. The canvas is checked first, so a wrong target throws
// even when the video is closed.
jsi::Value draw(jsi::Runtime& runtime, Source& source, const jsi::Value& target) {
  const std::shared_ptr<PlayerCanvasState> canvas = readPlayerCanvas(runtime, target);
  if (!canvas) throw typedError(runtime, kNotCanvas);
  if (!canvas->configured || !canvas->hasCurrentTexture()) throw typedError(runtime, kNoTexture);
  if (canvas->format != "rgba8unorm") throw typedError(runtime, kNotRgba);
  const std::shared_ptr<PlayerWebGpu> webGpu = findPlayerWebGpu(runtime);
  if (!webGpu || !webGpu->gpu) throw typedError(runtime, kNoWebGpu);
  if (!source.video) return false;
  const VideoState state = source.video->state();
  // The sizes must match exactly, as nothing here scales: a 1920x1080 video on a 1920x1088 canvas
  // gives false. Negative sizes are ruled out before the casts, which would turn -1 into
  // 4294967295.
  if (state.status != 1 || state.width < 0 || state.height < 0 || uint32_t(state.width) != canvas->width ||
      uint32_t(state.height) != canvas->height)
    return false;
  // Held for the call: the program's callbacks inside the platform layer may drop the canvas's own.
  const std::shared_ptr<PlayerGpu> gpu = webGpu->gpu;
  const std::shared_ptr<rnwgpu::GPUDevice> device = canvas->device;
  const std::shared_ptr<rnwgpu::GPUTexture> texture = canvas->currentTexture;
  return source.video->draw(*gpu, device->device(), texture->texture());
}

// Binds a body to the source without owning it; a strong capture would let a script that kept only
// one method hold the video open.
template <class Body>
jsi::Function sourceMethod(jsi::Runtime& runtime, const char* name, unsigned params,
                           const std::shared_ptr<Source>& source, Body body) {
  return weakHostFunction(runtime, name, params, source, kSourceOutlived, std::move(body));
}

// The native state made here is what keeps the source alive once open returns. The bodies ignore
// the JS "this" value, so a method taken off the object still works while the source lives.
jsi::Object createSourceObject(jsi::Runtime& runtime, const std::shared_ptr<Source>& source,
                               const std::shared_ptr<JsReleaseQueue>& releases) {
  jsi::Object object(runtime);
  object.setNativeState(runtime, std::make_shared<SourceState>(source, releases));
  object.setProperty(runtime, "state",
                     sourceMethod(runtime, "state", 0, source,
                                  [](jsi::Runtime& rt, Source& held, const jsi::Value&, const jsi::Value*, size_t) {
                                    return describe(rt, held);
                                  }));
  object.setProperty(runtime, "play",
                     sourceMethod(runtime, "play", 0, source,
                                  [](jsi::Runtime&, Source& held, const jsi::Value&, const jsi::Value*, size_t) {
                                    if (held.video) held.video->play();
                                    return jsi::Value::undefined();
                                  }));
  object.setProperty(runtime, "pause",
                     sourceMethod(runtime, "pause", 0, source,
                                  [](jsi::Runtime&, Source& held, const jsi::Value&, const jsi::Value*, size_t) {
                                    if (held.video) held.video->pause();
                                    return jsi::Value::undefined();
                                  }));
  object.setProperty(
      runtime, "seek",
      sourceMethod(runtime, "seek", 1, source,
                   [](jsi::Runtime& rt, Source& held, const jsi::Value&, const jsi::Value* args, size_t count) {
                     const jsi::Value& time = videoArgument(args, count, 0);
                     // The type test must come before getNumber. The argument is checked even
                     // after close, so a bad time throws where a good one is ignored.
                     if (!time.isNumber() || !std::isfinite(time.getNumber()) || time.getNumber() < 0)
                       throw typedError(rt, kBadSeek);
                     // -0 seeks to 0.
                     if (held.video) held.video->seek(time.getNumber() + 0.0);
                     return jsi::Value::undefined();
                   }));
  object.setProperty(
      runtime, "draw",
      sourceMethod(runtime, "draw", 1, source,
                   [](jsi::Runtime& rt, Source& held, const jsi::Value&, const jsi::Value* args, size_t count) {
                     return draw(rt, held, videoArgument(args, count, 0));
                   }));
  object.setProperty(runtime, "close",
                     sourceMethod(runtime, "close", 0, source,
                                  [](jsi::Runtime&, Source& held, const jsi::Value&, const jsi::Value*, size_t) {
                                    held.close();
                                    return jsi::Value::undefined();
                                  }));
  return object;
}

// The cheap checks come before any file is written, and the source exists before its bytes are
// read so that a temporary file has an owner from the start.
jsi::Value open(jsi::Runtime& runtime, VideoBinding& binding, const jsi::Value* args, size_t count) {
  const media::VideoPlatform& platform = media::videoPlatform();
  // Asked again on each call; the "available" property holds only the answer from installation.
  if (!platform.available()) throw typedError(runtime, "Error: " + platform.unavailableReason());
  const jsi::Value& nameValue = videoArgument(args, count, 0);
  if (!nameValue.isString()) throw typedError(runtime, kNeedsName);
  const std::string name = nameValue.getString(runtime).utf8(runtime);
  // Counts UTF-8 bytes, not characters: 1024 ASCII letters pass, but so do no more than 512
  // two-byte ones.
  if (name.size() > kMaxNameBytes) throw typedError(runtime, kNameTooLong);

  auto source = std::make_shared<Source>();
  const fs::path path = readSource(runtime, *source, name, videoArgument(args, count, 1));
  const std::shared_ptr<PlayerWebGpu> webGpu = findPlayerWebGpu(runtime);
  if (!webGpu || !webGpu->gpu) {
    source->close();
    throw typedError(runtime, kNoWebGpu);
  }
  std::string error;
  source->video = platform.open(path, *webGpu->gpu, error);
  // The platform's message is used when it gave one, otherwise the general text. Closing first
  // removes any temporary file before the error leaves.
  if (!source->video) {
    source->close();
    throw typedError(runtime, "Error: " + (error.empty() ? std::string(kCouldNotPlay) : error));
  }
  // Pruning before adding keeps the list near the number of live videos, not the number ever
  // opened.
  std::erase_if(binding.sources, [](const std::weak_ptr<Source>& weak) { return weak.expired(); });
  binding.sources.push_back(source);
  return createSourceObject(runtime, source, binding.releases);
}

// Availability and its reason are read once here and stored as plain properties.
jsi::Object makeVideo(jsi::Runtime& runtime, const std::shared_ptr<VideoBinding>& binding) {
  const media::VideoPlatform& platform = media::videoPlatform();
  jsi::Object object(runtime);
  const bool available = platform.available();
  object.setProperty(runtime, "available", available);
  object.setProperty(runtime, "reason",
                     available ? jsi::Value::null()
                               : jsi::Value(jsi::String::createFromUtf8(runtime, platform.unavailableReason())));
  jsi::Object limits(runtime);
  limits.setProperty(runtime, "side", double(media::kVideoMaxSide));
  limits.setProperty(runtime, "pixels", double(media::kVideoMaxPixels));
  limits.setProperty(runtime, "bytes", double(media::kVideoMaxBytes));
  object.setProperty(runtime, "limits", std::move(limits));
  // The function does not own the binding, so the global object cannot prolong its life; the
  // pointer returned by installVideo does that.
  object.setProperty(runtime, "open",
                     weakHostFunction(runtime, "open", 2, binding, kOpenOutlived,
                                      [](jsi::Runtime& rt, VideoBinding& held, const jsi::Value&,
                                         const jsi::Value* args, size_t count) { return open(rt, held, args, count); }));
  return object;
}

}  // namespace
}  // namespace video

// The caller must keep the returned pointer for as long as videos should work: releasing it closes
// the open ones. Though typed as void, it still runs VideoBinding's destructor, because a
// shared_ptr remembers how to delete what it was made with.
std::shared_ptr<void> installVideo(jsi::Runtime& runtime, const PlayerBindingContext& context) {
  auto binding = std::make_shared<video::VideoBinding>();
  binding->releases = context.releases;
  defineBindingGlobal(runtime, video::kGlobal, jsi::Value(runtime, video::makeVideo(runtime, binding)));
  return binding;
}

}  // namespace tavrin::player
