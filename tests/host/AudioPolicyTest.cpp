// The audio output policy: reading device events, the policy step, its actions and the five commands.
#include <gtest/gtest.h>

#include "ScriptedPlayer.h"
#include "player/audio.h"
#include "player/audio/background.h"
#include "player/player.h"

namespace tavrin::host_test {
namespace {

namespace audio = shell::player::audio;
using shell::player::AudioState;
using shell::player::PlayerState;
using webview::Json;

// The tests here check the audio policy at three levels: event text read into a struct, structs
// fed to an `AudioState`, and commands and observed texts run against a `PlayerState` whose player
// is scripted. `deviceEvent` makes the raw text for `read_event` and `observe`, while `event`
// makes the parsed form that `on_event` takes; both name device alsa:hw:1 and thread 7. The
// scripted player is shared through `script()`, so the fixture resets it before each test, and a
// status set there holds until it is changed. `extra` is spliced in as it stands, so it must bring
// its own leading comma.
std::string deviceEvent(const std::string& change, const std::string& extra = "") {
  return R"({"change":")" + change + R"(","deviceId":"alsa:hw:1","kind":"audioDevice")" + extra + R"(,"threadId":7,"version":1})";
}

TEST(AudioEvents, OnlyWellFormedDeviceEventsRead) {
  struct Case {
    std::string text;
    bool reads;
  };
  // Each rejected text breaks one rule: a required key is missing, a number is a string, null,
  // negative or fractional, 4294967296 is one more than 32 bits hold, or a key appears twice. Two
  // texts merely contain "audioDevice" or something close to it, so a search of the text cannot
  // replace reading `kind`. An empty `deviceId` is accepted; only its absence is not.
  const std::vector<Case> cases = {
      {deviceEvent("started"), true},
      {R"({"change":"started","kind":"audioDevice"})", false},  // no deviceId
      {R"({"change":"started","deviceId":"d","kind":"audioDevice","threadId":"7"})", false},
      {R"({"change":"started","deviceId":"d","kind":"audioDevice","threadId":null})", false},
      {R"({"change":"started","deviceId":"d","kind":"audioDevice","threadId":-1})", false},
      {R"({"change":"started","deviceId":"d","kind":"audioDevice","sampleRate":4294967296})", false},
      {R"({"change":"started","deviceId":"d","kind":"audioDevice","sampleRate":48000.5})", false},
      {R"({"change":"started","deviceId":"d","kind":"audioDevice","change":"stopped"})", false},
      {R"({"change":"started","deviceId":"d","kind":"audioDevice","message":3})", false},
      {R"({"change":5,"deviceId":"d","kind":"audioDevice"})", false},
      {R"({"kind":"diagnostic","message":"audioDevice","note":"\"audioDevice\""})", false},
      {R"({"kind":"audioDevices","change":"started","deviceId":"d"})", false},
      {R"({"change":"defaultChanged","deviceId":"","kind":"audioDevice"})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(audio::read_event(c.text).has_value(), c.reads) << c.text;

  // A null `sampleRate` reads as no value, although a null `threadId` above makes the whole event
  // unreadable.
  auto full = audio::read_event(R"({"bufferFrames":256,"change":"started","deviceId":"alsa:x","kind":"audioDevice","message":"m","sampleRate":null,"threadId":99})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->device_id, "alsa:x");
  EXPECT_EQ(full->sample_rate, std::nullopt);
  EXPECT_EQ(full->buffer_frames, 256u);
  EXPECT_EQ(full->thread_id, 99u);
  // A missing `threadId` reads as 0, the value for which `on_time` answers that the device named
  // no thread.
  EXPECT_EQ(audio::read_event(R"({"change":"lost","deviceId":"d","kind":"audioDevice"})")->thread_id, 0u);
}

// The fields are given by position: 48000 is the sample rate, 256 the buffer frames and 7 the
// thread, which is the 7 in the table's `Realtime{7}`.
audio::DeviceEvent event(const char* change) { return audio::DeviceEvent{change, "alsa:hw:1", "", 48000, 256, 7}; }

TEST(AudioPolicy, EveryRowOfTheModeTable) {
  struct Case {
    const char* name;
    std::optional<std::string> chosen;
    bool lostBefore;
    const char* change;
    std::optional<std::string> chosenAfter;
    bool lostAfter;
    std::vector<audio::Action> actions;
  };
  // Losing or failing a chosen device clears the choice, sets the lost flag and asks for one start
  // of the default. If that start fails too, the "fallen back, failed" row applies and asks for
  // nothing, which ends the chain instead of retrying forever. A default that was playing and got
  // lost is started again. Changes are matched by exact case, so "Lost" does nothing.
  const std::vector<Case> cases = {
      {"chosen, lost", "alsa:hw:1", false, "lost", std::nullopt, true, {audio::Start{}}},
      {"chosen, failed", "alsa:hw:1", false, "failed", std::nullopt, true, {audio::Start{}}},
      {"default, lost", std::nullopt, false, "lost", std::nullopt, false, {audio::Start{}}},
      {"default, failed", std::nullopt, false, "failed", std::nullopt, false, {}},
      {"fallen back, lost", std::nullopt, true, "lost", std::nullopt, true, {audio::Start{}}},
      {"fallen back, failed", std::nullopt, true, "failed", std::nullopt, true, {}},
      {"chosen, started", "alsa:hw:1", false, "started", "alsa:hw:1", false, {audio::Realtime{7}}},
      {"chosen, stopped", "alsa:hw:1", false, "stopped", "alsa:hw:1", false, {}},
      {"chosen, defaultChanged", "alsa:hw:1", false, "defaultChanged", "alsa:hw:1", false, {}},
      {"a change in another case", "alsa:hw:1", false, "Lost", "alsa:hw:1", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioState state;
    state.device_id = c.chosen;
    state.is_lost = c.lostBefore;
    // No event carries this value, so the checks below can tell a cleared id from a replaced one
    // and from one left alone.
    state.playing_id = "before";
    auto actions = state.on_event(event(c.change));
    EXPECT_EQ(actions, c.actions);
    EXPECT_EQ(state.device_id, c.chosenAfter);
    EXPECT_EQ(state.is_lost, c.lostAfter);
    const bool playingCleared = std::string(c.change) == "lost" || std::string(c.change) == "failed" ||
                                std::string(c.change) == "stopped";
    if (std::string(c.change) == "started") {
      EXPECT_EQ(state.playing_id, "alsa:hw:1");
    } else {
      // Only "defaultChanged" and the unknown "Lost" reach this line with "before" still expected.
      EXPECT_EQ(state.playing_id, playingCleared ? std::nullopt : std::optional<std::string>("before"));
    }
  }
}

TEST(AudioPolicy, TheCurrentStateBeforeAndAfterAStart) {
  AudioState state;
  EXPECT_EQ(state.current().dump(),
            R"({"background":"none: no audio has started","deviceId":null,"isLost":false,"isNull":false,"playingId":null})");
  // Zero buffer frames count as unknown: the text expected below has `sampleRate` but no
  // `bufferFrames`.
  state.on_event(audio::DeviceEvent{"started", "alsa:hw:1", "", 48000, 0, 7});
  EXPECT_EQ(state.current().dump(),
            R"({"background":"none: no audio has started","deviceId":null,"isLost":false,"isNull":false,"playingId":"alsa:hw:1","sampleRate":48000})");
  // A second start replaces what the first one reported, so the earlier 48000 must vanish rather
  // than linger beside the new device.
  state.on_event(audio::DeviceEvent{"started", "alsa:hw:2", "", std::nullopt, 512, 7});
  EXPECT_EQ(state.current()["bufferFrames"], 512);
  EXPECT_FALSE(state.current().contains("sampleRate"));
}

class AudioCommands : public testing::Test {
 protected:
  void SetUp() override { script().reset(); }

  // A state whose running player is scripted; `events` receives what its queue carries.
  std::shared_ptr<PlayerState> runningState() {
    auto state = std::make_shared<PlayerState>(PlayerState::Init{&scriptedEntryPoints(), std::nullopt, true, false});
    auto created = shell::player::create_player(*state, true, std::nullopt, 0);
    // `EXPECT_TRUE` is used because gtest's `ASSERT_` macros only work in functions that return
    // void.
    EXPECT_TRUE(created.ok());
    state->running_player = created->native;
    // The receiver moves into the fixture so that a test can still read the queue after this
    // helper returns.
    events_.emplace(std::move(created->events));
    script().takeCalls();
    return state;
  }

  std::optional<shell::player::events::Receiver> events_;
};

TEST_F(AudioCommands, SelectStoresTheChoiceAndStartsOnlyARunningPlayer) {
  auto stopped = std::make_shared<PlayerState>(PlayerState::Init{&scriptedEntryPoints(), std::nullopt, true, false});
  // The flag is set by hand so that the next call has something to clear: selecting, even
  // selecting the default, ends the fallen-back state.
  stopped->audio.is_lost = true;
  ASSERT_TRUE(audio::select(*stopped, std::nullopt).ok());
  EXPECT_EQ(stopped->audio.device_id, std::nullopt);
  EXPECT_FALSE(stopped->audio.is_lost);
  ASSERT_TRUE(audio::select(*stopped, std::string("alsa:hw:3")).ok());
  EXPECT_EQ(stopped->audio.device_id, "alsa:hw:3");
  // Both selections succeeded without a running player, so they changed the stored state and
  // started nothing.
  EXPECT_TRUE(script().audioStarts.empty());

  auto running = runningState();
  ASSERT_TRUE(audio::select(*running, std::string("alsa:hw:3")).ok());
  EXPECT_EQ(script().audioStarts.back(), "alsa:hw:3");
  script().status = 2;
  EXPECT_EQ(audio::select(*running, std::nullopt).error(), "the player's queue is full");
  // The choice is stored even when the start is refused: it went from alsa:hw:3 to the default
  // although the queue was full.
  EXPECT_EQ(running->audio.device_id, std::nullopt);
}

TEST_F(AudioCommands, RecordingNeedsASelfTestARunningPlayerAndAFinishedRecording) {
  auto stopped = std::make_shared<PlayerState>(PlayerState::Init{&scriptedEntryPoints(), std::nullopt, true, false});
  auto running = runningState();
  // The self-test flag is passed in by the caller, and without it even a running player gives
  // neither a recording nor its bytes.
  EXPECT_EQ(audio::record(*running, false, 100).error(), "the self-test was not requested");
  EXPECT_EQ(audio::recording(*running, false).error(), "the self-test was not requested");
  EXPECT_EQ(audio::record(*stopped, true, 100).error(), "the player is not running");
  EXPECT_EQ(audio::recording(*stopped, true).error(), "the player is not running");
  EXPECT_EQ(audio::devices(*stopped).error(), "the player is not running");
  EXPECT_TRUE(audio::record(*running, true, 100).ok());
  script().status = 5;
  EXPECT_EQ(audio::recording(*running, true).error(), "the recording is not complete");
  // The status stays at 5 until it is put back, and the calls below need to succeed.
  script().status = 0;
  script().recording = {9, 8, 7};
  EXPECT_EQ(audio::recording(*running, true).value(), (std::vector<uint8_t>{9, 8, 7}));
  auto list = audio::devices(*running);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->dump(), R"([{"id":"null:","isDefault":true,"name":"Null"}])");
}

TEST_F(AudioCommands, ALostChoiceFallsBackOnceAndARefusedStartWarns) {
  auto state = runningState();
  // The choice is written directly rather than through `select`, which would start the device and
  // add an entry to `audioStarts`.
  state->audio.device_id = "alsa:hw:1";
  audio::observe(state, deviceEvent("lost"));
  EXPECT_TRUE(state->audio.is_lost);
  // A start of the default is recorded as an empty name.
  EXPECT_EQ(script().audioStarts, std::vector<std::string>{""});
  // The default failing starts nothing more.
  audio::observe(state, deviceEvent("failed"));
  EXPECT_EQ(script().audioStarts.size(), 1u);
  // From here the scripted player refuses starts. The refused one is still recorded, which is why
  // the last count is 2: the first fallback and this attempt.
  script().status = 2;
  audio::observe(state, deviceEvent("lost"));
  state->running_player.reset();
  auto text = events_->recv();
  ASSERT_TRUE(text.has_value());
  // The refusal reaches the page's queue as a diagnostic, since `observe` has no caller to hand an
  // error to.
  EXPECT_EQ(*text, R"({"kind":"diagnostic","level":"warn","message":"the default audio device did not start: the player's queue is full","version":1})");
  // Without a running player a start is dropped silently.
  audio::observe(state, deviceEvent("lost"));
  // The last "lost" adds no entry, because there was no player left to ask.
  EXPECT_EQ(script().audioStarts.size(), 2u);
}

TEST(AudioRealtime, NoThreadMeansNoBusAtAll) {
  // The address leads nowhere, so any attempt to connect shows up as a refusal. Thread 0 gets its
  // own line instead, which shows that it is answered before the bus is tried.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tavrin-bus", 1);
  EXPECT_EQ(audio::on_time(0), "real-time priority through rtkit, but the audio device named no thread");
  const std::string refused = audio::on_time(1234);
  // Only the beginning is compared, because what follows is the bus error's own wording.
  EXPECT_EQ(refused.rfind("real-time priority through rtkit, but rtkit refused: ", 0), 0u) << refused;
}

}  // namespace
}  // namespace tavrin::host_test
