// The audio policy over the real player: its own device events, the real-time request for its device
// thread, its recorder, and the fallback from a chosen device that does not open.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "RtkitMock.h"
#include "player/ffi.h"
#include "player/player.h"

namespace tavrin::host_test {
namespace {

namespace player = shell::player;
namespace audio = shell::player::audio;
using player::PlayerState;
using webview::Json;

std::shared_ptr<PlayerState> realPlayerState() {
  PlayerState::Init init;
  init.entry = &player::ffi::player_entry_points();
  return std::make_shared<PlayerState>(std::move(init));
}

// Starts the real player as `player::start` does, but reads its events itself: each text goes through the
// dispatcher's `observe` and is kept, so a test can count what the player said.
class ObservedPlayer {
 public:
  ObservedPlayer(std::shared_ptr<PlayerState> state, bool nullAudio) : state_(std::move(state)) {
    auto created = player::create_player(*state_, nullAudio, std::nullopt, 0);
    if (!created) {
      error_ = created.error();
      return;
    }
    native_ = created->native;
    queue_ = created->queue;
    {
      auto guard = player::lock(state_->audio_mutex);
      state_->audio.is_null = created->null_device;
    }
    {
      auto guard = player::lock(state_->running_mutex);
      state_->running_player = native_;
    }
    reader_ = std::thread([this, events = std::move(created->events)]() mutable {
      while (auto text = events.recv()) {
        player::events::observe(player::events::Observer{nullptr, state_}, *text);
        std::lock_guard lock(mutex_);
        texts_.push_back(std::move(*text));
        arrived_.notify_all();
      }
    });
  }
  ~ObservedPlayer() {
    player::stop(*state_, std::nullopt).reset();
    native_.reset();
    queue_.reset();
    if (reader_.joinable()) reader_.join();
  }

  const std::string& error() const { return error_; }
  player::Native& native() { return *native_; }

  // The "audioDevice" events seen so far, waiting until there are at least `count` (or the time is up).
  std::vector<Json> deviceEvents(size_t count, std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    std::vector<Json> events;
    arrived_.wait_for(lock, patience, [&] {
      events = deviceEventsLocked();
      return events.size() >= count;
    });
    return deviceEventsLocked();
  }

 private:
  std::vector<Json> deviceEventsLocked() const {
    std::vector<Json> out;
    for (const auto& text : texts_) {
      Json event = Json::parse(text, nullptr, false);
      if (event.is_object() && event.value("kind", "") == "audioDevice") out.push_back(event);
    }
    return out;
  }

  std::shared_ptr<PlayerState> state_;
  std::shared_ptr<player::Native> native_;
  std::shared_ptr<player::EventQueue> queue_;
  std::string error_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> texts_;
  std::thread reader_;  // last: starts once the members above exist
};

std::string threadName(uint64_t tid) {
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(AudioRealPlayer, ItsOwnStartedEventGetsItsDeviceThreadRealTimePriority) {
  RtkitBus bus;
  ASSERT_TRUE(bus.startBus());
  bus.startMock(99, 200000);
  auto state = realPlayerState();
  // The shell's own dispatcher thread carries the events here, as in a running application.
  auto created = player::create_player(*state, true, std::nullopt, 0);
  ASSERT_TRUE(created.ok()) << created.error();
  ASSERT_TRUE(player::events::spawn_dispatcher(std::move(created->events), state->page_channel,
                                               player::events::Observer{nullptr, state})
                  .ok());
  {
    auto guard = player::lock(state->running_mutex);
    state->running_player = created->native;
  }
  ASSERT_TRUE(created->native->start_audio(std::nullopt).ok());

  std::optional<std::string> line;
  for (int i = 0; i < 400 && !line; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto guard = player::lock(state->audio_mutex);
    line = state->audio.background;
  }
  ASSERT_TRUE(line.has_value()) << "no real-time line arrived";
  std::smatch granted;
  ASSERT_TRUE(std::regex_match(*line, granted, std::regex("real-time priority through rtkit: priority 20 on thread ([0-9]+)")))
      << *line;
  const uint64_t tid = std::stoull(granted[1]);
  // The call names this process and the player's device thread, which is neither ours nor the dispatcher.
  const std::string calls = bus.calls();
  EXPECT_NE(calls.find(RtkitBus::recordedCall(getpid(), tid, 20)), std::string::npos) << calls;
  const std::string name = threadName(tid);
  EXPECT_FALSE(name.empty()) << "thread " << tid << " is not in this process";
  EXPECT_NE(name, "tavrin-player-e");
  EXPECT_NE(tid, static_cast<uint64_t>(gettid()));
  {
    auto guard = player::lock(state->audio_mutex);
    const Json current = state->audio.current();
    EXPECT_EQ(current["background"], *line);
    EXPECT_EQ(current["playingId"], "Null:0");
    EXPECT_EQ(current["sampleRate"], 48000);
  }
  player::stop(*state, std::nullopt).reset();
  created->native.reset();
  created->queue.reset();
}

TEST(AudioRealPlayer, ARecordingAskedForRightAfterRecordIsNotComplete) {
  auto state = realPlayerState();
  ObservedPlayer running(state, true);
  ASSERT_EQ(running.error(), "");
  ASSERT_TRUE(running.native().start_audio(std::nullopt).ok());
  ASSERT_FALSE(running.deviceEvents(1).empty());
  ASSERT_TRUE(audio::record(*state, true, 48000).ok());
  EXPECT_EQ(audio::recording(*state, true).error(), "the recording is not complete");
  EXPECT_EQ(audio::recording(*state, false).error(), "the self-test was not requested");
}

// ALSA reads this file instead of its own configuration: a listed device that does not open, and a default.
std::string alsaConfig(bool defaultOpens) {
  char path[] = "/tmp/tavrin-alsa-fallback-XXXXXX";
  const int fd = mkstemp(path);
  close(fd);
  std::ofstream(path) << "pcm.gone { type hw card 31 hint { description \"Gone\" } }\n"
                      << (defaultOpens ? "pcm.default { type null hint { description \"Default\" } }\n"
                                       : "pcm.default { type hw card 31 hint { description \"Default\" } }\n");
  return path;
}

TEST(AudioRealPlayer, AChosenDeviceThatDoesNotOpenFallsBackToTheDefaultOnce) {
  struct Case {
    const char* name;
    bool defaultOpens;
    std::vector<std::pair<std::string, std::string>> changes;  // change, deviceId
  };
  const std::vector<Case> cases = {
      {"the default plays", true, {{"failed", "ALSA:gone"}, {"started", "ALSA:default"}}},
      {"the default fails too", false, {{"failed", "ALSA:gone"}, {"failed", ""}}},
  };
  unsetenv("TAVRIN_DESKTOP_PLAYER_NULL_AUDIO");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = alsaConfig(c.defaultOpens);
    setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
    auto state = realPlayerState();
    ASSERT_TRUE(audio::select(*state, std::string("ALSA:gone")).ok());
    {
      ObservedPlayer running(state, false);
      ASSERT_EQ(running.error(), "");
      ASSERT_TRUE(running.native().start_audio(std::string("ALSA:gone")).ok());
      running.deviceEvents(2);
      // Long enough for a third start to show, had the policy tried one.
      const auto events = running.deviceEvents(3, std::chrono::seconds(2));
      ASSERT_EQ(events.size(), c.changes.size()) << Json(events).dump();
      for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i]["change"], c.changes[i].first) << events[i].dump();
        EXPECT_EQ(events[i]["deviceId"], c.changes[i].second) << events[i].dump();
      }
      EXPECT_EQ(events[0]["message"].get<std::string>().rfind("the playback device did not open: ", 0), 0u)
          << events[0].dump();
      auto guard = player::lock(state->audio_mutex);
      EXPECT_EQ(state->audio.is_lost, true);
      EXPECT_EQ(state->audio.device_id, std::nullopt);
      EXPECT_EQ(state->audio.playing_id, c.defaultOpens ? std::optional<std::string>("ALSA:default") : std::nullopt);
    }
    unlink(config.c_str());
  }
  unsetenv("ALSA_CONFIG_PATH");
}

}  // namespace
}  // namespace tavrin::host_test
