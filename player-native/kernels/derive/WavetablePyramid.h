// Derivations turn channels the program passes in into new channels (to add as shared resources).
// The one derivation, "wavetable", cuts a channel into frames, resamples each frame as one period to
// 2048 points with a Hann-windowed sinc, and keeps 11 band-limited levels of 2048 down to 2 samples.
// Plain computation on the caller's thread; users link tavrin::elem_nodes for its FFT.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "elem/nodes/media/RealFft.h"
#include "tavrin/math.h"

namespace tavrin::derive {

using Channel = std::vector<float>;

struct DeriveResult {
  bool ok = false;
  std::string text;
  std::vector<Channel> channels;
};

inline constexpr std::string_view kDeriveOk = "Ok";
inline constexpr std::string_view kNoDerivationNamed = "no derivation is named ";
inline constexpr std::string_view kWavetableOneParameter = "wavetable takes one parameter, its frame count";
inline constexpr std::string_view kWavetableOneChannel = "wavetable takes one channel";
inline constexpr std::string_view kWavetableFrameCount =
    "wavetable's frame count must be a whole number from 1 to 4096 and at most the buffer's length";
inline constexpr std::string_view kWavetableTooLong =
    "wavetable's frames are too long to resample: they would take more than 142606336 filter taps";
inline constexpr std::string_view kWavetableOutOfMemory = "wavetable needs more memory than can be had";
inline constexpr std::string_view kDerivationStopped = "the derivation stopped at the time limit";

// Told the work of each step (about a unit a filter tap); answers true to end the derivation there.
using DeriveCharge = std::function<bool(std::uint64_t)>;

class WavetablePyramid {
 public:
  static constexpr std::size_t kPoints = 2048;
  static constexpr std::size_t kLevels = 11;
  static constexpr std::size_t kFrameSamples = 4094;
  static constexpr double kMaxFrames = 4096.0;
  // The resampling work of the largest frame count at one source sample per point; anything that
  // needs more taps (frames far longer than 2048 samples) is refused rather than left to run for
  // minutes on the caller's thread.
  static constexpr double kMaxTaps = 4096.0 * 2048.0 * 17.0;

  // The half-width of the resampling window, in output points, for a cutoff ratio.
  [[nodiscard]] static double halfWidth(double ratio) noexcept {
    return ratio >= 1.0 ? 8.0 : tavrin_ceil(16.0 / ratio);
  }

  [[nodiscard]] static std::string check(const std::vector<double>& parameters, const std::vector<Channel>& channels) {
    if (parameters.size() != 1) return std::string(kWavetableOneParameter);
    if (channels.size() != 1) return std::string(kWavetableOneChannel);
    const double frames = parameters[0];
    const auto length = static_cast<double>(channels[0].size());
    const bool whole = frames - frames == 0.0 && tavrin_floor(frames) == frames;
    if (!whole || frames < 1.0 || frames > kMaxFrames || frames > length) return std::string(kWavetableFrameCount);
    const double ratio = std::min(static_cast<double>(kPoints) / (length / frames), 1.0);
    if (frames * static_cast<double>(kPoints) * (2.0 * halfWidth(ratio) + 1.0) > kMaxTaps) {
      return std::string(kWavetableTooLong);
    }
    return {};
  }

  // No channels when `charge` ended it.
  [[nodiscard]] static std::vector<Channel> derive(const std::vector<double>& parameters,
                                                   const std::vector<Channel>& channels,
                                                   const DeriveCharge& charge = {}) {
    std::vector<Channel> out;
    Channel pyramid = build(channels[0], static_cast<std::uint64_t>(parameters[0]), charge);
    if (!pyramid.empty()) out.push_back(std::move(pyramid));
    return out;
  }

  // `charge` (may be empty) is told the work of each point read and of each frame's transforms; when it
  // answers true the build ends there and returns no samples.
  [[nodiscard]] static Channel build(const Channel& channel, std::uint64_t frames, const DeriveCharge& charge = {}) {
    const std::uint64_t N = channel.size();
    Channel out(frames * kFrameSamples, 0.0f);
    elem::nodes::media::RealFft forward(kPoints);
    std::vector<std::unique_ptr<elem::nodes::media::RealFft>> inverse;
    for (std::size_t size = kPoints; size >= 4; size /= 2) {
      inverse.push_back(std::make_unique<elem::nodes::media::RealFft>(size));
    }
    std::vector<std::complex<double>> input(kPoints);
    std::vector<double> real(kPoints);
    std::vector<std::complex<double>> spectrum(kPoints / 2 + 1);
    std::vector<std::complex<double>> band(kPoints / 2 + 1);
    std::vector<double> time(kPoints);

    const double frameLength = static_cast<double>(N) / static_cast<double>(frames);
    const double ratio = std::min(static_cast<double>(kPoints) / frameLength, 1.0);
    for (std::uint64_t f = 0; f < frames; ++f) {
      const double start = static_cast<double>(f) * frameLength;
      const auto s = static_cast<std::uint64_t>(tavrin_ceil(start));
      const auto e = std::min(static_cast<std::uint64_t>(tavrin_ceil(start + frameLength)), N);
      if (!readFrame(channel.data() + s, e - s, static_cast<double>(s) - start, frameLength, ratio, input, charge))
        return {};
      for (std::size_t k = 0; k < kPoints; ++k) real[k] = input[k].real();
      forward.forward(real.data(), spectrum.data());

      float* frame = out.data() + f * kFrameSamples;
      std::size_t offset = 0;
      for (std::size_t level = 0; level < kLevels; ++level) {
        const std::size_t size = kPoints >> level;
        const std::size_t half = size / 2;
        float* target = frame + offset;
        offset += size;
        // The real spectrum's upper half mirrors the lower, so the band's Nyquist bin folds both
        // halves' bins at half into one real value.
        const double nyquist =
            level == 0 ? spectrum[kPoints / 2].real() : spectrum[half].real() + spectrum[half].real();
        if (size == 2) {
          const double dc = spectrum[0].real();
          target[0] = static_cast<float>((dc + nyquist) * 0x1p-11);
          target[1] = static_cast<float>((dc - nyquist) * 0x1p-11);
          continue;
        }
        band[0] = spectrum[0].real();
        for (std::size_t k = 1; k < half; ++k) band[k] = spectrum[k];
        band[half] = nyquist;
        inverse[level]->inverse(band.data(), time.data());
        // The inverse divides by its size; the pyramid's scale is 2^-11 for every level.
        const double scale = static_cast<double>(size) * 0x1p-11;
        for (std::size_t k = 0; k < size; ++k) target[k] = static_cast<float>(time[k] * scale);
      }
      // The transforms' points.
      if (charge && charge(2 * kPoints * kLevels)) return {};
    }
    return out;
  }

  // Resamples one period of frameLength source samples (count of them available from src, the first
  // at offset on the frame's time axis) to 2048 points, wrapping around the frame. A frame may hold all the
  // taps the check lets through, so `charge` (may be empty) is told each point's; false when it ended the read.
  static bool readFrame(const float* src, std::uint64_t count, double offset, double frameLength, double ratio,
                        std::vector<std::complex<double>>& out, const DeriveCharge& charge = {}) {
    constexpr double pi = 3.14159265358979323846;
    const double width = halfWidth(ratio);
    const auto pointWork = static_cast<std::uint64_t>(2.0 * width + 1.0);
    const double last = static_cast<double>(count) - 1.0;
    for (std::size_t k = 0; k < kPoints; ++k) {
      const double t = static_cast<double>(k) * frameLength * 0x1p-11;
      double sum = 0.0;
      const double firstPeriod = tavrin_floor((t - width - offset - last) / frameLength);
      const double lastPeriod = tavrin_ceil((width + t - offset) / frameLength);
      for (double p = firstPeriod; p <= lastPeriod; p += 1.0) {
        const double base = p * frameLength + offset;
        const double r = t - base;
        const double firstTap = std::max(tavrin_floor(r - width), 0.0);
        const double lastTap = std::min(tavrin_ceil(r + width), last);
        for (double j = firstTap; j <= lastTap; j += 1.0) {
          const double x = t - (base + j);
          if (!(std::fabs(x) < width)) continue;
          const double window = 0.5 * tavrin_cos(pi * x / width) + 0.5;
          const double arg = pi * x * ratio;
          const double sinc = x * ratio == 0.0 ? 1.0 : tavrin_sin(arg) / arg;
          sum += sinc * ratio * window * static_cast<double>(src[static_cast<std::size_t>(j)]);
        }
      }
      out[k] = {sum, 0.0};
      if (charge && charge(pointWork)) return false;
    }
    return true;
  }
};

// The entry the engine binding calls; `charge` as for WavetablePyramid::build. Never throws.
[[nodiscard]] inline DeriveResult deriveResource(const std::string& name, const std::vector<double>& parameters,
                                                 const std::vector<Channel>& channels,
                                                 const DeriveCharge& charge = {}) {
  if (name != "wavetable") return {false, std::string(kNoDerivationNamed) + name, {}};
  std::string message = WavetablePyramid::check(parameters, channels);
  if (!message.empty()) return {false, std::move(message), {}};
  try {
    std::vector<Channel> derived = WavetablePyramid::derive(parameters, channels, charge);
    if (derived.empty()) return {false, std::string(kDerivationStopped), {}};
    return {true, std::string(kDeriveOk), std::move(derived)};
  } catch (const std::bad_alloc&) {
    return {false, std::string(kWavetableOutOfMemory), {}};
  }
}

}  // namespace tavrin::derive
