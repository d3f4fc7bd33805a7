// A band-limited sinc resampler with a fixed ratio and fixed input chunks: a windowed-sinc kernel
// (Blackman-Harris squared) tabulated at an oversampling factor and read with cubic interpolation between
// table points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tavrin::resampler {

struct SincSettings {
  size_t sinc_len = 256;      // taps of the kernel, a multiple of 8
  size_t oversampling = 128;  // table points per tap
  size_t chunk = 480;         // input frames per call
  size_t channels = 2;
};

// Cut-off of the windowed sinc as a fraction of the lower Nyquist frequency: the squared Blackman-Harris
// window's main lobe spans 8 bins each side, so the stop band starts at Nyquist.
double sinc_cutoff(size_t sinc_len);

// The window over the kernel span: t from 0 (first tap) to 1 (last tap).
double blackman_harris2(double t);

class SincFixedIn {
 public:
  // None when the rates or settings cannot make a resampler (a rate of 0, no channels or chunk, a kernel
  // length that is not a positive multiple of 8, no oversampling).
  static std::unique_ptr<SincFixedIn> create(uint32_t in_rate, uint32_t out_rate, const SincSettings& settings);

  size_t input_frames_next() const { return settings_.chunk; }
  // The frames the next `process` writes per channel.
  size_t output_frames_next() const;
  // The most any call writes.
  size_t output_frames_max() const;
  // Input delay of the output, in input frames.
  size_t delay() const { return settings_.sinc_len / 2; }
  double cutoff() const { return cutoff_; }
  const SincSettings& settings() const { return settings_; }

  // One chunk: `input` holds one span per channel of at least `input_frames_next` frames (the first that many
  // are read); `output` one span per channel of at least `output_frames_next` frames. None, changing nothing,
  // when the channel count or a length does not fit; else the frames written per channel.
  std::optional<size_t> process(std::span<const std::span<const float>> input,
                                std::span<const std::span<float>> output);

 private:
  SincFixedIn(uint32_t in_rate, uint32_t out_rate, const SincSettings& settings);
  // The kernel for an output whose position lies `rem / out` of an input frame past a whole frame, in the
  // order of the history it multiplies (oldest first).
  void kernel_for(uint64_t rem, float* into) const;
  const float* phase_kernel(uint64_t rem, std::vector<float>& scratch) const;

  SincSettings settings_;
  uint64_t in_;   // reduced rates
  uint64_t out_;
  uint64_t step_whole_;  // in / out
  uint64_t step_rem_;    // in % out
  double cutoff_;
  std::vector<float> table_;    // sinc_len × oversampling + 1 points, padded by one before and two after
  std::vector<float> phases_;   // precomputed kernels, one per distinct fraction, when there are few
  std::vector<float> scratch_;  // a kernel computed on the fly
  std::vector<std::vector<float>> history_;  // per channel: sinc_len − 1 past frames, then the chunk
  uint64_t pos_ = 0;  // next output's whole input frame, relative to the current chunk's first frame
  uint64_t rem_ = 0;  // and its fraction, in units of 1/out
};

}  // namespace tavrin::resampler
