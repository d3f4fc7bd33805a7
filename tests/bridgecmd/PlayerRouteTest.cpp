// The self-test tone routed into the real player's live inputs, seen at the player's entry-point table: each
// batch reaches `audio_in` for host channel 0 and is taken, and closing the source idles the inputs it fed.
// Then heard: a project that plays live input 0 records the tone's own samples.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "audio_bridge/audio_bridge.h"
#include "audio_bridge/self_test_tone.h"
#include "player/audio.h"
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


// Both roots play live input 0 at once, with no fade, so the first sound is the tone's.
constexpr const char* kLiveInputProject =
    R"({"kind":"project","project":{"name":"live input 0","audio":[)"
    R"([0,1,"root"],[3,1,"channel",0],[3,1,"fadeInMs",0],[0,2,"in"],[3,2,"channel",0],[2,1,2,0],)"
    R"([0,3,"root"],[3,3,"channel",1],[3,3,"fadeInMs",0],[0,4,"in"],[3,4,"channel",0],[2,3,4,0],)"
    R"([4,[1,3]],[5]]}})";

constexpr uint32_t kRecordedFrames = 48000;
// The samples pass as f32 through the rings and as f64 through the engine: only a rounding may differ.
constexpr double kSampleTolerance = 1e-6;

// One second of the tone's channel, with its one exact zero left out: silence in a recording is an underrun
// of the live ring, so the tone is compared with its silences removed.
std::vector<float> toneWithoutZeros() {
  std::vector<float> second;
  std::vector<float> block(ab::kToneFrames);
  for (uint64_t f = 0; f < 48000; f += ab::kToneFrames) {
    ab::fill_tone_block(block, f, 1);
    for (float x : block)
      if (x != 0.0f) second.push_back(x);
  }
  return second;
}

// The amplitude of the component at `hz` over whole periods of the tone.
double amplitudeAt(const std::vector<double>& samples, double hz) {
  double re = 0;
  double im = 0;
  for (size_t n = 0; n < samples.size(); ++n) {
    const double phase = 2 * std::numbers::pi * hz * static_cast<double>(n) / 48000.0;
    re += samples[n] * std::cos(phase);
    im += samples[n] * std::sin(phase);
  }
  return 2 * std::hypot(re, im) / static_cast<double>(samples.size());
}

struct Stretches {
  size_t unmatched = 0;             // heard samples that are no sample of the tone
  std::vector<double> longest;      // the longest run that continues the tone sample by sample
  size_t breaks = 0;
};

// Follows the heard samples through the tone: each continues the one before, or starts a new stretch at
// the place in the tone that the following samples continue longest.
Stretches followTone(const std::vector<double>& heard, const std::vector<float>& tone) {
  Stretches out;
  const size_t period = tone.size();
  auto matches = [&](size_t h, size_t p) { return std::fabs(heard[h] - tone[p % period]) <= kSampleTolerance; };
  size_t h = 0;
  while (h < heard.size()) {
    size_t best = 0;
    size_t bestAt = period;
    for (size_t p = 0; p < period; ++p) {
      size_t run = 0;
      while (h + run < heard.size() && run < 64 && matches(h + run, p + run)) ++run;
      if (run > best) {
        best = run;
        bestAt = p;
      }
    }
    if (best == 0) {
      ++out.unmatched;
      ++h;
      continue;
    }
    std::vector<double> stretch;
    for (size_t p = bestAt; h < heard.size() && matches(h, p); ++p, ++h) stretch.push_back(heard[h]);
    if (stretch.size() > out.longest.size()) out.longest = std::move(stretch);
    if (h < heard.size()) ++out.breaks;
  }
  return out;
}

TEST(ToneIntoThePlayer, AProjectPlayingLiveInputZeroRecordsTheTone) {
  player::PlayerState::Init init;
  init.entry = &player::ffi::player_entry_points();
  auto state = std::make_shared<player::PlayerState>(std::move(init));
  auto created = player::create_player(*state, true, std::nullopt, 0);
  ASSERT_TRUE(created.ok()) << created.error();
  {
    std::lock_guard lock(state->running_mutex);
    state->running_player = created->native;
  }
  // The player's events are drained so that its queue never fills while the test waits.
  std::thread reader([events = std::move(created->events)]() mutable {
    while (events.recv()) {
    }
  });
  ASSERT_TRUE(created->native->start_audio(std::nullopt).ok());
  ASSERT_TRUE(created->native->post(kLiveInputProject).ok());
  // Armed before the tone opens: nothing else in the project sounds, so the recording starts with it.
  ASSERT_TRUE(player::audio::record(*state, true, kRecordedFrames).ok());

  ab::AudioBridge bridge(true);
  bridge.register_kind("selfTest", std::make_shared<ab::SelfTestTone>());
  auto route = ab::player_route(state, 0);
  auto opened = bridge.open_routed("selfTest", "tone", std::move(route.sink), std::move(route.on_close));
  ASSERT_TRUE(opened.ok()) << opened.error().message;

  std::vector<uint8_t> bytes;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    auto recorded = player::audio::recording(*state, true);
    if (recorded.ok()) {
      bytes = std::move(*recorded);
      break;
    }
    ASSERT_EQ(recorded.error(), player::audio::kRecordingIncomplete);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  bridge.close(opened->source);
  player::stop(*state, std::nullopt).reset();
  created->native.reset();
  created->queue.reset();
  reader.join();

  ASSERT_EQ(bytes.size(), 2 * kRecordedFrames * sizeof(double)) << "the recording did not finish";
  std::vector<double> left(kRecordedFrames);
  std::vector<double> right(kRecordedFrames);
  std::memcpy(left.data(), bytes.data(), kRecordedFrames * sizeof(double));
  std::memcpy(right.data(), bytes.data() + kRecordedFrames * sizeof(double), kRecordedFrames * sizeof(double));
  ASSERT_EQ(left, right) << "both roots play the same live input";

  std::vector<double> heard;
  for (double x : left)
    if (x != 0.0) heard.push_back(x);
  // Gaps are the live ring running dry on a loaded machine; the tone itself fills most of the second.
  ASSERT_GE(heard.size(), kRecordedFrames / 2);
  const Stretches stretches = followTone(heard, toneWithoutZeros());
  EXPECT_EQ(stretches.unmatched, 0u);
  // A break is a lost block (an overrun or a dropped batch): rare, and never most of the recording.
  EXPECT_LE(stretches.breaks, 10u);
  // Eleven periods of 440 Hz in 1,200 frames: the longest stretch holds four such spans at least.
  ASSERT_GE(stretches.longest.size(), 4800u);
  const std::vector<double> window(stretches.longest.begin(), stretches.longest.begin() + 4800);
  EXPECT_NEAR(amplitudeAt(window, 440), 0.5, 0.005);
  for (double hz : {220.0, 880.0, 1000.0}) EXPECT_LT(amplitudeAt(window, hz), 0.01) << hz << " Hz";
}

}  // namespace
}  // namespace tavrin::bridgecmd_test
