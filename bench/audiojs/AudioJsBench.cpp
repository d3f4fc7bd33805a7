// The engine object's call cost from JS: engine.clock() (a new host function on every read, then the call)
// beside a bare host function in the same runtime, and the self-test as the program runs it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "../support/BindingBenchRuntime.h"

namespace tavrin::player {
namespace {

namespace jsi = facebook::jsi;

// The engine binding and one offline engine, "engine".
struct AudioBenchRuntime : BindingBenchRuntime {
  AudioBenchRuntime() : BindingBenchRuntime("audiojs-bench", installEngineBinding, 0) {
    run("var engine = __tavrinAudioNative.createEngine("
        "{ sampleRate: 48000, outputChannels: 2, inputChannels: 0, mode: 'offline' });");
  }
};

constexpr int kCallsPerRound = 10000;

std::string loopOf(const char* body) {
  return "(() => { for (let i = 0; i < " + std::to_string(kCallsPerRound) + "; i++) { " + body + " } })()";
}

void perCall(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kCallsPerRound);
  state.counters["ns_per_call"] = benchmark::Counter(double(state.iterations()) * kCallsPerRound,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_EngineClockFromJs(benchmark::State& state) {
  AudioBenchRuntime rt;
  const std::string loop = loopOf("engine.clock();");
  for (auto _ : state) rt.run(loop);
  perCall(state);
}
BENCHMARK(BM_EngineClockFromJs);

void BM_BareHostFunctionFromJs(benchmark::State& state) {
  AudioBenchRuntime rt;
  const std::string loop = loopOf("bare();");
  for (auto _ : state) rt.run(loop);
  perCall(state);
}
BENCHMARK(BM_BareHostFunctionFromJs);

// Both in one loop, timed apart, so that a loaded machine weighs on both alike: the ratio is the figure.
void BM_ClockOverBareAlternating(benchmark::State& state) {
  AudioBenchRuntime rt;
  const std::string clockLoop = loopOf("engine.clock();");
  const std::string bareLoop = loopOf("bare();");
  double clockNs = 0, bareNs = 0;
  for (auto _ : state) {
    const auto a = std::chrono::steady_clock::now();
    rt.run(clockLoop);
    const auto b = std::chrono::steady_clock::now();
    rt.run(bareLoop);
    const auto c = std::chrono::steady_clock::now();
    clockNs += std::chrono::duration<double, std::nano>(b - a).count();
    bareNs += std::chrono::duration<double, std::nano>(c - b).count();
  }
  const double calls = double(state.iterations()) * kCallsPerRound;
  state.counters["clock_ns"] = clockNs / calls;
  state.counters["bare_ns"] = bareNs / calls;
  state.counters["ratio"] = clockNs / bareNs;
}
BENCHMARK(BM_ClockOverBareAlternating);

// The two halves of engine.clock(): reading the property (which makes the new function) and calling it.
void BM_EngineClockReadOnly(benchmark::State& state) {
  AudioBenchRuntime rt;
  const std::string loop = loopOf("engine.clock;");
  for (auto _ : state) rt.run(loop);
  perCall(state);
}
BENCHMARK(BM_EngineClockReadOnly);

void BM_EngineClockCallOnly(benchmark::State& state) {
  AudioBenchRuntime rt;
  rt.run("var kept = engine.clock;");
  const std::string loop = loopOf("kept();");
  for (auto _ : state) rt.run(loop);
  perCall(state);
}
BENCHMARK(BM_EngineClockCallOnly);

void BM_SelfTestFromJs(benchmark::State& state) {
  AudioBenchRuntime rt;
  for (auto _ : state) benchmark::DoNotOptimize(rt.run("__tavrinAudioNative.selfTest()"));
}
BENCHMARK(BM_SelfTestFromJs)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin::player
