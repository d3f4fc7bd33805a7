// Delay kernels: a one-sample delay and a fractional feedback delay line. The line lives in the
// node's props; the control thread sizes and clears it and hands it over, so resizing costs the
// audio thread one pointer exchange. Values entering the line are flushed so feedback cannot carry
// NaN, infinities or subnormals around.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "elem/Value.h"
#include "kernels/Kernel.h"
#include "kernels/KernelMath.h"
#include "kernels/KernelProps.h"
#include "kernels/helpers/PooledHandOff.h"
#include "tavrin/math.h"

namespace tavrin::kernels {

struct SingleSampleDelay {
  static constexpr std::string_view kKind = "tavrin.z";
  static constexpr std::array<std::string_view, 1> kInputNames{"x"};
  static constexpr std::uint32_t kSignalInputs = 0b1;
  static constexpr std::uint32_t kSlotOnlyInputs = 0;
  static constexpr std::uint32_t kCoeffGroup = 0;
  using ModeSnapshot = NoMode;

  struct State {
    double previous = 0.0;
  };
  static constexpr std::array<double State::*, 1> kStateComponents{&State::previous};
  struct Coeffs {};

  static Coeffs computeCoeffs(const NoMode&, const double*, std::uint32_t, std::uint32_t, double) noexcept {
    return {};
  }

  template <typename T>
  static void run(State& state, const Coeffs&, const NoMode&, const T* const* inputs, T* out,
                  std::size_t n) noexcept {
    const T* x = inputs[0];
    double previous = state.previous;
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = static_cast<T>(previous);
      previous = static_cast<double>(x[i]);
    }
    state.previous = previous;
  }
};

inline constexpr std::string_view kSizeMustBeNumber = "size must be a number";
inline constexpr std::string_view kSizeOutOfRange = "size is out of range";
inline constexpr std::string_view kSizeOutOfMemory = "size asks for more memory than can be had";

struct VariableDelay {
  static constexpr std::string_view kKind = "tavrin.delay";
  static constexpr std::array<std::string_view, 3> kInputNames{"length", "feedback", "x"};
  static constexpr std::uint32_t kSignalInputs = 0b100;
  static constexpr std::uint32_t kSlotOnlyInputs = 0;
  static constexpr std::uint32_t kCoeffGroup = 0;

  // Sizes are accepted strictly inside (-1, kSizeLimit).
  static constexpr double kSizeLimit = 268343072.0;
  static constexpr std::size_t kPoolLines = 4;
  static constexpr std::size_t kRingSlots = 32;

  using Line = std::vector<double>;

  struct Props;
  using ModeSnapshot = PropsSnapshot<NoSnapshot, Props>;

  struct Props {
    PooledHandOff<Line> lines{kPoolLines, kRingSlots};
    // Audio thread only: where the next sample is written in the active line.
    std::int32_t writeIndex = 0;

    // Called on the audio thread.
    [[nodiscard]] ModeSnapshot snapshot() noexcept { return {{}, this}; }
  };

  struct State {};
  static constexpr std::array<double State::*, 0> kStateComponents{};

  struct Coeffs {
    std::uint32_t programMask = 0;
    std::uint32_t constantProgramMask = 0;
    double length = 0.0;
    double feedback = 0.0;
  };

  static Coeffs computeCoeffs(const ModeSnapshot&, const double* values, std::uint32_t programMask,
                              std::uint32_t constantMask, double) noexcept {
    return {programMask, constantMask, programValue(values, programMask, 0), programValue(values, programMask, 1)};
  }

  // Called on the control thread: queues a new zeroed line. False when the memory could not be had;
  // the audio thread then keeps the line it has. A full ring loses the change, as the line stays.
  static bool setSize(Props& props, std::int32_t size) {
    // Idle lines give their memory back, so a long line asked for once is not kept for good.
    props.lines.forEachFree([](Line& line) { Line().swap(line); });
    try {
      auto line = props.lines.acquire();
      line->assign(static_cast<std::size_t>(size < 0 ? 0 : size), 0.0);
      props.lines.publish(std::move(line));
      return true;
    } catch (const std::bad_alloc&) {
      props.lines.forEachFree([](Line& line) { Line().swap(line); });
      return false;
    }
  }

  static void prepare(Props& props, double, int blockSize) { setSize(props, blockSize); }

  // Called on the control thread: the "size" property.
  static bool setProperty(Props& props, const std::string& key, const elem::js::Value& value, double,
                          std::string& error) {
    if (key != "size") return false;
    if (!value.isNumber()) {
      error = kSizeMustBeNumber;
      return true;
    }
    const double v = value.getNumber();
    if (!(v > -1.0 && v < kSizeLimit)) {
      error = kSizeOutOfRange;
      return true;
    }
    if (setSize(props, static_cast<std::int32_t>(v))) {
      error.clear();
    } else {
      error = kSizeOutOfMemory;
    }
    return true;
  }

  template <typename T>
  static void process(State&, const Coeffs& c, const NoSnapshot&, Props& props, const T* const* inputs, T* out,
                      std::size_t n) noexcept {
    if (props.lines.take()) props.writeIndex = 0;
    Line* active = props.lines.active();
    const T* x = inputs[2];
    if (active == nullptr) {
      for (std::size_t i = 0; i < n; ++i) out[i] = T(0);
      return;
    }
    const auto size = static_cast<std::int32_t>(active->size());
    if (size == 0) {
      for (std::size_t i = 0; i < n; ++i) out[i] = x[i];
      return;
    }
    double* line = active->data();
    const double N = static_cast<double>(size);
    const double constantLength = atMost(N, atLeast(0.0, c.length));
    const double constantFeedback = atMost(1.0, atLeast(-1.0, c.feedback));
    const bool lengthFromProgram = (c.programMask & 1u) != 0;
    const bool feedbackFromProgram = (c.programMask & 2u) != 0;
    std::int32_t w = props.writeIndex;
    for (std::size_t i = 0; i < n; ++i) {
      const double in = static_cast<double>(x[i]);
      double L = constantLength;
      bool passThrough = false;
      if (!lengthFromProgram) {
        const double s = static_cast<double>(inputs[0][i]);
        if (s < 0.0) {
          passThrough = true;
        } else {
          L = atMost(N, s);
        }
      }
      if (passThrough || L <= kGateEpsilon) {
        line[w] = in;
        out[i] = static_cast<T>(in);
      } else {
        const double F =
            feedbackFromProgram ? constantFeedback : atMost(1.0, atLeast(-1.0, static_cast<double>(inputs[1][i])));
        const double r = (static_cast<double>(w) + N) - L;
        std::int32_t i0 = elem::js::toIntegerSaturating<std::int32_t>(r);
        if (i0 >= size) i0 -= size;
        std::int32_t i1 = i0 + 1;
        if (i1 >= size) i1 -= size;
        const double a = r - tavrin_floor(r);
        const double y = line[i0] + (line[i1] - line[i0]) * a;
        line[w] = flush(y * F + in);
        out[i] = static_cast<T>(y);
      }
      if (++w == size) w = 0;
    }
    props.writeIndex = w;
  }

  template <typename T>
  static void run(State& state, const Coeffs& c, const ModeSnapshot& snapshot, const T* const* inputs, T* out,
                  std::size_t n) noexcept {
    process(state, c, snapshot.values, *snapshot.props, inputs, out, n);
  }
};

static_assert(Kernel<SingleSampleDelay> && Kernel<VariableDelay>);

}  // namespace tavrin::kernels
