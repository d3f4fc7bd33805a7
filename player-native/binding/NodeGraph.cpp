/*
 * Checks a batch of engine instructions before use and keeps the parent-child edges needed to
 * refuse cycles. validateBatch() tests the shape of each instruction, gathers the edges of the
 * appendChild ones and asks the graph whether they would close a cycle together with those already
 * recorded. It changes nothing in the graph: the caller gets the edges back and records them with
 * add(). An optional meter is charged along the way, so a large batch or graph can be stopped by
 * time.
 */
#include "binding/NodeGraph.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "binding/BindingError.h"

namespace tavrin::binding {

namespace {

namespace js = elem::js;

// Up to this bound a double holds each integer exactly; beyond it neighbours merge, as 2^53 + 1
// rounds to 2^53, and two ids could become one.
constexpr double kMaxNodeId = 9007199254740991.0;  // 2^53 - 1
constexpr double kMaxOutputChannel = 65535.0;
constexpr const char* kIdRange = " is not an integer from 0 to 2^53 - 1";

struct Opcode {
  double code;
  const char* name;
  // Counts the whole instruction, opcode included: appendChild has 4, its opcode, parent, child
  // and output channel.
  std::size_t elements;
};

constexpr Opcode kOpcodes[] = {
    {0, "createNode", 3}, {2, "appendChild", 4}, {3, "setProperty", 4}, {4, "activateRoots", 2}, {5, "commitUpdates", 1},
};

// Not NaN, within 0..limit, and whole; the infinities fail the range.
bool isIntegerUpTo(const js::Value& value, double limit) {
  if (!value.isNumber()) return false;
  const double n = value.getNumber();
  return n >= 0.0 && n <= limit && n == std::trunc(n);
}

std::string describe(std::size_t index, const char* name) {
  return "instruction " + std::to_string(index) + " (" + name + ")";
}

std::string describeNode(std::int64_t id) { return "node " + std::to_string(id); }

// Call only after isIntegerUpTo() has accepted the value; the cast is then exact.
std::int64_t nodeId(const js::Value& value) { return static_cast<std::int64_t>(value.getNumber()); }

}  // namespace

// ---- NodeGraph -------------------------------------------------------------------------------------

const std::vector<std::int64_t>* NodeGraph::children(std::int64_t parent) const {
  const auto it = children_.find(parent);
  return it == children_.end() ? nullptr : &it->second;
}

// Depth-first search with its own stack, so a deep graph cannot exhaust the thread's. It starts
// only from parents that gain an edge, since a cycle closed by the new edges passes through one of
// them. With 1→2 and 2→3 recorded, adding 3→1 walks 3, 1, 2 and meets 3 again while it is still on
// the path.
bool NodeGraph::wouldCycle(std::span<const Edge> edges, CostMeter* meter) const {
  if (edges.empty()) return false;
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> added;
  added.reserve(edges.size());
  for (const Edge& edge : edges) added[edge.parent].push_back(edge.child);

  constexpr std::uint8_t kOnPath = 0;
  constexpr std::uint8_t kFinished = 1;
  std::unordered_map<std::int64_t, std::uint8_t> colour;
  colour.reserve(children_.size() + added.size());

  // A node's children are its recorded ones followed by the added ones.
  struct Frame {
    std::int64_t node;
    std::size_t next;
    const std::vector<std::int64_t>* recorded;
    const std::vector<std::int64_t>* extra;
  };
  // Frames point into added and children_, so neither may change during the walk.
  auto frameOf = [&](std::int64_t node) {
    const auto extra = added.find(node);
    return Frame{node, 0, children(node), extra == added.end() ? nullptr : &extra->second};
  };

  std::vector<Frame> stack;
  for (const auto& start : added) {
    if (colour.contains(start.first)) continue;
    colour.emplace(start.first, kOnPath);
    stack.push_back(frameOf(start.first));
    while (!stack.empty()) {
      Frame& top = stack.back();
      const std::size_t recordedCount = top.recorded ? top.recorded->size() : 0;
      const std::size_t extraCount = top.extra ? top.extra->size() : 0;
      if (top.next >= recordedCount + extraCount) {
        // Finished means that nothing below this node leads to a cycle. Reaching it again by
        // another route, as node 4 in 1→2→4 and 1→3→4, is then harmless and not walked twice.
        colour[top.node] = kFinished;
        stack.pop_back();
        continue;
      }
      if (meter && meter->charge()) throw BindingError(kBatchCheckStopped);
      // Advanced before descending, so that this frame resumes at its next child once the child's
      // frame is popped.
      const std::size_t i = top.next++;
      // One index runs over both lists: with 2 recorded children and 1 added, i = 2 reads the
      // first added one.
      const std::int64_t child = i < recordedCount ? (*top.recorded)[i] : (*top.extra)[i - recordedCount];
      const auto seen = colour.find(child);
      if (seen != colour.end()) {
        if (seen->second == kOnPath) return true;
        continue;
      }
      colour.emplace(child, kOnPath);
      stack.push_back(frameOf(child));  // `top` is not used past this point
    }
  }
  return false;
}

void NodeGraph::add(std::span<const Edge> edges) {
  for (const Edge& edge : edges) children_[edge.parent].push_back(edge.child);
}

void NodeGraph::remove(const std::set<std::int64_t>& ids) {
  for (std::int64_t id : ids) children_.erase(id);
  // Ids can occur in any remaining list, so all of them are swept. A list emptied this way keeps
  // its entry, and children() then returns an empty list, not null.
  for (auto& [parent, list] : children_) {
    std::erase_if(list, [&](std::int64_t child) { return ids.contains(child); });
  }
}

std::size_t NodeGraph::countEdges() const {
  std::size_t count = 0;
  for (const auto& entry : children_) count += entry.second.size();
  return count;
}

// ---- validateBatch -----------------------------------------------------------------------------------

std::vector<Edge> validateBatch(const elem::js::Value& batch, const NodeGraph& graph, CostMeter* meter) {
  if (!batch.isArray()) throw BindingError("the batch is not an array of instructions");
  const js::Array& instructions = batch.getArray();
  std::vector<Edge> edges;
  std::vector<std::size_t> madeBy;  // the instruction of each edge, for the message

  for (std::size_t i = 0; i < instructions.size(); ++i) {
    if (meter && meter->charge()) throw BindingError(kBatchCheckStopped);
    const js::Value& instruction = instructions[i];
    const auto plain = [i](const char* what) { return BindingError("instruction " + std::to_string(i) + what); };
    if (!instruction.isArray()) throw plain(" is not an array");
    const js::Array& parts = instruction.getArray();
    if (parts.empty() || !parts[0].isNumber()) throw plain(" has no opcode");
    const double code = parts[0].getNumber();
    const Opcode* op = std::find_if(std::begin(kOpcodes), std::end(kOpcodes), [&](const Opcode& o) { return o.code == code; });
    if (op == std::end(kOpcodes)) throw plain(" has an unknown opcode");
    // Messages are made only when an instruction fails.
    const auto named = [&](const std::string& what) { return BindingError(describe(i, op->name) + what); };
    // The count is settled before the cases below index parts[1] to parts[3]; they rely on it.
    if (parts.size() != op->elements) {
      throw named(" takes " + std::to_string(op->elements) + " elements, not " + std::to_string(parts.size()));
    }
    // The code equals one in the table, so the cast loses nothing and each case label matches a
    // table entry.
    switch (static_cast<int>(code)) {
      case 0:
        if (!isIntegerUpTo(parts[1], kMaxNodeId)) throw named(std::string(": the node id") + kIdRange);
        if (!parts[2].isString()) throw named(": the node type is not a string");
        break;
      case 3:
        if (!isIntegerUpTo(parts[1], kMaxNodeId)) throw named(std::string(": the node id") + kIdRange);
        if (!parts[2].isString()) throw named(": the property name is not a string");
        break;
      case 2:
        if (!isIntegerUpTo(parts[1], kMaxNodeId)) throw named(std::string(": the parent id") + kIdRange);
        if (!isIntegerUpTo(parts[2], kMaxNodeId)) throw named(std::string(": the child id") + kIdRange);
        if (!isIntegerUpTo(parts[3], kMaxOutputChannel)) {
          throw named(": the output channel is not an integer from 0 to " +
                             std::to_string(static_cast<int>(kMaxOutputChannel)));
        }
        // The output channel is checked but left out of the edge, as it does not matter for
        // cycles. Two connections between the same nodes give two equal edges.
        edges.push_back({nodeId(parts[1]), nodeId(parts[2])});
        madeBy.push_back(i);
        break;
      case 4: {
        if (!parts[1].isArray()) throw named(": the roots are not an array");
        const js::Array& roots = parts[1].getArray();
        for (std::size_t j = 0; j < roots.size(); ++j) {
          if (!isIntegerUpTo(roots[j], kMaxNodeId)) throw named(": root " + std::to_string(j) + kIdRange);
        }
        break;
      }
      default: break;  // commitUpdates
    }
  }

  if (!edges.empty() && graph.wouldCycle(edges, meter)) {
    // The smallest prefix that cycles: every longer prefix cycles too, so halve the interval.
    std::size_t low = 0;
    // The full list is known to cycle, so the answer is at most the last edge. With 4 edges where
    // the third closes the cycle, the prefix of 2 passes and low becomes 2, the prefix of 3 cycles
    // and high becomes 2, and edge 2 is named through madeBy.
    std::size_t high = edges.size() - 1;
    while (low < high) {
      const std::size_t mid = low + (high - low) / 2;
      if (graph.wouldCycle(std::span<const Edge>(edges.data(), mid + 1), meter)) {
        high = mid;
      } else {
        low = mid + 1;
      }
    }
    throw BindingError(describe(madeBy[low], "appendChild") + ": " + describeNode(edges[low].child) +
                       " would become its own descendant");
  }
  return edges;
}

}  // namespace tavrin::binding
