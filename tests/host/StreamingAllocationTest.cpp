// The calls that streaming threads make into the player allocate nothing on success.
#include <gtest/gtest.h>

#include "AllocationCounter.h"
#include "ScriptedPlayer.h"
#include "player/live_audio.h"
#include "player/native.h"

namespace tavrin::host_test {
namespace {

using shell::player::Native;

TEST(StreamingCalls, AllocateNothingOnSuccess) {
  // Whatever may allocate, such as the queue, the player and the buffers, is made before the
  // counting scope opens, so the count covers the streaming calls alone.
  script().reset();
  auto [sender, receiver] = shell::player::events::TextChannel::bounded(4);
  auto queue = std::make_shared<shell::player::EventQueue>(std::move(sender), nullptr, nullptr);
  auto created = Native::create(queue, {}, scriptedEntryPoints());
  ASSERT_TRUE(created.ok());
  const Native& native = **created;
  const uint8_t midi[] = {0x90, 60, 100};
  std::vector<uint8_t> pixels(2 * 2 * 4);
  std::vector<float> samples(256);
  bool allOk = true;
  testing::AllocationCounts counts;
  {
    testing::AllocationScope scope;
    for (int i = 0; i < 100; ++i) {
      // The results are gathered with &=, which evaluates the call even after an earlier failure.
      // Test assertions stay out of the loop, because their own allocations could be counted.
      allOk &= native.midi_in(midi, 1000).ok();
      allOk &= native.audio_in(0, 2, samples, 5).ok();
      allOk &= native.audio_idle(0, 2).ok();
      allOk &= native.frame_in(0, 1, {pixels, 2, 2, 2, 2}).ok();
      allOk &= shell::player::clock_ns(scriptedEntryPoints()).has_value();
    }
    // The counts are copied out while the scope is open, so the checks after it cannot add to
    // them.
    counts = scope.counts();
  }
  EXPECT_TRUE(allOk);
  EXPECT_EQ(counts.allocations, 0u);
}

// The output tap runs on the player's audio thread: cutting, stamping and pushing blocks allocate nothing.
TEST(StreamingCalls, TheOutputTapAllocatesNothing) {
  // The sink does nothing, so an allocation that is counted comes from the relay and the tap, not
  // from the receiver.
  auto sink = std::make_shared<std::function<void(uint64_t, uint32_t, std::span<const float>)>>(
      [](uint64_t, uint32_t, std::span<const float>) {});
  auto relay = shell::player::live_audio::TapRelay::make(sink, 12345);
  ASSERT_TRUE(relay.ok());
  std::vector<float> left(1024, 0.5f);
  std::vector<float> right(1024, -0.5f);
  const float* planes[] = {left.data(), right.data()};
  const float* mono[] = {left.data()};
  testing::AllocationCounts counts;
  {
    testing::AllocationScope scope;
    for (int i = 0; i < 100; ++i) {
      // Stereo writes of 1024 frames alternate with mono writes of 700, so the tap meets a new
      // channel count and length on each call and must cope without growing a buffer. Both stay
      // within the 1024 samples each plane holds.
      shell::player::live_audio::write_tap(relay->get(), planes, 2, 1024, 1'000'000ull * i);
      shell::player::live_audio::write_tap(relay->get(), mono, 1, 700, 1'000'000ull * i);
    }
    counts = scope.counts();
  }
  EXPECT_EQ(counts.allocations, 0u);
}

}  // namespace
}  // namespace tavrin::host_test
