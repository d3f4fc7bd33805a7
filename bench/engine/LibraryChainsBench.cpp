// Chains of 1,000 of the library's built-in "svf" and "mul" stages rendered through the graph runtime, one
// 128-frame block at 48 kHz per iteration, beside the svf's floor: the same filter equations as a plain
// loop over the block with no graph around them. "over_floor" is the chain's time over the floor measured
// first in the same process; "us_per_block" is what `elem-ref bench svf|mul 1000` prints for the library.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <tavrin/math.h>

#include "RenderHarness.h"

using namespace tavrin::fixtures;
namespace js = elem::js;

namespace {

constexpr int kStages = 1000;
constexpr int kBlock = 128;
constexpr double kRate = 48000.0;
constexpr double kCutoff = 800.0;
constexpr double kQ = 0.707;

double floorSeconds = 0;

double secondsPerIteration(benchmark::State const& state, std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
           static_cast<double>(state.iterations());
}

void report(benchmark::State& state, double seconds)
{
    state.counters["us_per_block"] = seconds * 1e6;
    state.counters["rt_fraction"] = seconds / (kBlock / kRate);
}

// One stage of the floor: the built-in svf's per-sample work (its cut-off and q read from inputs,
// coefficients recomputed when they change, the low-pass taken, the state flushed of NaN and subnormals at
// the block's end) over a whole block, its state in locals, with nothing of a node or a graph around it.
struct FloorStage {
    double ic1 = 0.0, ic2 = 0.0;
    double lastFc = -1.0, lastQ = -1.0;
    double a1 = 0.0, a2 = 0.0, a3 = 0.0;
};

inline double flushState(double v) noexcept
{
    return std::isnormal(v) || v == 0.0 ? v : 0.0;
}

[[gnu::noinline]] void floorStage(FloorStage& f, double const* fc, double const* q, double const* x, double* out,
                                  std::size_t n) noexcept
{
    double ic1 = f.ic1, ic2 = f.ic2, lastFc = f.lastFc, lastQ = f.lastQ, a1 = f.a1, a2 = f.a2, a3 = f.a3;
    for (std::size_t i = 0; i < n; ++i) {
        if (fc[i] != lastFc || q[i] != lastQ) [[unlikely]] {
            lastFc = fc[i];
            lastQ = q[i];
            double const g = tavrin_tan(std::numbers::pi * std::min(kRate / 2.0001, std::max(20.0, fc[i])) / kRate);
            double const k = 1.0 / std::min(20.0, std::max(0.25, q[i]));
            a1 = 1.0 / (g * (g + k) + 1.0);
            a2 = g * a1;
            a3 = g * a2;
        }
        double const v3 = x[i] - ic2;
        double const v1 = a1 * ic1 + a2 * v3;
        double const v2 = ic2 + a2 * ic1 + a3 * v3;
        ic1 = 2.0 * v1 - ic1;
        ic2 = 2.0 * v2 - ic2;
        out[i] = v2;
    }
    f = {flushState(ic1), flushState(ic2), lastFc, lastQ, a1, a2, a3};
}

void BM_SvfFloor1000(benchmark::State& state)
{
    std::vector<FloorStage> stages(kStages);
    std::vector<double> fc(kBlock, kCutoff), q(kBlock, kQ), a(kBlock), b(kBlock);
    std::uint32_t seed = 12345;
    auto render = [&] {
        for (auto& v : a) {
            seed = 214013u * seed + 2531011u;
            v = static_cast<double>((seed >> 16) & 0x7FFFu) / 32767.0;
        }
        double* in = a.data();
        double* out = b.data();
        for (auto& s : stages) {
            floorStage(s, fc.data(), q.data(), in, out, kBlock);
            std::swap(in, out);
        }
    };
    for (int i = 0; i < 64; ++i)
        render();
    auto const start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        render();
        benchmark::DoNotOptimize(a.data());
        benchmark::ClobberMemory();
    }
    floorSeconds = secondsPerIteration(state, start);
    report(state, floorSeconds);
}
BENCHMARK(BM_SvfFloor1000)->Unit(benchmark::kMicrosecond);

// rand -> `stages` nodes of `kind`, each taking its constants and then the stage before -> root.
int buildChain(RenderHarness& h, char const* kind, std::vector<double> const& constants)
{
    std::vector<js::Value> batch = {op::create(1, "root"), op::set(1, "channel", 0.0), op::set(1, "fadeInMs", 0.0),
                                    op::create(2, "rand"), op::set(2, "seed", 7.0)};
    for (std::size_t c = 0; c < constants.size(); ++c) {
        batch.push_back(op::create(3 + static_cast<double>(c), "const"));
        batch.push_back(op::set(3 + static_cast<double>(c), "value", constants[c]));
    }
    double child = 2;
    for (int j = 0; j < kStages; ++j) {
        double const id = 100 + j;
        batch.push_back(op::create(id, kind));
        for (std::size_t c = 0; c < constants.size(); ++c)
            batch.push_back(op::append(id, 3 + static_cast<double>(c)));
        batch.push_back(op::append(id, child));
        child = id;
    }
    batch.push_back(op::append(1, child));
    batch.push_back(op::activate({1}));
    batch.push_back(op::commit());
    return h.apply(batch);
}

// Seconds a block of the graph that `build` made, after 64 blocks to settle; 0 when its batch was refused.
template <class Build>
double timeBlocks(benchmark::State& state, Build build)
{
    RenderHarness h(2, kRate);
    if (build(h) != 0) {
        state.SkipWithError("the batch was refused");
        return 0;
    }
    for (int i = 0; i < 64; ++i)
        h.render();
    auto const start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        h.render();
        benchmark::DoNotOptimize(h.buffers[0].data());
        benchmark::ClobberMemory();
    }
    double const seconds = secondsPerIteration(state, start);
    report(state, seconds);
    return seconds;
}

void runChain(benchmark::State& state, char const* kind, std::vector<double> const& constants, bool againstFloor)
{
    double const seconds = timeBlocks(state, [&](RenderHarness& h) { return buildChain(h, kind, constants); });
    if (againstFloor && seconds > 0 && floorSeconds > 0)
        state.counters["over_floor"] = seconds / floorSeconds;
}

void BM_BuiltinSvfChain1000(benchmark::State& state)
{
    runChain(state, "svf", {kCutoff, kQ}, true);
}
BENCHMARK(BM_BuiltinSvfChain1000)->Unit(benchmark::kMicrosecond);

void BM_BuiltinMulChain1000(benchmark::State& state)
{
    runChain(state, "mul", {0.9999}, false);
}
BENCHMARK(BM_BuiltinMulChain1000)->Unit(benchmark::kMicrosecond);

// 64 voices of the library's kinds, summed: a "blepsaw" through a low-pass "svf", its level an "env"
// following a gate ("le" of a "phasor" against one half), multiplied in, the voices added and scaled. The
// same graph as graphs/voices64.json, which against-library.sh times through both renderers.
int buildVoices(RenderHarness& h)
{
    std::vector<js::Value> batch;
    double next = 1000;
    auto node = [&](char const* kind, std::vector<std::pair<char const*, js::Value>> props = {}) {
        double const id = ++next;
        batch.push_back(op::create(id, kind));
        for (auto& [key, value] : props)
            batch.push_back(op::set(id, key, value));
        return id;
    };
    auto edge = [&](double parent, std::initializer_list<double> children) {
        for (double child : children)
            batch.push_back(op::append(parent, child));
    };
    double const q = node("const", {{"value", 0.707}});
    double const half = node("const", {{"value", 0.5}});
    double const attack = node("const", {{"value", 0.99}});
    double const release = node("const", {{"value", 0.9995}});
    std::vector<double> voices;
    for (int v = 0; v < 64; ++v) {
        double const f = node("const", {{"value", 55.0 * (1 + (v % 12) / 12.0) * (1 + v / 12)}});
        double const osc = node("blepsaw");
        edge(osc, {f});
        double const fc = node("const", {{"value", 300.0 + 40.0 * v}});
        double const filter = node("svf", {{"mode", "lowpass"}});
        edge(filter, {fc, q, osc});
        double const rate = node("const", {{"value", 0.5 + v / 16.0}});
        double const ramp = node("phasor");
        edge(ramp, {rate});
        double const gate = node("le");
        edge(gate, {ramp, half});
        double const envelope = node("env");
        edge(envelope, {attack, release, gate});
        double const voice = node("mul");
        edge(voice, {filter, envelope});
        voices.push_back(voice);
    }
    double const mix = node("add");
    for (double voice : voices)
        batch.push_back(op::append(mix, voice));
    double const gain = node("const", {{"value", 1.0 / 64.0}});
    double const out = node("mul");
    edge(out, {mix, gain});
    double const root = node("root", {{"channel", 0.0}});
    edge(root, {out});
    batch.push_back(op::activate({root}));
    batch.push_back(op::commit());
    return h.apply(batch);
}

void BM_BuiltinVoices64(benchmark::State& state)
{
    timeBlocks(state, [](RenderHarness& h) { return buildVoices(h); });
}
BENCHMARK(BM_BuiltinVoices64)->Unit(benchmark::kMicrosecond);

} // namespace
