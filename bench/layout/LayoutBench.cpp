// The layout binding's call cost from JS: a node setter beside a bare host function and Yoga's own setter,
// and a layout pass over measured leaves, per measure call.
#include <benchmark/benchmark.h>
#include <yoga/Yoga.h>

#include <memory>
#include <string>

#include "../support/BindingBenchRuntime.h"

namespace tavrin::player {
namespace {

namespace jsi = facebook::jsi;

struct BenchRuntime : BindingBenchRuntime {
  BenchRuntime() : BindingBenchRuntime("layout-bench", installYoga, 1) {}
};

constexpr int kCallsPerRound = 10000;

void runLoop(benchmark::State& state, const char* setup, const char* body, const std::string& recordAs = {},
             const std::vector<std::string>& over = {}) {
  BenchRuntime rt;
  rt.run(setup);
  const std::string loop =
      "(() => { for (let i = 0; i < " + std::to_string(kCallsPerRound) + "; i++) { " + body + " } })()";
  timeCalls(state, kCallsPerRound, [&] { rt.run(loop); }, recordAs, over);
}

// The baselines first: each is timed alone, and the setter's ratio "over_bare_method_yoga" is to their sum.
void BM_BareHostFunctionFromJs(benchmark::State& state) { runLoop(state, "", "bare(100);"); }
BENCHMARK(BM_BareHostFunctionFromJs);

// The same bare function called as a method, so that it too receives an object as `this`.
void BM_BareHostMethodFromJs(benchmark::State& state) {
  runLoop(state, "var holder = {bare};", "holder.bare(100);", "bare_method");
}
BENCHMARK(BM_BareHostMethodFromJs);

void BM_YogaSetWidthDirect(benchmark::State& state) {
  YGNodeRef node = YGNodeNew();
  constexpr int kCalls = 1000;
  timeCalls(state, kCalls, [&] {
    for (int i = 0; i < kCalls; ++i) {
      YGNodeStyleSetWidth(node, float(100 + (i & 1)));
      benchmark::DoNotOptimize(node);
    }
  }, "yoga");
  YGNodeFree(node);
}
BENCHMARK(BM_YogaSetWidthDirect);

void BM_SetWidthFromJs(benchmark::State& state) {
  runLoop(state, "var node = __tavrinYoga.Node.create();", "node.setWidth(100);", {}, {"bare_method", "yoga"});
}
BENCHMARK(BM_SetWidthFromJs);

void BM_LayoutOfMeasuredLeaves(benchmark::State& state) {
  BenchRuntime rt;
  const int leaves = int(state.range(0));
  rt.run("var Y = __tavrinYoga; var calls = 0; var pass = 0; var kids = []; var root = Y.Node.create();"
         "root.setFlexDirection(Y.FlexDirection.Row); root.setFlexWrap(Y.Wrap.Wrap);"
         "for (let i = 0; i < " + std::to_string(leaves) + "; i++) { const k = Y.Node.create();"
         "  k.setMeasureFunc((w, wm, h, hm) => { calls++; return {width: 10 + (i % 7), height: 12}; });"
         "  root.insertChild(k, i); kids.push(k); }");
  double measured = 0;
  for (auto _ : state) {
    // A style change on every leaf, untimed, so that Yoga measures each one again instead of using its cache.
    state.PauseTiming();
    rt.run("pass++; for (const k of kids) k.setFlexShrink(pass % 2); calls = 0;");
    state.ResumeTiming();
    rt.run("root.calculateLayout(800, NaN);");
    state.PauseTiming();
    measured += rt.run("calls").getNumber();
    state.ResumeTiming();
  }
  state.counters["measure_calls_per_pass"] = measured / double(state.iterations());
  state.counters["ns_per_measure_call"] =
      benchmark::Counter(measured, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LayoutOfMeasuredLeaves)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin::player
