// The audio-thread paths of the pure operations allocate and free nothing: every runner of the table,
// and operator kinds refilling b's buffer and adopting new records.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "KernelEngine.h"
#include "region/TileRunners.h"

namespace tavrin::testing {
namespace {

TEST(TileAllocation, RunnersAndOperatorKindsAllocateNothing) {
  std::vector<double> a(128, 0.75), b(128, -1.5), out(128);
  KernelEngine k(1);
  ASSERT_EQ(k.build("tavrin.pow", {{"layout", numbers({-1, -1})}, {"a", numbers({0, 2})}, {"b", numbers({1, 0})}}), 0);
  k.play({{1.0}}, 128);  // the first block adopts the record

  std::vector<AllocationCounts> counts;
  auto onAudioThread = [&](auto work) {
    std::thread audio([&] {
      AllocationScope scope;
      work();
      counts.push_back(scope.counts());
    });
    audio.join();
  };
  onAudioThread([&] {
    for (const region::TileRunner runner : region::pureTable) {
      if (runner == nullptr) continue;
      for (std::uint64_t frames : {1u, 128u}) runner({out.data(), a.data(), b.data(), 0.5, 3.0, frames, 48000.0});
    }
  });
  for (double value : {3.0, 4.0, 4.0, -2.0}) {
    std::fill_n(k.engine.core.channelPointers[0], 128, value);
    onAudioThread([&] { k.engine.render(); });
    EXPECT_EQ(k.engine.out(0, 127), value < 0 ? 0.25 : std::pow(2.0, value));
  }
  ASSERT_EQ(k.set({{"a", numbers({0, 3})}}), 0);
  onAudioThread([&] { k.engine.render(); });
  for (std::size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], (AllocationCounts{0, 0})) << "round " << i;
}

}  // namespace
}  // namespace tavrin::testing
