// The graph node that hosts one kernel. Properties are read and checked on the control thread into a
// staging area; a finished configuration (a snapshot) is taken from a pool and handed to the audio
// thread through a single-writer single-reader ring. The audio thread adopts the newest snapshot at
// the start of a block, evaluates the slot programs once, refreshes coefficients only when their key
// changed, runs the kernel and mirrors its state into the state slots.
// Kernels with props of their own (KernelProps.h) have them kept here and snapshotted once per block;
// kernels with a file property (KernelFiles.h) resolve it in the form of setProperty the runtime calls;
// a kernel with a fixed layout (the window) binds its inputs to its children in order.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "elem/GraphNode.h"
#include "elem/HandOver.h"
#include "elem/PooledHandOver.h"
#include "kernels/Kernel.h"
#include "kernels/KernelCoeffs.h"
#include "kernels/KernelFiles.h"
#include "kernels/KernelHost.h"
#include "kernels/KernelMath.h"
#include "kernels/KernelProps.h"
#include "kernels/ReportOnce.h"
#include "ops/ReadNumbers.h"
#include "ops/SlotProgram.h"
#include "state/AcquireIdentities.h"
#include "state/StateRegistry.h"

namespace tavrin {

inline constexpr std::string_view kKernelSource = "tavrin.kernel";
inline constexpr std::string_view kLayoutMissing = "layout is missing";
inline constexpr std::string_view kLayoutMustBindEveryInput = "layout must bind every input";
inline constexpr std::string_view kLayoutOrder = "layout must number the signal children in input order";
inline constexpr std::string_view kLayoutCoefficientSlot = "layout must bind every coefficient input to a slot";
inline constexpr std::string_view kSlotProgramMissing = "a slot program is missing";
inline constexpr std::string_view kSlotProgramNotNumbers = "a slot program must be an array of at most 512 numbers";
inline constexpr std::string_view kIdentitiesCount = "identities must name every state component";
inline constexpr std::string_view kMissingChild = "the node lacks a child its layout or a slot program reads";

namespace kernel_node_detail {

// The layout entry of an input fed by its slot program.
inline constexpr std::int32_t kProgramFed = -1;

// Program-fed inputs that get a block buffer; a kernel may say so itself (the operators do).
template <kernels::Kernel K>
constexpr std::uint32_t bufferedInputsOf(std::uint32_t programMask) noexcept {
  if constexpr (requires { K::bufferedInputs(programMask); }) {
    return K::bufferedInputs(programMask);
  } else {
    return kernels::bufferedInputs<K>(programMask);
  }
}

// Kernels that keep properties of their own: a mode, a hold time, a delay line, files.
template <class K>
inline constexpr bool kHasProps = requires { typename K::Props; };

template <class K, bool = kHasProps<K>>
struct PropsOf {
  struct type {};
};
template <class K>
struct PropsOf<K, true> {
  using type = typename K::Props;
};

// Kernels that read a shared resource named by a file property.
template <class K>
inline constexpr bool kHasFiles = requires { K::kFileProperty; };

// Kernels whose node binds every input to its children in order and takes no "layout".
template <class K>
inline constexpr bool kFixedLayout = requires { K::kFixedLayout; };

// The source of a node's "error" events: a file-property kernel reports all of them under the source
// of its file errors.
template <class K>
constexpr std::string_view errorSource() noexcept {
  if constexpr (kHasFiles<K>) {
    return K::kFileSource;
  } else {
    return kKernelSource;
  }
}

}  // namespace kernel_node_detail

template <kernels::Kernel K, typename FloatType = double>
class KernelNode : public elem::GraphNode<FloatType> {
  static_assert(std::is_same_v<FloatType, double>, "slot programs read double buffers");

 public:
  static constexpr std::size_t kInputs = kernels::kInputCount<K>;
  static constexpr std::size_t kStateSlots = K::kStateComponents.size();
  // Snapshots that may wait for the audio thread; the ring is the next power of two above.
  static constexpr std::size_t kMaxQueued = kInputs + 4;
  static constexpr std::size_t kRingSlots = std::bit_ceil(kMaxQueued + 1);
  static_assert(kInputs <= 32, "masks are 32 bits");

  using Slots = typename kernels::KernelHost<K>::Slots;

  // The configuration the audio thread runs. The control thread fills it while only the pool holds it
  // and never touches it afterwards; the audio thread writes only the block buffers and fill records.
  struct Programs {
    std::array<SlotProgram, kInputs> programs;
    std::array<std::int32_t, kInputs> layout{};
    std::uint64_t signalChildren = 0;
    std::uint64_t programInputs = 0;  // the most program input children any feeding program reads
    std::uint32_t programMask = 0;
    std::uint32_t constantMask = 0;  // programs that read no child
    // Values of the programs that read no child, worked out once on the control thread: they give the
    // same bits every block.
    std::array<double, kInputs> constantValues{};
    std::array<std::vector<double>, kInputs> buffers;
    std::array<double, kInputs> fillValue{};
    std::array<std::size_t, kInputs> fillCount{};
    Slots slots;
  };
  using ProgramsPtr = std::shared_ptr<Programs>;

  KernelNode(elem::NodeId id, double sampleRate, int blockSize, std::shared_ptr<StateRegistry> registry)
      : elem::GraphNode<FloatType>(id, sampleRate, blockSize), registry_(std::move(registry)) {
    if constexpr (kernel_node_detail::kHasProps<K>) kernels::prepareProps<K>(props_, sampleRate, blockSize);
    if constexpr (kernel_node_detail::kFixedLayout<K>) {
      // A missing child reads this block, so it costs the audio thread nothing.
      zeroBlock_.assign(static_cast<std::size_t>(std::max(blockSize, 0)), 0.0);
      elem::js::Array layout;
      for (double entry : K::kFixedLayout) layout.emplace_back(entry);
      layoutError_ = readLayout(elem::js::Value(std::move(layout)));
      layoutReceived_ = true;
      publishStaged();
    }
  }

  // Called on the control thread. Never refuses: problems become error texts, reported by processEvents.
  int setProperty(const std::string& key, const elem::js::Value& value) override {
    if constexpr (kernel_node_detail::kFixedLayout<K>) {
      // Neither the layout nor the inputs are properties here; a refusal stays for good.
      std::string refused = K::refusedProperty(key);
      if (!refused.empty()) propertyErrors_.insert_or_assign(key, std::move(refused));
      return elem::GraphNode<FloatType>::setProperty(key, value);
    }
    if (key == "layout") {
      layoutError_ = readLayout(value);
      layoutReceived_ = true;
      publishStaged();
      return elem::ReturnCode::Ok;
    }
    if constexpr (kStateSlots > 0) {
      if (key == "identities") {
        identitiesError_ = readIdentities(value);
        publishStaged();
        return elem::ReturnCode::Ok;
      }
    }
    for (std::size_t i = 0; i < kInputs; ++i) {
      if (key != K::kInputNames[i]) continue;
      SlotProgram& program = stagedPrograms_[i];
      programErrors_[i] = readNumbers(value, program.code, kSlotProgramMaxNumbers)
                              ? validateSlotProgram(program)
                              : std::string(kSlotProgramNotNumbers);
      programReceived_[i] = true;
      publishStaged();
      return elem::ReturnCode::Ok;
    }
    if (auto error = kernelProperty(key, value)) {
      if (error->empty()) {
        propertyErrors_.erase(key);
      } else {
        propertyErrors_.insert_or_assign(key, std::move(*error));
      }
    }
    return elem::GraphNode<FloatType>::setProperty(key, value);
  }

  // Called on the control thread: the form the runtime calls. The file property resolves its key in
  // the engine's resources here; every other key goes to the form above.
  int setProperty(const std::string& key, const elem::js::Value& value, elem::SharedResourceMap& resources) override {
    if constexpr (kernel_node_detail::kHasFiles<K>) {
      if (kernels::setFileProperty(props_.files, K::kFileProperty, K::kFileStartAllowed, key, value, resources)) {
        return elem::GraphNode<FloatType>::setProperty(key, value);
      }
    } else {
      (void)resources;
    }
    return setProperty(key, value);
  }

  // Called on the audio thread, once per block.
  void process(const elem::BlockContext<FloatType>& ctx) override { renderBlock(snapshots_.adopt(), ctx); }

  // Audio thread, for a chain renderer (KernelChain.h), in place of process: adopts the block's
  // configuration and, when the node reads nothing but its one signal child and so needs nothing of this
  // block's signals to set up, starts the block as process would and returns the block's coefficients
  // and mode; the kernel's state is then kernelState(), to be run and handed back to exitChainStage.
  // Otherwise returns null having done nothing else: renderAdopted then renders the block.
  // Input is the one input the chain feeds; every other input must be a block constant.
  template <std::size_t Input>
  const typename K::Coeffs* enterChainStage(std::size_t n, typename K::ModeSnapshot& mode) {
    static_assert(Input < kInputs && !kernel_node_detail::kFixedLayout<K>);
    const Programs* p = snapshots_.adopt();
    if (p == nullptr || n == 0 || n > static_cast<std::size_t>(std::max(this->blockSize, 0))) return nullptr;
    if (p->signalChildren != 1 || p->programInputs != 0 || p->layout[Input] != 0 ||
        kernel_node_detail::bufferedInputsOf<K>(p->programMask) != 0) {
      return nullptr;
    }
    setMissingChild(false);
    std::array<double, kInputs> values{};
    for (std::size_t i = 0; i < kInputs; ++i) {
      if ((p->constantMask >> i) & 1u) values[i] = p->constantValues[i];
    }
    mode = modeSnapshot();
    const auto& coeffs = coeffs_.update(mode, values.data(), p->programMask, p->constantMask, this->sampleRate);
    chainEpoch_ = registry_->blockEpoch();
    host_.enter(state_, p->slots, chainEpoch_);
    return &coeffs;
  }

  // Audio thread: ends the block enterChainStage started, with the state the chain left.
  void exitChainStage(const typename K::State& state) noexcept {
    state_ = state;
    host_.exit(state_, snapshots_.adopted()->slots, chainEpoch_);
  }

  // Audio thread: the block as process renders it, with the configuration already adopted.
  void renderAdopted(const elem::BlockContext<FloatType>& ctx) { renderBlock(snapshots_.adopted(), ctx); }

 private:
  void renderBlock(const Programs* p, const elem::BlockContext<FloatType>& ctx) {
    if (ctx.numOutputChannels == 0 || ctx.outputData == nullptr) return;
    FloatType* out = ctx.outputData[0];

    if (p == nullptr) {
      setMissingChild(false);
      std::fill_n(out, ctx.numSamples, FloatType(0));
      return;
    }
    if constexpr (kernel_node_detail::kFixedLayout<K>) {
      // A missing child reads zeros instead of silencing the node; with no child at all it is silent.
      if (ctx.numInputChannels == 0) {
        std::fill_n(out, ctx.numSamples, FloatType(0));
        return;
      }
    } else if (p->signalChildren + p->programInputs > ctx.numInputChannels) {
      setMissingChild(true);
      std::fill_n(out, ctx.numSamples, FloatType(0));
      return;
    }
    setMissingChild(false);
    const std::size_t n = std::min(ctx.numSamples, static_cast<std::size_t>(std::max(this->blockSize, 0)));
    if (n == 0) return;

    std::array<double, kInputs> values{};
    const double* const* programChildren = ctx.inputData + p->signalChildren;
    SlotRegisters& registers = threadSlotRegisters();
    for (std::size_t i = 0; i < kInputs; ++i) {
      if ((p->constantMask >> i) & 1u) {
        values[i] = p->constantValues[i];
      } else if ((p->programMask >> i) & 1u) {
        values[i] = evaluateSlotProgram(p->programs[i], programChildren, this->sampleRate, registers);
      }
    }

    const auto mode = modeSnapshot();
    const auto& coeffs = coeffs_.update(mode, values.data(), p->programMask, p->constantMask, this->sampleRate);

    // The snapshot's buffers belong to the audio thread once it is active.
    auto& live = *snapshots_.adopted();
    std::array<const double*, kInputs> inputs{};
    for (std::size_t i = 0; i < kInputs; ++i) {
      if (p->layout[i] != kernel_node_detail::kProgramFed) {
        inputs[i] = childInput(ctx, static_cast<std::size_t>(p->layout[i]));
      } else if (!live.buffers[i].empty()) {
        if (live.fillCount[i] < n || !kernels::sameBits(live.fillValue[i], values[i])) {
          std::fill_n(live.buffers[i].data(), n, values[i]);
          live.fillValue[i] = values[i];
          live.fillCount[i] = n;
        }
        inputs[i] = live.buffers[i].data();
      } else {
        inputs[i] = &values[i];
      }
    }

    const std::uint64_t epoch = registry_->blockEpoch();
    host_.enter(state_, p->slots, epoch);
    K::run(state_, coeffs, mode, inputs.data(), out, n);
    host_.exit(state_, p->slots, epoch);
  }

 public:
  // Called on the control thread while the audio thread may be rendering.
  void processEvents(typename elem::GraphNode<FloatType>::EventHandler& handler) override {
    flushPending();
    releaseSlotsOfFreeSnapshots();
    reportError(handler);
    if constexpr (kernel_node_detail::kHasFiles<K>) {
      props_.files.collect();
      kernels::reportOnce(handler, K::kFileSource, props_.files.error(0), props_.files.lastReported(0));
    }
  }

  // Kernel state is meant to outlive silences and rebuilds; only a kernel's props may react (the
  // sample player fades its voices out). Any thread.
  void reset() override {
    if constexpr (kernel_node_detail::kHasProps<K>) kernels::resetProps<K>(props_);
  }

  // Control thread, for tests and diagnostics: snapshots waiting in the ring, and whether one is staged.
  std::size_t queuedSnapshots() const noexcept { return snapshots_.queued(); }
  bool hasPendingSnapshot() const noexcept { return snapshots_.hasPending(); }
  // Control thread: how many snapshot objects the pool ever made.
  std::size_t pooledSnapshots() const noexcept { return snapshots_.pooled(); }

  // Audio thread (or a test between blocks): the kernel's running state and its coefficient cache.
  const typename K::State& kernelState() const noexcept { return state_; }
  const kernels::KernelCoeffs<K>& coefficientCache() const noexcept { return coeffs_; }

 private:
  std::string readLayout(const elem::js::Value& value) {
    std::vector<double> numbers;
    if (!readNumbers(value, numbers, kInputs) || numbers.size() != kInputs) {
      return std::string(kLayoutMustBindEveryInput);
    }
    std::array<std::int32_t, kInputs> layout{};
    std::uint64_t children = 0;
    for (std::size_t i = 0; i < kInputs; ++i) {
      if (numbers[i] == -1.0) {
        layout[i] = kernel_node_detail::kProgramFed;
      } else if (numbers[i] == static_cast<double>(children)) {
        layout[i] = static_cast<std::int32_t>(children++);
      } else {
        return std::string(kLayoutOrder);
      }
    }
    for (std::size_t i = 0; i < kInputs; ++i) {
      if (((K::kSlotOnlyInputs >> i) & 1u) && layout[i] != kernel_node_detail::kProgramFed) {
        return std::string(kLayoutCoefficientSlot);
      }
    }
    stagedLayout_ = layout;
    stagedSignalChildren_ = children;
    return {};
  }

  std::string readIdentities(const elem::js::Value& value) {
    std::vector<double> numbers;
    if (!readNumbers(value, numbers, kStateSlots) || numbers.size() != kStateSlots) {
      return std::string(kIdentitiesCount);
    }
    return acquireIdentities<kStateSlots>(numbers.data(), stagedSlots_, *registry_);
  }

  // nullopt when the key is not one of the kernel's own properties.
  std::optional<std::string> kernelProperty(const std::string& key, const elem::js::Value& value) {
    if constexpr (kernel_node_detail::kHasProps<K>) {
      return kernels::setKernelProperty<K>(props_, key, value, this->sampleRate);
    } else {
      (void)key;
      (void)value;
      return std::nullopt;
    }
  }

  std::string slotError() const {
    if (!layoutReceived_) return std::string(kLayoutMissing);
    if (!layoutError_.empty()) return layoutError_;
    for (std::size_t i = 0; i < kInputs; ++i) {
      if (stagedLayout_[i] != kernel_node_detail::kProgramFed) continue;
      if (!programReceived_[i]) return std::string(kSlotProgramMissing);
      if (!programErrors_[i].empty()) return programErrors_[i];
    }
    return {};
  }

  // A configuration that cannot run is published as an empty snapshot: the node goes silent rather
  // than playing its last good configuration.
  void publishStaged() {
    if (!slotError().empty()) {
      if (!snapshots_.hasPending() && lastPushedEmpty_) return;
      snapshots_.publish(nullptr);
      noteFlushed(true);
      return;
    }
    // A snapshot still waiting is superseded by this one: its object may be reused for it.
    snapshots_.discardStaged();
    releaseSlotsOfFreeSnapshots();
    ProgramsPtr p = snapshots_.prepare();
    p->programs = stagedPrograms_;
    p->layout = stagedLayout_;
    p->signalChildren = stagedSignalChildren_;
    p->slots = stagedSlots_;
    p->programMask = 0;
    p->constantMask = 0;
    p->programInputs = 0;
    p->constantValues = {};
    SlotRegisters registers;
    for (std::size_t i = 0; i < kInputs; ++i) {
      if (stagedLayout_[i] != kernel_node_detail::kProgramFed) continue;
      p->programMask |= 1u << i;
      if (stagedPrograms_[i].inputs == 0) {
        p->constantMask |= 1u << i;
        p->constantValues[i] = evaluateSlotProgram(stagedPrograms_[i], nullptr, this->sampleRate, registers);
      }
      p->programInputs = std::max<std::uint64_t>(p->programInputs, stagedPrograms_[i].inputs);
    }
    const std::uint32_t buffered = kernel_node_detail::bufferedInputsOf<K>(p->programMask);
    const auto blockLength = static_cast<std::size_t>(std::max(this->blockSize, 0));
    for (std::size_t i = 0; i < kInputs; ++i) {
      if ((buffered >> i) & 1u) {
        p->buffers[i].resize(blockLength);
      } else {
        p->buffers[i].clear();
      }
      p->fillCount[i] = 0;
      p->fillValue[i] = 0.0;
    }
    snapshots_.publish(std::move(p));
    noteFlushed(false);
  }

  // A snapshot the audio thread has let go of must not keep alive the state slots of identities the
  // node no longer names: the registry would hand their stale state to the next node naming them.
  void releaseSlotsOfFreeSnapshots() {
    if constexpr (kStateSlots > 0) {
      snapshots_.forEachFree([](Programs& free) { free.slots = Slots{}; });
    }
  }

  // Only the newest configuration ever waits: a full ring leaves it staged for the next drain.
  void flushPending() {
    const bool empty = snapshots_.stagedObject() == nullptr;
    if (snapshots_.flush()) lastPushedEmpty_ = empty;
  }

  // After a publish: whether the snapshot (empty or not) went into the ring at once.
  void noteFlushed(bool empty) {
    if (!snapshots_.hasPending()) lastPushedEmpty_ = empty;
  }

  template <class Handler>
  void reportError(Handler& handler) {
    std::string message;
    if (!propertyErrors_.empty()) {
      message = propertyErrors_.begin()->second;
    } else if (!identitiesError_.empty()) {
      message = identitiesError_;
    } else {
      message = slotError();
      if (message.empty() && missingChild_.load(std::memory_order_relaxed)) message = kMissingChild;
    }
    kernels::reportOnce(handler, kernel_node_detail::errorSource<K>(), message, lastReported_);
  }

  // Called on the audio thread; stores only on a change, so a steady node does not write the shared line.
  void setMissingChild(bool missing) noexcept {
    if (missingChild_.load(std::memory_order_relaxed) != missing) missingChild_.store(missing, std::memory_order_relaxed);
  }

  // Called on the audio thread: what the block reads of the props, once.
  typename K::ModeSnapshot modeSnapshot() noexcept {
    if constexpr (kernel_node_detail::kHasProps<K>) {
      return props_.snapshot();
    } else {
      return typename K::ModeSnapshot{};
    }
  }

  // Audio thread: the output of a signal child, or zeros for a child the block lacks (fixed layout only).
  const double* childInput(const elem::BlockContext<FloatType>& ctx, std::size_t child) const noexcept {
    if constexpr (kernel_node_detail::kFixedLayout<K>) {
      if (child >= ctx.numInputChannels) return zeroBlock_.data();
    }
    return ctx.inputData[child];
  }

  using Props = typename kernel_node_detail::PropsOf<K>::type;

  std::shared_ptr<StateRegistry> registry_;

  // Control thread only: the staging area and the error texts.
  std::array<SlotProgram, kInputs> stagedPrograms_;
  std::array<std::int32_t, kInputs> stagedLayout_{};
  std::uint64_t stagedSignalChildren_ = 0;
  Slots stagedSlots_;
  std::array<bool, kInputs> programReceived_{};
  bool layoutReceived_ = false;
  std::string layoutError_;
  std::array<std::string, kInputs> programErrors_;
  std::string identitiesError_;
  std::map<std::string, std::string> propertyErrors_;
  std::string lastReported_;
  bool lastPushedEmpty_ = true;

  // Single writer (control thread), single reader (audio thread).
  elem::PooledHandOver<Programs> snapshots_{1, kRingSlots, kMaxQueued};
  // The kernel's own props: the control thread writes them (atomics, hand-off rings), the audio thread
  // reads them once per block and owns what they hand over (KernelProps.h, KernelFiles.h).
  Props props_;
  // Made at construction, read by the audio thread (fixed layout only).
  std::vector<double> zeroBlock_;
  // Written by the audio thread every block, read by the control thread when reporting.
  std::atomic<bool> missingChild_{false};

  // Audio thread only.
  kernels::KernelCoeffs<K> coeffs_;
  typename K::State state_{};
  kernels::KernelHost<K> host_;
  // The block epoch between enterChainStage and exitChainStage.
  std::uint64_t chainEpoch_ = 0;
};

}  // namespace tavrin
