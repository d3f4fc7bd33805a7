#include "player/Player.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "host/ScriptHost.h"
#include "player/ProgramCalls.h"
#include "runtime/PlayerClock.h"
#include "runtime/PlayerEvents.h"

namespace tavrin::player {

namespace {

constexpr const char* kRuntimeSource = "runtime";
constexpr const char* kDidNotStart = "the runtime did not start: ";
constexpr const char* kRestarted = "the runtime stopped and started again, so the project must be loaded again";
constexpr const char* kCouldNotStartAgain = "the runtime could not start again: ";
constexpr const char* kRestartReason = "restart";
constexpr const char* kEventsLost = " events for the host were lost because the player's queue was full or stopped";
constexpr const char* kUnknownException = "an exception that is not a standard one";
constexpr const char* kProgramName = "player.js";
constexpr const char* kHostName = "tavrin-player";
constexpr size_t kQueueCapacity = 1024;
constexpr size_t kEventOverflowBound = 1024;

std::string_view diagnosticLevel(std::string_view level) {
  if (level == "error" || level == "warn") return level;
  return "info";
}

JsThread::Options threadOptions(const PlayerConfig& config) {
  JsThread::Options options;
  options.capacity = kQueueCapacity;
  options.virtualTime = config.frameDrivenTime;
  options.framesAdvanceTime = config.frameDrivenTime;
  return options;
}

}  // namespace

Player::Player(PlayerConfig config)
    : config_(std::move(config)), publish_(makePlayerPublish()), thread_(threadOptions(config_)) {
  presentation_ = std::make_unique<PlayerPresentation>(PresentationHost{
      .thread = thread_,
      .frameDrivenTime = config_.frameDrivenTime,
      .postEvent = [this](std::string event) { postEvent(std::move(event)); },
      .reportDiagnostic = [this](std::string_view level, std::string_view message) { reportDiagnostic(level, message); },
      .postMessage =
          [this](std::string text) { postToProgram(std::move(text)); },
      .setClockPaused =
          [this](bool paused) {
            std::lock_guard lock(clockMutex_);
            if (clock_) clock_->setPaused(paused);
          },
      .publish = publish_,
  });
  media_ = std::make_unique<PlayerMedia>(MediaHost{
      .thread = thread_,
      .config = config_,
      .deliver = [this](const std::string& event) { deliver(event); },
      .postToProgram = [this](const std::string& text) { callBundle("post", text); },
      .publish = publish_,
      .callBundle = [this](const char* method, const std::string& text) { callBundle(method, text); },
  });
}

TavrinPlayerStatus Player::create(const TavrinPlayerConfig* record, std::unique_ptr<Player>& out) {
  TavrinPlayerStatus status = TAVRIN_PLAYER_INVALID_ARGUMENT;
  std::optional<PlayerConfig> config = PlayerConfig::read(record, status);
  if (!config) return status;
  std::unique_ptr<Player> player(new Player(std::move(*config)));

  auto started = std::make_shared<std::promise<bool>>();
  std::future<bool> outcome = started->get_future();
  Player* self = player.get();
  // The start itself is bounded: every guarded call into the runtime runs under the time limit.
  if (!player->thread_.post([self, started] { started->set_value(self->startTask()); })) return TAVRIN_PLAYER_UNAVAILABLE;
  if (!outcome.get()) return TAVRIN_PLAYER_UNAVAILABLE;

  {
    std::lock_guard lock(player->clockMutex_);
    player->clock_ = std::make_unique<PlayerClock>(player->thread_, !player->config_.frameDrivenTime,
                                                   [self] { return self->media_->takeMidiPending(); });
    // Only the external host's audio blocks bring MIDI for the poll to find.
    player->clock_->setPolling(false);
  }
  out = std::move(player);
  return TAVRIN_PLAYER_OK;
}

TavrinPlayerStatus Player::prepareAudio(double sampleRate, uint32_t maxFrames, uint32_t inputs, uint32_t outputs) {
  const TavrinPlayerStatus status = media_->prepareAudio(sampleRate, maxFrames, inputs, outputs);
  if (status == TAVRIN_PLAYER_OK) {
    std::lock_guard lock(clockMutex_);
    if (clock_) clock_->setPolling(true);
  }
  return status;
}

Player::~Player() {
  try {
    presentation_->closeViews();
  } catch (...) {
  }
  std::unique_ptr<PlayerClock> clock;
  {
    std::lock_guard lock(clockMutex_);
    clock.swap(clock_);
  }
  // Joins the clock's thread outside the lock; no tick is posted after this.
  clock.reset();
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> done = finished->get_future();
  // Only this destructor stops the thread, so a refusal means a full queue: wait until the task fits.
  while (!thread_.post([this, finished] {
    tearDownOnJsThread();
    finished->set_value();
  })) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done.wait();
  thread_.stop();
}

void Player::tearDownOnJsThread() {
  // Whatever the program can see dies here, on its own thread; each step runs even when one before failed.
  runStep([this] { deliverOverflow(); });
  runStep([this] { reportLostEvents(); });
  runStep([this] { presentation_->clearPublish(); });
  runStep([this] { media_->dropDeviceOptions(); });
  runStep([this] { media_->setAudio({}); });
  runStep([this] { presentation_->destroyOnJsThread(); });
  runStep([this] { host_.reset(); });
  closing_ = true;
}

void Player::runStep(const std::function<void()>& step) noexcept {
  try {
    try {
      step();
    } catch (const std::exception& e) {
      deliver(diagnosticJson("error", e.what()));
    } catch (...) {
      deliver(diagnosticJson("error", kUnknownException));
    }
  } catch (...) {
    // Telling the host failed as well (no memory left): the pass goes on without it.
  }
}

bool Player::postTask(std::function<void()> task) {
  return thread_.post([this, task = std::move(task)] { runStep(task); });
}

bool Player::postToProgram(std::string text) {
  return postTask([this, text = std::move(text)] { callBundle("post", text); });
}

// ---- start, supervision and restart (JS thread) ----

bool Player::startTask() {
  bool started = false;
  auto tell = [this](const char* why) {
    try {
      deliver(runtimeErrorJson(std::string(kDidNotStart) + why, kRuntimeSource));
    } catch (...) {
    }
  };
  try {
    started = !startRuntime();
  } catch (const std::exception& e) {
    tell(e.what());
  } catch (...) {
    tell(kUnknownException);
  }
  noRestart_ = !started;
  return started;
}

HostResult Player::startRuntime() {
  if (!host_) {
    HostConfig hostConfig;
    hostConfig.name = kHostName;
    hostConfig.heapLimit = config_.heapLimit;
    hostConfig.timeLimitMs = config_.timeLimitMs;
    hostConfig.useTestAdapter = config_.useTestAdapter;
    hostConfig.present = [this](jsi::Runtime& runtime, const jsi::Value& value) {
      return presentation_->present(runtime, value);
    };
    hostConfig.accessibility = presentation_->accessibility();
    hostConfig.exports = media_->exports();
    hostConfig.liveSources = media_->liveSources();
    hostConfig.frameFenceMode = static_cast<int>(config_.frameFenceMode);
    host_ = std::make_unique<ScriptHost>(
        thread_, std::move(hostConfig), [this](const HostFailure& failure) { onFailure(failure); },
        [this](std::string_view level, std::string_view message) { reportDiagnostic(level, message); });
    host_->setOwnerAfterTask([this] { afterTask(); });
    host_->setBeforeFrame([this](jsi::Runtime& runtime, double timeMs) { beforeFrame(runtime, timeMs); });
  }
  if (HostResult failure = host_->start()) return failure;
  ++runtimeStarts_;
  // A new program: its first failing drain is news.
  drainFailing_ = false;

  HostResult failure = config_.bytecode.empty() ? host_->loadScript(config_.bytecodePath)
                                                : host_->loadScript(config_.bytecode, kProgramName);
  if (!failure) {
    failure = host_->run([&](jsi::Runtime& runtime) {
      jsi::Object options(runtime);
      options.setProperty(runtime, "sampleRate", config_.sampleRate);
      options.setProperty(runtime, "liveInputs", config_.liveAudio);
      const jsi::Value argument(runtime, options);
      callProgram(runtime, "start", &argument, 1);
    });
  }
  if (failure) {
    host_->stop();
    return failure;
  }
  media_->setAudio(findPlayerAudio(*host_->runtime()));
  if (media_->hasDeviceOptions()) media_->openDevice();
  return std::nullopt;
}

void Player::onFailure(const HostFailure& failure) {
  // A drain that failed the same way after every unit of work would flood the host.
  if (quietDrain_ && failure.kind == HostFailureKind::error) return;
  // Whether the runtime survives is the host's decision; this only tells the host application.
  deliver(runtimeErrorJson(std::string(toString(failure.kind)) + ": " + failure.message, kRuntimeSource));
}

void Player::beforeFrame(jsi::Runtime& runtime, double timeMs) {
  presentation_->retrySkipped(runtime);
  const jsi::Value time(timeMs);
  callProgramIfSet(runtime, "frame", &time, 1);
}

void Player::afterTask() {
  runStep([this] { deliverOverflow(); });
  runStep([this] {
    presentation_->syncSurface();
    presentation_->sweepFrameBuffers();
    if (host_ && host_->running()) {
      presentation_->clearIfHidden(*host_->runtime());
      media_->drainMidi();
      drainEvents();
    } else if (host_) {
      restartRuntime();
    }
  });
  // An offline pass waiting on the audio thread is released whatever happened above.
  runStep([this] { media_->completeOfflinePass(); });
}

void Player::restartRuntime() {
  // A failed restart is never retried: a player whose runtime is gone runs no more program code.
  if (noRestart_) return;
  media_->setAudio({});
  presentation_->resetPresenter();
  media_->forgetHostTransport();
  deliver(runtimeErrorJson(kRestarted, kRuntimeSource));
  deliver(programLostJson(kRestartReason));
  HostResult failure;
  try {
    failure = startRuntime();
  } catch (const std::exception& e) {
    failure = HostFailure{HostFailureKind::native, e.what()};
  }
  if (failure) {
    noRestart_ = true;
    deliver(runtimeErrorJson(std::string(kCouldNotStartAgain) + failure->message, kRuntimeSource));
    return;
  }
  presentation_->resendView();
  drainEvents();
}

// ---- the program's output and input ----

void Player::drainEvents() {
  if (!host_) return;
  std::string text;
  // A failure has reached the host through the failure callback; nothing is drained then. Once a drain
  // failed, the next failures stay quiet until one succeeds.
  quietDrain_ = drainFailing_;
  const HostResult failure = host_->run([&](jsi::Runtime& runtime) {
    const jsi::Value result = callProgram(runtime, "drain");
    if (result.isString()) text = result.getString(runtime).utf8(runtime);
  });
  quietDrain_ = false;
  drainFailing_ = failure.has_value();
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    media_->readMidiOut(line);
    deliver(line);
  }
}

void Player::deliver(std::string_view event) {
  reportLostEvents();
  deliverNow(event);
}

void Player::deliverNow(std::string_view event) {
  presentation_->routeViewEvent(event);
  if (config_.callback) config_.callback(config_.user, event.data(), event.size());
}

void Player::deliverOverflow() {
  std::deque<std::string> waiting;
  {
    std::lock_guard lock(overflowMutex_);
    waiting.swap(overflow_);
  }
  while (!waiting.empty()) {
    deliverNow(waiting.front());
    waiting.pop_front();
  }
  // Whatever passed the bound was lost after these.
  reportLostEvents();
}

void Player::reportLostEvents() {
  const uint64_t lost = eventsLostUnreported_.exchange(0);
  if (lost == 0 || !config_.callback) return;
  const std::string line = diagnosticJson("warn", std::to_string(lost) + kEventsLost);
  config_.callback(config_.user, line.data(), line.size());
}

void Player::postEvent(std::string event) {
  if (!closing_) {
    bool waiting;
    {
      std::lock_guard lock(overflowMutex_);
      waiting = !overflow_.empty();
    }
    // Behind events that already wait, a new one waits too, so the host sees them in order.
    if (!waiting && thread_.post([this, event] { deliver(event); })) return;
    if (onJsThread()) {
      deliverOverflow();
      deliver(event);
      return;
    }
    bool kept = false;
    bool first = false;
    {
      std::lock_guard lock(overflowMutex_);
      if (overflow_.size() < kEventOverflowBound) {
        first = overflow_.empty();
        overflow_.push_back(std::move(event));
        kept = true;
      }
    }
    // The queue may have emptied since the refusal: an empty task makes sure an after-task pass follows.
    // A refused one means a full queue, whose next unit has that pass anyway.
    if (first) thread_.post([] {});
    if (kept) return;
  }
  ++eventsLost_;
  ++eventsLostUnreported_;
}

void Player::reportDiagnostic(std::string_view level, std::string_view message) {
  postEvent(diagnosticJson(diagnosticLevel(level), message));
}

void Player::callBundle(const char* name, std::string_view text) {
  if (!host_) return;
  // The result is ignored; a failure reaches the host through the failure callback.
  host_->run([&](jsi::Runtime& runtime) {
    const jsi::Value argument(runtime, jsi::String::createFromUtf8(runtime, reinterpret_cast<const uint8_t*>(text.data()),
                                                                   text.size()));
    callProgram(runtime, name, &argument, 1);
  });
}

TavrinPlayerStatus Player::post(const uint8_t* text, size_t length) {
  if (!text || length == 0) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  if (length > kMaxMessageBytes) return TAVRIN_PLAYER_TOO_LARGE;
  std::string message(reinterpret_cast<const char*>(text), length);
  if (!postToProgram(std::move(message))) return TAVRIN_PLAYER_QUEUE_FULL;
  media_->notePosted();
  return TAVRIN_PLAYER_OK;
}

TavrinPlayerStatus Player::frame(double timeMs) {
  if (!isFrameTime(timeMs)) return TAVRIN_PLAYER_INVALID_ARGUMENT;
  return thread_.postFrame(timeMs) ? TAVRIN_PLAYER_OK : TAVRIN_PLAYER_QUEUE_FULL;
}

PlayerStats Player::stats() const {
  PlayerStats stats;
  const JsThreadStats threadStats = thread_.stats();
  stats.frames = threadStats.frames;
  stats.coalescedFrames = threadStats.coalescedFrames;
  stats.frameNanosTotal = threadStats.frameNanosTotal;
  stats.frameNanosMax = threadStats.frameNanosMax;
  stats.refused = threadStats.refused;
  {
    std::lock_guard lock(clockMutex_);
    if (clock_) {
      stats.clockTicks = clock_->ticks();
      stats.clockRunning = clock_->ticking() && !clock_->paused();
    }
  }
  const MediaStats media = media_->stats();
  stats.midiDelivered = media.midiDelivered;
  stats.midiOverflowed = media.midiOverflowed;
  stats.midiRefused = media.midiRefused;
  stats.samples = media.samples;
  stats.offlineWaits = media.offlineWaits;
  stats.offlineTimeouts = media.offlineTimeouts;
  stats.midiOutLosses = media.midiOutLosses;
  stats.runtimeStarts = runtimeStarts_.load();
  stats.presenter = presentation_->presenterStats();
  stats.eventsLost = eventsLost_.load();
  stats.acceptedPosts = media.posts;
  return stats;
}

}  // namespace tavrin::player
