// The adapter of one kernel class: takes over a kernel entry's props, files and identities, turns scalar
// operands into block-constant coefficients or buffers of repeated samples, keeps the coefficients up to
// date once per block and carries the state through state slots. The kernel's own coefficient, state and
// per-sample operations do the work, so an adapter gives the bits of the kernel's node.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "kernels/Kernel.h"
#include "kernels/KernelCoeffs.h"
#include "kernels/KernelFiles.h"
#include "kernels/KernelHost.h"
#include "kernels/KernelProps.h"
#include "kernels/Kernels.h"
#include "region/RegionKernel.h"
#include "region/SampleDelay.h"
#include "state/AcquireIdentities.h"

namespace tavrin::region {

namespace adapter_detail {

template <class K>
inline constexpr bool kHasProps = requires { typename K::Props; };

template <class K>
inline constexpr bool kHasFiles = requires { K::kFileProperty; };

template <class K, bool = kHasProps<K>>
struct PropsOf {
  struct type {};
};
template <class K>
struct PropsOf<K, true> {
  using type = typename K::Props;
};

// A prop that must be a whole number from 0 to limit.
inline bool wholeUpTo(double v, double limit) noexcept { return v >= 0.0 && v <= limit && static_cast<double>(static_cast<std::int64_t>(v)) == v; }

// A sample offset prop: NaN gives 0, 2^31 and above give 2^31 - 1, -2^31 and below are refused, anything
// else is cut toward zero and refused when negative.
inline bool sampleOffset(double v, std::uint64_t& out) noexcept {
  if (v != v) {
    out = 0;
    return true;
  }
  if (v >= 2147483648.0) {
    out = 2147483647;
    return true;
  }
  if (v <= -2147483648.0) return false;
  const auto whole = static_cast<std::int64_t>(v);
  if (whole < 0) return false;
  out = static_cast<std::uint64_t>(whole);
  return true;
}

}  // namespace adapter_detail

template <kernels::Kernel K, std::uint32_t RequiredSlots>
class RegionKernelOf final : public RegionKernel {
 public:
  static constexpr std::size_t kInputs = kernels::kInputCount<K>;
  static constexpr std::size_t kSlots = K::kStateComponents.size();
  static constexpr std::size_t kFiles = adapter_detail::kHasFiles<K> ? 1 : 0;
  using Props = typename adapter_detail::PropsOf<K>::type;
  using Slots = typename kernels::KernelHost<K>::Slots;

  RegionKernelOf() {
    if constexpr (kFiles == 1) report_ = {&props_.files.error(0), &props_.files.lastReported(0)};
  }

  std::size_t inputs() const override { return kInputs; }
  std::size_t outputs() const override { return 1; }
  std::size_t files() const override { return kFiles; }
  std::uint32_t requiredSlots() const override { return RequiredSlots; }

  std::string configure(const KernelConfig& config, std::uint32_t scalarMask, std::size_t tile, double sampleRate,
                        StateRegistry& registry) override {
    sampleRate_ = sampleRate;
    scalarMask_ = scalarMask & kernels::kAllInputs<K>;
    if (!takeProps(config.props, config.propCount, tile)) return std::string(kKernelPropsRefused);

    if (config.fileCount != kFiles) return std::string(kKernelFilesCount);
    if constexpr (kFiles == 1) {
      const ProgramFile& file = *config.files[0];
      if (!K::kFileStartAllowed && file.start != 0.0) return std::string(kKernelFileMustBeKey);
      props_.files.hold(0, file.key, file.resource, file.start);
    }

    if (config.identityCount != 0) {
      if (config.identityCount != kSlots) return std::string(kKernelIdentitiesCount);
      if constexpr (kSlots > 0) {
        std::string error = acquireIdentities<kSlots>(config.identities, slots_, registry);
        if (!error.empty()) return error;
      }
    }

    const std::uint32_t buffered = kernels::bufferedInputs<K>(scalarMask_);
    for (std::size_t i = 0; i < kInputs; ++i) {
      if ((buffered >> i) & 1u) buffers_[i].assign(tile, 0.0);
    }
    return {};
  }

  void begin(const double* values, std::uint32_t constantMask, std::size_t tick) noexcept override {
    for (std::size_t i = 0; i < kInputs; ++i) values_[i] = (scalarMask_ >> i) & 1u ? values[i] : 0.0;
    snapshot_ = snapshot();
    coeffs_.update(snapshot_, values_.data(), scalarMask_, constantMask, sampleRate_);
    for (std::size_t i = 0; i < kInputs; ++i) {
      if (!buffers_[i].empty()) std::fill(buffers_[i].begin(), buffers_[i].end(), values_[i]);
    }
    if constexpr (kSlots > 0) host_.enter(state_, slots_, tick);
  }

  void run(const double* const* inputs, double* const* outputs, std::size_t count) noexcept override {
    std::array<const double*, kInputs> pointers;
    for (std::size_t i = 0; i < kInputs; ++i) {
      if ((scalarMask_ >> i) & 1u) {
        pointers[i] = buffers_[i].empty() ? nullptr : buffers_[i].data();
      } else {
        pointers[i] = inputs[i];
      }
    }
    K::run(state_, coeffs_.coeffs(), snapshot_, pointers.data(), outputs[0], count);
  }

  void end(std::size_t tick) noexcept override {
    if constexpr (kSlots > 0) host_.exit(state_, slots_, tick);
  }

  void reset() noexcept override {
    state_ = typename K::State{};
    if constexpr (std::is_same_v<K, kernels::SampleDelay>) {
      std::fill(props_.ring.begin(), props_.ring.end(), 0.0);
      props_.write = 0;
    } else if constexpr (std::is_same_v<K, kernels::VariableDelay>) {
      if (auto* line = props_.lines.active()) std::fill(line->begin(), line->end(), 0.0);
      props_.writeIndex = 0;
    }
  }

  void release() noexcept override {
    if constexpr (std::is_same_v<K, kernels::Sample>) kernels::Sample::reset(props_);
  }

  const KernelReport* report() override {
    if constexpr (kFiles == 1) {
      props_.files.collect();
      return &report_;
    } else {
      return nullptr;
    }
  }

  // For tests and benchmarks: how often the coefficients were computed, and the slots held.
  [[nodiscard]] std::uint64_t recomputations() const noexcept { return coeffs_.recomputations(); }
  [[nodiscard]] const Slots& slots() const noexcept { return slots_; }
  [[nodiscard]] const Props& kernelProps() const noexcept { return props_; }

 private:
  using Snapshot = typename K::ModeSnapshot;

  // Control thread: the entry's props as the kernel takes them; false refuses them.
  bool takeProps(const double* props, std::size_t count, std::size_t tile) {
    using namespace adapter_detail;
    if constexpr (std::is_same_v<K, kernels::MaxHold>) {
      return K::setRegionProp(props_, props, count, sampleRate_);
    } else if constexpr (std::is_same_v<K, kernels::SampleDelay>) {
      if (count != 1 || !wholeUpTo(props[0], K::kMaxDelay)) return false;
      K::setDelay(props_, static_cast<std::uint32_t>(props[0]), tile);
      return true;
    } else if constexpr (std::is_same_v<K, kernels::VariableDelay>) {
      if (count != 1 || !wholeUpTo(props[0], 8192.0)) return false;
      return K::setSize(props_, static_cast<std::int32_t>(props[0]));
    } else if constexpr (std::is_same_v<K, kernels::Sample>) {
      props_.fade = K::fadeStep(sampleRate_);
      std::uint64_t start = 0, stop = 0;
      if (count != 3 || !sampleOffset(props[1], start) || !sampleOffset(props[2], stop)) return false;
      if (!(props[0] == 0.0 || props[0] == 1.0 || props[0] == 2.0)) return false;
      props_.mode.store(static_cast<std::int32_t>(props[0]), std::memory_order_release);
      props_.startOffset.store(start, std::memory_order_release);
      props_.stopOffset.store(stop, std::memory_order_release);
      return true;
    } else if constexpr (kernels::kTakesMode<K>) {
      if (count != 1) return false;
      for (const auto& row : K::kModeNames) {
        if (props[0] == static_cast<double>(static_cast<std::int32_t>(row.mode))) {
          props_.mode.store(static_cast<std::int32_t>(row.mode), std::memory_order_release);
          return true;
        }
      }
      return false;
    } else {
      (void)props;
      (void)tile;
      return count == 0;
    }
  }

  // Audio thread: what the block reads of the props.
  Snapshot snapshot() noexcept {
    if constexpr (adapter_detail::kHasProps<K>) {
      return props_.snapshot();
    } else {
      return Snapshot{};
    }
  }

  // Set by configure on the control thread; the audio side of their hand-offs is the audio thread's.
  Props props_;
  Slots slots_;
  std::array<std::vector<double>, kInputs> buffers_;
  std::uint32_t scalarMask_ = 0;
  double sampleRate_ = 0.0;
  KernelReport report_;

  // Audio thread only.
  typename K::State state_{};
  kernels::KernelCoeffs<K> coeffs_;
  Snapshot snapshot_{};
  std::array<double, kInputs> values_{};
  kernels::KernelHost<K> host_;
};

}  // namespace tavrin::region
