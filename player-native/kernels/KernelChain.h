// Kernel nodes that the graph runtime can render as a chain (elem/NodeChain.h): a run of nodes of one
// kernel, each filtering the output of the one before. Each node starts its block as it would alone; the
// nodes that read nothing of the block but their input (coefficients fixed for the block) run together
// through the kernel's chain form, as long runs of one mode as they make; any other node renders alone
// between them. Every node ends the block in the state, and the last with the output, it would reach
// rendered alone.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "elem/NodeChain.h"
#include "kernels/KernelNode.h"

namespace tavrin {

// Chain is the kernel's chain form (SvfChain.h): Quad (four filters' lanes), load, store, run, and kInput,
// the input it feeds.
template <kernels::Kernel K, class Chain>
class KernelChainRenderer final : public elem::ChainRenderer<double> {
 public:
  explicit KernelChainRenderer(std::vector<KernelNode<K>*> nodes)
      : nodes_(std::move(nodes)), quads_((nodes_.size() + 3) / 4) {}

  void render(const elem::BlockContext<double>& block, const elem::ChainStage<double>* stages,
              std::size_t count) noexcept override {
    const std::size_t n = block.numSamples;
    std::size_t first = 0;
    std::size_t length = 0;
    typename K::ModeSnapshot runMode{};
    auto runOpen = [&] {
      if (length == 0) return;
      Chain::run(runMode, quads_.data(), length, stages[first].inputData[0], stages[first + length - 1].outputData[0],
                 n);
      for (std::size_t i = 0; i < length; ++i) {
        typename K::State state = nodes_[first + i]->kernelState();
        Chain::store(quads_.data(), i, state);
        nodes_[first + i]->exitChainStage(state);
      }
      length = 0;
    };
    for (std::size_t j = 0; j < count; ++j) {
      KernelNode<K>& node = *nodes_[j];
      typename K::ModeSnapshot mode{};
      if (const auto* coeffs = node.template enterChainStage<Chain::kInput>(n, mode)) {
        if (length > 0 && !(mode == runMode)) runOpen();
        if (length == 0) {
          first = j;
          runMode = mode;
        }
        Chain::load(quads_.data(), length++, *coeffs, node.kernelState());
        continue;
      }
      // This node needs its input before it starts: the run before it ends here.
      runOpen();
      elem::BlockContext<double> c = block;
      c.inputData = stages[j].inputData;
      c.numInputChannels = 1;
      c.outputData = stages[j].outputData;
      c.numOutputChannels = stages[j].numOutputChannels;
      c.outputEvents = stages[j].outputEvents;
      node.renderAdopted(c);
    }
    runOpen();
  }

 private:
  std::vector<KernelNode<K>*> nodes_;
  std::vector<typename Chain::Quad> quads_;
};

template <kernels::Kernel K, class Chain>
class ChainedKernelNode final : public KernelNode<K>, public elem::ChainableNode<double> {
 public:
  using KernelNode<K>::KernelNode;

  const void* chainKey() const noexcept override { return &kKey; }

  std::unique_ptr<elem::ChainRenderer<double>> makeChainRenderer(
      const std::vector<elem::GraphNode<double>*>& nodes) const override {
    std::vector<KernelNode<K>*> kernels;
    kernels.reserve(nodes.size());
    for (auto* node : nodes) {
      auto* kernel = dynamic_cast<ChainedKernelNode*>(node);
      if (kernel == nullptr) return nullptr;
      kernels.push_back(kernel);
    }
    return std::make_unique<KernelChainRenderer<K, Chain>>(std::move(kernels));
  }

 private:
  static constexpr char kKey = 0;
};

}  // namespace tavrin
