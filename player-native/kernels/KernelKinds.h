// The kernel and operator kinds as tables of names and node makers, in registration order. The makers are
// compiled once, in the kernel-kinds library, so that registering every kind costs its users no template
// work: the kernel node template is instantiated for all 37 kinds in one place.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "elem/GraphNode.h"
#include "engine/KindRegistration.h"
#include "state/StateRegistry.h"

namespace tavrin {

using KernelNodeMaker = std::shared_ptr<elem::GraphNode<double>> (*)(elem::NodeId id, double sampleRate,
                                                                      int blockSize,
                                                                      const std::shared_ptr<StateRegistry>& registry);

struct KernelKind {
  std::string_view name;
  KernelNodeMaker make = nullptr;
};

// "tavrin.svf" ... "tavrin.window".
std::span<const KernelKind> kernelKinds();
// "tavrin.add" ... "tavrin.pow".
std::span<const KernelKind> operatorKinds();

// Control thread, while the runtime is prepared. A name the runtime already knows keeps its factory; every
// factory shares the registry, so nodes of any kind that name the same identity reach the same state slot.
template <class Runtime>
void registerKinds(Runtime& runtime, const std::shared_ptr<StateRegistry>& registry, std::span<const KernelKind> kinds) {
  for (const KernelKind& kind : kinds) {
    addKindIfFree(runtime, std::string(kind.name),
                  [registry, make = kind.make](elem::NodeId id, double sampleRate, int blockSize) {
                    return make(id, sampleRate, blockSize, registry);
                  });
  }
}

template <class Runtime>
void registerKernelKinds(Runtime& runtime, const std::shared_ptr<StateRegistry>& registry) {
  registerKinds(runtime, registry, kernelKinds());
}

// After every kernel kind.
template <class Runtime>
void registerOperatorKinds(Runtime& runtime, const std::shared_ptr<StateRegistry>& registry) {
  registerKinds(runtime, registry, operatorKinds());
}

}  // namespace tavrin
