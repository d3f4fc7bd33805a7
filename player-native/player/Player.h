#pragma once
// One running native player: the JS thread that owns the program's runtime, the script host that starts,
// guards and restarts it, the frame clock that paces it, and the presentation and media sides that the C
// interface reaches through it. Built only by create(); torn down in a fixed order by its destructor.

#include <jsi/jsi.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "host/HostFailure.h"
#include "media/PlayerMedia.h"
#include "runtime/JsThread.h"
#include "runtime/PlayerConfig.h"
#include "tavrin_player.h"
#include "views/PlayerPresentation.h"

namespace tavrin::player {

class Answer;
class PlayerClock;
class ScriptHost;

struct PlayerStats {
  uint64_t frames = 0;
  uint64_t coalescedFrames = 0;
  uint64_t frameNanosTotal = 0;
  uint64_t frameNanosMax = 0;
  uint64_t refused = 0;  // entries the JS thread refused
  uint64_t clockTicks = 0;
  bool clockRunning = false;
  uint64_t midiDelivered = 0;
  uint64_t midiOverflowed = 0;
  uint64_t midiRefused = 0;
  uint64_t runtimeStarts = 0;
  uint64_t samples = 0;
  std::array<uint64_t, 9> presenter{};
  uint64_t offlineWaits = 0;
  uint64_t offlineTimeouts = 0;
  uint64_t midiOutLosses = 0;
  // Events for the host that never reached it because the JS thread's queue was full or stopped.
  uint64_t eventsLost = 0;
  uint64_t acceptedPosts = 0;
};

class Player {
 public:
  // Host thread. Reads the configuration, starts the program and waits for the outcome: 0 hands the player
  // out (replacing whatever `out` held), 1 a refused configuration, 5 a runtime that did not start.
  static TavrinPlayerStatus create(const TavrinPlayerConfig* record, std::unique_ptr<Player>& out);
  // Any thread but the player's own JS thread.
  ~Player();

  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Host threads.
  TavrinPlayerStatus post(const uint8_t* text, size_t length);
  TavrinPlayerStatus frame(double timeMs);
  TavrinPlayerStatus renderOffscreen(uint32_t width, uint32_t height, double timeMs, uint8_t* rgba, size_t capacity);
  TavrinPlayerStatus saveState(TavrinPlayerBytesCallback callback, void* user);
  TavrinPlayerStatus loadState(const uint8_t* state, size_t length);

  // Any thread: one event for the host, delivered on the JS thread. When the queue refuses it, it waits in a
  // bounded overflow list for the next after-task pass; only what passes the bound is counted as lost.
  void postEvent(std::string event);
  // Any thread: levels other than "error" and "warn" become "info".
  void reportDiagnostic(std::string_view level, std::string_view message);

  // JS thread.
  void deliver(std::string_view event);
  void callBundle(const char* name, std::string_view text);
  void drainEvents();

  // Any thread.
  bool onJsThread() const { return thread_.onThread(); }
  PlayerStats stats() const;
  JsThread& thread() { return thread_; }
  // JS thread.
  ScriptHost* host() { return host_.get(); }
  // Any thread: the sides the C interface forwards to.
  PlayerPresentation& presentation() { return *presentation_; }
  PlayerMedia& media() { return *media_; }
  // The external host's audio: once it is prepared, the clock polls for the MIDI its blocks bring.
  TavrinPlayerStatus prepareAudio(double sampleRate, uint32_t maxFrames, uint32_t inputs, uint32_t outputs);
  const std::shared_ptr<PlayerAccessibility>& accessibility() const { return presentation_->accessibility(); }

  static constexpr size_t kMaxMessageBytes = 16'777'216;
  static constexpr uint32_t kMaxOffscreenSide = 16'384;
  // Zero of either sign or a positive finite number.
  static bool isFrameTime(double timeMs) { return timeMs == 0 || (std::isfinite(timeMs) && timeMs > 0); }

 private:
  explicit Player(PlayerConfig config);

  // Any thread: posts work run through runStep.
  bool postTask(std::function<void()> task);
  // Any thread: a task that hands the text to the program's `post`.
  bool postToProgram(std::string text);
  // JS thread: an exception from the step becomes a "diagnostic" of level "error" and goes no further.
  void runStep(const std::function<void()>& step) noexcept;

  // JS thread.
  bool startTask();
  HostResult startRuntime();
  void restartRuntime();
  void afterTask();
  void onFailure(const HostFailure& failure);
  void beforeFrame(jsi::Runtime& runtime, double timeMs);
  void renderTask(const std::shared_ptr<Answer>& answer, uint32_t width, uint32_t height, double timeMs);
  void saveTask(const std::shared_ptr<Answer>& answer);
  void reportLostEvents();
  void deliverOverflow();
  void deliverNow(std::string_view event);
  void tearDownOnJsThread();

  const PlayerConfig config_;
  const std::shared_ptr<PlayerPublish> publish_;
  JsThread thread_;
  std::unique_ptr<PlayerPresentation> presentation_;
  std::unique_ptr<PlayerMedia> media_;
  // JS thread: built by the first start, destroyed by the teardown task.
  std::unique_ptr<ScriptHost> host_;
  // Guarded by clockMutex_: built by create on the host thread, stopped first by the destructor.
  mutable std::mutex clockMutex_;
  std::unique_ptr<PlayerClock> clock_;

  // JS thread only.
  bool noRestart_ = false;
  // JS thread only: the last drain failed, so a failure of the next one is not reported again.
  bool drainFailing_ = false;
  // JS thread only: set while a drain runs whose failure is not to be reported.
  bool quietDrain_ = false;
  // Written on the JS thread, read by stats() from any thread.
  std::atomic<uint64_t> runtimeStarts_{0};
  // Any thread.
  std::atomic<uint64_t> eventsLost_{0};
  // Lost since the host was last told; taken on the JS thread.
  std::atomic<uint64_t> eventsLostUnreported_{0};
  // Events the queue refused, oldest first, for the next after-task pass.
  std::mutex overflowMutex_;
  std::deque<std::string> overflow_;
  // Set at the end of the teardown task: later events have no thread left to reach the host.
  std::atomic<bool> closing_{false};
};

}  // namespace tavrin::player
