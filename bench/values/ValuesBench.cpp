// The costs of moving values from JavaScript into the engine.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "binding/EngineValues.h"
#include "binding/JsiValues.h"
#include "binding/NodeGraph.h"
#include "tavrin/js/V8Runtime.h"

namespace {

namespace jsi = facebook::jsi;
using namespace tavrin::binding;

struct Js {
  std::unique_ptr<tavrin::js::V8Runtime> rt =
      tavrin::js::V8Runtime::create(tavrin::js::V8RuntimeConfig::hardened("bench", 512ull << 20));
  jsi::Value eval(const char* code) {
    return rt->evaluateJavaScript(std::make_shared<jsi::StringBuffer>(code), "bench.js");
  }
};

Js& js() {
  static Js* instance = new Js;
  return *instance;
}

constexpr std::size_t kSamples = 1000000;

// A Float32Array of a million samples converted to an engine value, all of it.
void ConvertFloat32Array(benchmark::State& state) {
  Js& j = js();
  const jsi::Value samples = j.eval("(() => { const a = new Float32Array(1000000); a.fill(0.25); return a; })()");
  for (auto _ : state) {
    const JsiTypes types(*j.rt);
    const JsiValueAccessor accessor(types, samples);
    elem::js::Value value = toEngineValue(accessor, "samples");
    benchmark::DoNotOptimize(value.getFloat32Array().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSamples * sizeof(float)));
}
BENCHMARK(ConvertFloat32Array)->Unit(benchmark::kMicrosecond);

// The floor: the same bytes copied into a fresh buffer.
void CopyFloat32Bytes(benchmark::State& state) {
  Js& j = js();
  const jsi::Value samples = j.eval("(() => { const a = new Float32Array(1000000); a.fill(0.25); return a; })()");
  const jsi::ArrayBuffer buffer = samples.getObject(*j.rt).getProperty(*j.rt, "buffer").getObject(*j.rt).getArrayBuffer(*j.rt);
  const std::uint8_t* bytes = buffer.data(*j.rt);
  for (auto _ : state) {
    std::vector<float> copy(kSamples);
    std::memcpy(copy.data(), bytes, kSamples * sizeof(float));
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSamples * sizeof(float)));
}
BENCHMARK(CopyFloat32Bytes)->Unit(benchmark::kMicrosecond);

// A batch of 10,000 "setProperty" instructions converted and validated; per_value counts every value
// converted (the batch, each instruction and its four elements).
void ConvertSetPropertyBatch(benchmark::State& state) {
  Js& j = js();
  const jsi::Value batch =
      j.eval("(() => { const b = []; for (let i = 0; i < 10000; i++) b.push([3, i, 'gain', i * 0.5]); return b; })()");
  const NodeGraph graph;
  for (auto _ : state) {
    const JsiTypes types(*j.rt);
    const JsiValueAccessor accessor(types, batch);
    elem::js::Value value = toEngineValue(accessor, "batch");
    benchmark::DoNotOptimize(validateBatch(value, graph));
  }
  constexpr double kValues = 1 + 10000 * 5;
  state.counters["per_value"] =
      benchmark::Counter(kValues, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(ConvertSetPropertyBatch)->Unit(benchmark::kMillisecond);

// 10,000 new edges checked against a graph of 100,000 recorded ones: a tree of fan-out 4 below node 0, and
// new parents above nodes spread through it, so the search (which makes no cycle) walks the whole graph.
void ValidateEdgesAgainstLargeGraph(benchmark::State& state) {
  NodeGraph graph;
  std::vector<Edge> recorded;
  for (std::int64_t child = 1; child <= 100000; ++child) recorded.push_back({(child - 1) / 4, child});
  graph.add(recorded);
  elem::js::Array batch;
  for (std::int64_t i = 0; i < 10000; ++i) {
    batch.push_back(elem::js::Array{2, static_cast<double>(200000 + i), static_cast<double>(i * 10), 0});
  }
  const elem::js::Value value(std::move(batch));
  for (auto _ : state) benchmark::DoNotOptimize(validateBatch(value, graph));
}
BENCHMARK(ValidateEdgesAgainstLargeGraph)->Unit(benchmark::kMicrosecond);

}  // namespace
