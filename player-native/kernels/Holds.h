// Hold, latch and modulo kernels. Like the phasors, their state lets NaN and infinities through.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "elem/Value.h"
#include "kernels/Kernel.h"
#include "kernels/KernelMath.h"
#include "kernels/KernelProps.h"
#include "kernels/Phasors.h"
#include "tavrin/math.h"

namespace tavrin::kernels {

// Sample and hold: takes "x" when "t" leaves (practically) zero upwards.
struct Latch {
  static constexpr std::string_view kKind = "tavrin.latch";
  static constexpr std::array<std::string_view, 2> kInputNames{"t", "x"};
  static constexpr std::uint32_t kSignalInputs = 0b11;
  static constexpr std::uint32_t kSlotOnlyInputs = 0;
  static constexpr std::uint32_t kCoeffGroup = 0;
  using ModeSnapshot = NoMode;

  struct State {
    double lastTrigger = 0.0;
    double held = 0.0;
  };
  static constexpr std::array<double State::*, 2> kStateComponents{&State::lastTrigger, &State::held};
  struct Coeffs {};

  static Coeffs computeCoeffs(const NoMode&, const double*, std::uint32_t, std::uint32_t, double) noexcept {
    return {};
  }

  template <typename T>
  static void run(State& state, const Coeffs&, const NoMode&, const T* const* inputs, T* out,
                  std::size_t n) noexcept {
    const T* t = inputs[0];
    const T* x = inputs[1];
    double last = state.lastTrigger;
    double held = state.held;
    for (std::size_t i = 0; i < n; ++i) {
      const double trigger = static_cast<double>(t[i]);
      if (magnitude(last) <= kGateEpsilon && trigger > kGateEpsilon) held = static_cast<double>(x[i]);
      out[i] = static_cast<T>(held);
      last = trigger;
    }
    state.lastTrigger = last;
    state.held = held;
  }
};

inline constexpr std::string_view kHoldMustBeNumber = "hold must be a number";

// A running maximum that restarts from the current input after "hold" milliseconds, when "reset"
// rises, or when a larger input arrives.
struct MaxHold {
  static constexpr std::string_view kKind = "tavrin.maxhold";
  static constexpr std::array<std::string_view, 2> kInputNames{"x", "reset"};
  static constexpr std::uint32_t kSignalInputs = 0b01;
  static constexpr std::uint32_t kSlotOnlyInputs = 0;
  static constexpr std::uint32_t kCoeffGroup = 0;

  // Without a "hold" property a maximum is held for this many samples.
  static constexpr std::uint32_t kForever = 4294967295u;

  struct Snapshot {
    std::uint32_t hold = kForever;
    bool operator==(const Snapshot&) const = default;
  };
  using ModeSnapshot = Snapshot;

  struct Props {
    // Written with an exchange on the control thread; read once per block on the audio thread.
    std::atomic<std::uint32_t> hold{kForever};

    // Called on the audio thread.
    [[nodiscard]] Snapshot snapshot() const noexcept { return {hold.load(std::memory_order_acquire)}; }
  };

  struct State {
    double count = 0.0;  // samples since the last restart
    double held = 0.0;
    double lastReset = 0.0;
  };
  static constexpr std::array<double State::*, 3> kStateComponents{&State::count, &State::held,
                                                                   &State::lastReset};

  struct Coeffs {
    bool resetConstant = false;
    double reset = 0.0;
  };

  static Coeffs computeCoeffs(const Snapshot&, const double* values, std::uint32_t programMask, std::uint32_t,
                              double) noexcept {
    return {(programMask & 2u) != 0, programValue(values, programMask, 1)};
  }

  // Milliseconds at sampleRate to a hold length in samples.
  [[nodiscard]] static std::uint32_t holdSamples(double ms, double sampleRate) noexcept {
    const double v = (sampleRate * 0.001) * ms;
    if (!(v == v)) return 0;
    if (v >= 4294967296.0) return kForever;
    if (v <= -1.0) return 0;
    return v < 0.0 ? 0u : static_cast<std::uint32_t>(v);
  }

  // Called on the control thread: the "hold" property.
  static bool setProperty(Props& props, const std::string& key, const elem::js::Value& value, double sampleRate,
                          std::string& error) {
    if (key != "hold") return false;
    if (!value.isNumber()) {
      error = kHoldMustBeNumber;
      return true;
    }
    props.hold.exchange(holdSamples(value.getNumber(), sampleRate), std::memory_order_acq_rel);
    error.clear();
    return true;
  }

  // Called on the control thread: a region program's kernel entry carries exactly the hold time.
  static bool setRegionProp(Props& props, const double* values, std::size_t count, double sampleRate) noexcept {
    if (count != 1) return false;
    props.hold.exchange(holdSamples(values[0], sampleRate), std::memory_order_acq_rel);
    return true;
  }

  template <typename T, class Reset>
  static void tick(State& state, const Snapshot& snapshot, const T* x, Reset reset, T* out,
                   std::size_t n) noexcept {
    const double stored = state.count;
    std::uint32_t count = stored >= 0.0 && stored < 4294967296.0 ? static_cast<std::uint32_t>(stored) : 0u;
    double held = state.held;
    double last = state.lastReset;
    for (std::size_t i = 0; i < n; ++i) {
      const double v = static_cast<double>(x[i]);
      const double r = reset.at(i);
      const std::uint32_t next = count + 1u;
      if (r - last > 0.0 || next >= snapshot.hold || v > held) {
        count = 0;
        held = v;
      } else {
        count = next;
      }
      out[i] = static_cast<T>(held);
      last = r;
    }
    state.count = static_cast<double>(count);
    state.held = held;
    state.lastReset = last;
  }

  template <typename T>
  static void run(State& state, const Coeffs& c, const Snapshot& snapshot, const T* const* inputs, T* out,
                  std::size_t n) noexcept {
    if (c.resetConstant) {
      tick(state, snapshot, inputs[0], SlotInput<T, true>{nullptr, c.reset}, out, n);
    } else {
      tick(state, snapshot, inputs[0], SlotInput<T, false>{inputs[1], 0.0}, out, n);
    }
  }

  template <typename T>
  static void process(State& state, const Coeffs& c, const Snapshot& snapshot, const Props&,
                      const T* const* inputs, T* out, std::size_t n) noexcept {
    run(state, c, snapshot, inputs, out, n);
  }
};

// The remainder of a division by 1 that truncates toward zero (fmod(x, 1)), not a wrap into [0, 1).
struct Mod1 {
  static constexpr std::string_view kKind = "tavrin.mod1";
  static constexpr std::array<std::string_view, 1> kInputNames{"x"};
  static constexpr std::uint32_t kSignalInputs = 0b1;
  static constexpr std::uint32_t kSlotOnlyInputs = 0;
  static constexpr std::uint32_t kCoeffGroup = 0;
  using ModeSnapshot = NoMode;

  struct State {};
  static constexpr std::array<double State::*, 0> kStateComponents{};
  struct Coeffs {};

  static Coeffs computeCoeffs(const NoMode&, const double*, std::uint32_t, std::uint32_t, double) noexcept {
    return {};
  }

  template <typename T>
  static void run(State&, const Coeffs&, const NoMode&, const T* const* inputs, T* out, std::size_t n) noexcept {
    const T* x = inputs[0];
    for (std::size_t i = 0; i < n; ++i) {
      const double v = static_cast<double>(x[i]);
      out[i] = static_cast<T>(tavrin_copysign(magnitude(v - tavrin_trunc(v)), v));
    }
  }
};

static_assert(Kernel<Latch> && Kernel<MaxHold> && Kernel<Mod1>);

}  // namespace tavrin::kernels
