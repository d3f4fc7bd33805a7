// The pure-operation tile runners against the per-sample scalar operation, and a chain of operator
// gain stages against the same chain of the library's "mul" kind.
//   BM_PerSample/op:   128 samples through applyPureOp one by one, measured first: the baseline.
//   BM_Runner/op:      the same 128-frame run of op through the dispatch table (two vectors, or one for a
//                      one-operand op); per_frame is the time per frame, "speedup" the per-sample loop's
//                      time over the runner's, both measured in this process.
//   BM_*MulChain1000:  1,000 gain stages of 0.5 rendered by an engine core, one 128-frame block.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/EngineCore.h"
#include "ops/PureOps.h"
#include "region/TileRunners.h"

namespace {

namespace js = elem::js;

constexpr std::uint64_t kFrames = 128;
constexpr double kRate = 48000.0;

struct Operands {
  std::vector<double> a = std::vector<double>(kFrames), b = std::vector<double>(kFrames),
                      out = std::vector<double>(kFrames);
  Operands() {
    for (std::size_t i = 0; i < kFrames; ++i) {
      a[i] = 0.37 + 0.011 * double(i);  // in every operation's domain, acosh's included
      b[i] = 1.5 - 0.007 * double(i);
    }
  }
};

void perFrame(benchmark::State& state) {
  // Seconds per frame, printed with an SI prefix (n, p).
  state.counters["per_frame"] = benchmark::Counter(
      double(kFrames), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

std::map<std::int64_t, double>& perSampleSeconds() {
  static std::map<std::int64_t, double> seconds;
  return seconds;
}

template <class Run>
double timeRuns(benchmark::State& state, Run&& run) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    run();
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / double(state.iterations());
}

void BM_PerSample(benchmark::State& state) {
  const auto op = static_cast<std::int32_t>(state.range(0));
  Operands x;
  perSampleSeconds()[op] = timeRuns(state, [&] {
    for (std::size_t i = 0; i < kFrames; ++i) x.out[i] = tavrin::applyPureOp(op, x.a[i], x.b[i], kRate);
    benchmark::DoNotOptimize(x.out.data());
  });
  state.SetLabel(std::string(tavrin::kPureOps[std::size_t(op - 2)].name));
  perFrame(state);
}

void BM_Runner(benchmark::State& state) {
  const auto op = static_cast<std::int32_t>(state.range(0));
  Operands x;
  const auto shape = tavrin::pureOpArity(op) == 1 ? tavrin::region::Shape::Vector : tavrin::region::Shape::VectorVector;
  const tavrin::region::TileRunner runner = tavrin::region::pureRunner(op, shape);
  const tavrin::region::TileArgs args{x.out.data(), x.a.data(), x.b.data(), 0.0, 0.0, kFrames, kRate};
  const double seconds = timeRuns(state, [&] {
    runner(args);
    benchmark::DoNotOptimize(x.out.data());
  });
  if (const auto baseline = perSampleSeconds().find(op); baseline != perSampleSeconds().end())
    state.counters["speedup"] = baseline->second / seconds;
  state.SetLabel(std::string(tavrin::kPureOps[std::size_t(op - 2)].name));
  perFrame(state);
}

void everyOpcode(benchmark::internal::Benchmark* b) {
  for (int op = 2; op <= 41; ++op) b->Arg(op);
}
BENCHMARK(BM_PerSample)->Apply(everyOpcode);
BENCHMARK(BM_Runner)->Apply(everyOpcode);

js::Value entry(std::initializer_list<js::Value> v) { return js::Value(js::Array(v)); }
js::Value numbers(std::initializer_list<double> list) {
  js::Array a;
  for (double v : list) a.emplace_back(v);
  return js::Value(std::move(a));
}

// A phasor through 1,000 gain stages of 0.5: "tavrin.mul" nodes with b from a program, or the library's
// "mul" nodes all reading one "const" node.
void runMulChain(benchmark::State& state, bool operatorKind) {
  tavrin::EngineCore<double> core;
  core.numInputChannels = 0;
  core.numOutputChannels = 1;
  core.prepare(kRate, 128);
  std::vector<js::Value> batch = {entry({0, 1, "root"}), entry({3, 1, "channel", 0.0}), entry({3, 1, "fadeInMs", 0.0}),
                                  entry({0, 2, "phasor"}),
                                  entry({0, 3, "const"}), entry({3, 3, "value", 440.0}), entry({2, 2, 3, 0}),
                                  entry({0, 4, "const"}), entry({3, 4, "value", 0.5})};
  double child = 2;
  for (int j = 0; j < 1000; ++j) {
    const double id = 10 + j;
    if (operatorKind) {
      batch.push_back(entry({0, id, "tavrin.mul"}));
      batch.push_back(entry({3, id, "layout", numbers({0, -1})}));
      batch.push_back(entry({3, id, "b", numbers({0, 0.5})}));
      batch.push_back(entry({2, id, child, 0}));
    } else {
      batch.push_back(entry({0, id, "mul"}));
      batch.push_back(entry({2, id, child, 0}));
      batch.push_back(entry({2, id, 4, 0}));
    }
    child = id;
  }
  batch.push_back(entry({2, 1, child, 0}));
  batch.push_back(entry({4, js::Array{1.0}}));
  batch.push_back(entry({5}));
  if (core.runtime->applyInstructions(batch) != 0) {
    state.SkipWithError("the chain was refused");
    return;
  }
  for (int i = 0; i < 16; ++i) core.process(128);
  for (auto _ : state) {
    core.process(128);
    benchmark::ClobberMemory();
  }
}

void BM_OperatorMulChain1000(benchmark::State& state) { runMulChain(state, true); }
void BM_LibraryMulChain1000(benchmark::State& state) { runMulChain(state, false); }
BENCHMARK(BM_OperatorMulChain1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibraryMulChain1000)->Unit(benchmark::kMicrosecond);

}  // namespace
