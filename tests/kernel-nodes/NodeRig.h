// Drives one kernel node the way the graph runtime does: the control side sets properties and drains
// events, render() plays the audio thread for one block (advancing the registry's block epoch first,
// as the engine core does).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "kernels/KernelNode.h"
#include "state/StateRegistry.h"

namespace tavrin::testing {

namespace js = elem::js;

inline js::Value numbers(std::initializer_list<double> list) {
  js::Array a;
  for (double v : list) a.emplace_back(v);
  return js::Value(std::move(a));
}

inline js::Value numbers(const std::vector<double>& list) {
  js::Array a;
  for (double v : list) a.emplace_back(v);
  return js::Value(std::move(a));
}

// A deterministic white sequence in [-0.5, 0.5), or [0, 1) when unipolar.
inline std::vector<double> whiteNoise(std::size_t n, std::uint32_t seed, bool unipolar = false) {
  std::vector<double> out(n);
  for (double& v : out) {
    seed = seed * 1664525u + 1013904223u;
    v = double(seed >> 8) / double(1u << 24) - (unipolar ? 0.0 : 0.5);
  }
  return out;
}

// Collects the "error" events a node reports.
struct ErrorLog {
  std::vector<std::string> messages;
  std::vector<std::string> sources;
  std::vector<std::string> other;  // events of any other name
  elem::GraphNode<double>::EventHandler handler = [this](const std::string& name, js::Value payload) {
    if (name != "error" || !payload.isObject()) {
      other.push_back(name);
      return;
    }
    const auto& object = payload.getObject();
    messages.push_back(object.at("message").getString());
    sources.push_back(object.at("source").getString());
  };
};

template <class K>
struct NodeRig {
  static constexpr int kBlock = 128;

  std::shared_ptr<StateRegistry> registry;
  std::shared_ptr<KernelNode<K>> node;
  std::vector<std::vector<double>> children;  // one block each; child c feeds input channel c
  std::vector<double> out = std::vector<double>(kBlock, -1.0);
  ErrorLog log;

  explicit NodeRig(std::shared_ptr<StateRegistry> shared = std::make_shared<StateRegistry>(), double sampleRate = 48000.0)
      : registry(std::move(shared)), node(std::make_shared<KernelNode<K>>(7, sampleRate, kBlock, registry)) {}

  NodeRig& set(const std::string& key, js::Value value) {
    EXPECT_EQ(node->setProperty(key, value), 0) << key;
    return *this;
  }

  // Gives the node `count` children, each holding `value` (or its own noise when value is NaN).
  NodeRig& withChildren(std::size_t count, double value = 0.25) {
    children.assign(count, std::vector<double>(kBlock, value));
    return *this;
  }

  std::vector<double> render(std::size_t n = kBlock) {
    registry->advanceBlockEpoch();
    std::vector<const double*> inputs;
    for (const auto& c : children) inputs.push_back(c.data());
    double* outputs[] = {out.data()};
    elem::BlockContext<double> ctx;
    ctx.inputData = inputs.data();
    ctx.numInputChannels = inputs.size();
    ctx.outputData = outputs;
    ctx.numOutputChannels = 1;
    ctx.numSamples = n;
    node->process(ctx);
    return std::vector<double>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
  }

  // The messages reported by this drain.
  std::vector<std::string> drain() {
    const std::size_t before = log.messages.size();
    node->processEvents(log.handler);
    return {log.messages.begin() + static_cast<std::ptrdiff_t>(before), log.messages.end()};
  }
};

inline bool allZero(const std::vector<double>& v) {
  for (double x : v) {
    if (x != 0.0) return false;
  }
  return true;
}

}  // namespace tavrin::testing
