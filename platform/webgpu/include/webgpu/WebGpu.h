#pragma once
// The player's WebGPU, as a small C++ API over the JavaScript objects of Dawn's Node binding (dawn.node),
// loaded into the runtime's Node side. Every object here is a reference to one dawn.node object and is used
// on the runtime's thread only.
//
// A Dawn future is the promise a dawn.node call returned. Nothing settles by itself: `Instance::processEvents`
// runs one turn of the Node loop and then calls the callbacks of futures that settled and allow it;
// `Instance::waitAny` turns the loop until its future settles or the time runs out and then calls that
// future's callback. Settlement is read from the promise directly, so no JavaScript runs meanwhile except
// dawn.node's own callbacks.

#include <jsi/jsi.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::js {
class V8Runtime;
}

namespace wgpu {

namespace jsi = facebook::jsi;

enum class FeatureLevel { Undefined, Compatibility, Core };
enum class BackendType { Undefined, Vulkan, OpenGLES };
enum class PowerPreference { Undefined, LowPower, HighPerformance };
// When a future's callback may run: only inside a wait on it, also inside processEvents, or at any turn of
// the loop (inside any wait too).
enum class CallbackMode { WaitAnyOnly, AllowProcessEvents, AllowSpontaneous };
enum class WaitStatus { Success, TimedOut };
enum class RequestAdapterStatus { Success, Unavailable, Error, CallbackCancelled };
enum class RequestDeviceStatus { Success, Error, CallbackCancelled };
enum class MapAsyncStatus { Success, Error, Aborted, CallbackCancelled };
enum class DeviceLostReason { Unknown, Destroyed, CallbackCancelled, FailedCreation };
enum class ErrorType { Validation, OutOfMemory, Internal, Unknown };
enum class FutureOutcome { Fulfilled, Rejected, Cancelled };

class Future;
// The settled value or the rejection's message; empty on cancellation.
using FutureCallback = std::function<void(FutureOutcome, jsi::Value value, std::string_view message)>;

namespace BufferUsage {
inline constexpr uint32_t MapRead = 0x1, MapWrite = 0x2, CopySrc = 0x4, CopyDst = 0x8, Uniform = 0x40,
                          Storage = 0x80;
}
namespace TextureUsage {
inline constexpr uint32_t CopySrc = 0x1, CopyDst = 0x2, TextureBinding = 0x4, StorageBinding = 0x8,
                          RenderAttachment = 0x10;
}
namespace MapMode {
inline constexpr uint32_t Read = 0x1, Write = 0x2;
}

// The path of dawn.node: TAVRIN_DAWN_NODE from the environment, else the file beside libnode.
std::string defaultAddonPath();

// Dawn's OpenGL ES back end loads libEGL with an instance and unloads it with the last one, and leaves its
// context current on the thread that used it. Mesa cannot finish a display whose context is still current,
// and once libEGL is gone nothing will: the software rasteriser's threads and memory stay behind for good.
// So libEGL is kept loaded for the process (before the first OpenGL ES instance), and each thread lets its
// context go once its devices and instances are gone. Any thread.
void keepEglLoaded();
void releaseThreadContexts();

// Grows before every call that may change what some texture holds or whether it exists (each member of a
// queue, the destroying of a texture or a device), whoever calls it, in any runtime. While it stays the same,
// no texture anywhere was written. Any thread.
uint64_t textureWrites();
// While one lives on this thread, submissions to a queue are not counted by textureWrites(): for work that
// only copies out of textures.
class UncountedSubmits {
 public:
  UncountedSubmits();
  ~UncountedSubmits();
  UncountedSubmits(const UncountedSubmits&) = delete;
  UncountedSubmits& operator=(const UncountedSubmits&) = delete;
};

namespace detail {
struct InstanceState;
}

class Device;

// The type of one of dawn.node's error objects (GPUValidationError …); Unknown for anything else.
ErrorType errorTypeOf(jsi::Runtime& runtime, const jsi::Value& error);

// A reference to one dawn.node object.
class Object {
 public:
  Object() = default;
  explicit operator bool() const { return object_ != nullptr; }
  jsi::Runtime& runtime() const;
  const jsi::Object& js() const { return *object_; }
  jsi::Value value() const;
  // The same JavaScript object.
  bool is(const Object& other) const;
  std::string label() const;

 protected:
  Object(std::shared_ptr<detail::InstanceState> instance, jsi::Object object);
  jsi::Value get(const char* name) const;
  jsi::Value call(const char* method, const jsi::Value* args = nullptr, size_t count = 0) const;
  // dawn.node's own method of the class, whatever replaced it since the module loaded.
  jsi::Value callOwn(const char* cls, const char* method, const jsi::Value* args = nullptr, size_t count = 0) const;
  // Calls a method that answers a promise and follows it; a synchronous throw is a rejection.
  Future watchCall(const char* method, const jsi::Value* args, size_t count, CallbackMode mode,
                   FutureCallback callback, const char* ownClass = nullptr) const;

  std::shared_ptr<detail::InstanceState> instance_;
  std::shared_ptr<jsi::Object> object_;

  friend class Instance;
  friend class Adapter;
  friend class Device;
  friend class CommandEncoder;
};

// A pending dawn.node operation. Copies refer to the same operation.
class Future {
 public:
  Future() = default;
  explicit operator bool() const { return state_ != nullptr; }
  bool settled() const;

 private:
  friend class Instance;
  friend class Object;
  friend struct detail::InstanceState;
  struct State;
  explicit Future(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class CommandBuffer : public Object {
  using Object::Object;
  friend class CommandEncoder;
};

class Texture : public Object {
 public:
  using Object::Object;
  // The WebGPU name of the format, e.g. "rgba8unorm".
  std::string format() const;
  uint32_t width() const;
  uint32_t height() const;
  // dawn.node's own destroy, whatever the object's `destroy` was replaced by.
  void destroy() const;
  friend class Device;
};

class Buffer : public Object {
 public:
  Buffer() = default;
  uint64_t size() const;
  std::string mapState() const;
  Future mapAsync(uint32_t mode, uint64_t offset, uint64_t size, CallbackMode callbackMode,
                  std::function<void(MapAsyncStatus, std::string_view message)> callback) const;
  // Valid until unmap or destroy; null when the range cannot be had.
  const uint8_t* getConstMappedRange(uint64_t offset, uint64_t size);
  void unmap();
  void destroy();

 private:
  using Object::Object;
  std::shared_ptr<jsi::ArrayBuffer> mapped_;
  friend class Device;
};

struct Origin3D {
  uint32_t x = 0, y = 0, z = 0;
};
struct Extent3D {
  uint32_t width = 0, height = 1, depthOrArrayLayers = 1;
};
struct TexelCopyTextureInfo {
  Texture texture;
  uint32_t mipLevel = 0;
  Origin3D origin;
};
struct TexelCopyBufferInfo {
  Buffer buffer;
  uint64_t offset = 0;
  uint32_t bytesPerRow = 0;
  uint32_t rowsPerImage = 0;
};

class CommandEncoder : public Object {
 public:
  using Object::Object;
  void copyTextureToBuffer(const TexelCopyTextureInfo& source, const TexelCopyBufferInfo& destination,
                           const Extent3D& size) const;
  CommandBuffer finish() const;
  friend class Device;
};

class Queue : public Object {
 public:
  using Object::Object;
  void submit(const std::vector<CommandBuffer>& commands) const;
  void writeTexture(const TexelCopyTextureInfo& destination, const void* data, size_t dataSize,
                    uint32_t bytesPerRow, uint32_t rowsPerImage, const Extent3D& size) const;
  // Hands the bytes over without copying them; they must not change while the buffer lives.
  void writeTexture(const TexelCopyTextureInfo& destination, std::shared_ptr<jsi::MutableBuffer> bytes,
                    uint32_t bytesPerRow, uint32_t rowsPerImage, const Extent3D& size) const;
  friend class Device;
};

struct BufferDescriptor {
  std::string label;
  uint32_t usage = 0;
  uint64_t size = 0;
  bool mappedAtCreation = false;
};

struct TextureDescriptor {
  std::string label;
  uint32_t usage = 0;
  Extent3D size;
  std::string format = "rgba8unorm";
  std::vector<std::string> viewFormats;
};

struct DeviceLostCallbackInfo {
  CallbackMode mode = CallbackMode::AllowSpontaneous;
  // The device is null when it was never made or is gone.
  std::function<void(const Device& device, DeviceLostReason, std::string_view message)> callback;
};

struct UncapturedErrorCallbackInfo {
  std::function<void(const Device& device, ErrorType, std::string_view message)> callback;
};

struct DeviceDescriptor {
  std::string label;
  std::vector<std::string> requiredFeatures;
  std::vector<std::pair<std::string, double>> requiredLimits;
  std::string defaultQueueLabel;
  DeviceLostCallbackInfo deviceLostCallbackInfo;
  UncapturedErrorCallbackInfo uncapturedErrorCallbackInfo;
};

class Device : public Object {
 public:
  using Object::Object;
  Buffer createBuffer(const BufferDescriptor& descriptor) const;
  Texture createTexture(const TextureDescriptor& descriptor) const;
  CommandEncoder createCommandEncoder() const;
  Queue getQueue() const;
  std::vector<std::string> features() const;
  bool hasFeature(std::string_view name) const;
  // One of the device's limits by its WebGPU name ("maxTextureDimension2D"); 0 when there is no such limit.
  double limit(const char* name) const;
  // Calls back a lost callback that may run spontaneously before it returns, as Dawn does.
  void destroy() const;
  // Process-unique, given when the device was made; 0 for a device not made through this layer.
  uint64_t serial() const;
  // dawn.node cannot lose a device on request: the device's lost callback is called now, with reason
  // Unknown and the message, as a loss from Dawn would call it; then the device is destroyed, and the
  // loss that destruction reports is not passed on a second time.
  void forceLoss(std::string_view message) const;
  friend class Adapter;
  friend class Instance;
};

class Adapter : public Object {
 public:
  using Object::Object;
  std::vector<std::string> features() const;
  bool hasFeature(std::string_view name) const;
  // The adapter's description, as dawn.node reports it.
  std::string description() const;
  // The device's lost callback also reports a failed creation (reason FailedCreation, no device).
  Future requestDevice(const DeviceDescriptor& descriptor, CallbackMode mode,
                       std::function<void(RequestDeviceStatus, Device, std::string_view message)> callback) const;
  friend class Instance;
};

struct RequestAdapterOptions {
  FeatureLevel featureLevel = FeatureLevel::Core;
  PowerPreference powerPreference = PowerPreference::Undefined;
  bool forceFallbackAdapter = false;
};

class Instance : public Object {
 public:
  Instance() = default;
  // Loads dawn.node into the runtime's Node side (once per runtime) and makes its GPU object with the
  // given flags ("backend=…", "enable-dawn-features=…", …). Throws std::runtime_error with the reason.
  static Instance create(tavrin::js::V8Runtime& runtime, const std::vector<std::string>& flags,
                         const std::string& addonPath = defaultAddonPath());

  Future requestAdapter(const RequestAdapterOptions& options, CallbackMode mode,
                        std::function<void(RequestAdapterStatus, Adapter, std::string_view message)> callback) const;

  // Follows a promise that dawn.node returned. A value that is not a pending promise settles at once.
  Future watch(const jsi::Value& promise, CallbackMode mode, FutureCallback callback) const;

  // One turn of the Node loop, then the callbacks of settled futures that allow it.
  void processEvents() const;
  // Turns the loop until the future settles (its callback runs inside) or the time-out in nanoseconds
  // passes; UINT64_MAX waits without limit. Callbacks of other futures allowed to run spontaneously may run.
  // `giveUp`, when given, is asked between turns: true ends the wait as a time-out does.
  WaitStatus waitAny(const Future& future, uint64_t timeoutNs, const std::function<bool()>& giveUp = nullptr) const;

  // dawn.node's class objects (GPUBuffer, GPUDevice, …) of this runtime.
  jsi::Object globals() const;

  // Futures followed and not yet called back.
  size_t pendingFutures() const;

  // Destroys every device made through this instance that still exists and is not lost (their lost callbacks
  // run).
  void destroyDevices() const;
  // Turns the loop until dawn.node has nothing outstanding, at most `turns` times; answers whether it got
  // there. dawn.node settles what is still owed (a map of a destroyed buffer) when its instance is
  // finalised, which it cannot do once its environment is going: that is a fatal error inside the addon.
  bool settleOutstanding(unsigned turns) const;

 private:
  using Object::Object;
};

}  // namespace wgpu
