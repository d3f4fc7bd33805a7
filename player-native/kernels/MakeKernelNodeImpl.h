// The definition behind MakeKernelNode.h, for the files that instantiate it.
#pragma once

#include "kernels/KernelNode.h"
#include "kernels/MakeKernelNode.h"

namespace tavrin {

// The node class of a kernel: KernelNode, or a class derived from it (KernelChain.h).
template <class K>
struct KernelNodeClass {
  using type = KernelNode<K, double>;
};

template <class K>
std::shared_ptr<elem::GraphNode<double>> makeKernelNode(elem::NodeId id, double sampleRate, int blockSize,
                                                        const std::shared_ptr<StateRegistry>& registry) {
  return std::make_shared<typename KernelNodeClass<K>::type>(id, sampleRate, blockSize, registry);
}

}  // namespace tavrin

#define TAVRIN_KERNEL_NODE(K)                                                                                 \
  template std::shared_ptr<elem::GraphNode<double>> makeKernelNode<K>(elem::NodeId, double, int,             \
                                                                      const std::shared_ptr<StateRegistry>&)
