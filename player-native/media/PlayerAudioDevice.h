#pragma once
// Playback and capture devices with stable text ids ("<back end>:<device id>"), and the back end's notices
// turned into device events for the JS thread. Back ends: the null one (silence in real time, no hardware)
// when asked for, else PulseAudio when a server answers, else ALSA.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::player {

class PlayerLiveAudio;

// True on a thread that runs device periods (playback or capture), where the output tap and the live-audio
// callbacks run: nothing there may wait for a player's teardown. Any thread.
bool onPlayerAudioThread();

struct PlayerAudioDeviceInfo {
  std::string id;
  std::string name;
  bool isDefault = false;
};

enum class PlayerAudioDeviceEventKind : uint32_t { lost = 0, defaultChanged = 1 };

struct PlayerAudioDeviceEvent {
  PlayerAudioDeviceEventKind kind = PlayerAudioDeviceEventKind::lost;
  std::string id;
};

class PlayerAudioDevice {
 public:
  using Task = std::function<void()>;
  // Device thread: fills frames of interleaved stereo at the requested rate; time of the first frame in ns.
  using Render = std::function<void(float* interleaved, uint32_t frames, int64_t timeNs)>;
  // Device thread: periods that came later than the back end's whole buffer lasts.
  using Underruns = std::function<void(uint64_t count)>;

  struct Options {
    bool nullBackend = false;
    std::string id;             // empty: the default device
    uint32_t periodFrames = 0;  // 0: the back end decides
    std::function<bool(Task)> post;                              // hands a task to the JS thread
    std::function<void(const PlayerAudioDeviceEvent&)> onEvent;  // JS thread
    void (*onCallback)(void* user, uint32_t frames, int64_t timeNs) = nullptr;  // device thread, every period
    void* callbackUser = nullptr;
    PlayerLiveAudio* liveAudio = nullptr;
  };

  struct State;

  // Caller's thread. A non-empty error means the listing failed.
  static std::vector<PlayerAudioDeviceInfo> list(bool nullBackend, std::string& error);
  static std::vector<PlayerAudioDeviceInfo> listInputs(bool nullBackend, std::string& error);
  // Caller's thread. Empty with the reason in error when the device did not open and start.
  static std::unique_ptr<PlayerAudioDevice> open(Render render, Underruns underruns, double sampleRate,
                                                 Options options, std::string& error);

  explicit PlayerAudioDevice(std::unique_ptr<State> state);
  // Stops the device thread; a device closed this way raises no event.
  ~PlayerAudioDevice();

  // Any thread.
  const std::string& id() const;
  const char* backend() const;
  uint32_t bufferFrames() const;
  uint32_t deviceSampleRate() const;
  int64_t threadId() const;  // 0 until the device thread has run once
  // Whether the device thread got a real-time priority (asked for on its first period; never for the null
  // device).
  bool realtime() const;
  // A period that starts more than this after the one before counts one underrun.
  int64_t underrunThresholdNs() const;

  // Any thread: raises the event as a back-end notice would; a device is lost once at most.
  void simulate(PlayerAudioDeviceEventKind kind);

 private:
  std::unique_ptr<State> state_;
};

// Two capture channels written into the live-audio rings slot and slot + 1.
class PlayerMicrophone {
 public:
  struct Options {
    bool nullBackend = false;
    std::string id;
    uint32_t slot = 0;
    PlayerLiveAudio* liveAudio = nullptr;  // required
  };
  struct State;

  static std::unique_ptr<PlayerMicrophone> open(double sampleRate, Options options, std::string& error);

  explicit PlayerMicrophone(std::unique_ptr<State> state);
  // Stops capturing, then marks its two live-audio channels inactive.
  ~PlayerMicrophone();

  const std::string& id() const;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tavrin::player
