// Converting one 3840 × 2160 BGRx screen buffer to RGBA8 at its own size, beside what one allocation and one
// copy of the same bytes cost: conversion should stay within twice that floor.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "capture/linux_screen/frames.h"

namespace {

using tavrin::shell::capture::linux_screen::screen_to_frame;

constexpr uint32_t kWidth = 3840;
constexpr uint32_t kHeight = 2160;

const std::vector<uint8_t>& screen() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(size_t{kWidth} * kHeight * 4);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 31);
    return b;
  }();
  return bytes;
}

void BM_ScreenToFrameBgrx2160p(benchmark::State& state) {
  const auto& bytes = screen();
  for (auto _ : state) {
    auto frame = screen_to_frame({8, kWidth, kHeight}, bytes, kWidth * 4, kWidth, kHeight);
    benchmark::DoNotOptimize(frame->pixels.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ScreenToFrameBgrx2160p)->Unit(benchmark::kMillisecond);

// The floor: one allocation and one copy of the buffer.
void BM_AllocateAndCopy2160p(benchmark::State& state) {
  const auto& bytes = screen();
  for (auto _ : state) {
    std::vector<uint8_t> copy(bytes.size());
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_AllocateAndCopy2160p)->Unit(benchmark::kMillisecond);

}  // namespace
