// An engine core with one kernel node under test, driven as the host drives it: instruction batches on
// the control side, the test's signals copied into the engine's input channels before every block.
// The node is node 2 on output 0; "in" nodes 101, 102, ... read input channels 0, 1, ... and are its
// children in that order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "EngineHarness.h"
#include "NodeRig.h"

namespace tavrin::testing {

using Prop = std::pair<std::string, js::Value>;

// The "error" events of one drain, as (message, source).
using Reports = std::vector<std::pair<std::string, std::string>>;

struct KernelEngine {
  static constexpr std::size_t kBlock = EngineHarness::blockSize;
  static constexpr double kNode = 2;
  static constexpr double kRoot = 1;

  EngineHarness engine;
  std::size_t children;
  bool rootSounding = false;

  explicit KernelEngine(std::size_t childCount, std::uint64_t outputs = 1)
      : engine(outputs, childCount), children(childCount) {}

  // Node 2 of `kind` with its properties, its children and its root. A new root's first frame is
  // silent, so the root is brought to full gain over one block before the node joins it: the node's
  // first sample is heard.
  int build(const char* kind, const std::vector<Prop>& props) {
    if (!rootSounding) {
      std::vector<js::Value> root = EngineHarness::rootOf(kRoot, kNode);
      root.pop_back();
      root.insert(root.end(), {op::activate({kRoot}), op::commit()});
      if (const int code = engine.apply(root); code != 0) return code;
      engine.render();
      rootSounding = true;
    }
    std::vector<js::Value> batch = {op::create(kNode, kind)};
    for (const auto& [key, value] : props) batch.push_back(op::set(kNode, key.c_str(), value));
    for (std::size_t c = 0; c < children; ++c) {
      const double id = 101 + double(c);
      batch.insert(batch.end(), {op::create(id, "in"), op::set(id, "channel", double(c)), op::append(kNode, id)});
    }
    batch.insert(batch.end(), {op::append(kRoot, kNode), op::activate({kRoot}), op::commit()});
    return engine.apply(batch);
  }

  int set(const std::vector<Prop>& props) {
    std::vector<js::Value> batch;
    for (const auto& [key, value] : props) batch.push_back(op::set(kNode, key.c_str(), value));
    return engine.apply(batch);
  }

  // Renders n samples block by block; input c carries signals[c] from the first sample on and zeros past
  // its end.
  std::vector<double> play(const std::vector<std::vector<double>>& signals, std::size_t n) {
    std::vector<double> out;
    for (std::size_t start = 0; start < n; start += kBlock) {
      for (std::size_t c = 0; c < children; ++c) {
        double* in = engine.core.channelPointers[c];
        std::fill_n(in, kBlock, 0.0);
        const auto& signal = c < signals.size() ? signals[c] : std::vector<double>{};
        for (std::size_t i = start; i < std::min(start + kBlock, signal.size()); ++i) in[i - start] = signal[i];
      }
      engine.render();
      const auto block = engine.output(0);
      out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(std::min(kBlock, n - start)));
    }
    return out;
  }

  Reports drain() {
    Reports reports;
    for (const auto& event : engine.drain()) {
      if (event.type != "error") continue;
      const auto& object = event.payload.getObject();
      reports.emplace_back(object.at("message").getString(), object.at("source").getString());
    }
    return reports;
  }
};

}  // namespace tavrin::testing
