// What the receive thread spends on one received HD frame for a 640×360 output (pack, fit, scale), beside a
// plain memcpy of the same frame; and the resampler's time per 480-frame stereo chunk from 44.1 kHz, whose
// budget is the 10 ms of sound it makes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "frames/fit.h"
#include "ndi/receiver.h"

namespace {

namespace ndi = tavrin::shell::ndi;
namespace frames = tavrin::shell::frames;

constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;

std::vector<uint8_t> hd_frame() {
  std::vector<uint8_t> data(static_cast<size_t>(kWidth) * kHeight * 4);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
  return data;
}

void packAndFitHd(benchmark::State& state) {
  auto data = hd_frame();
  ndi::ffi::VideoFrameV2 frame{};
  frame.xres = kWidth;
  frame.yres = kHeight;
  frame.fourcc = ndi::ffi::kRgbx;
  frame.data = data.data();
  frame.line_stride_in_bytes = kWidth * 4;
  std::vector<uint8_t> packed;  // the receive thread keeps its buffer between frames
  for (auto _ : state) {
    ndi::pack_video(frame, packed);
    auto [w, h] = frames::fit_frame(kWidth, kHeight, 640, 360);
    auto scaled = frames::scale_rgba(kWidth, kHeight, packed, w, h);
    benchmark::DoNotOptimize(scaled.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(packAndFitHd)->Unit(benchmark::kMicrosecond);

void memcpyHd(benchmark::State& state) {
  auto data = hd_frame();
  std::vector<uint8_t> copy(data.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), data.data(), data.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(memcpyHd)->Unit(benchmark::kMicrosecond);

void resampleChunk44k(benchmark::State& state) {
  auto rs = ndi::make_resampler(44100);
  std::vector<float> left(480), right(480);
  for (size_t i = 0; i < 480; ++i) {
    left[i] = static_cast<float>(std::sin(0.1 * static_cast<double>(i)));
    right[i] = -left[i];
  }
  std::vector<float> outL(rs->output_frames_max()), outR(rs->output_frames_max());
  const std::span<const float> in[2] = {left, right};
  const std::span<float> out[2] = {outL, outR};
  for (auto _ : state) {
    benchmark::DoNotOptimize(rs->process(in, out));
  }
  // 480 input frames at 44.1 kHz are 10.9 ms of sound; 480 output frames at 48 kHz the 10 ms budget.
  // Per cent of that budget: seconds per chunk × 10,000.
  state.counters["percent_of_10ms"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-4,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(resampleChunk44k)->Unit(benchmark::kMicrosecond);

}  // namespace
namespace {
// The packing alone, to tell it from the fitting in the figure above.
void packOnlyHd(benchmark::State& state) {
  auto data = hd_frame();
  ndi::ffi::VideoFrameV2 frame{};
  frame.xres = kWidth;
  frame.yres = kHeight;
  frame.fourcc = ndi::ffi::kRgbx;
  frame.data = data.data();
  frame.line_stride_in_bytes = kWidth * 4;
  std::vector<uint8_t> packed;
  for (auto _ : state) {
    ndi::pack_video(frame, packed);
    benchmark::DoNotOptimize(packed.data());
  }
}
BENCHMARK(packOnlyHd)->Unit(benchmark::kMicrosecond);
}  // namespace
