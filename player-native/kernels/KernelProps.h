// Kernels whose step reads more than a mode: a hold time, a delay line, held resources. Their node
// keeps one K::Props; the control thread writes it through K::setProperty and the file properties,
// the audio thread reads it once per block through props.snapshot(), which also carries a pointer to
// the props so that the step (K::run) reaches the parts the audio thread owns.
//
// What a node hosting such a kernel calls, beyond the plain contract of Kernel.h:
//   prepareProps<K>(props, sampleRate, blockSize)   once, in the node's constructor
//   setKernelProperty<K>(props, key, value, sr)      for every key that is not "layout", "identities"
//                                                    (kernels with state) or an input name; it also
//                                                    takes "mode" of kernels that take one
//   props.snapshot()                                 once per block, as the ModeSnapshot of run
//   resetProps<K>(props)                             from the node's reset
// File properties are KernelFiles.h's.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "elem/Value.h"
#include "kernels/Kernel.h"

namespace tavrin::kernels {

inline constexpr std::string_view kModeMustBeString = "mode must be a string";

// A kernel without per-block property values.
using NoSnapshot = NoMode;

// The per-block view of a props kernel: the values read once per block, and the props the step
// works on. Equal views give equal coefficients, so the coefficient cache keys on both.
template <class Values, class Props>
struct PropsSnapshot {
  Values values{};
  Props* props = nullptr;
  bool operator==(const PropsSnapshot&) const = default;
};

// Kernels that take "mode" (the mode atomic and the names table), as opposed to kernels whose
// ModeSnapshot carries other per-block values.
template <class K>
inline constexpr bool kTakesMode = requires { typename K::Mode; K::kModeNames; };

template <class K>
inline constexpr bool kHasKernelProperties = requires(typename K::Props& props, const std::string& key,
                                                      const elem::js::Value& value, std::string& error) {
  { K::setProperty(props, key, value, 0.0, error) } -> std::same_as<bool>;
};

// The "mode" property of kernels that take one. nullopt: the key is not "mode"; otherwise the error
// text (empty on success). An unknown mode name is accepted and leaves the mode as it was.
template <class K>
struct ModeKernel {
  // Called on the control thread.
  static std::optional<std::string> setProperty(typename K::Props& props, const std::string& key,
                                                const elem::js::Value& value) {
    if (key != "mode") return std::nullopt;
    if (!value.isString()) return std::string(kModeMustBeString);
    auto mode = static_cast<typename K::Mode>(props.mode.load(std::memory_order_acquire));
    K::parseMode(value.getString(), mode);
    props.mode.exchange(static_cast<std::int32_t>(mode), std::memory_order_acq_rel);
    return std::string();
  }
};

// Called on the control thread: "mode" of kernels that take one, then the kernel's own properties.
// nullopt: the key is not one of the kernel's; else the error text (empty on success).
template <class K>
std::optional<std::string> setKernelProperty(typename K::Props& props, const std::string& key,
                                             const elem::js::Value& value, double sampleRate) {
  if constexpr (kTakesMode<K>) {
    if (auto error = ModeKernel<K>::setProperty(props, key, value)) return error;
  }
  if constexpr (kHasKernelProperties<K>) {
    std::string error;
    if (K::setProperty(props, key, value, sampleRate, error)) return error;
  }
  return std::nullopt;
}

// Called on the control thread, once, before the node is first processed.
template <class K>
void prepareProps(typename K::Props& props, double sampleRate, int blockSize) {
  if constexpr (requires { K::prepare(props, sampleRate, blockSize); }) K::prepare(props, sampleRate, blockSize);
}

// Any thread: the node's reset.
template <class K>
void resetProps(typename K::Props& props) noexcept {
  if constexpr (requires { K::reset(props); }) K::reset(props);
}

}  // namespace tavrin::kernels
