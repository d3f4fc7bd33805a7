// Makes one of the registered kernels a node kind under another name; registerKernelKinds and
// registerOperatorKinds (KernelKinds.h) add them all under their own. Every factory shares the engine's
// state registry.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "elem/GraphNode.h"
#include "engine/KindRegistration.h"
#include "kernels/KernelKinds.h"
#include "kernels/Kernels.h"
#include "kernels/MakeKernelNode.h"
#include "state/StateRegistry.h"

namespace tavrin {

// Control thread, while the runtime is prepared. A name the runtime already knows keeps its factory.
template <kernels::Kernel K, class Runtime>
void registerKernel(Runtime& runtime, const std::shared_ptr<StateRegistry>& registry, const std::string& name) {
  addKindIfFree(runtime, name, [registry](elem::NodeId id, double sampleRate, int blockSize) {
    return makeKernelNode<K>(id, sampleRate, blockSize, registry);
  });
}

}  // namespace tavrin
