// Region programs per 128-frame block at 48 kHz, rendered through an engine core as the player renders them:
// - a 4,096-instruction region at tile 128 against the same arithmetic as 4,096 operator nodes (compare
//   the two figures of one run for the ratio);
// - a 1,024-instruction feedback loop, as a share of the block's real-time duration ("rt_fraction");
// - decoding a program of 65,536 words, which runs on the JS thread.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/EngineCore.h"
#include "region/RegionKernel.h"
#include "region/RegionProgram.h"

namespace {

namespace js = elem::js;

constexpr unsigned kBlock = 128;
constexpr double kRate = 48000.0;
constexpr std::size_t kRegionInstructions = 4096;
constexpr std::size_t kLoopInstructions = 1024;
constexpr std::size_t kRotatingRegisters = 64;

// The arithmetic both forms compute, one step per instruction: r = r * 0.5, r + in0, r - in1, min(r, in0).
constexpr int kStepOpcode[4] = {4, 2, 3, 7};

js::Value entry(std::initializer_list<js::Value> v) { return js::Value(js::Array(v)); }
js::Value numbers(const std::vector<double>& v) {
  js::Array a;
  for (double x : v) a.emplace_back(x);
  return js::Value(std::move(a));
}

// Header and sections of a region (version 1) or loop (version 2).
std::vector<double> programWords(bool loop, double tile, double vectors, double inputs, double output,
                                 const std::vector<std::vector<double>>& scalars, const std::vector<double>& run,
                                 const std::vector<double>& kernels, const std::vector<double>& states = {},
                                 const std::vector<double>& outputs = {}) {
  std::vector<double> init;
  for (const auto& p : scalars) {
    init.push_back(double(p.size()));
    init.insert(init.end(), p.begin(), p.end());
  }
  std::vector<double> w = {loop ? 2.0 : 1.0, tile, double(scalars.size()), vectors, inputs,
                           double(init.size()), double(run.size()), double(kernels.size())};
  if (loop) {
    w.insert(w.end(), {double(outputs.size()), double(states.size()), double(outputs.size())});
  } else {
    w.push_back(output);
  }
  for (const std::vector<double>* part :
       std::initializer_list<const std::vector<double>*>{&init, &run, &kernels, &states, &outputs}) {
    w.insert(w.end(), part->begin(), part->end());
  }
  return w;
}

// The step chain as instructions: register `from(i)` to `to(i)`; step 0 of the first instruction reads
// `first` (a register or an input operand).
template <class From, class To>
std::vector<double> stepChain(std::size_t count, From from, To to) {
  std::vector<double> run;
  for (std::size_t i = 0; i < count; ++i) {
    const int step = int(i % 4);
    const auto [tag, index] = from(i);
    run.insert(run.end(), {double(kStepOpcode[step]), to(i), tag, index});
    switch (step) {
      case 0: run.insert(run.end(), {1, 0}); break;  // scalar 0 = 0.5
      case 1: run.insert(run.end(), {2, 0}); break;  // input 0
      case 2: run.insert(run.end(), {2, 1}); break;  // input 1
      default: run.insert(run.end(), {2, 0}); break;
    }
  }
  return run;
}

std::vector<double> regionProgram() {
  const auto to = [](std::size_t i) { return double((i + 1) % kRotatingRegisters); };
  const auto from = [](std::size_t i) {
    return i == 0 ? std::pair<double, double>{2, 0} : std::pair<double, double>{0, double(i % kRotatingRegisters)};
  };
  const std::vector<double> run = stepChain(kRegionInstructions, from, to);
  return programWords(false, 128, kRotatingRegisters, 2, to(kRegionInstructions - 1), {{0, 0.5}}, run, {});
}

// The loop: register 0 is the state; the chain runs from it through registers 1.. and the last one feeds it.
std::vector<double> loopProgram() {
  const auto to = [](std::size_t i) { return double(1 + i % (kRotatingRegisters - 1)); };
  const auto from = [&](std::size_t i) { return std::pair<double, double>{0, i == 0 ? 0.0 : to(i - 1)}; };
  const std::vector<double> run = stepChain(kLoopInstructions, from, to);
  return programWords(true, 1, kRotatingRegisters, 2, 0, {{0, 0.5}}, run, {}, {0, 0}, {to(kLoopInstructions - 1)});
}

// An engine core with two noise inputs ("in" nodes 101 and 102) and one output.
struct BenchEngine {
  tavrin::EngineCore<double> core;

  explicit BenchEngine(std::vector<js::Value> batch, double root) {
    core.numInputChannels = 2;
    core.numOutputChannels = 1;
    core.prepare(kRate, kBlock);
    for (double c : {0.0, 1.0}) {
      batch.insert(batch.begin(), {entry({0, 101 + c, "in"}), entry({3, 101 + c, "channel", c})});
    }
    batch.insert(batch.end(), {entry({0, 1, "root"}), entry({3, 1, "channel", 0.0}), entry({3, 1, "fadeInMs", 0.0}),
                               entry({2, 1, root, 0}), entry({4, js::Array{1.0}}), entry({5})});
    if (const int rc = core.runtime->applyInstructions(batch); rc != 0) {
      std::fprintf(stderr, "the graph was refused (%d)\n", rc);
      std::abort();
    }
    std::uint32_t seed = 12345;
    for (std::size_t c = 0; c < 2; ++c) {
      for (unsigned i = 0; i < kBlock; ++i) {
        seed = seed * 1664525u + 1013904223u;
        core.channelPointers[c][i] = double(seed >> 8) / double(1u << 24) - 0.5;
      }
    }
    for (int i = 0; i < 16; ++i) core.process(kBlock);
    elem::GraphNode<double>::EventHandler none = [](const std::string& type, const js::Value& value) {
      if (type != "error") return;
      // A refused program would measure silence.
      std::fprintf(stderr, "error: %s\n", value.getObject().at("message").getString().c_str());
      std::abort();
    };
    core.runtime->processQueuedEvents(none);
  }

  void block() {
    core.process(kBlock);
    benchmark::DoNotOptimize(core.channelPointers[2]);
    benchmark::ClobberMemory();
  }
};

void realTimeShare(benchmark::State& state) {
  state.counters["rt_fraction"] = benchmark::Counter(
      double(kBlock) / kRate, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Region4096InstructionsTile128(benchmark::State& state) {
  BenchEngine engine({entry({0, 20, "tavrin.region"}), entry({3, 20, "program", numbers(regionProgram())}),
                      entry({2, 20, 101, 0}), entry({2, 20, 102, 0})},
                     20);
  for (auto _ : state) engine.block();
  realTimeShare(state);
}
BENCHMARK(BM_Region4096InstructionsTile128)->Unit(benchmark::kMicrosecond);

// The same steps as 4,096 "tavrin.mul", "tavrin.add", "tavrin.sub" and "tavrin.min" nodes in a chain.
void BM_Operators4096Nodes(benchmark::State& state) {
  static const char* const kKinds[4] = {"tavrin.mul", "tavrin.add", "tavrin.sub", "tavrin.min"};
  std::vector<js::Value> batch;
  double previous = 101;
  for (std::size_t i = 0; i < kRegionInstructions; ++i) {
    const double id = 1000 + double(i);
    const int step = int(i % 4);
    batch.push_back(entry({0, id, kKinds[step]}));
    batch.push_back(entry({2, id, previous, 0}));
    if (step == 0) {
      batch.push_back(entry({3, id, "layout", numbers({0, -1})}));
      batch.push_back(entry({3, id, "b", numbers({0, 0.5})}));
    } else {
      batch.push_back(entry({3, id, "layout", numbers({0, 1})}));
      batch.push_back(entry({2, id, step == 2 ? 102.0 : 101.0, 0}));
    }
    previous = id;
  }
  BenchEngine engine(std::move(batch), previous);
  for (auto _ : state) engine.block();
  realTimeShare(state);
}
BENCHMARK(BM_Operators4096Nodes)->Unit(benchmark::kMicrosecond);

void BM_FeedbackLoop1024Instructions(benchmark::State& state) {
  BenchEngine engine({entry({0, 20, "tavrin.feedback"}), entry({3, 20, "program", numbers(loopProgram())}),
                      entry({2, 20, 101, 0}), entry({2, 20, 102, 0})},
                     20);
  for (auto _ : state) engine.block();
  realTimeShare(state);
}
BENCHMARK(BM_FeedbackLoop1024Instructions)->Unit(benchmark::kMicrosecond);

// 65,536 words at tile 128: a copy, 3,839 pure operations and 256 lowpass Svf kernels with identities (4,096
// instructions), and 1,023 block-rate scalar programs filling the rest of the init section.
std::vector<double> largestProgram() {
  constexpr std::size_t kKernels = 256, kVectors = 500, kScalars = 1023;
  std::vector<double> run = {64, 0, 2, 0}, kernels;  // r0 = in0
  for (std::size_t i = 1; i < kRegionInstructions; ++i) {
    const double dest = double(i % kVectors), source = double((i - 1) % kVectors);
    if (i % 16 == 15 && kernels.size() < 9 * kKernels) {
      const double k = double(kernels.size() / 9);
      run.insert(run.end(), {65, dest, k, 1, double(i % kScalars), 1, double((i + 1) % kScalars), 0, source});
      kernels.insert(kernels.end(), {0, 1, 0, 0, 1, dest, 2, 2 * k, 2 * k + 1});
    } else {
      run.insert(run.end(), {double(kStepOpcode[i % 4]), dest, 0, source, 1, double(i % kScalars)});
    }
  }
  // Each scalar program is "c, then (c, add) k times": 3 + 4k words with its length word.
  const std::size_t fixed = 9 + run.size() + kernels.size();
  std::size_t steps = (65536 - fixed - 3 * kScalars) / 4;
  std::vector<std::vector<double>> scalars(kScalars);
  for (std::size_t s = 0; s < kScalars; ++s) {
    const std::size_t k = steps / (kScalars - s);
    steps -= k;
    scalars[s] = {0, 100.0 + double(s)};
    for (std::size_t j = 0; j < k; ++j) scalars[s].insert(scalars[s].end(), {0, 0.5, 2, 2});
  }
  return programWords(false, 128, kVectors, 1, double((kRegionInstructions - 1) % kVectors), scalars, run, kernels);
}

void BM_Decode65536Words(benchmark::State& state) {
  const std::vector<double> words = largestProgram();
  tavrin::StateRegistry registry;
  const std::vector<tavrin::region::ProgramFile> files;
  std::shared_ptr<tavrin::region::RegionProgram> program;
  const std::string first =
      tavrin::region::decodeRegionProgram(words, kRate, registry, files, program, &tavrin::region::makeRegionKernel);
  if (words.size() != 65536 || !first.empty()) {
    state.SkipWithError(("the program does not decode: " + first + " (" + std::to_string(words.size()) + " words)").c_str());
    return;
  }
  for (auto _ : state) {
    std::shared_ptr<tavrin::region::RegionProgram> out;
    const std::string message =
        tavrin::region::decodeRegionProgram(words, kRate, registry, files, out, &tavrin::region::makeRegionKernel);
    benchmark::DoNotOptimize(out.get());
    if (!message.empty()) std::abort();
  }
  state.counters["instructions"] = double(program->instructions.size());
  state.counters["kernels"] = double(program->kernels.size());
}
BENCHMARK(BM_Decode65536Words)->Unit(benchmark::kMicrosecond);

}  // namespace
