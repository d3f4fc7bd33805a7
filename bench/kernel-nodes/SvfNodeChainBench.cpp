// A chain of 1,000 lowpass "tavrin.svf" nodes rendered through the graph runtime, one 128-frame block at
// 48 kHz per iteration: render sequence, slot programs, coefficient cache, state slots and all. The runtime
// renders such a run of filters as one chain, the filters side by side (kernels/KernelChain.h).
// "rt_fraction" is the share of the block's real-time duration (2.67 ms) the block takes, "over_plain" the
// chain's time over a plain loop of the same filters measured first in the same process, stage by stage as
// the graph renders, and "over_plain_by_sample" over the same loop turned inside out, each sample through
// all the stages, which is faster still: the stages' recursions then overlap.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "engine/Runtime.h"
#include "kernels/KernelKinds.h"

namespace {

namespace js = elem::js;

constexpr int kChain = 1000;
constexpr int kBlock = 128;
constexpr double kRate = 48000.0;

// "bench.noise": white noise in [-0.5, 0.5), a different block every time.
class NoiseSource : public elem::GraphNode<double> {
 public:
  using GraphNode::GraphNode;
  void process(const elem::BlockContext<double>& ctx) override {
    for (std::size_t i = 0; i < ctx.numSamples; ++i) {
      seed_ = seed_ * 1664525u + 1013904223u;
      ctx.outputData[0][i] = double(seed_ >> 8) / double(1u << 24) - 0.5;
    }
  }

 private:
  std::uint32_t seed_ = 12345;
};

double plainSeconds = 0;
double plainBySampleSeconds = 0;

double secondsPerIteration(const benchmark::State& state, std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / double(state.iterations());
}

// The floor the chain is measured against, declared (so run) first: the same 1,000 lowpass filters with
// fixed coefficients as a plain loop over one 128-frame block of the same noise, each stage in turn over the
// whole block. Nothing of the graph runtime, only the recurrence, its sums in the order gcc keeps scalar.
struct PlainSvf {
  double a1, a2, a3;
  double ic1 = 0.0, ic2 = 0.0;
};

[[gnu::noinline]] void plainStage(PlainSvf& f, double* x, std::size_t n) noexcept {
  double ic1 = f.ic1, ic2 = f.ic2;
  const double a1 = f.a1, a2 = f.a2, a3 = f.a3;
  for (std::size_t i = 0; i < n; ++i) {
    const double v3 = x[i] - ic2;
    const double v1 = a1 * ic1 + a2 * v3;
    const double v2 = (ic2 + a2 * ic1) + a3 * v3;
    ic1 = 2.0 * v1 - ic1;
    ic2 = 2.0 * v2 - ic2;
    x[i] = v2;
  }
  f.ic1 = ic1;
  f.ic2 = ic2;
}

// The chain's filters with fixed coefficients: cut-offs 200 Hz to 14.9 kHz in 300 Hz steps, Q 0.707.
std::vector<PlainSvf> plainFilters() {
  std::vector<PlainSvf> filters;
  for (int j = 0; j < kChain; ++j) {
    const double g = std::tan(std::numbers::pi * (200.0 + double(j % 50) * 300.0) / kRate);
    const double k = 1.0 / 0.707;
    const double a1 = 1.0 / ((g + k) * g + 1.0);
    filters.push_back({a1, g * a1, g * g * a1});
  }
  return filters;
}

void BM_PlainSvfLoop1000Lowpass(benchmark::State& state) {
  std::vector<PlainSvf> filters = plainFilters();
  std::vector<double> block(kBlock);
  std::uint32_t seed = 12345;
  auto render = [&] {
    for (auto& v : block) {
      seed = seed * 1664525u + 1013904223u;
      v = double(seed >> 8) / double(1u << 24) - 0.5;
    }
    for (auto& f : filters) plainStage(f, block.data(), block.size());
  };
  for (int i = 0; i < 64; ++i) render();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    render();
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  plainSeconds = secondsPerIteration(state, start);
  state.counters["rt_fraction"] = benchmark::Counter(
      double(kBlock) / kRate, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlainSvfLoop1000Lowpass)->Unit(benchmark::kMicrosecond);

// The same filters, each sample of the block through all 1,000 in turn: a stage's recursion waits only on its
// own state of one sample before, so consecutive stages run side by side. This is the floor of the
// recurrence itself, whatever the order a renderer visits its nodes in.
[[gnu::noinline]] void plainSample(std::vector<PlainSvf>& filters, double* x, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    double v = x[i];
    for (PlainSvf& f : filters) {
      const double v3 = v - f.ic2;
      const double v1 = f.a1 * f.ic1 + f.a2 * v3;
      const double v2 = (f.ic2 + f.a2 * f.ic1) + f.a3 * v3;
      f.ic1 = 2.0 * v1 - f.ic1;
      f.ic2 = 2.0 * v2 - f.ic2;
      v = v2;
    }
    x[i] = v;
  }
}

void BM_PlainSvfLoop1000LowpassBySample(benchmark::State& state) {
  std::vector<PlainSvf> filters = plainFilters();
  std::vector<double> block(kBlock);
  std::uint32_t seed = 12345;
  auto render = [&] {
    for (auto& v : block) {
      seed = seed * 1664525u + 1013904223u;
      v = double(seed >> 8) / double(1u << 24) - 0.5;
    }
    plainSample(filters, block.data(), block.size());
  };
  for (int i = 0; i < 64; ++i) render();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    render();
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  plainBySampleSeconds = secondsPerIteration(state, start);
  state.counters["rt_fraction"] = benchmark::Counter(
      double(kBlock) / kRate, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlainSvfLoop1000LowpassBySample)->Unit(benchmark::kMicrosecond);

js::Value numbers(std::initializer_list<double> list) {
  js::Array a;
  for (double v : list) a.emplace_back(v);
  return js::Value(std::move(a));
}

struct ChainEngine {
  std::shared_ptr<tavrin::StateRegistry> registry = std::make_shared<tavrin::StateRegistry>();
  elem::Runtime<double> runtime{kRate, kBlock};
  std::vector<double> left = std::vector<double>(kBlock), right = std::vector<double>(kBlock);
  double* outputs[2] = {left.data(), right.data()};
  std::int64_t clock = 0;

  explicit ChainEngine(bool identities) {
    tavrin::registerKernelKinds(runtime, registry);
    runtime.factories.try_emplace("bench.noise", [](elem::NodeId id, double sr, int bs) {
      return std::make_shared<NoiseSource>(id, sr, bs);
    });
    auto entry = [](std::initializer_list<js::Value> v) { return js::Value(js::Array(v)); };
    std::vector<js::Value> batch = {entry({0, 1, "root"}), entry({3, 1, "channel", 0.0}),
                                    entry({3, 1, "fadeInMs", 0.0}),
                                    entry({0, 2, "bench.noise"})};
    double child = 2;
    for (int j = 0; j < kChain; ++j) {
      const double id = 10 + j;
      batch.push_back(entry({0, id, "tavrin.svf"}));
      batch.push_back(entry({3, id, "mode", "lowpass"}));
      batch.push_back(entry({3, id, "layout", numbers({-1, -1, 0})}));
      batch.push_back(entry({3, id, "fc", numbers({0, 200.0 + double(j % 50) * 300.0})}));
      batch.push_back(entry({3, id, "q", numbers({0, 0.707})}));
      if (identities) batch.push_back(entry({3, id, "identities", numbers({2.0 * j, 2.0 * j + 1})}));
      batch.push_back(entry({2, id, child, 0}));
      child = id;
    }
    batch.push_back(entry({2, 1, child, 0}));
    batch.push_back(entry({4, js::Array{1.0}}));
    batch.push_back(entry({5}));
    if (runtime.applyInstructions(batch) != 0) std::abort();
  }

  void block() {
    registry->advanceBlockEpoch();
    elem::BlockContext<double> ctx;
    ctx.outputData = outputs;
    ctx.numOutputChannels = 2;
    ctx.numSamples = kBlock;
    ctx.userData = &clock;
    ctx.active = true;
    runtime.process(ctx);
    clock += kBlock;
  }
};

void run(benchmark::State& state, bool identities) {
  ChainEngine engine(identities);
  for (int i = 0; i < 64; ++i) engine.block();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    engine.block();
    benchmark::DoNotOptimize(engine.left.data());
    benchmark::ClobberMemory();
  }
  const double seconds = secondsPerIteration(state, start);
  if (plainSeconds > 0) state.counters["over_plain"] = seconds / plainSeconds;
  if (plainBySampleSeconds > 0) state.counters["over_plain_by_sample"] = seconds / plainBySampleSeconds;
  state.counters["rt_fraction"] = benchmark::Counter(
      double(kBlock) / kRate, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SvfNodeChain1000Lowpass(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_SvfNodeChain1000Lowpass)->Unit(benchmark::kMicrosecond);

// The same chain with every filter's state mirrored into state slots.
void BM_SvfNodeChain1000LowpassWithIdentities(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_SvfNodeChain1000LowpassWithIdentities)->Unit(benchmark::kMicrosecond);


}  // namespace
