// The rendering side allocates and frees nothing while the control side swaps resources and delay
// lines under it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "ResourceTestSupport.h"
#include "kernels/Delays.h"
#include "kernels/KernelCoeffs.h"
#include "kernels/KernelProps.h"
#include "kernels/Sample.h"
#include "kernels/Tables.h"

namespace tavrin::kernels {
namespace {

using testing::resourceOf;
using tavrin::testing::AllocationCounts;
using tavrin::testing::AllocationScope;

constexpr std::size_t kBlock = 128;

// Everything a rendering thread needs, made before it starts.
struct Renderers {
  Sample::Props sample;
  FileProps table;
  FileProps window;
  VariableDelay::Props delay;
  Sample::State sampleState{};
  Table::State tableState{};
  Window::State windowState{};
  VariableDelay::State delayState{};
  KernelCoeffs<VariableDelay> delayCoeffs;
  std::array<double, kBlock> ones{}, rate{}, phase{}, position{}, out{};
  // The delay length of 10 fits each line the test swaps in, the shortest being 16.
  std::array<double, 3> delayValues{10.0, 0.5, 0.0};

  // The preparation happens here, before the rendering thread exists, so its allocations are not
  // counted against that thread.
  Renderers() {
    prepareProps<Sample>(sample, 48000.0, kBlock);
    prepareProps<VariableDelay>(delay, 48000.0, kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) {
      // Alternating 0 and 1 gives the sample player a fresh trigger on every other sample.
      ones[i] = double(i % 2);
      rate[i] = 1.0;
      phase[i] = double(i) / kBlock;
      position[i] = double(i);
    }
  }

  // Called on the rendering thread.
  void block() {
    const double* sampleIn[] = {ones.data(), rate.data()};
    Sample::run(sampleState, {}, sample.snapshot(), sampleIn, out.data(), kBlock);
    const double* tableIn[] = {phase.data()};
    Table::run(tableState, {}, table.snapshot(), tableIn, out.data(), kBlock);
    const double* windowIn[] = {position.data(), rate.data()};
    Window::run(windowState, {}, window.snapshot(), windowIn, out.data(), kBlock);
    // One snapshot serves both the coefficients and the run, so the two see the same line even if
    // a new size arrives in between.
    const auto snapshot = delay.snapshot();
    const auto& coeffs = delayCoeffs.update(snapshot, delayValues.data(), 0b011, 0b011, 48000.0);
    const double* delayIn[] = {nullptr, nullptr, ones.data()};
    VariableDelay::run(delayState, coeffs, snapshot, delayIn, out.data(), kBlock);
  }
};

TEST(RenderAllocation, SwappingResourcesAndLinesAllocatesNothingOnTheRenderingThread) {
  Renderers r;
  elem::SharedResourceMap map;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> blocks{0};

  AllocationCounts counts;
  std::thread audio([&] {
    // The scope opens inside the thread, after its start-up, and is read before the thread ends,
    // so only the blocks are measured.
    AllocationScope scope;
    while (!done.load(std::memory_order_acquire)) {
      r.block();
      blocks.fetch_add(1, std::memory_order_relaxed);
    }
    // One more block after the stop flag lets the rendering side meet the last swaps, which the
    // release and acquire on the flag make visible to it.
    r.block();
    counts = scope.counts();
  });

  // The swaps must meet a running thread, so they start after its first block and end after one more.
  const auto waitForBlocksPast = [&](std::uint64_t count) {
    while (blocks.load(std::memory_order_relaxed) <= count) std::this_thread::yield();
  };
  waitForBlocksPast(0);
  for (int i = 0; i < 400; ++i) {
    // Each round uses a new key and a new resource, so each one is a real swap.
    const std::string key = "r" + std::to_string(i);
    map.add(key, resourceOf(std::vector<float>(64 + i, 0.5f)));
    setFileProperty(r.sample.files, "path", false, "path", elem::js::Value(key), map);
    setFileProperty(r.table.files, "path", false, "path", elem::js::Value(key), map);
    // The resource has 64 + i values and the window starts at i, so 64 values always remain after
    // the start.
    setFileProperty(r.window.files, "window", true, "window",
                    elem::js::Value(elem::js::Array{elem::js::Value(key), elem::js::Value(double(i))}), map);
    // The host drops the resource at once: only the nodes keep it alive now.
    map.erase(key);
    // Sizes run from 16 to 22 and repeat, so neighbouring rounds never ask for the same size.
    setKernelProperty<VariableDelay>(r.delay, "size", elem::js::Value(double(16 + i % 7)), 48000.0);
    // Collecting on this thread gives up the resources the rendering side has moved past, so their
    // memory is freed here and not there.
    r.sample.files.collect();
    r.table.files.collect();
    r.window.files.collect();
    std::this_thread::yield();
  }
  waitForBlocksPast(blocks.load(std::memory_order_relaxed));
  done.store(true, std::memory_order_release);
  // The counts are written by the rendering thread without a lock; the join makes them ready to
  // read.
  audio.join();

  // Frees must be zero as well as allocations: dropping the last reference to an old resource
  // while rendering would show up as a deallocation.
  EXPECT_EQ(counts, (AllocationCounts{0, 0}));
}

}  // namespace
}  // namespace tavrin::kernels
