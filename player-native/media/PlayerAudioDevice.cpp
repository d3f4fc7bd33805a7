#include "media/PlayerAudioDevice.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "media/PlayerLiveAudio.h"

namespace tavrin::player {
namespace {

constexpr const char* kNoBackend = "no audio backend started: no back end is available";
constexpr const char* kNoPlaybackId = "no playback device has the id ";
constexpr const char* kNoInputId = "no input device has the id ";
constexpr const char* kNoMicrophoneChannels = "the microphone has no live input channels to write";
constexpr const char* kNullBackend = "Null";
constexpr const char* kNullDeviceId = "Null:0";
constexpr uint32_t kCapturePiece = 8192;

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Only the null back end is built: any other request finds no back end to start.
bool startBackend(bool nullBackend, std::string& error) {
  if (nullBackend) return true;
  error = kNoBackend;
  return false;
}

std::vector<PlayerAudioDeviceInfo> listKind(bool nullBackend, std::string& error, const char* name) {
  error.clear();
  if (!startBackend(nullBackend, error)) return {};
  return {PlayerAudioDeviceInfo{kNullDeviceId, name, true}};
}

// The id the device will report: the default device, or the listed device whose id text matches exactly.
bool findDevice(const std::vector<PlayerAudioDeviceInfo>& devices, const std::string& wanted, const char* missing,
                std::string& id, std::string& error) {
  if (wanted.empty()) {
    id = devices.empty() ? std::string() : devices.front().id;
    return true;
  }
  for (const auto& device : devices) {
    if (device.id == wanted) {
      id = device.id;
      return true;
    }
  }
  error = missing + wanted;
  return false;
}

// A thread that calls `period` every `frames` frames of real time at `rate`, as the null back end does.
class PeriodThread {
 public:
  template <typename Fn>
  PeriodThread(double rate, uint32_t frames, Fn period)
      : thread_([this, rate, frames, period = std::move(period)]() mutable {
          const auto step = std::chrono::nanoseconds(static_cast<int64_t>(frames * 1e9 / rate));
          auto due = std::chrono::steady_clock::now();
          std::unique_lock lock(mutex_);
          while (!stop_) {
            lock.unlock();
            period();
            lock.lock();
            due += step;
            wake_.wait_until(lock, due, [this] { return stop_; });
          }
        }) {}

  ~PeriodThread() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace

struct PlayerAudioDevice::State {
  Render render;
  Options options;
  std::string id;
  std::string backend = kNullBackend;
  uint32_t bufferFrames = 0;
  uint32_t deviceSampleRate = 0;
  int64_t underrunThresholdNs = 0;
  int64_t lastCallbackNs = 0;  // device thread
  std::atomic<int64_t> threadId{0};
  std::atomic<uint64_t> underruns{0};
  std::atomic<bool> closing{false};
  std::vector<float> buffer;
  std::unique_ptr<PeriodThread> thread;

  // Device thread, once per period.
  void period() {
    const int64_t now = steadyNanos();
    if (threadId.load(std::memory_order_relaxed) == 0) {
      threadId.store(static_cast<int64_t>(syscall(SYS_gettid)), std::memory_order_release);
    }
    if (lastCallbackNs != 0 && now - lastCallbackNs > underrunThresholdNs) {
      underruns.fetch_add(1, std::memory_order_relaxed);
    }
    lastCallbackNs = now;
    if (options.onCallback) options.onCallback(options.callbackUser, bufferFrames, now);
    if (render) render(buffer.data(), bufferFrames, now);
  }

  // Any thread: the task copies what it needs, so it may outlive the device.
  void report(PlayerAudioDeviceEventKind kind) {
    if (!options.post || !options.onEvent) return;
    if (kind == PlayerAudioDeviceEventKind::lost && closing.load()) return;
    options.post([onEvent = options.onEvent, event = PlayerAudioDeviceEvent{kind, id}] { onEvent(event); });
  }
};

std::vector<PlayerAudioDeviceInfo> PlayerAudioDevice::list(bool nullBackend, std::string& error) {
  return listKind(nullBackend, error, "Null Playback Device");
}

std::vector<PlayerAudioDeviceInfo> PlayerAudioDevice::listInputs(bool nullBackend, std::string& error) {
  return listKind(nullBackend, error, "Null Capture Device");
}

std::unique_ptr<PlayerAudioDevice> PlayerAudioDevice::open(Render render, double sampleRate, Options options,
                                                           std::string& error) {
  error.clear();
  auto devices = list(options.nullBackend, error);
  if (!error.empty()) return nullptr;
  auto state = std::make_unique<State>();
  if (!findDevice(devices, options.id, kNoPlaybackId, state->id, error)) return nullptr;
  const auto rate = static_cast<uint32_t>(sampleRate);
  state->deviceSampleRate = rate;
  state->bufferFrames = options.periodFrames ? options.periodFrames : std::max<uint32_t>(rate / 100, 1);
  state->underrunThresholdNs = static_cast<int64_t>(state->bufferFrames * 1e9 / (rate ? rate : sampleRate));
  state->buffer.assign(size_t{state->bufferFrames} * 2, 0.0f);
  state->render = std::move(render);
  state->options = std::move(options);
  State* raw = state.get();
  state->thread = std::make_unique<PeriodThread>(rate, state->bufferFrames, [raw] { raw->period(); });
  return std::make_unique<PlayerAudioDevice>(std::move(state));
}

PlayerAudioDevice::PlayerAudioDevice(std::unique_ptr<State> state) : state_(std::move(state)) {}

PlayerAudioDevice::~PlayerAudioDevice() {
  state_->closing.exchange(true);
  state_->thread.reset();
}

const std::string& PlayerAudioDevice::id() const { return state_->id; }
const std::string& PlayerAudioDevice::backend() const { return state_->backend; }
uint32_t PlayerAudioDevice::bufferFrames() const { return state_->bufferFrames; }
uint32_t PlayerAudioDevice::deviceSampleRate() const { return state_->deviceSampleRate; }
int64_t PlayerAudioDevice::threadId() const { return state_->threadId.load(std::memory_order_acquire); }
uint64_t PlayerAudioDevice::underruns() const { return state_->underruns.load(std::memory_order_relaxed); }
void PlayerAudioDevice::simulate(PlayerAudioDeviceEventKind kind) { state_->report(kind); }

struct PlayerMicrophone::State {
  std::string id;
  uint32_t slot = 0;
  PlayerLiveAudio* liveAudio = nullptr;
  std::vector<float> silence;
  std::unique_ptr<PeriodThread> thread;
};

std::unique_ptr<PlayerMicrophone> PlayerMicrophone::open(double sampleRate, Options options, std::string& error) {
  error.clear();
  if (!options.liveAudio || PlayerLiveAudio::check(options.slot, 2, nullptr, 0)) {
    error = kNoMicrophoneChannels;
    return nullptr;
  }
  auto devices = PlayerAudioDevice::listInputs(options.nullBackend, error);
  if (!error.empty()) return nullptr;
  auto state = std::make_unique<State>();
  if (!findDevice(devices, options.id, kNoInputId, state->id, error)) return nullptr;
  state->slot = options.slot;
  state->liveAudio = options.liveAudio;
  const auto rate = static_cast<uint32_t>(sampleRate);
  const uint32_t frames = std::min<uint32_t>(std::max<uint32_t>(rate / 100, 1), kCapturePiece);
  // The null back end captures silence.
  state->silence.assign(size_t{frames} * 2, 0.0f);
  State* raw = state.get();
  state->thread = std::make_unique<PeriodThread>(rate, frames, [raw, frames] {
    raw->liveAudio->write(raw->slot, 2, raw->silence.data(), frames, static_cast<uint64_t>(steadyNanos()));
  });
  return std::make_unique<PlayerMicrophone>(std::move(state));
}

PlayerMicrophone::PlayerMicrophone(std::unique_ptr<State> state) : state_(std::move(state)) {}

PlayerMicrophone::~PlayerMicrophone() {
  state_->thread.reset();
  state_->liveAudio->write(state_->slot, 2, nullptr, 0, 0);
}

const std::string& PlayerMicrophone::id() const { return state_->id; }

}  // namespace tavrin::player
