// A run of state-variable filters of one mode, each filtering the output of the one before, rendered
// together. Rendered one filter after another, each filter's recursion runs serially over the block; here
// filter j takes sample t - j in step t (a wavefront), so neighbouring filters' steps are independent
// and two of them share one vector. Every filter does exactly the arithmetic of Svf::run on the same
// values in the same order, so states and outputs are the same bits.
#pragma once

#include <algorithm>
#include <cstddef>

#include "kernels/Filters.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrin::kernels {

struct SvfChain {
  static constexpr std::size_t kInput = 2;  // "x"
  static_assert(Svf::kInputNames[kInput] == "x");

  // Filters 2p (lane 0) and 2p + 1 (lane 1) of the run; y holds each lane's last output.
  struct alignas(16) Pair {
    double ic1[2];
    double ic2[2];
    double a1[2];
    double a2[2];
    double a3[2];
    double k[2];
    double y[2];
  };

  static void load(Pair* pairs, std::size_t stage, const Svf::Coeffs& c, const Svf::State& s) noexcept {
    Pair& p = pairs[stage / 2];
    const std::size_t l = stage % 2;
    p.ic1[l] = s.ic1eq;
    p.ic2[l] = s.ic2eq;
    p.a1[l] = c.a1;
    p.a2[l] = c.a2;
    p.a3[l] = c.a3;
    p.k[l] = c.k;
  }

  static void store(const Pair* pairs, std::size_t stage, Svf::State& s) noexcept {
    const Pair& p = pairs[stage / 2];
    const std::size_t l = stage % 2;
    s.ic1eq = p.ic1[l];
    s.ic2eq = p.ic2[l];
  }

  // Filters [0, stages) of pairs, all in `mode`, over n samples from x; the last filter's output goes to
  // out, which may be x.
  static void run(const Svf::ModeSnapshot& mode, Pair* pairs, std::size_t stages, const double* x, double* out,
                  std::size_t n) noexcept {
    switch (mode.mode) {
      case Svf::Mode::lowpass: return runMode<Lowpass>(pairs, stages, x, out, n);
      case Svf::Mode::bandpass: return runMode<Bandpass>(pairs, stages, x, out, n);
      case Svf::Mode::highpass: return runMode<Highpass>(pairs, stages, x, out, n);
      case Svf::Mode::notch: return runMode<Notch>(pairs, stages, x, out, n);
      case Svf::Mode::allpass: return runMode<Allpass>(pairs, stages, x, out, n);
    }
    runMode<Silent>(pairs, stages, x, out, n);
  }

 private:
  // Pairs a wavefront covers: their states and coefficients (7 KB) stay in the first-level cache.
  static constexpr std::size_t kGroupPairs = 64;

  // The outputs of Svf::run, per lane and per vector, in its operation order.
  struct Lowpass {
    static double one(double, double, double v2, double) noexcept { return v2; }
#if defined(__SSE2__)
    static __m128d two(__m128d, __m128d, __m128d v2, __m128d) noexcept { return v2; }
#endif
  };
  struct Bandpass {
    static double one(double, double v1, double, double) noexcept { return v1; }
#if defined(__SSE2__)
    static __m128d two(__m128d, __m128d v1, __m128d, __m128d) noexcept { return v1; }
#endif
  };
  struct Highpass {
    static double one(double v0, double v1, double v2, double k) noexcept { return (v0 - k * v1) - v2; }
#if defined(__SSE2__)
    static __m128d two(__m128d v0, __m128d v1, __m128d v2, __m128d k) noexcept {
      return _mm_sub_pd(_mm_sub_pd(v0, _mm_mul_pd(k, v1)), v2);
    }
#endif
  };
  struct Notch {
    static double one(double v0, double v1, double, double k) noexcept { return v0 - k * v1; }
#if defined(__SSE2__)
    static __m128d two(__m128d v0, __m128d v1, __m128d, __m128d k) noexcept {
      return _mm_sub_pd(v0, _mm_mul_pd(k, v1));
    }
#endif
  };
  struct Allpass {
    static double one(double v0, double v1, double, double k) noexcept { return v0 - (k + k) * v1; }
#if defined(__SSE2__)
    static __m128d two(__m128d v0, __m128d v1, __m128d, __m128d k) noexcept {
      return _mm_sub_pd(v0, _mm_mul_pd(_mm_add_pd(k, k), v1));
    }
#endif
  };
  // A mode outside the table: silence, the filters still running.
  struct Silent {
    static double one(double, double, double, double) noexcept { return 0.0; }
#if defined(__SSE2__)
    static __m128d two(__m128d, __m128d, __m128d, __m128d) noexcept { return _mm_setzero_pd(); }
#endif
  };

  // One sample through lane l alone.
  template <class Out>
  static void stepOne(Pair& p, std::size_t l, double v0) noexcept {
    const auto taps = filter_detail::svfStep(v0, p.ic1[l], p.ic2[l], p.a1[l], p.a2[l], p.a3[l]);
    p.y[l] = Out::one(v0, taps.v1, taps.v2, p.k[l]);
  }

  // Lane 0 takes in0 and lane 1 its neighbour's last output, at once.
  template <class Out>
  static void stepBoth(Pair& p, double in0) noexcept {
#if defined(__SSE2__)
    const __m128d v0 = _mm_setr_pd(in0, p.y[0]);
    const __m128d ic1 = _mm_load_pd(p.ic1), ic2 = _mm_load_pd(p.ic2);
    const __m128d a1 = _mm_load_pd(p.a1), a2 = _mm_load_pd(p.a2), a3 = _mm_load_pd(p.a3);
    const __m128d v3 = _mm_sub_pd(v0, ic2);
    const __m128d v1 = _mm_add_pd(_mm_mul_pd(a1, ic1), _mm_mul_pd(a2, v3));
    const __m128d v2 = _mm_add_pd(_mm_add_pd(ic2, _mm_mul_pd(a2, ic1)), _mm_mul_pd(a3, v3));
    __m128d n1 = _mm_sub_pd(_mm_mul_pd(_mm_set1_pd(2.0), v1), ic1);
    __m128d n2 = _mm_sub_pd(_mm_mul_pd(_mm_set1_pd(2.0), v2), ic2);
    // flush's test on all four states at once: the smaller magnitude against the smallest normal, the
    // larger against the largest finite. minpd and maxpd return their second operand when either is NaN,
    // so a NaN in n2 reaches the first test and one in n1 the second.
    const __m128d sign = _mm_set1_pd(-0.0), lo = _mm_set1_pd(kSmallestNormal), hi = _mm_set1_pd(kLargestFinite);
    const __m128d m1 = _mm_andnot_pd(sign, n1), m2 = _mm_andnot_pd(sign, n2);
    const __m128d ok = _mm_and_pd(_mm_cmpge_pd(_mm_min_pd(m1, m2), lo), _mm_cmple_pd(_mm_max_pd(m2, m1), hi));
    if (_mm_movemask_pd(ok) != 3) [[unlikely]] {
      n1 = flushTwo(n1, m1);
      n2 = flushTwo(n2, m2);
    }
    _mm_store_pd(p.ic1, n1);
    _mm_store_pd(p.ic2, n2);
    _mm_store_pd(p.y, Out::two(v0, v1, v2, _mm_load_pd(p.k)));
#else
    const double in1 = p.y[0];
    stepOne<Out>(p, 0, in0);
    stepOne<Out>(p, 1, in1);
#endif
  }

#if defined(__SSE2__)
  // flush on both lanes of n, m being |n|: n where it passes or is ±0, +0 elsewhere.
  static __m128d flushTwo(__m128d n, __m128d m) noexcept {
    const __m128d passes = _mm_and_pd(_mm_cmpge_pd(m, _mm_set1_pd(kSmallestNormal)),
                                      _mm_cmple_pd(m, _mm_set1_pd(kLargestFinite)));
    return _mm_and_pd(n, _mm_or_pd(passes, _mm_cmpeq_pd(n, _mm_setzero_pd())));
  }
#endif

  // The wavefront over pairs [0, count): filter j (pair j / 2, lane j % 2) takes sample t - j in step t.
  // Pairs go from the last down, so each reads its neighbour's output of the step before. out may be x:
  // sample s is written in step s + 2 count - 1, after step s read it.
  template <class Out>
  [[gnu::noinline]] static void wave(Pair* pairs, std::size_t count, const double* x, double* out,
                                     std::size_t n) noexcept {
    const auto P = static_cast<std::ptrdiff_t>(count), N = static_cast<std::ptrdiff_t>(n);
    for (std::ptrdiff_t t = 0; t + 1 < N + 2 * P; ++t) {
      // The pair whose lane 0 takes its first sample now, its lane 1 still waiting.
      if (t % 2 == 0 && t / 2 < P) {
        const std::ptrdiff_t q = t / 2;
        stepOne<Out>(pairs[q], 0, q == 0 ? x[0] : pairs[q - 1].y[1]);
      }
      // Pairs with both lanes inside the block: 2q + 1 <= t <= 2q + n - 1.
      const std::ptrdiff_t top = std::min(P - 1, (t - 1) >> 1);
      const std::ptrdiff_t bottom = std::max<std::ptrdiff_t>(0, (t - N + 2) >> 1);
      std::ptrdiff_t q = top;
      for (; q >= bottom && q >= 1; --q) stepBoth<Out>(pairs[q], pairs[q - 1].y[1]);
      if (q == 0 && bottom == 0) stepBoth<Out>(pairs[0], x[t]);
      // The pair whose lane 1 takes the last sample now, its lane 0 done.
      if (t >= N && (t - N) % 2 == 0 && (t - N) / 2 < P) {
        Pair& last = pairs[(t - N) / 2];
        stepOne<Out>(last, 1, last.y[0]);
      }
      const std::ptrdiff_t s = t - 2 * P + 1;
      if (s >= 0 && s < N) out[s] = pairs[P - 1].y[1];
    }
  }

  template <class Out>
  static void runMode(Pair* pairs, std::size_t stages, const double* x, double* out, std::size_t n) noexcept {
    if (n == 0 || stages == 0) return;
    const double* in = x;
    const std::size_t whole = stages / 2;
    for (std::size_t first = 0; first < whole; first += kGroupPairs) {
      wave<Out>(pairs + first, std::min(kGroupPairs, whole - first), in, out, n);
      in = out;
    }
    if (stages % 2 != 0) {
      // The odd filter last, alone.
      Pair& p = pairs[whole];
      for (std::size_t i = 0; i < n; ++i) {
        stepOne<Out>(p, 0, in[i]);
        out[i] = p.y[0];
      }
    }
  }
};

}  // namespace tavrin::kernels
