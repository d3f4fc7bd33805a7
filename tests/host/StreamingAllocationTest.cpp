// The calls that streaming threads make into the player allocate nothing on success.
#include <gtest/gtest.h>

#include "AllocationCounter.h"
#include "ScriptedPlayer.h"
#include "player/native.h"

namespace tavrin::host_test {
namespace {

using shell::player::Native;

TEST(StreamingCalls, AllocateNothingOnSuccess) {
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
      allOk &= native.midi_in(midi, 1000).ok();
      allOk &= native.audio_in(0, 2, samples, 5).ok();
      allOk &= native.audio_idle(0, 2).ok();
      allOk &= native.frame_in(0, 1, {pixels, 2, 2, 2, 2}).ok();
      allOk &= shell::player::clock_ns(scriptedEntryPoints()).has_value();
    }
    counts = scope.counts();
  }
  EXPECT_TRUE(allOk);
  EXPECT_EQ(counts.allocations, 0u);
}

}  // namespace
}  // namespace tavrin::host_test
