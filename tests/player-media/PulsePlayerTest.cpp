// The whole road of sound on a PulseAudio server: our player program plays a project's 440 Hz sine on a
// realtime engine, the mixer renders it on the device thread, and the sink's monitor, the output tap and the
// recorder all hear it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "PrivateSoundServer.h"
#include "playerProgram.pack.h"
#include "tavrin_player.h"

namespace {

using tavrin::player::testing::withoutSilence;
using tavrin::player::testing::measureTone;
using tavrin::player::testing::PrivateSoundServer;
using tavrin::player::testing::soundOnMonitor;

// One root per channel, each over its own 0.5 × sin(2π × phasor(440)), without fade-in. Children are
// appended in order; the last figure of an append is the child's output channel.
std::string sineRoot(int root, int channel) {
  // A root uses eight ids, from root to root + 7, so two roots must lie at least eight apart: 1 to
  // 8 and 11 to 18 here.
  const auto id = [root](int k) { return std::to_string(root + k); };
  // Figure 0 creates a node, 3 sets a property and 2 appends a child. The order of appends
  // matters, since it fixes which input a child becomes: the 0.5 and the sine go under the outer
  // product, 2π and the phasor under the inner one.
  return "[0," + id(0) + ",\"root\"],[3," + id(0) + ",\"channel\"," + std::to_string(channel) + "],[3," + id(0) +
         ",\"fadeInMs\",0],[0," + id(1) + ",\"mul\"],[0," + id(2) + ",\"const\"],[3," + id(2) +
         ",\"value\",0.5],[0," + id(3) + ",\"sin\"],[0," + id(4) + ",\"mul\"],[0," + id(5) + ",\"const\"],[3," +
         id(5) + ",\"value\"," + std::to_string(2 * std::numbers::pi) + "],[0," + id(6) + ",\"phasor\"],[0," + id(7) +
         ",\"const\"],[3," + id(7) + ",\"value\",440],[2," + id(6) + "," + id(7) + ",0],[2," + id(4) + "," + id(5) +
         ",0],[2," + id(4) + "," + id(6) + ",0],[2," + id(3) + "," + id(4) + ",0],[2," + id(1) + "," + id(2) + ",0],[2," +
         id(1) + "," + id(3) + ",0],[2," + id(0) + "," + id(1) + ",0],";
}
// The list [1,11] has to name the same roots as the two sineRoot calls.
const std::string kProject = R"({"kind":"project","project":{"name":"sine","audio":[)" + sineRoot(1, 0) +
                             sineRoot(11, 1) + R"([4,[1,11]],[5]]}})";

// Collects the player's events. Lines are kept for good, so a wait also succeeds for an event that
// came before it, but it cannot tell a repeated event from the first.
struct PlayerEvents {
  static void callback(void* user, const char* json, size_t length) {
    auto* self = static_cast<PlayerEvents*>(user);
    std::lock_guard lock(self->mutex);
    // Copied by length, so the text needs no terminator and need not outlive the call.
    self->lines.emplace_back(json, length);
    self->changed.notify_all();
  }
  bool waitFor(const std::string& text) {
    std::unique_lock lock(mutex);
    // The condition is tested before sleeping, so an event already stored returns at once;
    // otherwise each new line wakes another search, for up to 30 seconds.
    return changed.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const std::string& line : lines)
        if (line.find(text) != std::string::npos) return true;
      return false;
    });
  }
  // Joins the events for failure messages, under the lock because the callback may still be adding
  // lines.
  std::string all() {
    std::lock_guard lock(mutex);
    std::string joined;
    for (const std::string& line : lines) joined += line + "\n";
    return joined;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
};

// The tap's left channel, kept on the device thread into room made beforehand.
struct TapCopy {
  static void callback(void* user, const float* const* channels, size_t count, size_t frames, uint64_t) {
    auto* self = static_cast<TapCopy*>(user);
    if (count == 0 || !channels[0]) return;
    // Relaxed is enough, because only this callback changes the count.
    const size_t at = self->frames.load(std::memory_order_relaxed);
    // Kept from the first sound on, so the room is not spent on the silence before the project.
    const float* from = channels[0];
    // If the first sound is at frame 100 of 480, 380 frames are kept. In a wholly silent block the
    // search ends at the end, nothing is kept and the next block searches again.
    if (at == 0) from = std::find_if(from, from + frames, [](float v) { return v != 0.0f; });
    const auto left = static_cast<size_t>(channels[0] + frames - from);
    // Once the 96,000 samples, two seconds, are full this becomes 0 and later blocks are dropped.
    const size_t keep = std::min(left, self->left.size() - at);
    std::copy_n(from, keep, self->left.begin() + static_cast<std::ptrdiff_t>(at));
    // Release order makes the copied samples visible to the test's acquire load.
    self->frames.store(at + keep, std::memory_order_release);
  }
  std::vector<float> left = std::vector<float>(96000);
  std::atomic<size_t> frames{0};
};

// Replaces the vector's content with the recording, whose bytes are doubles; memcpy avoids
// assuming that they are aligned.
void keepRecording(void* user, const uint8_t* bytes, size_t length) {
  auto* samples = static_cast<std::vector<double>*>(user);
  samples->resize(length / sizeof(double));
  std::memcpy(samples->data(), bytes, length);
}

TEST(PulsePlayer, AProgramsSineReachesTheSinkTheTapAndTheRecorder) {
  // Declared first, so it is destroyed last and the sound server outlives everything that uses it.
  PrivateSoundServer server;
  ASSERT_TRUE(server.start({"alpha"}));
  PlayerEvents events;
  const auto program = tavrin::packed::playerProgram();
  // The empty braces zero the fields that are not set below.
  TavrinPlayerConfig config{};
  config.size = sizeof config;
  config.bytecode = program.data();
  config.bytecodeSize = program.size();
  config.callback = &PlayerEvents::callback;
  config.user = &events;
  config.liveAudio = 1;
  TavrinPlayer* player = nullptr;
  ASSERT_EQ(tavrin_player_create(&config, &player), TAVRIN_PLAYER_OK);
  TapCopy tap;
  const TavrinPlayerOutputTap record{sizeof(TavrinPlayerOutputTap), &tap, &TapCopy::callback};
  // Set before the device starts, so the tap misses nothing of the project's sound.
  ASSERT_EQ(tavrin_player_set_output_tap(player, &record), TAVRIN_PLAYER_OK);

  ASSERT_EQ(tavrin_player_audio_start(player, nullptr), TAVRIN_PLAYER_OK);
  ASSERT_TRUE(events.waitFor(R"("change":"started","deviceId":"PulseAudio:alpha")")) << events.all();
  constexpr uint32_t kRecorded = 24000;
  // 24,000 frames are half a second. The request comes before the project, so the recording may
  // open with silence, which measureTone skips.
  ASSERT_EQ(tavrin_player_audio_record(player, kRecorded), TAVRIN_PLAYER_OK);
  ASSERT_EQ(tavrin_player_post(player, reinterpret_cast<const uint8_t*>(kProject.data()), kProject.size()),
            TAVRIN_PLAYER_OK);
  ASSERT_TRUE(events.waitFor("\"kind\":\"projectLoaded\"")) << events.all();

  const auto sounding = soundOnMonitor("alpha", 1);
  std::vector<double> recorded;
  // Polls about once a millisecond for some 30 seconds at the least. If the recording never gets
  // ready the vector stays empty, and the size check below reports it.
  for (int i = 0; i < 30000 && tavrin_player_audio_recording(player, keepRecording, &recorded) != TAVRIN_PLAYER_OK; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(tavrin_player_set_output_tap(player, nullptr), TAVRIN_PLAYER_OK);
  ASSERT_EQ(tavrin_player_audio_stop(player), TAVRIN_PLAYER_OK);
  ASSERT_TRUE(events.waitFor("\"change\":\"stopped\""));
  // The player is gone before the figures are judged, so a failed check cannot leave it running
  // with pointers to these locals.
  ASSERT_EQ(tavrin_player_destroy(player), TAVRIN_PLAYER_OK);

  ASSERT_GT(sounding.size(), 4800u) << events.all();
  const auto sink = measureTone(sounding, 48000);
  EXPECT_NEAR(sink.frequency, 440, 1.0);
  EXPECT_NEAR(sink.rms, 0.5 / std::sqrt(2.0), 0.02);

  const size_t tapped = tap.frames.load(std::memory_order_acquire);
  const auto tapTone = measureTone(withoutSilence({tap.left.begin(), tap.left.begin() + static_cast<std::ptrdiff_t>(tapped)}), 48000);
  EXPECT_NEAR(tapTone.frequency, 440, 1.0);

  // Two channels of 24,000 samples, one after the other rather than interleaved, so the first half
  // is the left channel.
  ASSERT_EQ(recorded.size(), 2 * size_t{kRecorded});
  const std::vector<float> left(recorded.begin(), recorded.begin() + kRecorded);
  const auto heard = measureTone(left, 48000);
  // Ten times tighter than the checks on the monitor and the tap, whose sound may have gaps.
  EXPECT_NEAR(heard.frequency, 440, 0.1) << "the recorder hears the engine itself, without gaps";
  EXPECT_NEAR(heard.rms, 0.5 / std::sqrt(2.0), 0.01);
}

}  // namespace
