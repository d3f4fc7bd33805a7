// The self-test tone routed into the real player's live inputs, seen at the player's entry-point table: each
// batch reaches `audio_in` for host channel 0 and is taken, and closing the source idles the inputs it fed.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "audio_bridge/audio_bridge.h"
#include "audio_bridge/self_test_tone.h"
#include "player/ffi.h"
#include "player/player.h"

namespace tavrin::bridgecmd_test {
namespace {

namespace ab = shell::audio_bridge;
namespace player = shell::player;

struct AudioInCall {
  uint32_t slot;
  uint32_t channels;
  uint32_t frames;
  bool samples;  // false: the idle form
  TavrinPlayerStatus status;
};

// What the wrapped table saw; the entry points are plain functions, so the record is process-wide.
struct AudioInLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<AudioInCall> calls;  // guarded by mutex
};

AudioInLog& audioInLog() {
  static AudioInLog log;
  return log;
}

TavrinPlayerStatus recordedAudioIn(TavrinPlayer* handle, uint32_t slot, uint32_t channels, const float* interleaved,
                                   uint32_t frames, uint64_t timeNs) {
  const auto status = player::ffi::player_entry_points().audio_in(handle, slot, channels, interleaved, frames, timeNs);
  auto& log = audioInLog();
  std::lock_guard guard(log.mutex);
  log.calls.push_back({slot, channels, frames, interleaved != nullptr, status});
  log.changed.notify_all();
  return status;
}

const player::ffi::EntryPoints& wrappedEntryPoints() {
  static const player::ffi::EntryPoints table = [] {
    auto copy = player::ffi::player_entry_points();
    copy.audio_in = &recordedAudioIn;
    return copy;
  }();
  return table;
}

TEST(ToneIntoThePlayer, BatchesReachHostChannelZeroAndClosingIdlesBothInputs) {
  player::PlayerState::Init init;
  init.entry = &wrappedEntryPoints();
  auto state = std::make_shared<player::PlayerState>(std::move(init));
  auto created = player::create_player(*state, true, std::nullopt, 0);
  ASSERT_TRUE(created.ok()) << created.error();
  {
    std::lock_guard lock(state->running_mutex);
    state->running_player = created->native;
  }

  ab::AudioBridge bridge(true);
  bridge.register_kind("selfTest", std::make_shared<ab::SelfTestTone>());
  testing::internal::CaptureStderr();
  auto route = ab::player_route(state, 0);
  auto opened = bridge.open_routed("selfTest", "tone", std::move(route.sink), std::move(route.on_close));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  {
    auto& log = audioInLog();
    std::unique_lock lock(log.mutex);
    ASSERT_TRUE(log.changed.wait_for(lock, std::chrono::seconds(30), [&] { return log.calls.size() >= 5; }));
  }
  bridge.close(opened->source);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("refused"), std::string::npos) << err;

  std::vector<AudioInCall> calls;
  {
    std::lock_guard guard(audioInLog().mutex);
    calls = audioInLog().calls;
  }
  ASSERT_GE(calls.size(), 6u);
  for (size_t i = 0; i + 1 < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(calls[i].samples);
    EXPECT_EQ(calls[i].slot, 0u);
    EXPECT_EQ(calls[i].channels, 2u);
    EXPECT_EQ(calls[i].frames, 480u);
    EXPECT_EQ(calls[i].status, 0u);
  }
  // The last call is the idle one for channels 0 and 1, after the relay ended.
  EXPECT_FALSE(calls.back().samples);
  EXPECT_EQ(calls.back().slot, 0u);
  EXPECT_EQ(calls.back().channels, 2u);
  EXPECT_EQ(calls.back().frames, 0u);
  EXPECT_EQ(calls.back().status, 0u);

  {
    std::lock_guard lock(state->running_mutex);
    state->running_player.reset();
  }
}

}  // namespace
}  // namespace tavrin::bridgecmd_test
