// The self-test tone: its samples, its pacing against the start instant, and its frames through the bridge.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "audio_bridge/bridge.h"
#include "audio_bridge/self_test_tone.h"

namespace tavrin::bridgecmd_test {
namespace {

namespace ab = shell::audio_bridge;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Both waits on the tone use this as their limit, so a tone that never arrives fails a check
// instead of hanging the run. A wait ends as soon as its count is reached.
constexpr auto kToneGiveUp = 30s;

// Reads four bytes as a little-endian word whatever the host's byte order: 224, 1, 0, 0 gives 224
// + 256 = 480. Each byte is widened before its shift, since a shift by 24 could otherwise reach an
// int's sign bit. Nothing checks the range, so at + 3 must lie inside the frame.
uint32_t frameWord(const std::vector<uint8_t>& frame, size_t at) {
  return uint32_t(frame[at]) | uint32_t(frame[at + 1]) << 8 | uint32_t(frame[at + 2]) << 16 |
         uint32_t(frame[at + 3]) << 24;
}

// The index counts floats after the header, one channel after the other: with 480 frames a batch,
// index 480 is the second channel's first sample.
float frameSample(const std::vector<uint8_t>& frame, size_t index) {
  return std::bit_cast<float>(frameWord(frame, ab::kFrameHeaderBytes + index * 4));
}

TEST(ToneBlocks, OneSecondIsA440HzSineOfHalfScaleTheSameInBothChannels) {
  std::vector<float> second;
  std::vector<float> block(ab::kToneFrames * 2);
  for (uint64_t f = 0; f < ab::kSampleRate; f += ab::kToneFrames) {
    // The block is planar, the first kToneFrames values for one channel and the rest for the
    // other, so comparing the two halves compares the channels bit for bit.
    ab::fill_tone_block(block, f, 2);
    ASSERT_EQ(0, std::memcmp(block.data(), block.data() + ab::kToneFrames, ab::kToneFrames * sizeof(float)))
        << "channels differ in the block at frame " << f;
    second.insert(second.end(), block.begin(), block.begin() + ab::kToneFrames);
  }
  ASSERT_EQ(second.size(), ab::kSampleRate);
  EXPECT_EQ(second[0], 0.0f);

  int crossings = 0;
  float peak = 0;
  for (size_t i = 0; i < second.size(); ++i) {
    peak = std::max(peak, std::fabs(second[i]));
    // Zero counts as not negative, so the opening 0.0 makes no crossing. 440 cycles change sign
    // 880 times, but the last change falls on the first sample of the next second, which is why
    // 879 passes too.
    if (i > 0 && (second[i - 1] < 0) != (second[i] < 0)) crossings++;
  }
  EXPECT_NEAR(crossings, 880, 1);
  EXPECT_LE(peak, 0.5f);
  EXPECT_NEAR(peak, 0.5f, 1e-4f);
}

TEST(ToneBlocks, ThePhaseRestartsEverySecondSoALongRunNeverLosesPrecision) {
  std::vector<float> first(ab::kToneFrames), later(ab::kToneFrames);
  ab::fill_tone_block(first, 960, 1);
  // The start is widened to 64 bits before the product, as 48,000,000,960 does not fit in 32. A
  // second holds 440 whole cycles, so dropping whole seconds must give exactly equal floats.
  ab::fill_tone_block(later, 960 + uint64_t(ab::kSampleRate) * 1'000'000, 1);
  EXPECT_EQ(first, later);
}

TEST(ToneKind, ListsOneToneOfTwoChannelsAndRefusesOtherIds) {
  ab::SelfTestTone tone;
  EXPECT_EQ(tone.sources(), (std::vector<ab::SourceInfo>{{"tone", "Self-test tone"}}));
  auto channels = tone.channels("tone");
  ASSERT_TRUE(channels.ok());
  EXPECT_EQ(*channels, 2u);
  // Ids match exactly, case and spaces included. "selfTest" is the name the kind is registered
  // under in the bridge test, not a source of it.
  for (const char* id : {"", "Tone", "tone ", "selfTest"}) {
    auto refused = tone.channels(id);
    ASSERT_FALSE(refused.ok()) << id;
    EXPECT_EQ(refused.error(), (ab::BridgeError{ab::ErrorCode::Unknown, std::string("no self-test source ") + id}));
  }
}

TEST(ToneThread, NoBlockIsPushedBeforeItsTimeAgainstTheStartInstant) {
  auto ring = std::make_shared<ab::SharedRing>(ab::kSourceSlots, ab::kSourceSlotValues);
  auto parker = std::make_shared<ab::Parker>();
  ring->wake(parker);
  std::vector<std::pair<uint64_t, std::vector<float>>> blocks;
  std::vector<Clock::time_point> arrivals;
  // Taken before the producer exists, so it is no later than the tone's own start. A slow
  // scheduler can only lengthen the measured delays and cannot make a block look early.
  const auto before = Clock::now();
  {
    ab::ToneProducer tone(ab::Feed{ring, 2});
    std::vector<float> buffer;
    const auto giveUp = Clock::now() + kToneGiveUp;
    while (blocks.size() < 20 && Clock::now() < giveUp) {
      if (auto tag = ring->pop_into(buffer)) {
        arrivals.push_back(Clock::now());
        blocks.emplace_back(*tag, buffer);
      } else {
        parker->park_for(50ms);
      }
    }
  }
  ASSERT_EQ(blocks.size(), 20u);
  EXPECT_EQ(blocks[0].second[0], 0.0f);
  for (size_t k = 0; k < blocks.size(); ++k) {
    // The tag is the channel count given to the Feed, and 960 values are 2 channels of 480 frames.
    EXPECT_EQ(blocks[k].first, 2u);
    EXPECT_EQ(blocks[k].second.size(), 960u);
    // A lost block only makes later ones arrive later than their place here says, never earlier.
    EXPECT_GE(arrivals[k] - before, k * ab::kToneBlockInterval) << "block " << k << " came early";
  }
}

TEST(ToneThread, StoppingEndsTheThreadAndNothingIsPushedAfterwards) {
  auto ring = std::make_shared<ab::SharedRing>(ab::kSourceSlots, ab::kSourceSlotValues);
  { ab::ToneProducer tone(ab::Feed{ring, 2}); }
  std::vector<float> buffer;
  // Empties the ring of blocks pushed before the stop, so that anything found after the sleep is
  // new. 480 frames at 48000 Hz last 10 ms, so the sleep spans three blocks.
  while (ring->pop_into(buffer)) {
  }
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(ring->pop_into(buffer).has_value());
}

// The frames a relay hands its sink, kept for the test thread.
struct FrameLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<uint8_t>> frames;  // guarded by mutex

  // The callback keeps a plain pointer to this log, so a source using it has to be closed before
  // the log is destroyed.
  ab::Sink sink() {
    return std::make_shared<std::function<void(std::vector<uint8_t>)>>([this](std::vector<uint8_t> frame) {
      std::lock_guard guard(mutex);
      frames.push_back(std::move(frame));
      changed.notify_all();
    });
  }
  bool waitFor(size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kToneGiveUp, [&] { return frames.size() >= count; });
  }
};

TEST(ToneThroughTheBridge, FramesCarryTwoChannelsOf480FramesInConsecutiveBatches) {
  ab::AudioBridge bridge(true);
  bridge.register_kind("selfTest", std::make_shared<ab::SelfTestTone>());
  FrameLog log;
  auto opened = bridge.open_routed("selfTest", "tone", log.sink(), nullptr);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(opened->channels, 2u);
  EXPECT_EQ(opened->sample_rate, 48000u);
  ASSERT_TRUE(log.waitFor(5));
  // Closed before the mutex is taken: the sink locks the same mutex, and a close made while
  // holding it could wait on a blocked sink call.
  bridge.close(opened->source);

  std::lock_guard guard(log.mutex);
  for (size_t i = 0; i < log.frames.size(); ++i) {
    const auto& frame = log.frames[i];
    // A 16-byte header and 2 × 480 floats of 4 bytes, 3856 bytes in all. The words checked below
    // are the channels at 0, the frames at 4 and the batch number at 12, which starts from 0.
    ASSERT_EQ(frame.size(), 16u + 2 * 480 * 4);
    EXPECT_EQ(frameWord(frame, 0), 2u);
    EXPECT_EQ(frameWord(frame, 4), 480u);
    EXPECT_EQ(frameWord(frame, 12), i) << "batch numbers run on";
    for (size_t at = 0; at < 480; ++at) ASSERT_EQ(frameSample(frame, at), frameSample(frame, at + 480));
  }
  EXPECT_EQ(frameSample(log.frames[0], 0), 0.0f);

  auto unknown = bridge.open_routed("selfTest", "other", log.sink(), nullptr);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "no self-test source other");
}

}  // namespace
}  // namespace tavrin::bridgecmd_test
