#include "resampler/SincFixedIn.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace tavrin::resampler {

namespace {

// More distinct fractions than this are computed per output instead of kept (1,024 × 256 floats = 1 MiB).
constexpr uint64_t kMaxKeptPhases = 1024;

double sinc(double x) {
  if (x == 0) return 1;
  double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// Eight independent sums, so that the compiler can keep them in vector registers.
float dot(const float* a, const float* b, size_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < n; i += 8) {
    for (size_t k = 0; k < 8; ++k) acc[k] += a[i + k] * b[i + k];
  }
  return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

}  // namespace

double sinc_cutoff(size_t sinc_len) {
  // Main-lobe half width of the squared window: 8 bins of 1/sinc_len cycles a sample, twice that in units
  // of Nyquist.
  return std::max(0.0, 1.0 - 16.0 / static_cast<double>(sinc_len));
}

double blackman_harris2(double t) {
  double x = 2 * std::numbers::pi * t;
  double w = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
  return w * w;
}

std::unique_ptr<SincFixedIn> SincFixedIn::create(uint32_t in_rate, uint32_t out_rate, const SincSettings& settings) {
  if (in_rate == 0 || out_rate == 0 || settings.channels == 0 || settings.chunk == 0 || settings.oversampling == 0 ||
      settings.sinc_len == 0 || settings.sinc_len % 8 != 0) {
    return nullptr;
  }
  return std::unique_ptr<SincFixedIn>(new SincFixedIn(in_rate, out_rate, settings));
}

SincFixedIn::SincFixedIn(uint32_t in_rate, uint32_t out_rate, const SincSettings& settings)
    : settings_(settings) {
  uint64_t g = std::gcd(uint64_t{in_rate}, uint64_t{out_rate});
  in_ = in_rate / g;
  out_ = out_rate / g;
  step_whole_ = in_ / out_;
  step_rem_ = in_ % out_;
  const size_t n = settings_.sinc_len;
  const size_t o = settings_.oversampling;
  // Downsampling moves the cut-off below the output's Nyquist frequency.
  double ratio = std::min(1.0, static_cast<double>(out_) / static_cast<double>(in_));
  cutoff_ = sinc_cutoff(n) * ratio;

  const size_t points = n * o + 1;
  table_.assign(points + 3, 0.0f);
  std::vector<double> exact(points);
  double sum = 0;
  for (size_t i = 0; i < points; ++i) {
    double tau = static_cast<double>(i) / static_cast<double>(o) - static_cast<double>(n) / 2;
    double t = static_cast<double>(i) / static_cast<double>(n * o);
    exact[i] = cutoff_ * sinc(cutoff_ * tau) * blackman_harris2(t);
    sum += exact[i];
  }
  // Unity gain at DC: the table's sum over one tap spacing is 1.
  double gain = static_cast<double>(o) / sum;
  for (size_t i = 0; i < points; ++i) table_[i + 1] = static_cast<float>(exact[i] * gain);

  if (out_ <= kMaxKeptPhases) {
    phases_.resize(out_ * n);
    for (uint64_t rem = 0; rem < out_; ++rem) kernel_for(rem, phases_.data() + rem * n);
  } else {
    scratch_.resize(n);
  }
  history_.assign(settings_.channels, std::vector<float>(n - 1 + settings_.chunk, 0.0f));
}

void SincFixedIn::kernel_for(uint64_t rem, float* into) const {
  const size_t n = settings_.sinc_len;
  const uint64_t o = settings_.oversampling;
  uint64_t scaled = rem * o;
  uint64_t s = scaled / out_;
  double mu = static_cast<double>(scaled % out_) / static_cast<double>(out_);
  // Lagrange cubic through the table points s − 1 … s + 2.
  double cm1 = -mu * (mu - 1) * (mu - 2) / 6;
  double c0 = (mu + 1) * (mu - 1) * (mu - 2) / 2;
  double c1 = -(mu + 1) * mu * (mu - 2) / 2;
  double c2 = (mu + 1) * mu * (mu - 1) / 6;
  for (size_t m = 0; m < n; ++m) {
    // Input m frames before the output's whole frame sits at m + fraction − n/2 from it; table_ is offset by one.
    const float* p = table_.data() + m * o + s;
    double v = cm1 * p[0] + c0 * p[1] + c1 * p[2] + c2 * p[3];
    into[n - 1 - m] = static_cast<float>(v);
  }
}

const float* SincFixedIn::phase_kernel(uint64_t rem, std::vector<float>& scratch) const {
  if (!phases_.empty()) return phases_.data() + rem * settings_.sinc_len;
  kernel_for(rem, scratch.data());
  return scratch.data();
}

size_t SincFixedIn::output_frames_next() const {
  // Outputs whose position (in units of 1/out) is before the chunk's end.
  uint64_t end = settings_.chunk * out_;
  uint64_t at = pos_ * out_ + rem_;
  if (at >= end) return 0;
  return static_cast<size_t>((end - at + in_ - 1) / in_);
}

size_t SincFixedIn::output_frames_max() const {
  return static_cast<size_t>((settings_.chunk * out_ + in_ - 1) / in_ + 1);
}

std::optional<size_t> SincFixedIn::process(std::span<const std::span<const float>> input,
                                           std::span<const std::span<float>> output) {
  const size_t channels = settings_.channels;
  const size_t chunk = settings_.chunk;
  const size_t n = settings_.sinc_len;
  const size_t frames = output_frames_next();
  if (input.size() != channels || output.size() != channels) return std::nullopt;
  for (size_t c = 0; c < channels; ++c) {
    if (input[c].size() < chunk || output[c].size() < frames) return std::nullopt;
  }
  for (size_t c = 0; c < channels; ++c) std::copy_n(input[c].data(), chunk, history_[c].data() + n - 1);

  for (size_t k = 0; k < frames; ++k) {
    const float* kernel = phase_kernel(rem_, scratch_);
    // The window of n frames ending at the output's whole frame.
    for (size_t c = 0; c < channels; ++c) output[c][k] = dot(history_[c].data() + pos_, kernel, n);
    pos_ += step_whole_;
    rem_ += step_rem_;
    if (rem_ >= out_) {
      rem_ -= out_;
      ++pos_;
    }
  }
  pos_ -= chunk;
  for (auto& h : history_) std::copy(h.end() - static_cast<ptrdiff_t>(n - 1), h.end(), h.begin());
  return frames;
}

}  // namespace tavrin::resampler
