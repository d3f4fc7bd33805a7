// A fixed delay of a whole number of samples: the delay lines of feedback loops. It has no node kind;
// it exists only inside region programs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kernels/Kernel.h"
#include "kernels/KernelProps.h"

namespace tavrin::kernels {

struct SampleDelay {
  static constexpr std::string_view kKind{};  // no node kind
  static constexpr std::array<std::string_view, 1> kInputNames{"x"};
  static constexpr std::uint32_t kSignalInputs = 0b1;
  static constexpr std::uint32_t kSlotOnlyInputs = 0;
  static constexpr std::uint32_t kCoeffGroup = 0;

  static constexpr std::uint32_t kMaxDelay = 8192;

  struct Props;
  using ModeSnapshot = PropsSnapshot<NoSnapshot, Props>;

  // Sized on the control thread before the first block; afterwards the audio thread's.
  struct Props {
    std::vector<double> ring;  // a power of two long, or empty
    std::uint32_t delay = 0;
    std::uint32_t write = 0;

    [[nodiscard]] ModeSnapshot snapshot() noexcept { return {{}, this}; }
  };

  struct State {};
  static constexpr std::array<double State::*, 0> kStateComponents{};
  struct Coeffs {};

  static Coeffs computeCoeffs(const ModeSnapshot&, const double*, std::uint32_t, std::uint32_t, double) noexcept {
    return {};
  }

  // Control thread: a ring long enough that a whole tile is written before any of it is read back.
  static void setDelay(Props& props, std::uint32_t delay, std::size_t tile) {
    std::size_t size = 1;
    while (size < delay + tile) size <<= 1;
    props.ring.assign(size, 0.0);
    props.delay = delay;
    props.write = 0;
  }

  // Writes the run first, so a delay shorter than the run reads samples of the same run.
  template <typename T>
  static void run(State&, const Coeffs&, const ModeSnapshot& snapshot, const T* const* inputs, T* out,
                  std::size_t n) noexcept {
    Props& p = *snapshot.props;
    if (p.ring.empty()) {
      for (std::size_t i = 0; i < n; ++i) out[i] = T(0);
      return;
    }
    const auto mask = static_cast<std::uint32_t>(p.ring.size() - 1);
    const std::uint32_t w = p.write;
    const T* x = inputs[0];
    for (std::size_t i = 0; i < n; ++i) p.ring[(w + i) & mask] = static_cast<double>(x[i]);
    const std::uint32_t read = w + mask + 1 - p.delay;
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<T>(p.ring[(read + i) & mask]);
    p.write = static_cast<std::uint32_t>((w + n) & mask);
  }
};

static_assert(Kernel<SampleDelay>);

}  // namespace tavrin::kernels
