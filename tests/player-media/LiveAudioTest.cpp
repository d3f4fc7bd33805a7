/*
 * Checks the live audio rings and the render that mixes them into a device period, without any
 * device. Writes put frames into a slot's ring, and renderInterleaved cuts the period into chunks,
 * hands each chunk's ring frames to a PlayerAudio, interleaves the result and shows it to the tap.
 * ChunkAudio stands in for that audio and makes its output predictable, so the tests can read from
 * the buffer and the ring's counters what was read, lost or filled with silence.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "media/PlayerAudio.h"
#include "media/PlayerLiveAudio.h"

namespace tavrin::player {
namespace {

// Records what each chunk render received and outputs its first input channel on both sides.
class ChunkAudio final : public PlayerAudio {
 public:
  // Gives each output side its own meaning: the left side repeats the first input, or holds -1
  // when the slot has no input at all, which differs from the 0 of a ring that ran short. The
  // right side holds the frame's index within the chunk, so chunk borders show up in the
  // interleaved buffer.
  void process(const float* const* inputs, uint32_t inputCount, float* const* outputs, uint32_t,
               uint32_t frames) override {
    chunks.push_back(frames);
    inputsSeen.push_back(inputCount);
    firstInput.push_back(inputs[0] != nullptr);
    for (uint32_t i = 0; i < frames; ++i) {
      outputs[0][i] = inputs[0] ? inputs[0][i] : -1.0f;
      outputs[1][i] = static_cast<float>(i);
    }
  }
  int64_t nextSampleTime() override { return -1; }
  void setPresentationTime(int64_t timeNs) override { times.push_back(timeNs); }
  void renderDevice(float*, uint32_t, int64_t) override {}
  void setTap(PlayerAudioRecorder*) override {}

  std::vector<uint32_t> chunks, inputsSeen;
  std::vector<bool> firstInput;
  std::vector<int64_t> times;

 protected:
  void applyTransport(int64_t, bool, int64_t) override {}
};

TEST(LiveAudioCheck, RefusesUnusableWrites) {
  const float data[1] = {};
  // Slot plus channels may reach 16 but not pass it: 14 + 2 fits, 15 + 2 does not. Null data is
  // accepted with zero frames, which is how a source stops; data without frames and frames without
  // data are refused.
  struct Case {
    const char* name;
    uint32_t slot, channels;
    const float* data;
    uint32_t frames;
    bool refused;
  } cases[] = {
      {"slot 16", 16, 1, data, 1, true},         {"slot 15 stereo", 15, 2, data, 1, true},
      {"slot 14 stereo", 14, 2, data, 1, false}, {"no channels", 0, 0, data, 1, true},
      {"data, no frames", 0, 1, data, 0, true},  {"8192 frames", 0, 1, data, 8192, false},
      {"8193 frames", 0, 1, data, 8193, true},   {"stop", 0, 16, nullptr, 0, false},
      {"no data, frames", 0, 1, nullptr, 1, true},
  };
  for (const auto& c : cases) EXPECT_EQ(PlayerLiveAudio::check(c.slot, c.channels, c.data, c.frames), c.refused) << c.name;
}

TEST(LiveAudioRender, CutsPeriodsIntoChunksTimedFromTheDeviceTime) {
  PlayerLiveAudio live;
  ChunkAudio audio;
  std::vector<float> buffer(2 * 2500);
  live.renderInterleaved(audio, buffer.data(), 2500, 1'000'000'000, 48000);
  EXPECT_EQ(audio.chunks, (std::vector<uint32_t>{1024, 1024, 452}));
  // Each time is worked out from the period's start and not by adding rounded steps: 2048 frames
  // at 48000 Hz are 42666666.67 ns, rounded to 42666667, while twice the rounded 21333333 would
  // give 42666666.
  EXPECT_EQ(audio.times, (std::vector<int64_t>{1'000'000'000, 1'021'333'333, 1'042'666'667}));
  EXPECT_EQ(audio.inputsSeen, (std::vector<uint32_t>{16, 16, 16}));
  EXPECT_EQ(audio.firstInput, (std::vector<bool>{false, false, false})) << "inactive rings give no channel";
  // Frame 1024 is the first of the second chunk, so the index on the right side starts again at 0.
  EXPECT_EQ(buffer[2 * 1024], -1.0f);
  EXPECT_EQ(buffer[2 * 1024 + 1], 0.0f) << "interleaved per chunk";
  EXPECT_EQ(buffer[2 * 1025 + 1], 1.0f);
}

TEST(LiveAudioRender, AShortRingFillsWithSilenceAndCountsUnderruns) {
  PlayerLiveAudio live;
  ChunkAudio audio;
  std::vector<float> samples(100);
  // The samples run from 1 to 100, so a value read back names its position: frame 99 holds 100.
  // The other 924 of the 1024 frames asked for are silence and count as underruns.
  std::iota(samples.begin(), samples.end(), 1.0f);
  ASSERT_EQ(live.write(0, 1, samples.data(), 100, 77), TAVRIN_PLAYER_OK);
  std::vector<float> buffer(2 * 1024);
  live.renderInterleaved(audio, buffer.data(), 1024, 0, 48000);
  EXPECT_EQ(buffer[0], 1.0f);
  EXPECT_EQ(buffer[2 * 99], 100.0f);
  EXPECT_EQ(buffer[2 * 100], 0.0f);
  const LiveAudioStats stats = live.stats(0);
  EXPECT_EQ(stats.framesIn, 100u);
  EXPECT_EQ(stats.underruns, 924u);
  EXPECT_EQ(stats.lastTime, 77u);
  EXPECT_TRUE(stats.active);
  // Slot 16 is one past the last; asking for it gives zeros instead of reading outside the slots.
  EXPECT_EQ(live.stats(16).framesIn, 0u);
}

TEST(LiveAudioRender, AWriterTooFarAheadLosesTheOldestFramesAndTheReaderCountsThem) {
  PlayerLiveAudio live;
  ChunkAudio audio;
  std::vector<float> first(8192, 1.0f), second(8192);
  std::iota(second.begin(), second.end(), 2.0f);
  // Two full writes with no render between them put 16384 frames ahead of the reader. The loss
  // shows in the counter once the render below has run.
  live.write(3, 1, first.data(), 8192, 0);
  live.write(3, 1, second.data(), 8192, 0);
  std::vector<float> buffer(2 * 8);
  live.renderInterleaved(audio, buffer.data(), 8, 0, 48000);
  EXPECT_EQ(live.stats(3).overruns, 8192u);
  EXPECT_EQ(live.stats(3).underruns, 0u);
}

// A writer on its own thread that laps the reader: every frame written is read once or counted lost once.
TEST(LiveAudioRender, AWriterLappingTheReaderKeepsTheCountsWhole) {
  PlayerLiveAudio live;
  ChunkAudio audio;
  constexpr uint32_t kWrites = 300, kWriteFrames = 4096, kPeriod = 1024;
  std::atomic<bool> writing{true};
  std::vector<float> block(kWriteFrames, 0.5f);
  // Active from the first render on, so that every frame asked for is either read or counted silent.
  ASSERT_EQ(live.write(5, 1, block.data(), kWriteFrames, 0), TAVRIN_PLAYER_OK);
  std::thread writer([&] {
    for (uint32_t i = 0; i < kWrites; ++i) ASSERT_EQ(live.write(5, 1, block.data(), kWriteFrames, i), TAVRIN_PLAYER_OK);
    writing = false;
  });
  std::vector<float> buffer(2 * kPeriod);
  uint64_t requested = 0;
  while (writing.load()) {
    live.renderInterleaved(audio, buffer.data(), kPeriod, 0, 48000);
    requested += kPeriod;
  }
  writer.join();
  // Drained once a whole period comes back as silence.
  for (uint64_t before = live.stats(5).underruns;; before = live.stats(5).underruns) {
    live.renderInterleaved(audio, buffer.data(), kPeriod, 0, 48000);
    requested += kPeriod;
    if (live.stats(5).underruns - before == kPeriod) break;
  }
  const LiveAudioStats stats = live.stats(5);
  EXPECT_EQ(stats.framesIn, uint64_t{kWrites + 1} * kWriteFrames);
  // Requested minus underruns is what was really read. Together with the overruns it must equal
  // the 301 writes of 4096 frames, 1232896 in all; a frame both read and counted lost would break
  // the sum.
  EXPECT_EQ(stats.framesIn, (requested - stats.underruns) + stats.overruns);
}

TEST(LiveAudioRender, AStoppedRingDiscardsWhatWasWritten) {
  PlayerLiveAudio live;
  ChunkAudio audio;
  std::vector<float> samples(64, 0.5f);
  live.write(0, 1, samples.data(), 64, 0);
  // Null data and no frames stop the source while its 64 frames are still unread. The next render
  // must then get no input channel instead of those frames.
  live.write(0, 1, nullptr, 0, 0);
  EXPECT_FALSE(live.stats(0).active);
  std::vector<float> buffer(2 * 64);
  live.renderInterleaved(audio, buffer.data(), 64, 0, 48000);
  EXPECT_EQ(audio.firstInput, std::vector<bool>{false});
  live.write(0, 1, samples.data(), 1, 0);
  // Asks for exactly the one frame written since the restart, so an underrun here would mean that
  // the new frame was not found.
  live.renderInterleaved(audio, buffer.data(), 1, 0, 48000);
  EXPECT_EQ(buffer[0], 0.5f) << "a restarted source begins with its new frames";
  EXPECT_EQ(live.stats(0).underruns, 0u);
}

TEST(LiveAudioTap, SeesEveryChunkUntilRemoved) {
  PlayerLiveAudio live;
  ChunkAudio audio;
  struct Seen {
    std::vector<size_t> frames;
    std::vector<uint64_t> times;
  } seen;
  // The lambda captures nothing, so it converts to the plain function pointer the tap takes; its
  // state travels through the user pointer.
  const TavrinPlayerOutputTap tap{24, &seen, [](void* user, const float* const* planes, size_t channels,
                                                 size_t frames, uint64_t timeNs) {
                                    auto& s = *static_cast<Seen*>(user);
                                    // ChunkAudio writes 1 at index 1 of the right side, so a wrong
                                    // plane or channel count records 0 and fails the comparison.
                                    // Reading that index needs chunks of at least two frames,
                                    // which 1024 and 76 are.
                                    s.frames.push_back(channels == 2 && planes[1][1] == 1.0f ? frames : 0);
                                    s.times.push_back(timeNs);
                                  }};
  live.setTap(&tap);
  std::vector<float> buffer(2 * 1100);
  live.renderInterleaved(audio, buffer.data(), 1100, -5, 48000);
  EXPECT_EQ(seen.frames, (std::vector<size_t>{1024, 76}));
  EXPECT_EQ(seen.times.front(), 0u) << "a negative chunk time is given as 0";
  live.setTap(nullptr);
  live.renderInterleaved(audio, buffer.data(), 10, 0, 48000);
  EXPECT_EQ(seen.frames.size(), 2u);
}

}  // namespace
}  // namespace tavrin::player
