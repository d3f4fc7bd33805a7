#pragma once
// A runtime with one binding installed and a bare host function "bare" beside it, for benches that compare a
// binding's call cost with the cheapest call JS can make.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/PlayerInstallers.h"
#include "runtime/JsReleaseQueue.h"
#include "runtime/JsThread.h"
#include "tavrin/js/V8Runtime.h"

namespace tavrin::player {

class BindingBenchRuntime {
 public:
  using Installer = std::function<std::shared_ptr<void>(facebook::jsi::Runtime&, const PlayerBindingContext&)>;

  BindingBenchRuntime(const char* name, const Installer& install, unsigned bareArity)
      : runtime(js::V8Runtime::create(js::V8RuntimeConfig::hardened(name, 256ull << 20))) {
    namespace jsi = facebook::jsi;
    PlayerBindingContext context{thread};
    context.releases = queue;
    binding = install(*runtime, context);
    runtime->global().setProperty(
        *runtime, "bare",
        jsi::Function::createFromHostFunction(*runtime, jsi::PropNameID::forAscii(*runtime, "bare"), bareArity,
                                              [](jsi::Runtime&, const jsi::Value&, const jsi::Value*, size_t) {
                                                return jsi::Value::undefined();
                                              }));
  }
  ~BindingBenchRuntime() {
    binding.reset();
    queue->drain();
    queue->setClosing(true);
    runtime.reset();
    queue->setClosing(false);
    queue->drain();
    thread.stop();
  }
  facebook::jsi::Value run(const std::string& code) {
    facebook::jsi::Value value =
        runtime->evaluateJavaScript(std::make_shared<facebook::jsi::StringBuffer>(code), "bench.js");
    queue->drain();
    return value;
  }

  JsThread thread{JsThread::Options{}};
  std::shared_ptr<JsReleaseQueue> queue = std::make_shared<JsReleaseQueue>();
  std::unique_ptr<js::V8Runtime> runtime;
  std::shared_ptr<void> binding;
};

// Runs `loop` (which makes `callsPerRound` calls) for the benchmark's iterations and reports ns per call; a
// baseline records its figure under `name`, and a measured loop names the baselines it reports a ratio to,
// as "over_<name>". Google Benchmark runs a file's benchmarks in the order they are declared, so a baseline
// declared first is measured alone, in the same process, just before.
inline std::map<std::string, double>& baselineNsPerCall() {
  static std::map<std::string, double> figures;
  return figures;
}

inline void timeCalls(benchmark::State& state, int callsPerRound, const std::function<void()>& loop,
                      const std::string& recordAs = {}, const std::vector<std::string>& over = {}) {
  double ns = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    loop();
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  }
  const double perCall = ns / (double(state.iterations()) * callsPerRound);
  state.SetItemsProcessed(state.iterations() * callsPerRound);
  state.counters["ns_per_call"] = perCall;
  if (!recordAs.empty()) baselineNsPerCall()[recordAs] = perCall;
  double baseline = 0;
  std::string names;
  for (const std::string& name : over) {
    const auto found = baselineNsPerCall().find(name);
    if (found == baselineNsPerCall().end()) return;
    baseline += found->second;
    names += (names.empty() ? "" : "_") + name;
  }
  if (baseline > 0) state.counters["over_" + names] = perCall / baseline;
}

}  // namespace tavrin::player
