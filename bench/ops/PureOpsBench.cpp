/*
 * Times slot programs run by evaluateSlotProgram and single operations run by applyPureOp. The
 * program benchmarks validate their code once before the loop, then evaluate it with one set of
 * registers reused across iterations. The block benchmarks put the same 128 inputs through
 * applyPureOp or straight through tavrin_sin.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "ops/PureOps.h"
#include "ops/SlotProgram.h"
#include "tavrin/math.h"

namespace {

// A filter-coefficient program: prewarp(clamp(cutoff, 20, rate / 2.0001)).
void BM_EvaluateCoefficientProgram(benchmark::State& state) {
  tavrin::SlotProgram program{{1, 0, 0, 20, 8, 2, 0, 23997.0, 7, 2, 31, 0}, 0};
  // An error raised before the loop marks the state as skipped, and the range-for then runs no
  // iterations, so a program that fails validation is not evaluated.
  if (!tavrin::validateSlotProgram(program).empty()) state.SkipWithError("invalid program");
  double cutoff = 1000.0;
  // The program reads cutoff through this pointer, so each step of 0.5 reaches the next
  // evaluation: 1000, then 1000.5.
  const double* inputs[] = {&cutoff};
  tavrin::SlotRegisters registers{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavrin::evaluateSlotProgram(program, inputs, 48000.0, registers));
    cutoff += 0.5;
  }
}
BENCHMARK(BM_EvaluateCoefficientProgram);

// The longest program there is: 255 constants folded by one add.
void BM_EvaluateFullProgram(benchmark::State& state) {
  tavrin::SlotProgram program;
  for (int i = 0; i < 255; ++i) program.code.insert(program.code.end(), {0.0, static_cast<double>(i)});
  // 255 pairs and this one make 512 numbers; the constants 0 to 254 add up to 32,385. No input is
  // read, hence the null inputs below.
  program.code.insert(program.code.end(), {2.0, 255.0});
  if (!tavrin::validateSlotProgram(program).empty()) state.SkipWithError("invalid program");
  tavrin::SlotRegisters registers{};
  for (auto _ : state) benchmark::DoNotOptimize(tavrin::evaluateSlotProgram(program, nullptr, 48000.0, registers));
}
BENCHMARK(BM_EvaluateFullProgram);

// One block of samples through the table's dispatch, against calling the routine directly.
void BM_BlockThroughTable(benchmark::State& state) {
  const auto op = static_cast<std::int32_t>(state.range(0));
  std::vector<double> in(128), out(128);
  // The inputs climb from -0.5 to 0.77.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.01 * static_cast<double>(i) - 0.5;
  for (auto _ : state) {
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = tavrin::applyPureOp(op, in[i], 0.3, 48000.0);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_BlockThroughTable)->Arg(2)->Arg(25)->Arg(38);

void BM_BlockDirectSin(benchmark::State& state) {
  std::vector<double> in(128), out(128);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.01 * static_cast<double>(i) - 0.5;
  for (auto _ : state) {
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = tavrin_sin(in[i]);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_BlockDirectSin);

}  // namespace
