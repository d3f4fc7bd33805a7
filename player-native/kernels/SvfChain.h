// A run of state-variable filters of one mode, each filtering the output of the one before, rendered
// together. Rendered one filter after another, each filter's recursion runs serially over the block; here
// filter j takes sample t - j in step t (a wavefront), so neighbouring filters' steps are independent
// and two (SSE2) or four (AVX2, where the processor has it) of them share one vector. Every filter does
// exactly the arithmetic of Svf::run on the same values in the same order, so states and outputs are the
// same bits on every processor.
#pragma once

#include <algorithm>
#include <cstddef>

#include "kernels/Filters.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAVRIN_SVF_CHAIN_X86 1
#endif

namespace tavrin::kernels {

struct SvfChain {
  static constexpr std::size_t kInput = 2;  // "x"
  static_assert(Svf::kInputNames[kInput] == "x");

  // Filters 4q to 4q + 3 of the run, one lane each; y holds each lane's last output.
  struct alignas(32) Quad {
    double ic1[4];
    double ic2[4];
    double a1[4];
    double a2[4];
    double a3[4];
    double k[4];
    double y[4];
  };

  // How many filters share a vector.
  enum class Width { one = 1, two = 2, four = 4 };

  static void load(Quad* quads, std::size_t stage, const Svf::Coeffs& c, const Svf::State& s) noexcept {
    Quad& q = quads[stage / 4];
    const std::size_t l = stage % 4;
    q.ic1[l] = s.ic1eq;
    q.ic2[l] = s.ic2eq;
    q.a1[l] = c.a1;
    q.a2[l] = c.a2;
    q.a3[l] = c.a3;
    q.k[l] = c.k;
  }

  static void store(const Quad* quads, std::size_t stage, Svf::State& s) noexcept {
    const Quad& q = quads[stage / 4];
    const std::size_t l = stage % 4;
    s.ic1eq = q.ic1[l];
    s.ic2eq = q.ic2[l];
  }

  // The widest the processor runs.
  static Width widest() noexcept {
#if defined(TAVRIN_SVF_CHAIN_X86)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? Width::four : Width::two;
#else
    return Width::one;
#endif
  }

  // Filters [0, stages) of quads, all in `mode`, over n samples from x; the last filter's output goes to
  // out, which may be x. width, for tests, must be one the processor runs.
  static void run(const Svf::ModeSnapshot& mode, Quad* quads, std::size_t stages, const double* x, double* out,
                  std::size_t n, Width width = widest()) noexcept {
    switch (mode.mode) {
      case Svf::Mode::lowpass: return runMode<Lowpass>(quads, stages, x, out, n, width);
      case Svf::Mode::bandpass: return runMode<Bandpass>(quads, stages, x, out, n, width);
      case Svf::Mode::highpass: return runMode<Highpass>(quads, stages, x, out, n, width);
      case Svf::Mode::notch: return runMode<Notch>(quads, stages, x, out, n, width);
      case Svf::Mode::allpass: return runMode<Allpass>(quads, stages, x, out, n, width);
    }
    runMode<Silent>(quads, stages, x, out, n, width);
  }

 private:
  // Filters a wavefront covers: their states and coefficients (14 KB) stay in the first-level cache.
  static constexpr std::ptrdiff_t kGroupStages = 256;

  // The outputs of Svf::run in its operation order: per lane, and per vector of two and of four.
  struct Lowpass {
    static double one(double, double, double v2, double) noexcept { return v2; }
#if defined(TAVRIN_SVF_CHAIN_X86)
    static __m128d two(__m128d, __m128d, __m128d v2, __m128d) noexcept { return v2; }
    [[gnu::target("avx2")]] static __m256d four(__m256d, __m256d, __m256d v2, __m256d) noexcept {
      return v2;
    }
#endif
  };
  struct Bandpass {
    static double one(double, double v1, double, double) noexcept { return v1; }
#if defined(TAVRIN_SVF_CHAIN_X86)
    static __m128d two(__m128d, __m128d v1, __m128d, __m128d) noexcept { return v1; }
    [[gnu::target("avx2")]] static __m256d four(__m256d, __m256d v1, __m256d, __m256d) noexcept {
      return v1;
    }
#endif
  };
  struct Highpass {
    static double one(double v0, double v1, double v2, double k) noexcept { return (v0 - k * v1) - v2; }
#if defined(TAVRIN_SVF_CHAIN_X86)
    static __m128d two(__m128d v0, __m128d v1, __m128d v2, __m128d k) noexcept {
      return _mm_sub_pd(_mm_sub_pd(v0, _mm_mul_pd(k, v1)), v2);
    }
    [[gnu::target("avx2")]] static __m256d four(__m256d v0, __m256d v1, __m256d v2, __m256d k) noexcept {
      return _mm256_sub_pd(_mm256_sub_pd(v0, _mm256_mul_pd(k, v1)), v2);
    }
#endif
  };
  struct Notch {
    static double one(double v0, double v1, double, double k) noexcept { return v0 - k * v1; }
#if defined(TAVRIN_SVF_CHAIN_X86)
    static __m128d two(__m128d v0, __m128d v1, __m128d, __m128d k) noexcept {
      return _mm_sub_pd(v0, _mm_mul_pd(k, v1));
    }
    [[gnu::target("avx2")]] static __m256d four(__m256d v0, __m256d v1, __m256d, __m256d k) noexcept {
      return _mm256_sub_pd(v0, _mm256_mul_pd(k, v1));
    }
#endif
  };
  struct Allpass {
    static double one(double v0, double v1, double, double k) noexcept { return v0 - (k + k) * v1; }
#if defined(TAVRIN_SVF_CHAIN_X86)
    static __m128d two(__m128d v0, __m128d v1, __m128d, __m128d k) noexcept {
      return _mm_sub_pd(v0, _mm_mul_pd(_mm_add_pd(k, k), v1));
    }
    [[gnu::target("avx2")]] static __m256d four(__m256d v0, __m256d v1, __m256d, __m256d k) noexcept {
      return _mm256_sub_pd(v0, _mm256_mul_pd(_mm256_add_pd(k, k), v1));
    }
#endif
  };
  // A mode outside the table: silence, the filters still running.
  struct Silent {
    static double one(double, double, double, double) noexcept { return 0.0; }
#if defined(TAVRIN_SVF_CHAIN_X86)
    static __m128d two(__m128d, __m128d, __m128d, __m128d) noexcept { return _mm_setzero_pd(); }
    [[gnu::target("avx2")]] static __m256d four(__m256d, __m256d, __m256d, __m256d) noexcept {
      return _mm256_setzero_pd();
    }
#endif
  };

  // One sample through filter `stage` alone.
  template <class Out>
  static void stepOne(Quad* quads, std::ptrdiff_t stage, double v0) noexcept {
    Quad& q = quads[stage / 4];
    const std::ptrdiff_t l = stage % 4;
    const auto taps = filter_detail::svfStep(v0, q.ic1[l], q.ic2[l], q.a1[l], q.a2[l], q.a3[l]);
    q.y[l] = Out::one(v0, taps.v1, taps.v2, q.k[l]);
  }

  static double lastOutput(const Quad* quads, std::ptrdiff_t stage) noexcept { return quads[stage / 4].y[stage % 4]; }

#if defined(TAVRIN_SVF_CHAIN_X86)
  // flush on both lanes of n, m being |n|: n where it passes or is ±0, +0 elsewhere.
  static __m128d flushTwo(__m128d n, __m128d m) noexcept {
    const __m128d passes = _mm_and_pd(_mm_cmpge_pd(m, _mm_set1_pd(kSmallestNormal)),
                                      _mm_cmple_pd(m, _mm_set1_pd(kLargestFinite)));
    return _mm_and_pd(n, _mm_or_pd(passes, _mm_cmpeq_pd(n, _mm_setzero_pd())));
  }

  // Filters 2g and 2g + 1, one step: the first takes in0, the second the first's last output.
  template <class Out>
  static void stepTwo(Quad* quads, std::ptrdiff_t group, double in0) noexcept {
    Quad& q = quads[group / 2];
    const std::ptrdiff_t l = (group % 2) * 2;
    const __m128d v0 = _mm_setr_pd(in0, q.y[l]);
    const __m128d ic1 = _mm_load_pd(q.ic1 + l), ic2 = _mm_load_pd(q.ic2 + l);
    const __m128d a1 = _mm_load_pd(q.a1 + l), a2 = _mm_load_pd(q.a2 + l), a3 = _mm_load_pd(q.a3 + l);
    const __m128d v3 = _mm_sub_pd(v0, ic2);
    const __m128d v1 = _mm_add_pd(_mm_mul_pd(a1, ic1), _mm_mul_pd(a2, v3));
    const __m128d v2 = _mm_add_pd(_mm_add_pd(ic2, _mm_mul_pd(a2, ic1)), _mm_mul_pd(a3, v3));
    __m128d n1 = _mm_sub_pd(_mm_mul_pd(_mm_set1_pd(2.0), v1), ic1);
    __m128d n2 = _mm_sub_pd(_mm_mul_pd(_mm_set1_pd(2.0), v2), ic2);
    // flush's test on all four states at once: the smaller magnitude against the smallest normal, the
    // larger against the largest finite. minpd and maxpd return their second operand when either is NaN,
    // so a NaN in n2 reaches the first test and one in n1 the second.
    const __m128d sign = _mm_set1_pd(-0.0);
    const __m128d m1 = _mm_andnot_pd(sign, n1), m2 = _mm_andnot_pd(sign, n2);
    const __m128d ok = _mm_and_pd(_mm_cmpge_pd(_mm_min_pd(m1, m2), _mm_set1_pd(kSmallestNormal)),
                                  _mm_cmple_pd(_mm_max_pd(m2, m1), _mm_set1_pd(kLargestFinite)));
    if (_mm_movemask_pd(ok) != 3) [[unlikely]] {
      n1 = flushTwo(n1, m1);
      n2 = flushTwo(n2, m2);
    }
    _mm_store_pd(q.ic1 + l, n1);
    _mm_store_pd(q.ic2 + l, n2);
    _mm_store_pd(q.y + l, Out::two(v0, v1, v2, _mm_load_pd(q.k + l)));
  }

  [[gnu::target("avx2")]] static __m256d flushFour(__m256d n, __m256d m) noexcept {
    const __m256d passes = _mm256_and_pd(_mm256_cmp_pd(m, _mm256_set1_pd(kSmallestNormal), _CMP_GE_OQ),
                                         _mm256_cmp_pd(m, _mm256_set1_pd(kLargestFinite), _CMP_LE_OQ));
    return _mm256_and_pd(n, _mm256_or_pd(passes, _mm256_cmp_pd(n, _mm256_setzero_pd(), _CMP_EQ_OQ)));
  }

  // Filters 4g to 4g + 3, one step: the first takes in0, each other its neighbour's last output.
  template <class Out>
  [[gnu::target("avx2")]] static void stepFour(Quad* quads, std::ptrdiff_t group, double in0) noexcept {
    Quad& q = quads[group];
    const __m256d y = _mm256_load_pd(q.y);
    const __m256d v0 = _mm256_blend_pd(_mm256_permute4x64_pd(y, 0x90), _mm256_set1_pd(in0), 1);
    const __m256d ic1 = _mm256_load_pd(q.ic1), ic2 = _mm256_load_pd(q.ic2);
    const __m256d a1 = _mm256_load_pd(q.a1), a2 = _mm256_load_pd(q.a2), a3 = _mm256_load_pd(q.a3);
    const __m256d v3 = _mm256_sub_pd(v0, ic2);
    const __m256d v1 = _mm256_add_pd(_mm256_mul_pd(a1, ic1), _mm256_mul_pd(a2, v3));
    const __m256d v2 = _mm256_add_pd(_mm256_add_pd(ic2, _mm256_mul_pd(a2, ic1)), _mm256_mul_pd(a3, v3));
    __m256d n1 = _mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(2.0), v1), ic1);
    __m256d n2 = _mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(2.0), v2), ic2);
    // As in stepTwo.
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d m1 = _mm256_andnot_pd(sign, n1), m2 = _mm256_andnot_pd(sign, n2);
    const __m256d ok =
        _mm256_and_pd(_mm256_cmp_pd(_mm256_min_pd(m1, m2), _mm256_set1_pd(kSmallestNormal), _CMP_GE_OQ),
                      _mm256_cmp_pd(_mm256_max_pd(m2, m1), _mm256_set1_pd(kLargestFinite), _CMP_LE_OQ));
    if (_mm256_movemask_pd(ok) != 15) [[unlikely]] {
      n1 = flushFour(n1, m1);
      n2 = flushFour(n2, m2);
    }
    _mm256_store_pd(q.ic1, n1);
    _mm256_store_pd(q.ic2, n2);
    _mm256_store_pd(q.y, Out::four(v0, v1, v2, _mm256_load_pd(q.k)));
  }
#endif

  // The filters of a group that take a sample in step t while others of the group do not, one by one,
  // from the last down so each reads its neighbour's output of the step before.
  template <class Out, std::ptrdiff_t W>
  static void stepPart(Quad* quads, std::ptrdiff_t group, std::ptrdiff_t t, const double* x,
                       std::ptrdiff_t n) noexcept {
    for (std::ptrdiff_t s = W - 1; s >= 0; --s) {
      const std::ptrdiff_t stage = group * W + s;
      const std::ptrdiff_t sample = t - stage;
      if (sample < 0 || sample >= n) continue;
      stepOne<Out>(quads, stage, stage == 0 ? x[sample] : lastOutput(quads, stage - 1));
    }
  }

  // The wavefront over `count` groups of W filters from quads: filter j takes sample t - j in step t.
  // Groups go from the last down, so each reads its neighbour's output of the step before. out may be x:
  // sample s is written in step s + W count - 1, after step s read it.
  template <class Out, std::ptrdiff_t W, class Full>
  [[gnu::always_inline]] static void wave(Quad* quads, std::ptrdiff_t count, const double* x, double* out,
                                          std::ptrdiff_t n, Full full) noexcept {
    constexpr int shift = W == 4 ? 2 : 1;
    const std::ptrdiff_t last = count * W - 1;
    for (std::ptrdiff_t t = 0; t < n + last; ++t) {
      // Groups whose every filter takes a sample: gW + W - 1 <= t <= gW + n - 1.
      const std::ptrdiff_t top = std::min(count - 1, (t - W + 1) >> shift);
      const std::ptrdiff_t bottom = std::max<std::ptrdiff_t>(0, (t - n + W) >> shift);
      // Groups with some filter taking one: gW <= t and gW + W - 1 >= t - n + 1.
      const std::ptrdiff_t high = std::min(count - 1, t >> shift);
      const std::ptrdiff_t low = std::max<std::ptrdiff_t>(0, (t - n + 1) >> shift);
      std::ptrdiff_t g = high;
      for (; g > top && g >= low; --g) stepPart<Out, W>(quads, g, t, x, n);
      for (; g >= bottom && g >= 1; --g) full(quads, g, lastOutput(quads, g * W - 1));
      if (g == 0 && bottom == 0 && top >= 0) {
        full(quads, 0, x[t]);
        --g;
      }
      for (; g >= low; --g) stepPart<Out, W>(quads, g, t, x, n);
      const std::ptrdiff_t s = t - last;
      if (s >= 0) out[s] = lastOutput(quads, last);
    }
  }

#if defined(TAVRIN_SVF_CHAIN_X86)
  template <class Out>
  [[gnu::noinline]] static void waveTwo(Quad* quads, std::ptrdiff_t count, const double* x, double* out,
                                        std::ptrdiff_t n) noexcept {
    wave<Out, 2>(quads, count, x, out, n, [](Quad* q, std::ptrdiff_t g, double in) { stepTwo<Out>(q, g, in); });
  }

  template <class Out>
  [[gnu::noinline, gnu::target("avx2")]] static void waveFour(Quad* quads, std::ptrdiff_t count, const double* x,
                                                               double* out, std::ptrdiff_t n) noexcept {
    wave<Out, 4>(quads, count, x, out, n,
                 [](Quad* q, std::ptrdiff_t g, double in) __attribute__((target("avx2"))) {
                   stepFour<Out>(q, g, in);
                 });
  }
#endif

  // Filters [first, end) alone, one after another, over out in place (from x for the first).
  template <class Out>
  static void alone(Quad* quads, std::size_t first, std::size_t end, const double* x, double* out,
                    std::size_t n) noexcept {
    for (std::size_t j = first; j < end; ++j) {
      const double* in = j == first ? x : out;
      for (std::size_t i = 0; i < n; ++i) {
        stepOne<Out>(quads, static_cast<std::ptrdiff_t>(j), in[i]);
        out[i] = lastOutput(quads, static_cast<std::ptrdiff_t>(j));
      }
    }
  }

  template <class Out>
  static void runMode(Quad* quads, std::size_t stages, const double* x, double* out, std::size_t n,
                      Width width) noexcept {
    if (n == 0 || stages == 0) return;
    const auto w = static_cast<std::size_t>(width);
    const std::size_t grouped = width == Width::one ? 0 : stages / w * w;
    const double* in = x;
    const auto samples = static_cast<std::ptrdiff_t>(n);
    for (std::size_t first = 0; first < grouped; first += kGroupStages) {
      const auto count = static_cast<std::ptrdiff_t>(std::min<std::size_t>(kGroupStages, grouped - first) / w);
      Quad* q = quads + first / 4;
#if defined(TAVRIN_SVF_CHAIN_X86)
      if (width == Width::four) {
        waveFour<Out>(q, count, in, out, samples);
      } else {
        waveTwo<Out>(q, count, in, out, samples);
      }
#endif
      in = out;
    }
    // The filters left over, fewer than a vector holds.
    if (grouped < stages) alone<Out>(quads, grouped, stages, in, out, n);
  }
};

}  // namespace tavrin::kernels
