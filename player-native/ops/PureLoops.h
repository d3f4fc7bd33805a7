// One pure operation over a run of samples, each operand a vector or one value for the whole run. The
// operator kernels and the region tile runners both loop through here.
#pragma once

#include <cstddef>

#include "ops/PureOps.h"

namespace tavrin {

namespace pure_detail {

template <PureOp Op, bool ScalarA, bool ScalarB>
[[gnu::always_inline]] inline void pureLoopDistinct(double* __restrict out, const double* __restrict a,
                                                    const double* __restrict b, double sa, double sb,
                                                    std::size_t n, double sampleRate) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = pureOp<Op>(ScalarA ? sa : a[i], ScalarB ? sb : b[i], sampleRate);
}

}  // namespace pure_detail

// out[i] = f(A_i, B_i) for i in [0, n): A_i is sa when ScalarA, else a[i]; likewise B. A vector operand may be
// out itself (the run is then element by element); buffers that are not the same never overlap.
template <PureOp Op, bool ScalarA, bool ScalarB>
inline void pureLoop(double* out, const double* a, const double* b, double sa, double sb, std::size_t n,
                     double sampleRate) noexcept {
  if constexpr (ScalarA && ScalarB) {
    const double value = pureOp<Op>(sa, sb, sampleRate);
    for (std::size_t i = 0; i < n; ++i) out[i] = value;
  } else {
    if ((!ScalarA && out == a) || (!ScalarB && out == b)) {
      for (std::size_t i = 0; i < n; ++i) out[i] = pureOp<Op>(ScalarA ? sa : a[i], ScalarB ? sb : b[i], sampleRate);
      return;
    }
    pure_detail::pureLoopDistinct<Op, ScalarA, ScalarB>(out, a, b, sa, sb, n, sampleRate);
  }
}

}  // namespace tavrin
