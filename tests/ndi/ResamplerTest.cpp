// The sinc resampler against tones and against a double-precision evaluation of its kernel.
#include <cmath>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "resampler/SincFixedIn.h"

namespace {

using tavrin::resampler::SincFixedIn;
using tavrin::resampler::SincSettings;

// Frames per process call. make passes it to create and run_mono slices its input by it, so
// changing it moves both together; a span one frame shorter is refused in the last test.
constexpr size_t kChunk = 480;

// The 256 and 128 must agree with the ExactKernel built in the comparison test, and the final 2
// with the two spans run_mono hands over. The result is null when the settings are refused.
std::unique_ptr<SincFixedIn> make(uint32_t in, uint32_t out) {
  return SincFixedIn::create(in, out, SincSettings{256, 128, kChunk, 2});
}

// Runs the whole signal through in 480-frame chunks (the tail that fills no chunk stays behind).
std::vector<float> run_mono(SincFixedIn& rs, const std::vector<float>& input) {
  std::vector<float> out;
  // Sized for the largest output of a call; how much of it is valid varies from call to call and
  // comes back in written.
  std::vector<float> a(rs.output_frames_max()), b(rs.output_frames_max());
  for (size_t at = 0; at + kChunk <= input.size(); at += kChunk) {
    // Both channels get the same samples, so any difference between a and b means that the
    // channels do not share one phase or kernel.
    const std::span<const float> in[2] = {{input.data() + at, kChunk}, {input.data() + at, kChunk}};
    const std::span<float> outs[2] = {a, b};
    auto written = rs.process(in, outs);
    EXPECT_TRUE(written);
    // EXPECT_TRUE does not stop the function, and written must not be dereferenced after a
    // refusal.
    if (!written) break;
    out.insert(out.end(), a.begin(), a.begin() + static_cast<ptrdiff_t>(*written));
    for (size_t i = 0; i < *written; ++i) EXPECT_EQ(a[i], b[i]);
  }
  return out;
}

std::vector<float> tone(double hz, double rate, size_t frames, double amplitude) {
  std::vector<float> out(frames);
  for (size_t i = 0; i < frames; ++i) {
    // The phase comes from the frame index, not from a running sum, so rounding does not build up
    // over a long tone.
    out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return out;
}

// Sums in double to keep precision over long signals. The span must not be empty, or the division
// is 0/0.
double rms(std::span<const float> x) {
  double sum = 0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(x.size()));
}

TEST(NdiResampler, OneKilohertzStaysOneKilohertzAtTheSameLevel) {
  auto rs = make(44100, 48000);
  ASSERT_TRUE(rs);
  auto input = tone(1000, 44100, 44100 * 2, 0.5);
  auto out = run_mono(*rs, input);
  ASSERT_GT(out.size(), 90000u);
  // Past the kernel's start-up.
  std::span<const float> steady(out.data() + 2048, out.size() - 2048);
  std::vector<double> ups;
  for (size_t i = 1; i < steady.size(); ++i) {
    if (steady[i - 1] < 0 && steady[i] >= 0) {
      // Linear interpolation between the two samples around the crossing: from -0.1 to 0.3 gives
      // -0.1 / -0.4 = 0.25 of a frame.
      double frac = steady[i - 1] / (steady[i - 1] - steady[i]);
      ups.push_back(static_cast<double>(i - 1) + frac);
    }
  }
  ASSERT_GT(ups.size(), 100u);
  // N upward crossings enclose N - 1 periods. At 1 kHz they lie 48 frames apart, and 48000 / 48
  // gives 1000.
  double hz = static_cast<double>(ups.size() - 1) * 48000.0 / (ups.back() - ups.front());
  EXPECT_NEAR(hz, 1000.0, 1.0);
  double db = 20 * std::log10(rms(steady) / (0.5 / std::sqrt(2.0)));
  EXPECT_NEAR(db, 0.0, 0.1);
}

TEST(NdiResampler, ThirtyKilohertzFrom96kIsStopped) {
  auto rs = make(96000, 48000);
  ASSERT_TRUE(rs);
  // 30 kHz fits below the input's 48 kHz Nyquist limit but not below the output's 24 kHz;
  // unfiltered it would fold down to 18 kHz.
  auto input = tone(30000, 96000, 96000, 1.0);
  auto out = run_mono(*rs, input);
  std::span<const float> steady(out.data() + 1024, out.size() - 1024);
  double db = 20 * std::log10(rms(steady) / (1.0 / std::sqrt(2.0)));
  EXPECT_LT(db, -90.0);
}

// The kernel evaluated from its definition: windowed sinc, unity gain, no table.
struct ExactKernel {
  size_t n;
  size_t o;
  double fc;
  double norm = 1;
  double raw(double tau) const {
    // The kernel spans n input frames centred on zero and is zero outside them.
    if (tau < -static_cast<double>(n) / 2 || tau > static_cast<double>(n) / 2) return 0;
    double x = fc * tau;
    double s = x == 0 ? 1 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    // Maps the span to 0..1 for the window: with n = 256, tau -128 gives 0, 0 gives 0.5 and 128
    // gives 1.
    double t = (tau + static_cast<double>(n) / 2) / static_cast<double>(n);
    double p = 2 * std::numbers::pi * t;
    // A four-term Blackman-Harris window, 1 at the centre. The return line squares it.
    double w = 0.35875 - 0.48829 * std::cos(p) + 0.14128 * std::cos(2 * p) - 0.01168 * std::cos(3 * p);
    return fc * s * w * w;
  }
  ExactKernel(size_t taps, size_t over, double cutoff) : n(taps), o(over), fc(cutoff) {
    double sum = 0;
    // Approximates the kernel's integral with n * o + 1 points spaced 1 / o apart. It must call
    // raw, since norm is not known until the sum is done.
    for (size_t i = 0; i <= n * o; ++i) sum += raw(static_cast<double>(i) / static_cast<double>(o) - static_cast<double>(n) / 2);
    norm = sum / static_cast<double>(o);
  }
  double operator()(double tau) const { return raw(tau) / norm; }
};

TEST(NdiResampler, MatchesADoublePrecisionEvaluation) {
  struct Rates {
    uint32_t in;
    uint32_t out;
  };
  // 44,101 Hz has too many phases to keep: its kernels are computed per output.
  for (auto [in, outRate] : {Rates{44100, 48000}, Rates{96000, 48000}, Rates{44101, 48000}, Rates{8000, 48000}}) {
    auto rs = make(in, outRate);
    ASSERT_TRUE(rs);
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> input(kChunk * 8);
    for (auto& v : input) v = dist(gen);
    auto out = run_mono(*rs, input);
    ExactKernel h(256, 128, rs->cutoff());
    const double ratio = static_cast<double>(in) / outRate;
    const double half = 128;
    double worst = 0;
    for (size_t k = 0; k < out.size(); ++k) {
      // Input position under the centre of output k, delayed by half a kernel. Output 0 sits at
      // -128, so its kernel reaches just input frame 0.
      double q = static_cast<double>(k) * ratio - half;
      double sum = 0;
      long first = static_cast<long>(std::ceil(q - half));
      for (long m = first; m <= static_cast<long>(std::floor(q + half)); ++m) {
        // Frames before the start count as silence, which is the start-up the tone tests skip.
        if (m < 0 || m >= static_cast<long>(input.size())) continue;
        sum += input[static_cast<size_t>(m)] * h(q - static_cast<double>(m));
      }
      worst = std::max(worst, std::abs(sum - out[k]));
    }
    EXPECT_LT(worst, 1e-4) << in << " Hz";
    // Every input chunk makes its share of output frames, no more, no fewer.
    size_t expected = static_cast<size_t>(std::ceil(static_cast<double>(input.size()) / ratio - 1e-9));
    EXPECT_EQ(out.size(), expected) << in << " Hz";
  }
}

TEST(NdiResampler, RefusesWhatDoesNotFit) {
  EXPECT_FALSE(SincFixedIn::create(0, 48000, {}));
  // Differs from the settings in make by 250 in place of 256 alone, so that value causes the
  // refusal.
  EXPECT_FALSE(SincFixedIn::create(44100, 48000, SincSettings{250, 128, 480, 2}));
  auto rs = make(44100, 48000);
  std::vector<float> shortIn(kChunk - 1), in(kChunk), out(rs->output_frames_max());
  const std::span<const float> tooShort[2] = {shortIn, shortIn};
  const std::span<float> outs[2] = {out, out};
  EXPECT_FALSE(rs->process(tooShort, outs));
  const std::span<const float> one[1] = {in};
  EXPECT_FALSE(rs->process(one, outs));
  const std::span<const float> good[2] = {in, in};
  // The two refused calls leave the resampler usable. Both output spans share one buffer because
  // the samples are not looked at.
  EXPECT_TRUE(rs->process(good, outs));
}

}  // namespace
