// Table and window kernels: stateless readers of channel 0 of a shared resource named by a file
// property. Neither copies the resource.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "elem/Value.h"
#include "kernels/Kernel.h"
#include "kernels/KernelFiles.h"
#include "kernels/KernelMath.h"
#include "kernels/KernelProps.h"
#include "tavrin/math.h"

namespace tavrin::kernels {

struct StatelessKernel {
  struct State {};
  static constexpr std::array<double State::*, 0> kStateComponents{};
  struct Coeffs {};
};

// "phase" in [0, 1] spans the channel from its first to its last sample, linearly interpolated.
struct Table : StatelessKernel {
  static constexpr std::string_view kKind = "tavrin.table";
  static constexpr std::array<std::string_view, 1> kInputNames{"phase"};
  static constexpr std::uint32_t kSignalInputs = 0b1;
  static constexpr std::uint32_t kSlotOnlyInputs = 0;
  static constexpr std::uint32_t kCoeffGroup = 0;

  static constexpr std::string_view kFileProperty = "path";
  static constexpr bool kFileStartAllowed = false;
  static constexpr std::string_view kFileSource = "tavrin.kernel";

  using Props = FileProps;
  using ModeSnapshot = PropsSnapshot<NoSnapshot, FileProps>;

  static Coeffs computeCoeffs(const ModeSnapshot&, const double*, std::uint32_t, std::uint32_t, double) noexcept {
    return {};
  }

  template <typename T>
  static void process(State&, const Coeffs&, const NoSnapshot&, FileProps& props, const T* const* inputs, T* out,
                      std::size_t count) noexcept {
    props.files.take(0);
    const std::span<const float> data = channelZero(props.files.held(0).resource.get());
    const auto n = static_cast<std::int64_t>(data.size());
    if (n == 0) {
      for (std::size_t i = 0; i < count; ++i) out[i] = T(0);
      return;
    }
    const T* phase = inputs[0];
    for (std::size_t i = 0; i < count; ++i) {
      const double p = atMost(1.0, atLeast(0.0, static_cast<double>(phase[i])));
      const double x = p * static_cast<double>(n - 1);
      std::int64_t i0 = elem::js::toIntegerSaturating<std::int32_t>(x);
      std::int64_t i1 = i0 + 1;
      const double a = x - tavrin_floor(x);
      if (i0 >= n) i0 %= n;
      if (i1 >= n) i1 %= n;
      const float d0 = data[static_cast<std::size_t>(i0)];
      const float difference = data[static_cast<std::size_t>(i1)] - d0;
      out[i] = static_cast<T>(static_cast<double>(d0) + a * static_cast<double>(difference));
    }
  }

  template <typename T>
  static void run(State& state, const Coeffs& c, const ModeSnapshot& snapshot, const T* const* inputs, T* out,
                  std::size_t n) noexcept {
    process(state, c, snapshot.values, *snapshot.props, inputs, out, n);
  }
};

// The resource placed on a sample timeline from the frame its file property names: "position"
// inside it reads the sample there, outside it the output is "fallback". Its node binds both inputs
// to its children in order and never takes "layout" or slot programs.
struct Window : StatelessKernel {
  static constexpr std::string_view kKind = "tavrin.window";
  static constexpr std::array<std::string_view, 2> kInputNames{"position", "fallback"};
  static constexpr std::uint32_t kSignalInputs = 0b11;
  static constexpr std::uint32_t kSlotOnlyInputs = 0;
  static constexpr std::uint32_t kCoeffGroup = 0;

  static constexpr std::string_view kFileProperty = "window";
  static constexpr bool kFileStartAllowed = true;
  static constexpr std::string_view kFileSource = "tavrin.window";
  // The layout its node stages at construction.
  static constexpr std::array<double, 2> kFixedLayout{0.0, 1.0};
  static constexpr std::string_view kNotAProp = " is not a prop of a node whose children bind its inputs in order";

  using Props = FileProps;
  using ModeSnapshot = PropsSnapshot<NoSnapshot, FileProps>;

  // The kernel property error of "layout", "position" or "fallback" set on the node; empty for
  // every other key.
  [[nodiscard]] static std::string refusedProperty(const std::string& key) {
    if (key == "layout" || key == kInputNames[0] || key == kInputNames[1]) return key + std::string(kNotAProp);
    return {};
  }

  static Coeffs computeCoeffs(const ModeSnapshot&, const double*, std::uint32_t, std::uint32_t, double) noexcept {
    return {};
  }

  template <typename T>
  static void process(State&, const Coeffs&, const NoSnapshot&, FileProps& props, const T* const* inputs, T* out,
                      std::size_t count) noexcept {
    props.files.take(0);
    const KernelBuffer& held = props.files.held(0);
    const T* position = inputs[0];
    const T* fallback = inputs[1];
    if (!held.resource) {
      for (std::size_t i = 0; i < count; ++i) out[i] = fallback[i];
      return;
    }
    const std::span<const float> data = channelZero(held.resource.get());
    const double size = static_cast<double>(data.size());
    for (std::size_t i = 0; i < count; ++i) {
      const double d = static_cast<double>(position[i]) - held.start;
      out[i] = d >= 0.0 && d < size ? static_cast<T>(data[static_cast<std::size_t>(d)]) : fallback[i];
    }
  }

  template <typename T>
  static void run(State& state, const Coeffs& c, const ModeSnapshot& snapshot, const T* const* inputs, T* out,
                  std::size_t n) noexcept {
    process(state, c, snapshot.values, *snapshot.props, inputs, out, n);
  }
};

static_assert(Kernel<Table> && Kernel<Window>);

}  // namespace tavrin::kernels
