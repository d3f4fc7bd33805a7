// The adapters' audio-thread operations (begin, run, end, release) allocate and free nothing.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "elem/SharedResource.h"
#include "region/RegionKernel.h"

namespace tavrin::region {
namespace {

using tavrin::testing::AllocationCounts;
using tavrin::testing::AllocationScope;

// One kernel to build: `kind` picks it in makeRegionKernel, and the other three fields are handed
// to its configure() as they stand.
struct Entry {
  int kind;
  std::vector<double> props;
  std::uint32_t scalarMask;
  std::vector<double> identities;
};

TEST(AdapterAllocation, BeginRunEndAndReleaseAllocateNothing) {
  // One row per kind, 0 to 22; a new kind is covered only once it has a row here.
  const Entry entries[] = {
      {0, {0}, 0b011, {1, 2}},   {1, {2}, 0b0111, {3, 4}}, {2, {}, 0b01, {5, 6}},   {3, {4}, 0b01, {7}},
      {4, {}, 0b01, {8}},        {5, {}, 0b011, {9}},      {6, {}, 0b10, {10, 11}}, {7, {3}, 0b10, {12, 13, 14}},
      {8, {}, 0b1, {15}},        {9, {}, 0b11, {16, 17}},  {10, {}, 0, {18}},       {11, {}, 0, {}},
      {12, {}, 0b01, {19}},      {13, {}, 0, {20, 21, 22}}, {14, {}, 0b01, {}},     {15, {}, 0b1, {}},
      {16, {}, 0b011111, {23, 24}}, {17, {}, 0b1111111011, {25}}, {18, {5}, 0, {}}, {19, {64}, 0b011, {}},
      {20, {2, 1, 1}, 0b10, {}}, {21, {}, 0, {}},          {22, {}, 0b10, {}},
  };
  auto registry = std::make_shared<StateRegistry>();
  const auto resource = std::make_shared<elem::AudioBufferResource>(std::vector<std::vector<float>>{{0.1f, 0.2f, 0.3f}});
  const ProgramFile file{"f", resource, 0.0};
  const ProgramFile* files[] = {&file};
  std::vector<std::unique_ptr<RegionKernel>> kernels;
  for (const auto& e : entries) {
    kernels.push_back(makeRegionKernel(e.kind));
    // `files` holds a single pointer, so a kind whose files() exceeds 1 would need a longer array.
    const std::size_t fileCount = kernels.back()->files();
    const KernelConfig config{e.props.data(), e.props.size(), files, fileCount, e.identities.data(), e.identities.size()};
    ASSERT_EQ(kernels.back()->configure(config, e.scalarMask, 16, 48000.0, *registry), "") << e.kind;
  }
  // Ten slots match the widest mask above, kind 17's 0b1111111011; every input pointer shares the
  // one 16-sample buffer, the block length given to configure().
  std::vector<double> in(16, 0.5), values(10, 0.3), out(16);
  std::vector<const double*> inputs(10, in.data());
  double* outputs[] = {out.data()};
  AllocationCounts counts;
  std::thread audio([&] {
    // Opened inside the thread, after all kernels are built and configured, so that set-up stays
    // out of the counts.
    AllocationScope scope;
    for (std::size_t tick = 1; tick <= 4; ++tick) {
      for (auto& k : kernels) {
        k->begin(values.data(), 0, tick);
        // Eight runs of 16 samples make 128 per tick.
        for (int t = 0; t < 8; ++t) k->run(inputs.data(), outputs, 16);
        k->end(tick);
        // Released after the second tick's end(), so ticks 3 and 4 also count what begin() does on
        // a released kernel.
        if (tick == 2) k->release();
      }
    }
    // Read while the scope is still open; the test compares the copy only after join().
    counts = scope.counts();
  });
  audio.join();
  EXPECT_EQ(counts, (AllocationCounts{0, 0}));
}

}  // namespace
}  // namespace tavrin::region
