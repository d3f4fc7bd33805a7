// Makes kernels and operators node kinds of a graph runtime. Every factory shares the engine's state
// registry, so nodes of any kernel kind that name the same identity reach the same state slot.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "elem/GraphNode.h"
#include "kernels/KernelNode.h"
#include "kernels/Kernels.h"
#include "kernels/Operators.h"
#include "state/StateRegistry.h"

namespace tavrin {

// Control thread, while the runtime is prepared. A name the runtime already knows keeps its factory.
template <kernels::Kernel K, class Runtime>
void registerKernel(Runtime& runtime, const std::shared_ptr<StateRegistry>& registry, const std::string& name) {
  if (runtime.factories.find(name) != runtime.factories.end()) return;
  runtime.factories.emplace(
      name, [registry](elem::NodeId id, double sampleRate, int blockSize) -> std::shared_ptr<elem::GraphNode<double>> {
        return std::make_shared<KernelNode<K, double>>(id, sampleRate, blockSize, registry);
      });
}

template <kernels::Kernel K, class Runtime>
void registerKernel(Runtime& runtime, const std::shared_ptr<StateRegistry>& registry) {
  registerKernel<K>(runtime, registry, std::string(K::kKind));
}

// The kernel kinds in registration order.
template <class Runtime>
void registerKernelKinds(Runtime& runtime, const std::shared_ptr<StateRegistry>& registry) {
  using namespace kernels;
  registerKernel<Svf>(runtime, registry);
  registerKernel<SvfShelf>(runtime, registry);
  registerKernel<SyncPhasor>(runtime, registry);
  registerKernel<MultiMode1p>(runtime, registry);
  registerKernel<OnePole>(runtime, registry);
  registerKernel<Envelope>(runtime, registry);
  registerKernel<VariableDelay>(runtime, registry);
  registerKernel<Accum>(runtime, registry);
  registerKernel<MaxHold>(runtime, registry);
  registerKernel<Counter>(runtime, registry);
  registerKernel<Latch>(runtime, registry);
  registerKernel<SingleSampleDelay>(runtime, registry);
  registerKernel<Mod1>(runtime, registry);
  registerKernel<Smooth>(runtime, registry);
  registerKernel<Pink>(runtime, registry);
  registerKernel<GainClip>(runtime, registry);
  registerKernel<Noise>(runtime, registry);
  registerKernel<Adsr>(runtime, registry);
  registerKernel<SoftKneeCompressor>(runtime, registry);
  registerKernel<Sample>(runtime, registry);
  registerKernel<Table>(runtime, registry);
  registerKernel<Window>(runtime, registry);
}

// The operator kinds, "tavrin.add" to "tavrin.pow", in registration order (after every kernel kind).
template <class Runtime>
void registerOperatorKinds(Runtime& runtime, const std::shared_ptr<StateRegistry>& registry) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (registerKernel<kernels::ScalarOperand<kernels::kOperatorKinds[I].opcode>>(runtime, registry), ...);
  }(std::make_index_sequence<kernels::kOperatorKinds.size()>{});
}

}  // namespace tavrin
