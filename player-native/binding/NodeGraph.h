#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include <elem/Value.h>

#include "runtime/CostMeter.h"

// The binding's own record of an engine's parent-child edges, kept for the cycle test alone, and the
// check of instruction batches against it. JS thread only.
namespace tavrin::binding {

using player::CostMeter;

struct Edge {
  std::int64_t parent = 0;
  std::int64_t child = 0;
  bool operator==(const Edge&) const = default;
};

class NodeGraph {
 public:
  // True when the recorded edges together with `edges` contain a cycle. Each edge walked is charged to
  // `meter` (may be null); once its time is up the walk throws a BindingError.
  bool wouldCycle(std::span<const Edge> edges, CostMeter* meter = nullptr) const;
  // Appends each edge's child to its parent's list, in order; no test, no deduplication.
  void add(std::span<const Edge> edges);
  // Drops the entries of every parent in `ids`, then every occurrence of those ids among the children.
  void remove(const std::set<std::int64_t>& ids);
  // Recorded edges, duplicates included.
  std::size_t countEdges() const;

  // The recorded children of a parent, in the order they were added; null when it has no entry.
  const std::vector<std::int64_t>* children(std::int64_t parent) const;

 private:
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> children_;
};

// Checks a batch instruction by instruction, then refuses it when its edges would close a cycle in
// `graph`. Returns the batch's edges in batch order, or throws a BindingError naming the instruction, or
// one saying the check stopped once `meter`'s time is up.
std::vector<Edge> validateBatch(const elem::js::Value& batch, const NodeGraph& graph, CostMeter* meter = nullptr);

inline constexpr const char* kBatchCheckStopped = "the batch's check stopped at the time limit";

}  // namespace tavrin::binding
