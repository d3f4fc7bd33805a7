// One kernel node maker per kernel. Only the kernel-kinds library defines them (KernelNodes*.cpp), each
// instantiated there once; everyone else sees this declaration.
#pragma once

#include "kernels/KernelKinds.h"

namespace tavrin {

template <class K>
std::shared_ptr<elem::GraphNode<double>> makeKernelNode(elem::NodeId id, double sampleRate, int blockSize,
                                                        const std::shared_ptr<StateRegistry>& registry);

}  // namespace tavrin
