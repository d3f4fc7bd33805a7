#pragma once
// The program's one way to the audio side: the global `__tavrinAudioNative`, the host-wide operations behind
// it (engines, the master gain and peak, the device input, live input) and the registry of capture platforms.

#include <jsi/jsi.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audiohost/HostMixer.h"
#include "binding/EngineBinding.h"
#include "binding/JsCallScheduler.h"
#include "binding/ValueAccessor.h"

namespace tavrin::binding {

namespace jsi = facebook::jsi;

struct LiveInputPort {
  std::string id;
  std::string name;
};

// A device-capture back end that writes into the mixer's live input.
class LiveInputPlatform {
 public:
  virtual ~LiveInputPlatform() = default;
  virtual bool start(std::shared_ptr<host::LiveInput> input, const std::string& deviceId, std::uint32_t channels) = 0;
  // Called before every start: harmless when nothing captures.
  virtual void stop() = 0;
  virtual std::vector<LiveInputPort> list() = 0;
};

// The process-wide registry of the capture platform. Nothing registers one in this system.
class LiveInputPlatforms {
 public:
  static std::shared_ptr<LiveInputPlatform> get();
};

struct LiveInputStats {
  std::uint64_t frames = 0;
  std::uint64_t overflows = 0;
  std::uint64_t underflows = 0;
  bool lost = false;
};

// JS thread. Every refusal is a BindingError whose text names the function.
class AudioNativeHost {
 public:
  using PlatformSource = std::function<std::shared_ptr<LiveInputPlatform>()>;
  static constexpr std::uint32_t kMaxDeviceIdBytes = 512;
  static constexpr double kMaxSampleRate = 192000;

  explicit AudioNativeHost(PlatformSource platforms);

  std::shared_ptr<EngineBinding> createEngine(const ValueAccessor& options);
  void setOutputGain(const ValueAccessor& gain);
  double readOutputPeak();
  void setHostInputEnabled(const ValueAccessor& enabled);
  bool startLiveInput(const ValueAccessor& options);
  void stopLiveInput();
  std::vector<LiveInputPort> listLiveInputs();
  LiveInputStats readLiveInputStats() const;

  const std::shared_ptr<host::HostMixer>& hostMixer() const noexcept { return mixer; }

 private:
  std::shared_ptr<host::HostMixer> mixer;
  PlatformSource platforms;
};

// JS thread: defines `__tavrinAudioNative` on the global object and returns the mixer of its new host. The
// global's functions hold their state weakly: when `state` is given it receives that state, for an owner that
// keeps it exactly as long as the runtime (the object itself keeps it too, while it lives).
std::shared_ptr<host::HostMixer> installAudioNative(jsi::Runtime& runtime, std::shared_ptr<JsCallScheduler> scheduler,
                                                    std::shared_ptr<void>* state = nullptr);

}  // namespace tavrin::binding
