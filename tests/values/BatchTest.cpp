// Instruction batches checked against the node graph, and the graph's own bookkeeping.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "binding/BindingError.h"
#include "binding/NodeGraph.h"

namespace tavrin::binding {
namespace {

namespace ev = elem::js;

// One row of the table: a graph to start from, a batch, and either the refusal's full message or
// the edges that come back. An Edge is written parent first, then child.
struct BatchCase {
  std::string name;
  std::vector<Edge> recorded;  // the graph before the batch
  ev::Value batch;
  std::string error;           // empty when the batch passes
  std::vector<Edge> edges;     // what a passing batch returns
};

// Takes doubles because ids reach the check as JavaScript numbers, and returns a Value so that a
// lone instruction in braces becomes an element of the batch.
ev::Value appendChildOp(double parent, double child, double channel = 0) { return ev::Array{2, parent, child, channel}; }

// Shared ending of the messages for node, parent, child and root ids; the row puts the
// instruction's index, its name and the offending operand in front.
const std::string kIdRangeMessage = " is not an integer from 0 to 2^53 - 1";

// Covers shape first, then operands, then cycles. The message for a cycle names the child of the
// edge that closes it: with 1-2 recorded, adding 3-1 and then 2-3 gives the loop 3, 1, 2, 3, so
// instruction 1 is blamed and node 3 named. A malformed instruction wins over a cycle that stands
// earlier in the batch, because shapes are checked through to the end before a cycle is reported.
// Indexes count from 0 and include instructions that add no edge, such as a commit.
std::vector<BatchCase> batchCases() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Doubles hold each integer up to here exactly, but 2^53 + 1 already rounds to a neighbour. The
  // largest id accepted is therefore one less, and the table tries both sides of that border.
  const double twoTo53 = 9007199254740992.0;
  return {
      {"EmptyBatch", {}, ev::Array{}, "", {}},
      {"CommitAlone", {}, ev::Array{ev::Value(ev::Array{5})}, "", {}},
      {"NotAnArray", {}, ev::Value(1), "the batch is not an array of instructions", {}},
      {"InstructionNotAnArray", {}, ev::Array{ev::Array{5}, 1}, "instruction 1 is not an array", {}},
      {"EmptyInstruction", {}, ev::Array{ev::Value(ev::Array{})}, "instruction 0 has no opcode", {}},
      {"OpcodeNotANumber", {}, ev::Array{ev::Value(ev::Array{"createNode"})}, "instruction 0 has no opcode", {}},
      {"OpcodeOne", {}, ev::Array{ev::Value(ev::Array{1, 3})}, "instruction 0 has an unknown opcode", {}},
      {"OpcodeHalf", {}, ev::Array{ev::Value(ev::Array{0.5})}, "instruction 0 has an unknown opcode", {}},
      {"OpcodeNaN", {}, ev::Array{ev::Value(ev::Array{nan})}, "instruction 0 has an unknown opcode", {}},
      {"OpcodeSix", {}, ev::Array{ev::Value(ev::Array{6})}, "instruction 0 has an unknown opcode", {}},
      {"CreateTooShort", {}, ev::Array{ev::Value(ev::Array{0, 3})}, "instruction 0 (createNode) takes 3 elements, not 2", {}},
      {"CommitTooLong", {}, ev::Array{ev::Value(ev::Array{5, 0})}, "instruction 0 (commitUpdates) takes 1 elements, not 2", {}},
      {"RootNegative", {}, ev::Array{ev::Value(ev::Array{4, ev::Array{7, -2}})},
       "instruction 0 (activateRoots): root 1" + kIdRangeMessage, {}},
      {"RootsNotAnArray", {}, ev::Array{ev::Value(ev::Array{4, 7})}, "instruction 0 (activateRoots): the roots are not an array", {}},
      {"NoRoots", {}, ev::Array{ev::Value(ev::Array{4, ev::Array{}})}, "", {}},
      {"NodeIdNegative", {}, ev::Array{ev::Value(ev::Array{0, -1, "sin"})}, "instruction 0 (createNode): the node id" + kIdRangeMessage, {}},
      {"NodeIdFraction", {}, ev::Array{ev::Value(ev::Array{0, 1.5, "sin"})}, "instruction 0 (createNode): the node id" + kIdRangeMessage, {}},
      {"NodeIdTwoTo53", {}, ev::Array{ev::Value(ev::Array{0, twoTo53, "sin"})}, "instruction 0 (createNode): the node id" + kIdRangeMessage, {}},
      {"NodeIdInfinity", {}, ev::Array{ev::Value(ev::Array{0, inf, "sin"})}, "instruction 0 (createNode): the node id" + kIdRangeMessage, {}},
      {"NodeIdLargest", {}, ev::Array{ev::Value(ev::Array{0, twoTo53 - 1, "sin"})}, "", {}},
      {"NodeIdNegativeZero", {}, ev::Array{ev::Value(ev::Array{0, -0.0, "sin"})}, "", {}},
      {"NodeTypeNotAString", {}, ev::Array{ev::Value(ev::Array{0, 1, 7})}, "instruction 0 (createNode): the node type is not a string", {}},
      {"PropertyNodeId", {}, ev::Array{ev::Value(ev::Array{3, nan, "gain", 1})}, "instruction 0 (setProperty): the node id" + kIdRangeMessage, {}},
      {"PropertyName", {}, ev::Array{ev::Value(ev::Array{3, 1, 2, 1})}, "instruction 0 (setProperty): the property name is not a string", {}},
      {"PropertyValueNotExamined", {}, ev::Array{ev::Value(ev::Array{3, 1, "gain", ev::Value()})}, "", {}},
      {"ParentId", {}, ev::Array{appendChildOp(-1, 2)}, "instruction 0 (appendChild): the parent id" + kIdRangeMessage, {}},
      {"ChildId", {}, ev::Array{ev::Value(ev::Array{2, 1, "2", 0})}, "instruction 0 (appendChild): the child id" + kIdRangeMessage, {}},
      {"OutputChannelPastTheLimit", {}, ev::Array{appendChildOp(1, 2, 65536)},
       "instruction 0 (appendChild): the output channel is not an integer from 0 to 65535", {}},
      {"OutputChannelAtTheLimit", {}, ev::Array{appendChildOp(1, 2, 65535)}, "", {{1, 2}}},
      {"SelfEdge", {}, ev::Array{appendChildOp(4, 4)}, "instruction 0 (appendChild): node 4 would become its own descendant", {}},
      {"TwoInstructionCycle", {}, ev::Array{ev::Array{5}, appendChildOp(1, 2), appendChildOp(2, 1)},
       "instruction 2 (appendChild): node 1 would become its own descendant", {}},
      {"CycleThroughRecordedEdge", {{1, 2}}, ev::Array{appendChildOp(3, 1), appendChildOp(2, 3)},
       "instruction 1 (appendChild): node 3 would become its own descendant", {}},
      {"HalfOfTheCycleAlonePasses", {{1, 2}}, ev::Array{appendChildOp(3, 1)}, "", {{3, 1}}},
      {"MalformedLaterInstructionBeforeAnEarlierCycle", {},
       ev::Array{appendChildOp(1, 1), ev::Array{5}, ev::Array{5}, ev::Array{5}, ev::Array{5}, ev::Array{0, -1, "sin"}},
       "instruction 5 (createNode): the node id" + kIdRangeMessage, {}},
      // The culprit is the first edge whose prefix cycles, found among later edges that cycle too.
      {"CulpritInTheMiddle", {},
       ev::Array{appendChildOp(100, 101), appendChildOp(101, 102), appendChildOp(102, 103), appendChildOp(103, 104), appendChildOp(104, 105),
                 ev::Array{5}, appendChildOp(105, 100), appendChildOp(100, 106), appendChildOp(106, 101), appendChildOp(104, 100)},
       "instruction 6 (appendChild): node 100 would become its own descendant", {}},
      {"DuplicateEdgesComeBackTwiceInOrder", {{1, 2}}, ev::Array{appendChildOp(1, 2), appendChildOp(0, 1), appendChildOp(1, 2)}, "",
       {{1, 2}, {0, 1}, {1, 2}}},
  };
}

// Both outcomes are checked in either branch: a batch that passes against expectation fails on the
// non-empty message, and one refused against expectation fails in the handler, where the message
// is compared with an empty string.
TEST(Batch, CasesPassWithTheirEdgesOrFailWithTheirMessage) {
  for (const BatchCase& c : batchCases()) {
    SCOPED_TRACE(c.name);
    NodeGraph graph;
    // Recorded edges go in without a check, so a row can set up the graph it needs directly.
    graph.add(c.recorded);
    try {
      // The edges come back in batch order with duplicates kept, and a recorded edge that the
      // batch repeats is among them.
      EXPECT_EQ(validateBatch(c.batch, graph), c.edges);
      EXPECT_EQ(c.error, "") << "passed";
    } catch (const BindingError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    // Checking a batch must not record it, whether it passes or not; the caller adds the returned
    // edges itself.
    EXPECT_EQ(graph.countEdges(), c.recorded.size());
  }
}

// Neither batch holds a cycle alone. The second is refused only because the first one's edges were
// added to the graph in between.
TEST(Batch, TheSecondOfTwoBatchesClosesTheCycle) {
  NodeGraph graph;
  graph.add(std::vector<Edge>{{1, 2}});
  // The graph now holds 1-2 and 3-1, so the edge 2-3 tried next would close the loop 2, 3, 1, 2.
  graph.add(validateBatch(ev::Array{appendChildOp(3, 1)}, graph));
  try {
    validateBatch(ev::Array{appendChildOp(2, 3)}, graph);
    ADD_FAILURE() << "passed";
  } catch (const BindingError& e) {
    EXPECT_STREQ(e.what(), "instruction 0 (appendChild): node 3 would become its own descendant");
  }
}

// children() tells two states apart: null for a node without an entry, and an empty list for a
// parent whose children have all been removed.
TEST(NodeGraph, DuplicateEdgesAreKeptAndRemovalKeepsTheEmptiedEntry) {
  NodeGraph graph;
  graph.add(std::vector<Edge>{{1, 2}});
  graph.add(std::vector<Edge>{{1, 2}, {1, 3}, {4, 2}});
  // One edge from the first call and three from the second; the repeated 1-2 counts again.
  EXPECT_EQ(graph.countEdges(), 4u);
  // Removing a node takes it out of its parents' lists, both copies under node 1 included. That
  // leaves 1-3 alone and an empty list under node 4.
  graph.remove({2});
  ASSERT_NE(graph.children(1), nullptr);
  EXPECT_EQ(*graph.children(1), std::vector<std::int64_t>{3});
  ASSERT_NE(graph.children(4), nullptr);
  EXPECT_TRUE(graph.children(4)->empty());
  // Here the removed node is itself a parent, so its entry goes too, and with it the last edge,
  // 1-3.
  graph.remove({1});
  EXPECT_EQ(graph.children(1), nullptr);
  EXPECT_EQ(graph.countEdges(), 0u);
  // Once removed, node 2 may become an ancestor of its old parent.
  EXPECT_FALSE(graph.wouldCycle(std::vector<Edge>{{2, 4}}));
}

// A search that called itself for each node could need a million nested calls on this chain and
// overflow the stack, so wouldCycle has to keep its pending nodes elsewhere.
TEST(NodeGraph, AMillionEdgeChainIsSearchedWithoutTheCallStack) {
  constexpr std::int64_t kLength = 1000000;
  std::vector<Edge> chain;
  chain.reserve(kLength);
  for (std::int64_t i = 0; i < kLength; ++i) chain.push_back({i, i + 1});
  NodeGraph graph;
  graph.add(chain);
  // The parent is a new node above the head of the chain, so there is no cycle, and the long chain
  // must not be mistaken for one.
  EXPECT_FALSE(graph.wouldCycle(std::vector<Edge>{{kLength + 1, 0}}));
  try {
    // The chain ends at node 1000000, so an edge from there back to node 0 closes a loop through
    // all of it.
    validateBatch(ev::Array{appendChildOp(static_cast<double>(kLength), 0)}, graph);
    ADD_FAILURE() << "passed";
  } catch (const BindingError& e) {
    EXPECT_STREQ(e.what(), "instruction 0 (appendChild): node 0 would become its own descendant");
  }
}

// Past the time limit the check gives up within one look's work, whether it walks the batch's instructions
// or the graph.
TEST(Batch, TheCheckStopsAtTheTimeLimit) {
  constexpr std::int64_t kLength = 1000000;
  std::vector<Edge> chain;
  for (std::int64_t i = 0; i < kLength; ++i) chain.push_back({i, i + 1});
  NodeGraph graph;
  graph.add(chain);
  // One instruction over the long chain: nearly all the work is the walk through the graph.
  ev::Array closing{appendChildOp(static_cast<double>(kLength), 0)};
  // The opposite case: 200000 commits add no edge, so the time goes into walking the instructions.
  ev::Array many;
  for (int i = 0; i < 200000; ++i) many.push_back(ev::Array{5.0});
  for (const ev::Array* batch : {&closing, &many}) {
    int looks = 0;
    // The callback answers whether the time is up: no at the first look, yes from the second on.
    // Counting looks in place of reading a clock makes the test independent of the machine's
    // speed.
    CostMeter meter([&looks] { return ++looks > 1; });
    try {
      validateBatch(*batch, graph, &meter);
      ADD_FAILURE() << "passed";
    } catch (const BindingError& e) {
      EXPECT_STREQ(e.what(), kBatchCheckStopped);
    }
    // Exactly two means that the check looked again during its work and stopped at the first yes.
    // Fewer would mean that it hardly looks, more that it ignored the answer.
    EXPECT_EQ(looks, 2) << "the check went on looking after the time was up";
  }
}

}  // namespace
}  // namespace tavrin::binding
