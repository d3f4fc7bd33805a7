// The audio threads' entry points never allocate: counted with a replaced operator new on this thread.
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "MediaHarness.h"
#include "audiohost/HostMixer.h"
#include "media/MixerPlayerAudio.h"
#include "media/PlayerLiveAudio.h"

namespace tavrin::player {
namespace {

using tavrin::testing::AllocationCounts;
using tavrin::testing::AllocationScope;

// Everything that may allocate (harness, prepare, vectors, the recorder, the live buffer) is set
// up before the scope opens. Eight rounds of the per-block calls then run on the test thread, the
// one whose allocations are counted.
TEST(MediaRealtime, BlocksMidiAndLiveAudioAllocateNothing) {
  PlayerConfig config;
  config.liveAudio = true;
  testing::MediaHarness harness(config);
  auto& media = harness.media();
  auto audio = std::make_shared<testing::FakeAudio>();
  audio->next = 2000;
  harness.install(audio);
  ASSERT_EQ(media.prepareAudio(48000, 256, 2, 2), TAVRIN_PLAYER_OK);
  harness.onThread([&] {
    media.readMidiOut(R"({"kind":"midiOut","events":[{"bytes":[144,60,100],"sampleTime":0}]})");
  });
  PlayerAudioRecorder* recorder = audio->tap.load();
  ASSERT_TRUE(recorder && media.audioRecord(64) == TAVRIN_PLAYER_OK);

  // Sizes are in samples over two channels: 2 * 256 for an interleaved stereo block, 2 * 2048 for
  // the larger device read.
  std::vector<float> in(256, 0.25f), left(256), right(256), interleaved(2 * 256, 0.5f), device(2 * 2048);
  const float* inputs[2] = {in.data(), in.data()};
  float* outputs[2] = {left.data(), right.data()};
  const TavrinPlayerTransport transport{90000, 1, 128, 0};
  // One three-byte note-on and one single-byte MIDI clock, so short and full-length messages both
  // pass through each block.
  const TavrinPlayerMidiEvent events[2] = {{0, 3, {0x90, 60, 100, 0}}, {300, 1, {0xf8, 0, 0, 0}}};
  TavrinPlayerMidiEvent out[8];
  uint32_t count = 0;
  const double sound[4] = {0.5, 0.5, 0.5, 0.5};
  const double* planes[2] = {sound, sound};
  PlayerLiveAudio live;

  AllocationCounts used;
  {
    // A failing ASSERT in the loop returns from the test at once, so what its message allocates
    // never reaches the comparison below.
    AllocationScope scope;
    for (int block = 0; block < 8; ++block) {
      ASSERT_EQ(media.process(inputs, outputs, 256, &transport, events, 2), TAVRIN_PLAYER_OK);
      ASSERT_EQ(media.midiOut(out, 8, &count), TAVRIN_PLAYER_OK);
      ASSERT_EQ(media.audioIn(0, 2, interleaved.data(), 256, 1), TAVRIN_PLAYER_OK);
      recorder->afterRead(&live, planes, 4);
      live.write(0, 2, interleaved.data(), 256, 1);
      live.renderInterleaved(*audio, device.data(), 2048, 1, 48000);
    }
    // The counts are copied out while the scope is still alive, since it ends with this block.
    used = scope.counts();
  }
  EXPECT_EQ(used, AllocationCounts{});
  // Guards against an empty pass: zero allocations would prove nothing if no block had reached the
  // fake audio.
  EXPECT_GT(audio->processed(), 0u);
}

// Counted on the device thread itself: its period (underrun check, live render through the mixer, the tap,
// the back end's transfer) while another thread keeps changing the tap.
TEST(MediaRealtime, TheDeviceThreadAllocatesNothingWhileTheTapChanges) {
  struct DeviceCounts {
    std::atomic<size_t> allocations{0};
    std::atomic<int> periods{0};
  } counts;
  MixerPlayerAudio audio(std::make_shared<host::HostMixer>());
  PlayerLiveAudio live;
  std::atomic<uint64_t> tapped{0};
  const TavrinPlayerOutputTap tap{24, &tapped, [](void* user, const float* const*, size_t, size_t, uint64_t) {
                                    static_cast<std::atomic<uint64_t>*>(user)->fetch_add(1);
                                  }};
  PlayerAudioDevice::Options options;
  options.nullBackend = true;
  options.liveAudio = &live;
  options.callbackUser = &counts;
  options.onCallback = [](void* user, uint32_t, int64_t) {
    // Thread-local because the scope must be created on the thread it counts, and must last from
    // one callback to the next.
    thread_local std::optional<AllocationScope> scope;
    auto& c = *static_cast<DeviceCounts*>(user);
    if (!scope) {
      scope.emplace();  // counts from the next period on
      return;
    }
    // The scope's count runs on from its start, so it is stored rather than added. The release
    // increment after it pairs with the acquire load in the test's loop: whoever sees period 50
    // also sees the allocations up to it.
    c.allocations.store(scope->counts().allocations, std::memory_order_relaxed);
    c.periods.fetch_add(1, std::memory_order_release);
  };
  ASSERT_EQ(audio.openDevice(options, 48000), "");
  std::vector<float> shell(2 * 480, 0.25f);
  // Each pass writes 480 frames, 10 ms of sound at 48000, about every 3 ms, and sets and clears
  // the tap while the device runs.
  while (counts.periods.load(std::memory_order_acquire) < 50) {
    live.setTap(&tap);
    ASSERT_EQ(live.write(0, 2, shell.data(), 480, 1), TAVRIN_PLAYER_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    live.setTap(nullptr);
  }
  // Closed by hand because the device holds pointers to objects declared after `audio`, which are
  // destroyed before it.
  audio.closeDevice();
  EXPECT_EQ(counts.allocations.load(), 0u);
  EXPECT_GT(tapped.load(), 0u);
}

}  // namespace
}  // namespace tavrin::player
