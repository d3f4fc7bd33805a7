// 64 lowpass Svf kernels in series with scalar fc and q, one 128-frame block per iteration:
//   BM_SvfAdapters64/128:  region kernel adapters run over 128-sample tiles.
//   BM_SvfNodes64:         "tavrin.svf" nodes rendered by an engine core.
//   BM_SvfAdapters64/1:    the adapters one sample at a time, as in a feedback loop; per_sample_kernel
//                          is the time of one run of one adapter.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/EngineCore.h"
#include "region/RegionKernel.h"

namespace {

namespace js = elem::js;

constexpr int kKernels = 64;
constexpr std::size_t kBlock = 128;
constexpr double kRate = 48000.0;

// Gives cutoffs from 200 Hz (j = 0) to 10,700 Hz (j = 15), then repeats, so the 64 filters share
// 16 settings, all below half of kRate. Both benchmarks call it and so filter alike.
double cutoffOf(int j) { return 200.0 + double(j % 16) * 700.0; }

// Steps a 32-bit generator that wraps on overflow and keeps its top 24 bits, which puts each
// sample in [-0.5, 0.5). The seed is advanced in place. Both benchmarks start from 1 and so get
// the same block.
std::vector<double> noiseBlock(std::uint32_t& seed) {
  std::vector<double> x(kBlock);
  for (double& v : x) {
    seed = seed * 1664525u + 1013904223u;
    v = double(seed >> 8) / double(1u << 24) - 0.5;
  }
  return x;
}

void BM_SvfAdapters64(benchmark::State& state) {
  const auto tile = static_cast<std::size_t>(state.range(0));
  auto registry = std::make_shared<tavrin::StateRegistry>();
  std::vector<std::unique_ptr<tavrin::region::RegionKernel>> kernels;
  const double mode = 0;
  for (int j = 0; j < kKernels; ++j) {
    kernels.push_back(tavrin::region::makeRegionKernel(0));
    // Mask 0b011 marks inputs 0 and 1, fc and q, as scalars passed to begin(); that is why run()
    // gets null pointers for them and a signal only at index 2.
    const tavrin::region::KernelConfig config{&mode, 1, nullptr, 0, nullptr, 0};
    if (!kernels.back()->configure(config, 0b011, tile, kRate, *registry).empty()) state.SkipWithError("refused");
  }
  std::uint32_t seed = 1;
  std::vector<double> x = noiseBlock(seed), y(kBlock);
  std::size_t tick = 0;
  for (auto _ : state) {
    ++tick;
    for (int j = 0; j < kKernels; ++j) {
      const double values[3] = {cutoffOf(j), 0.707, 0.0};
      kernels[std::size_t(j)]->begin(values, 0b011, tick);
    }
    // Each kernel runs in place on the signal; with a tile of 1 the chain goes sample by sample.
    y = x;
    // The tile has to divide kBlock, or the last run would pass the end of y. 128 gives one pass
    // over the chain, 1 gives 128 passes, while begin() and end() still happen once a block.
    for (std::size_t start = 0; start < kBlock; start += tile) {
      const double* inputs[3] = {nullptr, nullptr, y.data() + start};
      double* outputs[1] = {y.data() + start};
      for (auto& k : kernels) k->run(inputs, outputs, tile);
    }
    for (auto& k : kernels) k->end(tick);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  // One iteration is 128 * 64 = 8,192 kernel samples. The inverted rate is the time of one: an
  // iteration of 81.92 us reads as 10 ns.
  state.counters["per_sample_kernel"] = benchmark::Counter(
      double(kBlock) * kKernels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SvfAdapters64)->Arg(128)->Arg(1)->Unit(benchmark::kMicrosecond);

js::Value entry(std::initializer_list<js::Value> v) { return js::Value(js::Array(v)); }
js::Value numbers(std::initializer_list<double> list) {
  js::Array a;
  for (double v : list) a.emplace_back(v);
  return js::Value(std::move(a));
}

void BM_SvfNodes64(benchmark::State& state) {
  tavrin::EngineCore<double> core;
  core.numInputChannels = 1;
  core.numOutputChannels = 1;
  core.prepare(kRate, kBlock);
  // In each entry the first number is the operation: 0 creates a node, 2 appends a child, 3 sets a
  // property, 4 activates roots and 5 commits.
  std::vector<js::Value> batch = {entry({0, 1, "root"}), entry({3, 1, "channel", 0.0}), entry({3, 1, "fadeInMs", 0.0}),
                                  entry({0, 2, "in"}),
                                  entry({3, 2, "channel", 0.0})};
  double child = 2;
  for (int j = 0; j < kKernels; ++j) {
    const double id = 10 + j;
    batch.push_back(entry({0, id, "tavrin.svf"}));
    batch.push_back(entry({3, id, "mode", "lowpass"}));
    // The -1 entries stand for fc and q, which are set as properties below; 0 is the index of the
    // only child, the signal.
    batch.push_back(entry({3, id, "layout", numbers({-1, -1, 0})}));
    batch.push_back(entry({3, id, "fc", numbers({0, cutoffOf(j)})}));
    batch.push_back(entry({3, id, "q", numbers({0, 0.707})}));
    batch.push_back(entry({2, id, child, 0}));
    child = id;
  }
  // After the loop `child` is the last filter, id 73, so the root pulls the whole chain.
  batch.push_back(entry({2, 1, child, 0}));
  batch.push_back(entry({4, js::Array{1.0}}));
  batch.push_back(entry({5}));
  if (core.runtime->applyInstructions(batch) != 0) {
    state.SkipWithError("the chain was refused");
    return;
  }
  std::uint32_t seed = 1;
  const std::vector<double> x = noiseBlock(seed);
  // These blocks run untimed, so the work of the first renders stays out of the figure.
  for (int i = 0; i < 16; ++i) core.process(int(kBlock));
  for (auto _ : state) {
    std::copy(x.begin(), x.end(), core.channelPointers[0]);
    core.process(int(kBlock));
    benchmark::ClobberMemory();
  }
  state.counters["per_sample_kernel"] = benchmark::Counter(
      double(kBlock) * kKernels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SvfNodes64)->Unit(benchmark::kMicrosecond);

}  // namespace
