#include "media/PlayerAudioDevice.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "media/AudioBackend.h"
#include "media/PlayerLiveAudio.h"
#include "runtime/SteadyClock.h"
#include "runtime/ThreadName.h"

namespace tavrin::player {
namespace {

constexpr const char* kNoBackend = "no audio backend started: ";
constexpr const char* kPlaybackList = "the playback devices could not be listed: ";
constexpr const char* kInputList = "the input devices could not be listed: ";
constexpr const char* kNoPlaybackId = "no playback device has the id ";
constexpr const char* kNoInputId = "no input device has the id ";
constexpr const char* kPlaybackOpen = "the playback device did not open: ";
constexpr const char* kPlaybackStart = "the playback device did not start: ";
constexpr const char* kInputOpen = "the input device did not open: ";
constexpr const char* kInputStart = "the input device did not start: ";
constexpr const char* kNoMicrophoneChannels = "the microphone has no live input channels to write";
constexpr uint32_t kCapturePiece = 8192;
// Below a sound server's own real-time threads, above every ordinary one; the shell asks rtkit for no more.
constexpr int kRealtimePriority = 20;

// The period and buffer asked of a system back end when the caller leaves them open. On a machine whose
// every core is busy, a device thread at a real-time priority keeps 10 ms periods in a 40 ms buffer whole;
// one that competes with every other thread needs 20 ms periods in an 80 ms buffer to break up no more
// often than paplay does at that latency (bench/media/ToneUnderLoadBench.cpp measures both).
struct Buffering {
  uint32_t periodsPerSecond;
  uint32_t periods;
};
constexpr Buffering kRealtimeBuffering{100, 4};
constexpr Buffering kOrdinaryBuffering{50, 4};

bool isCapture(AudioDirection direction) { return direction == AudioDirection::capture; }
const char* listFailure(AudioDirection direction) { return isCapture(direction) ? kInputList : kPlaybackList; }

std::string idText(const AudioBackend& backend, const std::string& id) { return std::string(backend.name()) + ":" + id; }

std::vector<PlayerAudioDeviceInfo> listWith(AudioBackend& backend, AudioDirection direction, std::string& error) {
  std::vector<PlayerAudioDeviceInfo> out;
  for (auto& device : backend.list(direction, error)) {
    out.push_back({idText(backend, device.id), std::move(device.name), device.isDefault});
  }
  if (!error.empty()) {
    error = listFailure(direction) + error;
    out.clear();
  }
  return out;
}

std::vector<PlayerAudioDeviceInfo> listKind(bool nullBackend, AudioDirection direction, std::string& error) {
  auto backend = startAudioBackend(nullBackend, error);
  if (!backend) {
    error = kNoBackend + error;
    return {};
  }
  return listWith(*backend, direction, error);
}

// The back end's own id of the device whose id text is wanted; empty for the default device.
bool findDevice(AudioBackend& backend, AudioDirection direction, const std::string& wanted, std::string& found,
                std::string& error) {
  found.clear();
  if (wanted.empty()) return true;
  for (const auto& device : backend.list(direction, error)) {
    if (idText(backend, device.id) == wanted) {
      found = device.id;
      return true;
    }
  }
  error = error.empty() ? (isCapture(direction) ? kNoInputId : kNoPlaybackId) + wanted : listFailure(direction) + error;
  return false;
}

struct Opened {
  std::unique_ptr<AudioBackend> backend;
  std::unique_ptr<BackendStream> stream;
  std::string id;  // id text of the device opened
};

bool openStream(bool nullBackend, AudioDirection direction, const std::string& wanted, uint32_t rate,
                uint32_t periodFrames, uint32_t periods, Opened& opened, std::string& error) {
  opened.backend = startAudioBackend(nullBackend, error);
  if (!opened.backend) {
    error = kNoBackend + error;
    return false;
  }
  std::string backendId;
  if (!findDevice(*opened.backend, direction, wanted, backendId, error)) return false;
  bool startFailed = false;
  opened.stream = opened.backend->open(direction, backendId, rate, periodFrames, periods, error, startFailed);
  if (!opened.stream) {
    const bool capture = isCapture(direction);
    error = (startFailed ? (capture ? kInputStart : kPlaybackStart) : (capture ? kInputOpen : kPlaybackOpen)) + error;
    return false;
  }
  // With no id the back end picked its default: the one it names, else the one it lists as default.
  if (backendId.empty()) backendId = opened.stream->device;
  if (backendId.empty()) {
    std::string ignored;
    auto devices = opened.backend->list(direction, ignored);
    auto chosen = std::find_if(devices.begin(), devices.end(), [](const auto& d) { return d.isDefault; });
    backendId = chosen != devices.end() ? chosen->id : std::string("default");
  }
  opened.id = idText(*opened.backend, backendId);
  return true;
}

thread_local bool tAudioThread = false;

// Runs `cycle` once a period on its own thread, never ahead of real time by more than the back end buffers.
class StreamThread {
 public:
  template <typename Fn>
  StreamThread(uint32_t rate, uint32_t frames, uint32_t periods, Fn cycle)
      : thread_([this, rate, frames, periods, cycle = std::move(cycle)]() mutable {
          nameThisThread("player-audio");
          tAudioThread = true;
          const auto step = std::chrono::nanoseconds(static_cast<int64_t>(frames * 1e9 / std::max(rate, 1u)));
          const auto ahead = step * (periods - 1);
          auto due = std::chrono::steady_clock::now();
          std::unique_lock lock(mutex_);
          while (!stop_) {
            lock.unlock();
            const bool running = cycle();
            lock.lock();
            if (!running) break;
            due += step;
            wake_.wait_until(lock, due - ahead, [this] { return stop_; });
          }
        }) {}

  ~StreamThread() {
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

// The calling thread at a real-time priority where the machine grants one (a capability, or a real-time
// limit for this user); elsewhere it stays as it was, and the back end's buffer must carry it.
bool takeRealtimePriority() {
  sched_param param{};
  param.sched_priority = kRealtimePriority;
  if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) return true;
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0) return false;
  param.sched_priority = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, kRealtimePriority));
  return sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

// Whether a device thread started from this one would get a real-time priority: asked of a thread that
// ends at once, which has this one's capabilities, limits and scheduling group.
bool realtimeGranted() {
  bool granted = false;
  std::thread([&granted] { granted = takeRealtimePriority(); }).join();
  return granted;
}

}  // namespace

struct PlayerAudioDevice::State {
  Render render;
  Underruns underruns;
  Options options;
  Opened opened;
  uint32_t bufferFrames = 0;
  uint32_t deviceSampleRate = 0;
  int64_t underrunThresholdNs = 0;
  int64_t lastPeriodNs = 0;  // device thread only
  std::atomic<int64_t> threadId{0};
  std::atomic<bool> realtime{false};
  std::atomic<bool> closing{false};
  std::atomic<bool> lost{false};  // the back end's notice and a failed transfer may both say so
  std::vector<float> buffer;             // one period, for our own device thread
  std::unique_ptr<StreamThread> thread;  // none where the back end's thread fills the device

  // Device thread, once per period: one period into out.
  void renderPeriod(float* out) {
    const int64_t now = steadyNanos();
    if (threadId.load(std::memory_order_relaxed) == 0) {
      // The null device only keeps time: it never needs to outrun the machine's other work.
      if (!options.nullBackend) realtime.store(takeRealtimePriority(), std::memory_order_relaxed);
      threadId.store(static_cast<int64_t>(syscall(SYS_gettid)), std::memory_order_release);
    }
    if (lastPeriodNs != 0 && now - lastPeriodNs > underrunThresholdNs && underruns) underruns(1);
    lastPeriodNs = now;
    if (options.onCallback) options.onCallback(options.callbackUser, bufferFrames, now);
    if (render) {
      render(out, bufferFrames, now);
    } else {
      std::fill(out, out + 2 * size_t{bufferFrames}, 0.0f);
    }
  }

  // Our own device thread, once per period; false once the device has gone.
  bool period() {
    renderPeriod(buffer.data());
    if (opened.stream->transfer(buffer.data(), bufferFrames)) return true;
    report(PlayerAudioDeviceEventKind::lost);
    return false;
  }

  // Any thread: the task copies what it needs, so it may outlive the device.
  void report(PlayerAudioDeviceEventKind kind) {
    if (!options.post || !options.onEvent || closing.load()) return;
    if (kind == PlayerAudioDeviceEventKind::lost && lost.exchange(true)) return;
    options.post([onEvent = options.onEvent, event = PlayerAudioDeviceEvent{kind, opened.id}] { onEvent(event); });
  }
};

bool onPlayerAudioThread() { return tAudioThread; }

std::vector<PlayerAudioDeviceInfo> PlayerAudioDevice::list(bool nullBackend, std::string& error) {
  return listKind(nullBackend, AudioDirection::playback, error);
}

std::vector<PlayerAudioDeviceInfo> PlayerAudioDevice::listInputs(bool nullBackend, std::string& error) {
  return listKind(nullBackend, AudioDirection::capture, error);
}

std::unique_ptr<PlayerAudioDevice> PlayerAudioDevice::open(Render render, Underruns underruns, double sampleRate,
                                                           Options options, std::string& error) {
  error.clear();
  auto state = std::make_unique<State>();
  const auto rate = static_cast<uint32_t>(sampleRate);
  uint32_t periodFrames = options.periodFrames, periods = 0;
  if (periodFrames == 0 && !options.nullBackend) {
    const Buffering buffering = realtimeGranted() ? kRealtimeBuffering : kOrdinaryBuffering;
    periodFrames = std::max(rate / buffering.periodsPerSecond, 1u);
    periods = buffering.periods;
  }
  if (!openStream(options.nullBackend, AudioDirection::playback, options.id, rate, periodFrames, periods,
                  state->opened, error)) {
    return nullptr;
  }
  const BackendStream& stream = *state->opened.stream;
  state->bufferFrames = stream.periodFrames;
  state->deviceSampleRate = stream.rate;
  const uint32_t thresholdRate = stream.rate ? stream.rate : std::max(rate, 1u);
  state->underrunThresholdNs = static_cast<int64_t>(uint64_t{std::max(stream.periods, 1u)} * stream.periodFrames *
                                                    1'000'000'000ull / thresholdRate);
  state->render = std::move(render);
  state->underruns = std::move(underruns);
  state->options = std::move(options);
  State* raw = state.get();
  state->opened.stream->setNoticeHandler([raw](BackendNotice notice) {
    raw->report(notice == BackendNotice::rerouted ? PlayerAudioDeviceEventKind::defaultChanged
                                                  : PlayerAudioDeviceEventKind::lost);
  });
  if (!state->opened.stream->fillOnOwnThread([raw](float* out) { raw->renderPeriod(out); })) {
    state->buffer.assign(size_t{state->bufferFrames} * 2, 0.0f);
    state->thread = std::make_unique<StreamThread>(rate, stream.periodFrames, stream.periods, [raw] { return raw->period(); });
  }
  return std::make_unique<PlayerAudioDevice>(std::move(state));
}

PlayerAudioDevice::PlayerAudioDevice(std::unique_ptr<State> state) : state_(std::move(state)) {}

PlayerAudioDevice::~PlayerAudioDevice() {
  state_->closing.exchange(true);
  state_->opened.stream->setNoticeHandler(nullptr);
  state_->opened.stream->interrupt();
  state_->thread.reset();
}

const std::string& PlayerAudioDevice::id() const { return state_->opened.id; }
const char* PlayerAudioDevice::backend() const { return state_->opened.backend->name(); }
uint32_t PlayerAudioDevice::bufferFrames() const { return state_->bufferFrames; }
uint32_t PlayerAudioDevice::deviceSampleRate() const { return state_->deviceSampleRate; }
int64_t PlayerAudioDevice::threadId() const { return state_->threadId.load(std::memory_order_acquire); }
bool PlayerAudioDevice::realtime() const {
  return threadId() != 0 && state_->realtime.load(std::memory_order_relaxed);
}
int64_t PlayerAudioDevice::underrunThresholdNs() const { return state_->underrunThresholdNs; }
void PlayerAudioDevice::simulate(PlayerAudioDeviceEventKind kind) { state_->report(kind); }

struct PlayerMicrophone::State {
  Opened opened;
  uint32_t slot = 0;
  PlayerLiveAudio* liveAudio = nullptr;
  std::vector<float> buffer;
  std::unique_ptr<StreamThread> thread;
};

std::unique_ptr<PlayerMicrophone> PlayerMicrophone::open(double sampleRate, Options options, std::string& error) {
  error.clear();
  if (!options.liveAudio || PlayerLiveAudio::check(options.slot, 2, nullptr, 0)) {
    error = kNoMicrophoneChannels;
    return nullptr;
  }
  auto state = std::make_unique<State>();
  const auto rate = static_cast<uint32_t>(sampleRate);
  if (!openStream(options.nullBackend, AudioDirection::capture, options.id, rate, 0, 0, state->opened, error)) {
    return nullptr;
  }
  state->slot = options.slot;
  state->liveAudio = options.liveAudio;
  const BackendStream& stream = *state->opened.stream;
  const uint32_t frames = std::min(stream.periodFrames, kCapturePiece);
  state->buffer.assign(size_t{frames} * 2, 0.0f);
  State* raw = state.get();
  state->thread = std::make_unique<StreamThread>(rate, frames, 1, [raw, frames] {
    if (!raw->opened.stream->transfer(raw->buffer.data(), frames)) return false;
    raw->liveAudio->write(raw->slot, 2, raw->buffer.data(), frames, static_cast<uint64_t>(steadyNanos()));
    return true;
  });
  return std::make_unique<PlayerMicrophone>(std::move(state));
}

PlayerMicrophone::PlayerMicrophone(std::unique_ptr<State> state) : state_(std::move(state)) {}

PlayerMicrophone::~PlayerMicrophone() {
  state_->opened.stream->interrupt();
  state_->thread.reset();
  state_->liveAudio->write(state_->slot, 2, nullptr, 0, 0);
}

const std::string& PlayerMicrophone::id() const { return state_->opened.id; }

}  // namespace tavrin::player
