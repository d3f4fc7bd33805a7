// The audio threads' entry points never allocate: counted with a replaced operator new on this thread.
#include <gtest/gtest.h>

#include <vector>

#include "AllocationCounter.h"
#include "MediaHarness.h"
#include "media/PlayerLiveAudio.h"

namespace tavrin::player {
namespace {

using tavrin::testing::AllocationCounts;
using tavrin::testing::AllocationScope;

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

  std::vector<float> in(256, 0.25f), left(256), right(256), interleaved(2 * 256, 0.5f), device(2 * 2048);
  const float* inputs[2] = {in.data(), in.data()};
  float* outputs[2] = {left.data(), right.data()};
  const TavrinPlayerTransport transport{90000, 1, 128, 0};
  const TavrinPlayerMidiEvent events[2] = {{0, 3, {0x90, 60, 100, 0}}, {300, 1, {0xf8, 0, 0, 0}}};
  TavrinPlayerMidiEvent out[8];
  uint32_t count = 0;
  const double sound[4] = {0.5, 0.5, 0.5, 0.5};
  const double* planes[2] = {sound, sound};
  PlayerLiveAudio live;

  AllocationCounts used;
  {
    AllocationScope scope;
    for (int block = 0; block < 8; ++block) {
      ASSERT_EQ(media.process(inputs, outputs, 256, &transport, events, 2), TAVRIN_PLAYER_OK);
      ASSERT_EQ(media.midiOut(out, 8, &count), TAVRIN_PLAYER_OK);
      ASSERT_EQ(media.audioIn(0, 2, interleaved.data(), 256, 1), TAVRIN_PLAYER_OK);
      recorder->afterRead(&live, planes, 4);
      live.write(0, 2, interleaved.data(), 256, 1);
      live.renderInterleaved(*audio, device.data(), 2048, 1, 48000);
    }
    used = scope.counts();
  }
  EXPECT_EQ(used, AllocationCounts{});
  EXPECT_GT(audio->processed(), 0u);
}

}  // namespace
}  // namespace tavrin::player
