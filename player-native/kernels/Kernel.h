// The contract every DSP kernel offers to its hosts (the kernel node, the region programs, tests).
//
// A kernel K is a plain type with:
//   kKind                  the node kind, "tavrin." and the kernel's short name
//   kInputNames            input names in layout order (also their slot-program property keys)
//   kSignalInputs          mask of inputs always read sample by sample
//   kSlotOnlyInputs        mask of inputs that must be fed by slot programs
//   kCoeffGroup            mask of coefficient inputs taken as block constants only together (0: none)
//   kStateComponents       pointers to the State members carried through state slots, in slot order
//   Mode, ModeSnapshot     the mode enumeration and what a block reads of it (NoMode without modes)
//   State, Coeffs          running state (zero-initialised is the initial state) and coefficients
//   computeCoeffs(mode, values, programMask, constantMask, sampleRate) -> Coeffs
//   run<T>(State&, const Coeffs&, const ModeSnapshot&, const T* const* inputs, T* out, size_t n)
// run picks the block-constant or per-sample form from Coeffs; the forms are also offered by name
// (process for the filters, tick<T, constant> for the envelope and dynamics kernels, tick for the
// noise kernels). Kernels with modes also offer kModeNames, parseMode and Props (the mode atomic).
// KernelCoeffs<K> (KernelCoeffs.h) decides when computeCoeffs runs.
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrin::kernels {

// The mode snapshot of kernels without modes.
struct NoMode {
  bool operator==(const NoMode&) const = default;
};

// One row of a kernel's mode table: the text "mode" accepts and the mode it selects.
template <class Mode>
struct ModeName {
  std::string_view name;
  Mode mode;
};

// Sets mode from a known name and leaves it alone for any other text; true when the name is known.
template <class Mode, std::size_t N>
bool parseModeName(const std::array<ModeName<Mode>, N>& table, std::string_view name, Mode& mode) noexcept {
  for (const auto& row : table) {
    if (row.name == name) {
      mode = row.mode;
      return true;
    }
  }
  return false;
}

// What a block reads of a kernel's mode.
template <class Mode>
struct ModeSnapshotOf {
  Mode mode{};
  bool operator==(const ModeSnapshotOf&) const = default;
};

// The mode property of a mode kernel, shared between the thread that sets it and the audio thread.
template <class Mode>
struct ModeProps {
  // Written with an exchange on the control thread; read once per block on the audio thread.
  std::atomic<std::int32_t> mode{0};

  // Called on the audio thread.
  [[nodiscard]] ModeSnapshotOf<Mode> snapshot() const noexcept {
    return {static_cast<Mode>(mode.load(std::memory_order_acquire))};
  }
};

template <class K>
concept Kernel = requires(typename K::State& state, const typename K::Coeffs& coeffs,
                          const typename K::ModeSnapshot& mode, const double* values,
                          const double* const* inputs, double* out, std::size_t n, std::uint32_t mask,
                          double sampleRate) {
  { K::kKind } -> std::convertible_to<std::string_view>;
  { K::kInputNames.size() } -> std::convertible_to<std::size_t>;
  { K::kSignalInputs } -> std::convertible_to<std::uint32_t>;
  { K::kSlotOnlyInputs } -> std::convertible_to<std::uint32_t>;
  { K::kCoeffGroup } -> std::convertible_to<std::uint32_t>;
  { K::kStateComponents.size() } -> std::convertible_to<std::size_t>;
  { K::computeCoeffs(mode, values, mask, mask, sampleRate) } -> std::same_as<typename K::Coeffs>;
  K::run(state, coeffs, mode, inputs, out, n);
  requires std::equality_comparable<typename K::ModeSnapshot>;
};

template <class K>
inline constexpr std::size_t kInputCount = K::kInputNames.size();

template <class K>
inline constexpr std::uint32_t kAllInputs = (std::uint32_t{1} << kInputCount<K>) - 1;

// The coefficient group is read from Coeffs only when every member is fed by a slot program.
template <class K>
[[nodiscard]] constexpr bool groupIsConstant(std::uint32_t programMask) noexcept {
  return (programMask & K::kCoeffGroup) == K::kCoeffGroup;
}

// Program-fed inputs that the step reads sample by sample, so their hosts hand it a block buffer
// filled with the program's value: signal inputs, and group members while the group is not
// wholly program-fed.
template <class K>
[[nodiscard]] constexpr std::uint32_t bufferedInputs(std::uint32_t programMask) noexcept {
  const std::uint32_t perSample = K::kSignalInputs | (groupIsConstant<K>(programMask) ? 0u : K::kCoeffGroup);
  return programMask & perSample & kAllInputs<K>;
}

// A block-constant input value as computeCoeffs sees it: 0 unless a slot program feeds the input.
[[nodiscard]] constexpr double programValue(const double* values, std::uint32_t programMask,
                                            std::size_t index) noexcept {
  return (programMask >> index) & 1u ? values[index] : 0.0;
}

}  // namespace tavrin::kernels
