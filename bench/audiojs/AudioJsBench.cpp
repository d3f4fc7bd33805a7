// The engine object's call cost from JS: engine.clock() beside a bare host function in the same runtime,
// each timed alone (the bare call first, as the baseline of the ratio "over_bare"), and the self-test as
// the program runs it.
#include <benchmark/benchmark.h>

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

void runLoop(benchmark::State& state, const char* body, const std::string& recordAs = {},
             const std::vector<std::string>& over = {}) {
  AudioBenchRuntime rt;
  rt.run("var kept = engine.clock;");
  const std::string loop = loopOf(body);
  timeCalls(state, kCallsPerRound, [&] { rt.run(loop); }, recordAs, over);
}

void BM_BareHostFunctionFromJs(benchmark::State& state) { runLoop(state, "bare();", "bare"); }
BENCHMARK(BM_BareHostFunctionFromJs);

void BM_EngineClockFromJs(benchmark::State& state) { runLoop(state, "engine.clock();", {}, {"bare"}); }
BENCHMARK(BM_EngineClockFromJs);

// The two halves of engine.clock(): reading the property and calling the function.
void BM_EngineClockReadOnly(benchmark::State& state) { runLoop(state, "engine.clock;", {}, {"bare"}); }
BENCHMARK(BM_EngineClockReadOnly);

void BM_EngineClockCallOnly(benchmark::State& state) { runLoop(state, "kept();", {}, {"bare"}); }
BENCHMARK(BM_EngineClockCallOnly);

void BM_SelfTestFromJs(benchmark::State& state) {
  AudioBenchRuntime rt;
  for (auto _ : state) benchmark::DoNotOptimize(rt.run("__tavrinAudioNative.selfTest()"));
}
BENCHMARK(BM_SelfTestFromJs)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin::player
