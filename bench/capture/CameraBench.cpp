// One 1280 × 720 camera frame to RGBA8, from YUYV and from MJPEG, beside what allocating and copying the same
// output bytes costs. At 30 fps a frame comes every 33.3 ms; the converter keeps up when each takes under half.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "JpegEncode.h"
#include "capture/linux_camera/convert.h"

namespace {

using tavrin::shell::capture::linux_camera::convert;
using tavrin::shell::capture::linux_camera::Raw;
using tavrin::shell::capture::linux_camera::testing::encode_jpeg;

constexpr uint32_t kCameraWidth = 1280;
constexpr uint32_t kCameraHeight = 720;

// Smooth gradients with some texture, so that the JPEG holds what a camera picture holds.
uint8_t camera_sample(uint32_t x, uint32_t y, int channel) {
  return static_cast<uint8_t>((x * (channel + 1) / 5 + y * (3 - channel) / 3 + ((x * 7 + y * 13) % 17)) & 0xFF);
}

const Raw& camera_yuyv() {
  static const Raw raw = [] {
    Raw r;
    r.width = kCameraWidth;
    r.height = kCameraHeight;
    r.stride = size_t{kCameraWidth} * 2;
    r.bytes.resize(r.stride * kCameraHeight);
    for (uint32_t y = 0; y < kCameraHeight; ++y) {
      for (uint32_t x = 0; x < kCameraWidth * 2; ++x) r.bytes[y * r.stride + x] = camera_sample(x, y, x % 3);
    }
    return r;
  }();
  return raw;
}

const Raw& camera_mjpeg() {
  static const Raw raw = [] {
    std::vector<uint8_t> rgb(size_t{kCameraWidth} * kCameraHeight * 3);
    for (uint32_t y = 0; y < kCameraHeight; ++y) {
      for (uint32_t x = 0; x < kCameraWidth; ++x) {
        for (int c = 0; c < 3; ++c) rgb[(size_t{y} * kCameraWidth + x) * 3 + c] = camera_sample(x, y, c);
      }
    }
    Raw r;
    r.bytes = encode_jpeg(rgb, kCameraWidth, kCameraHeight, 85);
    r.width = kCameraWidth;
    r.height = kCameraHeight;
    r.compressed = true;
    return r;
  }();
  return raw;
}

void run_conversion(benchmark::State& state, const Raw& raw) {
  for (auto _ : state) {
    auto frame = convert(raw, kCameraWidth, kCameraHeight);
    if (!frame.ok()) {
      state.SkipWithError(frame.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(frame->pixels.data());
  }
  state.counters["share_of_30fps_frame"] =
      benchmark::Counter(1.0 / 30.0 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_CameraYuyvToRgba720p(benchmark::State& state) { run_conversion(state, camera_yuyv()); }
BENCHMARK(BM_CameraYuyvToRgba720p)->Unit(benchmark::kMillisecond);

void BM_CameraMjpegDecode720p(benchmark::State& state) { run_conversion(state, camera_mjpeg()); }
BENCHMARK(BM_CameraMjpegDecode720p)->Unit(benchmark::kMillisecond);

// The floor: one allocation and one copy of the 1280 × 720 × 4 output bytes.
void BM_CameraAllocateAndCopy720p(benchmark::State& state) {
  static const std::vector<uint8_t> source(size_t{kCameraWidth} * kCameraHeight * 4, 7);
  for (auto _ : state) {
    std::vector<uint8_t> copy(source.size());
    std::memcpy(copy.data(), source.data(), source.size());
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CameraAllocateAndCopy720p)->Unit(benchmark::kMillisecond);

}  // namespace
