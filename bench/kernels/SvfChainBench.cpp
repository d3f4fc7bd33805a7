// A chain of 1,000 lowpass state-variable filters over one 128-frame block at 48 kHz, at kernel level:
// each filter refreshes its coefficients through its cache, then runs its step over the block, and
// feeds the next. "rt_fraction" is the share of the block's real-time duration the chain takes.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "kernels/Filters.h"
#include "kernels/KernelCoeffs.h"
#include "kernels/SvfChain.h"

namespace {

using tavrin::kernels::KernelCoeffs;
using tavrin::kernels::Svf;
using tavrin::kernels::SvfChain;

constexpr std::size_t kChain = 1000;
constexpr std::size_t kBlock = 128;
constexpr double kRate = 48000.0;
constexpr std::uint32_t kProgramMask = 0b011;  // fc and q from slot programs, x from the previous filter

struct Chain {
  std::vector<Svf::State> states = std::vector<Svf::State>(kChain);
  std::vector<KernelCoeffs<Svf>> caches = std::vector<KernelCoeffs<Svf>>(kChain);
  std::vector<std::array<double, kBlock>> buffers = std::vector<std::array<double, kBlock>>(kChain + 1);
  Svf::ModeSnapshot mode{Svf::Mode::lowpass};

  Chain() {
    std::uint32_t seed = 12345;
    for (double& v : buffers[0]) {
      seed = seed * 1664525u + 1013904223u;
      v = double(seed >> 8) / double(1u << 24) - 0.5;
    }
  }

  static std::array<double, 3> values(std::size_t j) { return {200.0 + double(j % 50) * 300.0, 0.707, 0.0}; }

  void block() {
    for (std::size_t j = 0; j < kChain; ++j) {
      const auto v = values(j);
      const auto& coeffs = caches[j].update(mode, v.data(), kProgramMask, kProgramMask, kRate);
      const double* inputs[3] = {nullptr, nullptr, buffers[j].data()};
      Svf::run(states[j], coeffs, mode, inputs, buffers[j + 1].data(), kBlock);
    }
  }
};

void reportRealTime(benchmark::State& state) {
  // Audio seconds per iteration as an inverted rate: CPU seconds spent per second of audio.
  state.counters["rt_fraction"] = benchmark::Counter(
      double(kBlock) / kRate, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SvfChain1000Lowpass(benchmark::State& state) {
  Chain chain;
  for (auto _ : state) {
    chain.block();
    benchmark::DoNotOptimize(chain.buffers[kChain].data());
    benchmark::ClobberMemory();
  }
  reportRealTime(state);
  state.counters["recomputations"] = double(chain.caches[0].recomputations());
}
BENCHMARK(BM_SvfChain1000Lowpass)->Unit(benchmark::kMicrosecond);

// The same chain as the graph runtime renders a run of filters: each filter's coefficients through its
// cache, then all of them side by side over the block (SvfChain.h).
void BM_SvfChain1000LowpassSideBySide(benchmark::State& state) {
  Chain chain;
  std::vector<SvfChain::Quad> quads((kChain + 3) / 4);
  for (auto _ : state) {
    for (std::size_t j = 0; j < kChain; ++j) {
      const auto v = Chain::values(j);
      const auto& coeffs = chain.caches[j].update(chain.mode, v.data(), kProgramMask, kProgramMask, kRate);
      SvfChain::load(quads.data(), j, coeffs, chain.states[j]);
    }
    SvfChain::run(chain.mode, quads.data(), kChain, chain.buffers[0].data(), chain.buffers[kChain].data(), kBlock);
    for (std::size_t j = 0; j < kChain; ++j) SvfChain::store(quads.data(), j, chain.states[j]);
    benchmark::DoNotOptimize(chain.buffers[kChain].data());
    benchmark::ClobberMemory();
  }
  reportRealTime(state);
}
BENCHMARK(BM_SvfChain1000LowpassSideBySide)->Unit(benchmark::kMicrosecond);

// For comparison: the same chain computing its coefficients (and so tan) for every sample.
void BM_SvfChain1000LowpassCoefficientsPerSample(benchmark::State& state) {
  Chain chain;
  for (auto _ : state) {
    for (std::size_t j = 0; j < kChain; ++j) {
      const auto v = Chain::values(j);
      for (std::size_t i = 0; i < kBlock; ++i) {
        const auto coeffs = Svf::computeCoeffs(chain.mode, v.data(), kProgramMask, kProgramMask, kRate);
        const double* inputs[3] = {nullptr, nullptr, chain.buffers[j].data() + i};
        Svf::run(chain.states[j], coeffs, chain.mode, inputs, chain.buffers[j + 1].data() + i, 1);
      }
    }
    benchmark::DoNotOptimize(chain.buffers[kChain].data());
    benchmark::ClobberMemory();
  }
  reportRealTime(state);
}
BENCHMARK(BM_SvfChain1000LowpassCoefficientsPerSample)->Unit(benchmark::kMicrosecond);

}  // namespace
