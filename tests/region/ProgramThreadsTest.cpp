// Programs replaced every few microseconds on the control thread while an audio thread renders a region and
// a feedback node: the audio thread allocates and frees nothing, and every block plays one whole program
// (run under ThreadSanitizer; the engine tests' allocation counter replaces operator new and delete).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "region/ProgramNode.h"

namespace tavrin::region {
namespace {

namespace js = elem::js;
using testing::AllocationCounts;
using testing::AllocationScope;

js::Value wordArray(const std::vector<double>& words) {
  js::Array array;
  for (double w : words) array.emplace_back(w);
  return js::Value(std::move(array));
}

// out = fill(k) + fill(k); an Svf with identities 1 and 2 runs beside it so kernels and their state slots
// change hands too.
std::vector<double> doublingRegion(double k) {
  return {1, 32, 3, 3, 0, 9, 19, 9, 2,
          2, 0, k, 2, 0, 1000, 2, 0, 0.7,  // init: s0 = k, s1 = 1000, s2 = 0.7
          64, 0, 1, 0,                        // r0 = fill(s0)
          65, 1, 0, 1, 1, 1, 2, 0, 0,         // r1 = svf(s1, s2, r0)
          2, 2, 0, 0, 0, 0,                   // r2 = r0 + r0 (the output)
          0, 1, 0, 0, 1, 1, 2, 1, 2};         // kernel 0: Svf lowpass to r1, identities 1, 2
}

// A loop whose state starts at k and stays there: r1 = r0 - s0, r2 = r0 + r1, state r0 <- r2, out r2.
std::vector<double> steadyLoop(double k) {
  return {2, 1, 1, 3, 0, 3, 12, 0, 1, 2, 1,
          2, 0, k,                              // s0 = k
          3, 1, 0, 0, 1, 0, 2, 2, 0, 0, 0, 1,
          0, k,                               // state r0 starts at k
          2};
}

// Every sample of the block equals the first, which is 0 (silence) or an allowed value no smaller than the
// last one seen.
struct BlockCheck {
  double last = 0.0;
  int torn = 0, backwards = 0, played = 0;
  template <class Allowed>
  void check(const double* block, std::size_t n, Allowed allowed) {
    const double v = block[0];
    for (std::size_t i = 0; i < n; ++i) torn += block[i] != v ? 1 : 0;
    if (v == 0.0) return;
    torn += allowed(v) ? 0 : 1;
    backwards += v < last ? 1 : 0;
    last = v;
    ++played;
  }
};

TEST(ProgramThreads, ProgramsReplacedWhileRenderingArriveWholeAndTheAudioThreadFreesNothing) {
  auto registry = std::make_shared<StateRegistry>();
  RegionNode<double> region(1, 48000.0, 128, registry);
  FeedbackNode<double> loop(2, 48000.0, 128, registry);
  elem::SharedResourceMap resources;
  region.setProperty("program", wordArray(doublingRegion(1)), resources);
  loop.setProperty("program", wordArray(steadyLoop(1)), resources);
  std::vector<std::string> firstReports;
  elem::GraphNode<double>::EventHandler collect = [&](const std::string&, js::Value value) {
    firstReports.push_back(value.getObject().at("message").getString());
  };
  region.processEvents(collect);
  loop.processEvents(collect);
  ASSERT_EQ(firstReports, std::vector<std::string>{});

  std::atomic<bool> stop{false};
  std::atomic<int> blocks{0};
  BlockCheck regionCheck, loopCheck;
  AllocationCounts audioCounts;
  std::thread audio([&] {
    std::vector<double> regionOut(128), loopOut(128);
    double* regionOutputs[] = {regionOut.data()};
    double* loopOutputs[] = {loopOut.data()};
    elem::BlockContext<double> ctx;
    ctx.numInputChannels = 0;
    ctx.numOutputChannels = 1;
    AllocationScope scope;
    while (!stop.load()) {
      registry->advanceBlockEpoch();
      ctx.numSamples = 32 + std::size_t(blocks.load() % 97);
      std::fill(regionOut.begin(), regionOut.end(), -1.0);
      std::fill(loopOut.begin(), loopOut.end(), -1.0);
      ctx.outputData = regionOutputs;
      region.process(ctx);
      ctx.outputData = loopOutputs;
      loop.process(ctx);
      regionCheck.check(regionOut.data(), ctx.numSamples, [](double v) { return v == 2.0 * std::floor(v / 2.0); });
      loopCheck.check(loopOut.data(), ctx.numSamples, [](double v) { return v == std::floor(v); });
      blocks.fetch_add(1);
    }
    audioCounts = scope.counts();
  });

  int sent = 0;
  elem::GraphNode<double>::EventHandler ignore = [](const std::string&, js::Value) {};
  double k = 1;
  while (sent < 3000 || blocks.load() < 2000) {
    k += 1;
    if (sent % 97 == 96) {
      region.setProperty("program", wordArray({1, 3}), resources);  // refused: silence for a while
      loop.reset();
    } else {
      region.setProperty("program", wordArray(doublingRegion(k)), resources);
      loop.setProperty("program", wordArray(steadyLoop(k)), resources);
    }
    ++sent;
    if (sent % 3 == 0) {
      region.processEvents(ignore);
      loop.processEvents(ignore);
    }
    const auto pause = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
    while (std::chrono::steady_clock::now() < pause) {
    }
  }
  // Deliver the newest and let the audio thread take it.
  region.setProperty("program", wordArray(doublingRegion(k + 1)), resources);
  loop.setProperty("program", wordArray(steadyLoop(k + 1)), resources);
  while (region.hasPendingProgram() || loop.hasPendingProgram()) {
    region.processEvents(ignore);
    loop.processEvents(ignore);
    std::this_thread::yield();
  }
  const int seen = blocks.load();
  while (blocks.load() < seen + 3) std::this_thread::yield();
  stop.store(true);
  audio.join();
  region.processEvents(ignore);
  loop.processEvents(ignore);

  EXPECT_EQ(audioCounts, (AllocationCounts{0, 0})) << "the nodes allocated or freed on the audio thread";
  EXPECT_EQ(regionCheck.torn, 0);
  EXPECT_EQ(loopCheck.torn, 0);
  EXPECT_EQ(regionCheck.backwards, 0);
  EXPECT_EQ(loopCheck.backwards, 0);
  EXPECT_GT(regionCheck.played, 100);
  EXPECT_EQ(regionCheck.last, 2.0 * (k + 1)) << "the audio thread did not end on the newest program";
  EXPECT_EQ(loopCheck.last, k + 1);
  EXPECT_EQ(region.retainedPrograms(), 1u) << "programs the audio thread let go were not reclaimed";
  EXPECT_EQ(loop.retainedPrograms(), 1u);
}

}  // namespace
}  // namespace tavrin::region
