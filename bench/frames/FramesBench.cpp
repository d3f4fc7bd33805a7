// The frame writer's cost for one 1920 × 1080 RGBA frame, beside what one allocation and one copy of the same
// bytes cost: the writer should stay close to that floor.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "frames/fit.h"
#include "frames/hub.h"

namespace {

using tavrin::shell::frames::Frame;
using tavrin::shell::frames::FrameWriter;
using tavrin::shell::frames::Mailbox;

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;

Frame templateFrame() {
  Frame frame;
  frame.pixels.resize(size_t{kWidth} * kHeight * 4);
  for (size_t i = 0; i < frame.pixels.size(); ++i) frame.pixels[i] = static_cast<uint8_t>(i * 31);
  frame.width = frame.source_width = kWidth;
  frame.height = frame.source_height = kHeight;
  return frame;
}

// Write, send (the receiver drops the bytes) and acknowledge, so that every frame is sent at once.
void BM_WriteFrame1080p(benchmark::State& state) {
  const Frame source = templateFrame();
  size_t sent = 0;
  auto mailbox = std::make_shared<Mailbox>([&sent](std::vector<uint8_t> bytes) {
    sent += bytes.size();
    benchmark::DoNotOptimize(bytes.data());
    return true;
  });
  FrameWriter writer(mailbox, nullptr, 1);
  for (auto _ : state) {
    state.PauseTiming();
    Frame frame = source;  // the source's own frame, made outside the measured time
    state.ResumeTiming();
    writer.write(std::move(frame));
    mailbox->acknowledge();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(source.pixels.size()));
  benchmark::DoNotOptimize(sent);
}

// The floor: one allocation of the same bytes and one copy into it, then dropped.
void BM_AllocateAndCopy1080p(benchmark::State& state) {
  const Frame source = templateFrame();
  for (auto _ : state) {
    state.PauseTiming();
    Frame frame = source;  // made and dropped as in the writer's run, so both pay the same
    state.ResumeTiming();
    std::vector<uint8_t> copy(frame.pixels.begin(), frame.pixels.end());
    benchmark::DoNotOptimize(copy.data());
    copy = {};
    frame = {};
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(source.pixels.size()));
}

BENCHMARK(BM_AllocateAndCopy1080p)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteFrame1080p)->Unit(benchmark::kMicrosecond);

std::vector<uint8_t> uhdPixels() {
  std::vector<uint8_t> pixels(size_t{3840} * 2160 * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 13);
  return pixels;
}

// Fitting a 3840 × 2160 frame into 1920 × 1080: one output allocation and a 4-byte copy per output pixel.
void BM_ScaleRgba2160pTo1080p(benchmark::State& state) {
  const auto source = uhdPixels();
  for (auto _ : state) {
    auto scaled = tavrin::shell::frames::scale_rgba(3840, 2160, source, 1920, 1080);
    benchmark::DoNotOptimize(scaled.data());
  }
}

// What scaling is held against: allocating and copying the whole source frame once.
void BM_AllocateAndCopy2160p(benchmark::State& state) {
  const auto source = uhdPixels();
  for (auto _ : state) {
    std::vector<uint8_t> copy(source.begin(), source.end());
    benchmark::DoNotOptimize(copy.data());
  }
}

BENCHMARK(BM_AllocateAndCopy2160p)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScaleRgba2160pTo1080p)->Unit(benchmark::kMicrosecond);

}  // namespace
