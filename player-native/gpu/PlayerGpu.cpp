/*
 * Brings the GPU up lazily for one runtime and turns requests into adapters and devices. The back
 * end is probed once for the whole process under a lock; instance() then builds the runtime's own
 * instance from that choice and the fixed toggles. createDevice() goes through adapter(), and
 * adapter() through instance(), so the first request of either kind pays for the start. Each
 * device gets a lost callback that records the loss in shared state before the caller hears of it,
 * and liveDevice() reads that state. After shutdown() the same path answers empty.
 */
#include "gpu/PlayerGpu.h"

#include "gpu/DiscoveryLog.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "tavrin/js/V8Runtime.h"

namespace tavrin::player {

namespace {

constexpr const char* kWarn = "warn";
constexpr const char* kNoAdapter = "no adapter";
constexpr const char* kDeviceRequestFailed = "the device request failed";
// Turns of the Node loop a shutdown gives dawn.node to settle what its destroyed devices still owe.
constexpr unsigned kShutdownTurns = 10000;

const std::vector<std::string> kEnabledToggles = {"lazy_clear_resource_on_first_use"};
// Naming these as disabled keeps Dawn's validation and robust access switched on and its unsafe
// APIs off.
const std::vector<std::string> kDisabledToggles = {"skip_validation", "disable_robustness", "allow_unsafe_apis"};

// The script's time limit stands still while the JS thread waits on the GPU's own work (set-up, adapter and
// device requests): loading the WebGPU addon and bringing up Vulkan took over ten seconds on a
// busy machine, and the call cut off inside it left the program's adapter request pending for good.
class HeldTimeLimit {
 public:
  // Holds nest: on a first createDevice() its own, adapter()'s and instance()'s are alive at once.
  // A null runtime makes both ends do nothing.
  explicit HeldTimeLimit(js::V8Runtime* runtime) : runtime_(runtime) {
    if (runtime_) runtime_->holdTimeLimit();
  }
  ~HeldTimeLimit() {
    if (runtime_) runtime_->releaseTimeLimit();
  }
  // A copy would release the limit twice for one hold.
  HeldTimeLimit(const HeldTimeLimit&) = delete;
  HeldTimeLimit& operator=(const HeldTimeLimit&) = delete;

 private:
  js::V8Runtime* runtime_;
};

// Guards gBackend, which all runtimes of the process share; type Undefined means that no probe has
// finished yet.
std::mutex gBackendLock;
PlayerGpu::Backend gBackend;

// The comma goes before each name but the first: {"a", "b"} gives "a,b", one name stays bare and
// an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ",") + name;
  return out;
}

// Any type but Vulkan, Undefined included, selects OpenGL ES, so chooseBackend() has to come
// first.
std::vector<std::string> instanceFlags(const PlayerGpu::Backend& backend) {
  return {backend.type == wgpu::BackendType::Vulkan ? "backend=vulkan" : "backend=opengles",
          "enable-dawn-features=" + joined(kEnabledToggles), "disable-dawn-features=" + joined(kDisabledToggles)};
}

// Asks Vulkan for a core adapter once per process; the probe's instance goes with it.
void chooseBackend(js::V8Runtime& runtime, const std::string& addonPath) {
  // Held through the whole probe, so a second runtime waits for the answer instead of probing as
  // well. If the probe throws, the type stays Undefined and the next runtime's attempt probes
  // again.
  std::lock_guard lock(gBackendLock);
  if (gBackend.type != wgpu::BackendType::Undefined) return;
  gpu::QuietDiscovery quiet;
  std::string egl = eglPlatformToSet([](const char* name) { return std::getenv(name); });
  if (!egl.empty()) setenv("EGL_PLATFORM", egl.c_str(), 0);
  wgpu::Instance vulkan = wgpu::Instance::create(runtime, {"backend=vulkan"}, addonPath);
  auto found = std::make_shared<bool>(false);
  wgpu::Future future = vulkan.requestAdapter(
      {wgpu::FeatureLevel::Core, wgpu::PowerPreference::HighPerformance, false}, wgpu::CallbackMode::WaitAnyOnly,
      [found](wgpu::RequestAdapterStatus status, wgpu::Adapter adapter, std::string_view) {
        *found = status == wgpu::RequestAdapterStatus::Success && adapter;
      });
  vulkan.waitAny(future, UINT64_MAX);
  // A wait that ends without the callback having run counts as no adapter: found is still false
  // and the process settles on OpenGL ES.
  gBackend = *found ? PlayerGpu::Backend{wgpu::BackendType::Vulkan, wgpu::FeatureLevel::Core}
                    : PlayerGpu::Backend{wgpu::BackendType::OpenGLES, wgpu::FeatureLevel::Compatibility};
}

// Mode 1 adds the sync-fd fence and mode 2 the Vulkan semaphore fence; any other value gets the
// memory features alone. The lists are static because a reference to them is returned.
const std::vector<std::string>& extraFeatures(int frameFenceMode) {
  static const std::vector<std::string> none = {"shared-texture-memory-dma-buf", "shared-texture-memory-opaque-fd"};
  static const std::vector<std::string> syncFd = {"shared-texture-memory-dma-buf", "shared-texture-memory-opaque-fd",
                                                  "shared-fence-sync-fd"};
  static const std::vector<std::string> semaphore = {"shared-texture-memory-dma-buf",
                                                     "shared-texture-memory-opaque-fd",
                                                     "shared-fence-vk-semaphore-opaque-fd"};
  return frameFenceMode == 1 ? syncFd : frameFenceMode == 2 ? semaphore : none;
}

}  // namespace

// A variable set to an empty string counts as unset: DISPLAY=":0" gives an empty result, while
// DISPLAY="" with the other two unset gives "surfaceless".
std::string eglPlatformToSet(const std::function<const char*(const char*)>& getenv) {
  auto set = [&](const char* name) {
    const char* value = getenv(name);
    return value && *value;
  };
  if (set("EGL_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY")) return {};
  return "surfaceless";
}

// Does no GPU work. The loss counter is a shared atomic because the lost callbacks hold it too and
// may run after this object is gone.
PlayerGpu::PlayerGpu(js::V8Runtime& runtime, bool testAdapter, WarnFunction warn, int frameFenceMode,
                     const std::string& addonPath)
    : runtime_(&runtime),
      addonPath_(addonPath),
      testAdapter_(testAdapter),
      warn_(std::move(warn)),
      frameFenceMode_(frameFenceMode),
      devicesLost_(std::make_shared<std::atomic<uint64_t>>(0)) {}

// Lets go of this object's references only. A device's LostForward keeps its own hold on the
// counter and the lost flag and its own copy of the warn function, so a loss reported later still
// finds them.
PlayerGpu::~PlayerGpu() {
  devicesLost_.reset();
  lostState_.reset();
  adopted_.reset();
  instanceHook_ = nullptr;
  instance_ = wgpu::Instance();
  warn_ = nullptr;
}

void PlayerGpu::shutdown() noexcept {
  // Marked as tried even if it never was, so that a later instance() returns the empty instance
  // instead of building one.
  instanceTried_ = true;
  instanceHook_ = nullptr;
  adopted_.reset();
  // Without an instance nothing is owed, and the runtime may already be gone (a holder that outlived it).
  if (!instance_) return;
  // Destroying and settling are caught separately: a failed destroy must not skip the settling,
  // and an exception leaving this noexcept function would end the process.
  try {
    instance_.destroyDevices();
  } catch (...) {
    // A device whose destroy failed (an allocation, the runtime's own error) goes with its instance.
  }
  try {
    HeldTimeLimit held(runtime_);
    instance_.settleOutstanding(kShutdownTurns);
  } catch (...) {
    // A runtime that cannot run any more (terminating, out of memory) settles nothing here.
  }
  // Dropped only after the settling, which runs on this very instance.
  instance_ = wgpu::Instance();
}

PlayerGpu::Backend PlayerGpu::backend() {
  std::lock_guard lock(gBackendLock);
  return gBackend;
}

const std::vector<std::string>& PlayerGpu::enabledToggles() { return kEnabledToggles; }
const std::vector<std::string>& PlayerGpu::disabledToggles() { return kDisabledToggles; }

wgpu::Instance PlayerGpu::instance() {
  if (instanceTried_) return instance_;
  // Set before the attempt, so a failure is final: later calls return the empty instance at once,
  // and adapter() reports the kept error text.
  instanceTried_ = true;
  try {
    HeldTimeLimit held(runtime_);
    chooseBackend(*runtime_, addonPath_);
    if (backend().type == wgpu::BackendType::OpenGLES) wgpu::keepEglLoaded();
    instance_ = wgpu::Instance::create(*runtime_, instanceFlags(backend()), addonPath_);
  } catch (const std::exception& e) {
    instanceError_ = e.what();
  }
  // Outside the try block and the held limit: what the hook throws reaches the caller and is not
  // taken for a failed instance.
  if (instance_ && instanceHook_) instanceHook_(instance_);
  return instance_;
}

// Whichever comes second, the hook or the instance, triggers the call. An empty function just
// removes the hook.
void PlayerGpu::setInstanceHook(std::function<void(const wgpu::Instance&)> hook) {
  instanceHook_ = std::move(hook);
  if (instance_ && instanceHook_) instanceHook_(instance_);
}

// Success means only that the future completed; whether the request itself worked is in what its
// callback stored.
bool PlayerGpu::wait(const wgpu::Future& future, uint64_t timeoutNs) {
  HeldTimeLimit held(runtime_);
  return instance_ && instance_.waitAny(future, timeoutNs) == wgpu::WaitStatus::Success;
}

// False covers a missing instance, a time-out and a passed limit alike; a caller that must tell
// them apart asks timeLimitPassed() afterwards, as the texture read-back does.
bool PlayerGpu::waitWithinLimit(const wgpu::Future& future, uint64_t timeoutNs) {
  return instance_ &&
         instance_.waitAny(future, timeoutNs, [this] { return timeLimitPassed(); }) == wgpu::WaitStatus::Success;
}

bool PlayerGpu::timeLimitPassed() const { return runtime_ && runtime_->timeLimitPassed(); }

wgpu::Adapter PlayerGpu::adapter() {
  // The runtime's first request brings the GPU up (the back end's discovery); each later one makes a new
  // adapter of the back end's on the meter, or a program asking in a loop would hold its limit still for
  // good. The limit passing inside a request ends the script when the request has returned.
  std::optional<HeldTimeLimit> held;
  // The optional keeps the hold until this function returns, so it covers both making the instance
  // and the first request. Under createDevice() that method's own hold covers later requests too.
  if (!adapterAsked_) held.emplace(runtime_);
  adapterAsked_ = true;
  gpu::QuietDiscovery quiet;
  // With a message the text reads "a GPU adapter is unavailable: message"; without one it ends
  // before the colon.
  auto unavailable = [this](const std::string& message) {
    if (!warn_) return;
    std::string text = std::string(testAdapter_ ? "the test adapter" : "a GPU adapter") + " is unavailable";
    if (!message.empty()) text += ": " + message;
    warn_(kWarn, text);
  };
  if (!instance()) {
    unavailable(instanceError_);
    return {};
  }
  wgpu::RequestAdapterOptions options;
  // Has to match the back end the instance was built for: Core on Vulkan, Compatibility on OpenGL
  // ES.
  options.featureLevel = backend().featureLevel;
  if (testAdapter_) {
    options.forceFallbackAdapter = true;
  } else {
    options.powerPreference = wgpu::PowerPreference::HighPerformance;
  }
  struct Answer {
    wgpu::Adapter adapter;
    std::string message;
  };
  // Shared with the callback, which may outlive this call when the wait is cut short.
  auto answer = std::make_shared<Answer>();
  wgpu::Future future = instance_.requestAdapter(
      options, wgpu::CallbackMode::WaitAnyOnly,
      [answer](wgpu::RequestAdapterStatus status, wgpu::Adapter adapter, std::string_view message) {
        if (status == wgpu::RequestAdapterStatus::Success) {
          answer->adapter = std::move(adapter);
        } else {
          answer->message = message;
        }
      });
  // A refused request also completes its future, so the wait alone proves nothing; the adapter
  // must be there as well.
  if (!instance_ || instance_.waitAny(future, UINT64_MAX) != wgpu::WaitStatus::Success || !answer->adapter) {
    unavailable(answer->message);
    return {};
  }
  return answer->adapter;
}

// The caller's features stay in even when the adapter lacks them, which leaves the verdict to the
// device request. With mode 1, a caller list of only "shared-texture-memory-dma-buf" and an
// adapter that has that and "shared-fence-sync-fd", the dma-buf name is not doubled, the opaque-fd
// one is skipped and the fence is appended.
std::vector<std::string> PlayerGpu::requiredFeatures(const std::vector<std::string>& callerFeatures,
                                                     int frameFenceMode,
                                                     const std::function<bool(std::string_view)>& adapterHas) {
  std::vector<std::string> features = callerFeatures;
  for (const std::string& extra : extraFeatures(frameFenceMode)) {
    if (!adapterHas(extra)) continue;
    if (std::find(features.begin(), features.end(), extra) != features.end()) continue;
    features.push_back(extra);
  }
  return features;
}

// Writes the error text only when it returns an empty device.
wgpu::Device PlayerGpu::createDevice(const wgpu::DeviceDescriptor& descriptor, std::string& error) {
  HeldTimeLimit held(runtime_);
  wgpu::Adapter chosen = adapter();
  if (!chosen) {
    error = kNoAdapter;
    return {};
  }
  wgpu::DeviceDescriptor request = descriptor;
  request.requiredFeatures = requiredFeatures(descriptor.requiredFeatures, frameFenceMode_,
                                              [&chosen](std::string_view name) { return chosen.hasFeature(name); });
  auto lost = std::make_shared<LostState>();
  // Holds shared pointers and copies but not this object, since the device may outlive it.
  auto forward = std::make_shared<LostForward>(LostForward{descriptor.deviceLostCallbackInfo, lost, devicesLost_, warn_});
  request.deviceLostCallbackInfo.callback = [forward](const wgpu::Device& device, wgpu::DeviceLostReason reason,
                                                      std::string_view message) {
    forwardDeviceLost(device, reason, message, *forward);
  };
  struct Answer {
    wgpu::RequestDeviceStatus status = wgpu::RequestDeviceStatus::Error;
    wgpu::Device device;
    std::string message;
  };
  auto answer = std::make_shared<Answer>();
  wgpu::Future future = chosen.requestDevice(
      request, wgpu::CallbackMode::WaitAnyOnly,
      [answer](wgpu::RequestDeviceStatus status, wgpu::Device device, std::string_view message) {
        answer->status = status;
        answer->device = std::move(device);
        answer->message = message;
      });
  if (wait(future, UINT64_MAX) && answer->status == wgpu::RequestDeviceStatus::Success && answer->device) {
    ++devicesCreated_;
    // Replaced only on success, so a failed request leaves the earlier device's flag in place.
    // liveDevice() judges the adopted device by this flag, so the adopted device has to be the one
    // created last.
    lostState_ = lost;
    return answer->device;
  }
  error = answer->message.empty() ? kDeviceRequestFailed : answer->message;
  return {};
}

// Kept weakly: adopting does not keep the device alive.
void PlayerGpu::adoptDevice(std::shared_ptr<rnwgpu::GPUDevice> device) { adopted_ = device; }

// Empty when nothing was adopted, when the last holder has let the device go, or once its loss was
// recorded.
std::shared_ptr<rnwgpu::GPUDevice> PlayerGpu::liveDevice() {
  auto device = adopted_.lock();
  if (device && lostState_ && !lostState_->lost.load()) return device;
  return {};
}

PlayerGpu::Stats PlayerGpu::stats() const { return {devicesCreated_, devicesLost_ ? devicesLost_->load() : 0}; }

// The flag is set first and the caller's callback runs last, so that callback already sees the
// device as lost.
void PlayerGpu::forwardDeviceLost(const wgpu::Device& device, wgpu::DeviceLostReason reason,
                                  std::string_view message, const LostForward& forward) {
  if (forward.lost) forward.lost->lost.store(true);
  // A device that failed to be created was never counted as created, so it is not counted as lost
  // either. A destroyed one is counted but gives no warning, being an expected end.
  if (reason != wgpu::DeviceLostReason::FailedCreation) {
    if (forward.devicesLost) forward.devicesLost->fetch_add(1);
    if (reason != wgpu::DeviceLostReason::Destroyed && forward.warn) {
      std::string text = "the GPU device was lost (";
      text += reason == wgpu::DeviceLostReason::CallbackCancelled ? "callback cancelled" : "unknown";
      text += "): ";
      text += message;
      forward.warn(kWarn, text);
    }
  }
  if (forward.caller.callback) forward.caller.callback(device, reason, message);
}

}  // namespace tavrin::player
