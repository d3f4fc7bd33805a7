/*
 * Sends batches of graph instructions to the runtime through a RenderHarness and checks the return
 * code, the control-side state and the rendered samples. A batch is applied entry by entry and
 * stops at the first failure. Activation names the roots, a commit queues a render sequence, and
 * h.render() makes the rendering side adopt the newest queued one before samples are read with
 * h.out. Until a render happens, queued sequences pile up. The cases also cover what gc may take
 * away, and how shared resources are added and pruned.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "RenderHarness.h"
#include "engine/Runtime.h"

using namespace tavrin::fixtures;
namespace js = elem::js;
using Batch = std::vector<js::Value>;

namespace {

double const kNaN = std::numeric_limits<double>::quiet_NaN();

// A graph that every case starts from: root 1 (channel 0) takes const 2.
Batch baseGraph()
{
    // Nodes are created before the append that joins them, since an append naming a missing node
    // fails with code 2. The fade-in of 0 ms lets the tests compare exact levels from frame 1 on.
    return {op::create(1, "root"), op::set(1, "channel", 0), op::create(2, "fixture.const"),
            op::set(2, "value", 0.5), op::append(1, 2),
            op::set(1, "fadeInMs", 0.0)};
}

} // namespace

TEST(EngineBatch, ReturnCodesOfTheFirstFailingEntry)
{
    struct Case {
        char const* what;
        Batch batch;
        // Code of the first entry that fails, or 0 when the whole batch goes through.
        int code;
    };
    // The hand-built arrays bypass the op helpers to reach malformed shapes. Their first element
    // is the opcode: 0 creates, 2 appends, 3 sets a property, 4 activates roots. So 3.9 truncates
    // to 3 and sets the value of node 2. In the NaN case the following set on node 10 is the
    // proof: it would return 2 if the node had not been made.
    Case const cases[] = {
        {"an empty batch", {}, 0},
        {"unknown kind", {op::create(10, "nope")}, 1},
        {"kind names are exact", {op::create(10, "Root")}, 1},
        {"setProperty on a missing node", {op::set(99, "value", 1)}, 2},
        {"appendChild to a missing parent", {op::append(99, 2)}, 2},
        {"appendChild of a missing child", {op::append(1, 99)}, 2},
        {"activateRoots naming a missing node", {op::activate({1, 12345})}, 2},
        {"createNode with an existing id", {op::create(2, "fixture.gain")}, 3},
        {"an entry that is not an array", {js::Value(5)}, 8},
        {"an empty entry", {js::Value(js::Array{})}, 8},
        {"an opcode that is not a number", {js::Value(js::Array{"0", 10, "root"})}, 8},
        {"createNode with a string id", {js::Value(js::Array{0, "10", "root"})}, 8},
        {"createNode with a numeric kind", {js::Value(js::Array{0, 10, 3})}, 8},
        {"setProperty with a numeric key", {js::Value(js::Array{3, 2, 7, 1})}, 8},
        {"appendChild with a string channel", {js::Value(js::Array{2, 1, 2, "0"})}, 8},
        {"appendChild with a negative channel", {op::append(1, 2, -1)}, 8},
        {"appendChild with a channel past 65535", {op::append(1, 2, 65536)}, 8},
        {"activateRoots with a string id", {js::Value(js::Array{4, js::Array{"1"}})}, 8},
        {"activateRoots without an array", {js::Value(js::Array{4, 1})}, 8},
        {"a short createNode", {js::Value(js::Array{0, 10})}, 8},
        {"a short appendChild", {js::Value(js::Array{2, 1, 2})}, 8},
        {"a short setProperty", {js::Value(js::Array{3, 2, "value"})}, 8},
        {"a short activateRoots", {js::Value(js::Array{4})}, 8},
        {"a property setter's refusal passes through", {op::set(2, "value", "loud")}, 5},
        {"a root's fade must be finite", {op::set(1, "fadeOutMs", std::numeric_limits<double>::infinity())}, 6},
        {"a root cannot be a child", {op::create(3, "root"), op::append(2, 3)}, 7},
        {"opcode 1 is skipped", {js::Value(js::Array{1, "anything"})}, 0},
        {"unknown opcodes are skipped", {js::Value(js::Array{6}), js::Value(js::Array{-1, 1, 2})}, 0},
        {"opcodes past the 32-bit range are skipped", {js::Value(js::Array{2147483648.0 + 2}), js::Value(js::Array{-2147483648.0})}, 0},
        {"a NaN opcode creates a node", {js::Value(js::Array{kNaN, 10, "fixture.const"}), op::set(10, "value", 1)}, 0},
        {"a fractional opcode truncates", {js::Value(js::Array{3.9, 2, "value", 1})}, 0},
    };
    // Each case gets a new harness, because a batch that fails part way keeps its earlier entries
    // and would change the graph the next case starts from.
    for (auto const& c : cases) {
        RenderHarness h;
        ASSERT_EQ(h.apply(baseGraph()), 0);
        EXPECT_EQ(h.apply(c.batch), c.code) << c.what;
    }
}

TEST(EngineBatch, EntriesBeforeAFailureStayApplied)
{
    RenderHarness h;
    ASSERT_EQ(h.apply(baseGraph()), 0);
    // The second create reuses id 10 and fails with 3. The const made by the first entry must
    // survive it, and id 11, which comes after the failure, must not exist.
    EXPECT_EQ(h.apply({op::create(10, "fixture.const"), op::create(10, "fixture.gain"),
                       op::create(11, "fixture.const")}), 3);
    EXPECT_TRUE(h.node<ConstNode>(10));
    EXPECT_FALSE(h.runtime.nodes.count(11));
}

TEST(EngineBatch, ActivateRootsStopsAtAMissingIdAfterTellingEarlierRoots)
{
    RenderHarness h;
    ASSERT_EQ(h.apply(baseGraph()), 0);
    EXPECT_EQ(h.apply({op::activate({1, 12345})}), 2);
    // The set of active roots stays empty although root 1 was already told: its "active" property
    // below is true, and the false default would show if it had never been set.
    EXPECT_TRUE(h.runtime.rootIds.empty());
    EXPECT_TRUE(h.node<elem::RootNode<double>>(1)->getPropertyWithDefault<bool>("active", false));
}

TEST(EngineBatch, ActivateRootsIgnoresNodesThatAreNotRoots)
{
    RenderHarness h;
    ASSERT_EQ(h.apply(baseGraph()), 0);
    // Node 2 is a const. Naming it raises no error, unlike a missing id, but it is left out of the
    // active roots.
    EXPECT_EQ(h.apply({op::activate({2, 1}), op::commit()}), 0);
    EXPECT_EQ(h.runtime.rootIds, (std::set<elem::NodeId>{1}));
}

TEST(EngineBatch, CommitWithoutActivateRootsKeepsTheOldSequence)
{
    RenderHarness h;
    ASSERT_EQ(h.apply(baseGraph()), 0);
    ASSERT_EQ(h.apply({op::activate({1}), op::commit()}), 0);
    h.render();
    EXPECT_DOUBLE_EQ(h.out(0, 5), 0.5);

    // Root 3 with const 4, committed without activateRoots: nothing changes on the rendering side.
    ASSERT_EQ(h.apply({op::create(3, "root"), op::set(3, "channel", 0), op::create(4, "fixture.const"),
                       op::set(4, "value", 0.25),
                       op::set(3, "fadeInMs", 0), op::append(3, 4), op::commit()}), 0);
    // The new root was never activated, so the commit has nothing to push and the rendering side
    // keeps its old sequence.
    EXPECT_EQ(h.runtime.queuedSequences(), 0u);
    h.render();
    EXPECT_DOUBLE_EQ(h.out(0, 5), 0.5);

    // Both roots write to channel 0, where they add up: 0.5 + 0.25 = 0.75.
    ASSERT_EQ(h.apply({op::activate({1, 3}), op::commit()}), 0);
    h.render();
    EXPECT_DOUBLE_EQ(h.out(0, 5), 0.75);
}

TEST(EngineBatch, TwoCommitsAfterActivateRootsPushTwoSequencesAndTheSecondIsAdopted)
{
    RenderHarness h;
    // root 1 <- sum 5 <- const 2; the second commit also carries const 6 under the sum.
    ASSERT_EQ(h.apply(baseGraph()), 0);
    ASSERT_EQ(h.apply({op::create(5, "fixture.add"), op::create(6, "fixture.const"), op::set(6, "value", 2.0),
                       op::create(7, "root"), op::set(7, "channel", 0), op::set(7, "fadeInMs", 0),
                       op::append(7, 5), op::append(5, 2)}), 0);
    // Activation marks a change that both commits in this batch act on. The first sequence is
    // built with const 2 alone under the sum, the second after const 6 has joined it.
    ASSERT_EQ(h.apply({op::activate({7}), op::commit(), op::append(5, 6), op::commit()}), 0);
    EXPECT_EQ(h.runtime.queuedSequences(), 2u);
    h.render();
    EXPECT_EQ(h.runtime.queuedSequences(), 0u);
    // Adopting the second sequence gives 0.5 + 2.0 = 2.5; the first would have given 0.5.
    EXPECT_DOUBLE_EQ(h.out(0, 1), 2.5);  // the new root's first frame is silent
}

TEST(EngineBatch, The32ndQueuedSequenceIsNotLost)
{
    RenderHarness h;
    ASSERT_EQ(h.apply(baseGraph()), 0);
    // Nothing renders during this loop, so no sequence is taken out and 31 of them fill the queue.
    for (int i = 0; i < 31; ++i)
        ASSERT_EQ(h.apply({op::activate({1}), op::commit()}), 0) << i;
    EXPECT_EQ(h.runtime.queuedSequences(), 31u);
    EXPECT_FALSE(h.runtime.hasPendingCommit());

    // The 32nd does not fit: the batch still succeeds, but the commit stays pending.
    ASSERT_EQ(h.apply({op::set(2, "value", 0.125), op::create(8, "fixture.const"), op::set(8, "value", 4.0),
                       op::create(9, "fixture.add"), op::append(9, 8), op::create(11, "root"),
                       op::set(11, "channel", 0),
                       op::set(11, "fadeInMs", 0), op::append(11, 9), op::activate({1, 11}), op::commit()}),
              0);
    EXPECT_EQ(h.runtime.queuedSequences(), 31u);
    EXPECT_TRUE(h.runtime.hasPendingCommit());

    h.render();
    // Draws out all 31 sequences at once. Output is 0.125 and not the 0.5 of the base graph,
    // although the commit in that batch found no room: a property change reaches the shared node 2
    // directly, while a change of graph waits for a sequence.
    EXPECT_EQ(h.runtime.queuedSequences(), 0u);
    // The rendering thread adopted the newest that fitted: root 11 is not in it yet.
    EXPECT_DOUBLE_EQ(h.out(0, 1), 0.125);  // frame 0 of a new root is silent

    // gc must not take the new nodes that only the dropped commit named.
    auto removed = h.runtime.gc();
    EXPECT_FALSE(removed.count(8));
    EXPECT_FALSE(removed.count(9));
    EXPECT_FALSE(removed.count(11));

    // A later commit without activateRoots sends the graph the dropped one carried.
    ASSERT_EQ(h.apply({op::commit()}), 0);
    // The render has emptied the queue, so this commit fits and clears the pending mark.
    EXPECT_FALSE(h.runtime.hasPendingCommit());
    h.render();
    // Root 1 gives 0.125 and root 11 gives 4.0 through sum 9, together 4.125.
    EXPECT_DOUBLE_EQ(h.out(0, 1), 4.125);
}

TEST(EngineBatch, GcRemovesWhatNoSequenceHoldsInAscendingOrder)
{
    RenderHarness h;
    ASSERT_EQ(h.apply(baseGraph()), 0);
    ASSERT_EQ(h.apply({op::activate({1}), op::commit()}), 0);
    h.render();
    // None of these three nodes is reachable from an active root. Node 25 also reads the live node
    // 2, which gives node 2 a second outlet that gc has to take off again.
    ASSERT_EQ(h.apply({op::create(30, "fixture.const"), op::create(20, "fixture.const"), op::create(25, "fixture.gain"),
                       op::append(25, 20), op::append(25, 2)}), 0);
    auto removed = h.runtime.gc();
    EXPECT_EQ(removed, (std::set<elem::NodeId>{20, 25, 30}));
    EXPECT_EQ(h.runtime.nodes.size(), 2u);
    EXPECT_TRUE(h.runtime.nodes.count(1));
    EXPECT_TRUE(h.runtime.nodes.count(2));
    // A surviving child's outlet to a removed parent goes with it.
    ASSERT_EQ(h.runtime.nodes.at(2).outlets.size(), 1u);
    EXPECT_EQ(h.runtime.nodes.at(2).outlets[0].target, 1);
}

TEST(EngineBatch, GcKeepsAChildThatARenderedParentNames)
{
    RenderHarness h;
    ASSERT_EQ(h.apply({op::create(1, "root"), op::set(1, "channel", 0), op::set(1, "fadeInMs", 0),
                       op::create(5, "fixture.add"),
                       op::create(2, "fixture.const"), op::set(2, "value", 0.5), op::append(1, 5), op::append(5, 2),
                       op::activate({1}), op::commit()}), 0);
    h.render();
    // A new child of the rendered sum, committed without activateRoots: no sequence holds it yet.
    ASSERT_EQ(h.apply({op::create(6, "fixture.const"), op::set(6, "value", 1.0), op::append(5, 6), op::commit()}), 0);
    h.render();
    auto removed = h.runtime.gc();
    // Node 6 is in no sequence, yet the live sum 5 names it as an inlet. Removing it would leave
    // the next build looking up a node that is gone.
    EXPECT_FALSE(removed.count(6));
    EXPECT_TRUE(h.runtime.nodes.count(6));

    // The next build reads through the sum's inlets without trouble and renders the new child.
    ASSERT_EQ(h.apply({op::activate({1}), op::commit()}), 0);
    h.render();
    // The sum now reads both consts: 0.5 + 1.0 = 1.5.
    EXPECT_DOUBLE_EQ(h.out(0, 3), 1.5);
}

TEST(EngineBatch, AddSharedResourceNeverReplaces)
{
    RenderHarness h;
    EXPECT_TRUE(h.runtime.addSharedResource("a", std::make_unique<elem::AudioBufferResource>(std::vector<std::vector<float>>{{1, 2}})));
    // The name is taken, so the add is refused. The two samples read back below belong to the
    // first buffer; the refused one has a single sample.
    EXPECT_FALSE(h.runtime.addSharedResource("a", std::make_unique<elem::AudioBufferResource>(std::vector<std::vector<float>>{{3}})));
    auto r = h.runtime.resources.get("a");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->numSamples(), 2u);
    EXPECT_EQ(r->getChannelData(0)[1], 2.0f);
    EXPECT_TRUE(r->getChannelData(1).empty());
    EXPECT_EQ(h.runtime.resources.get("b"), nullptr);
    // Lets go of the test's own reference first, since prune keeps a resource that someone outside
    // the map still holds.
    r.reset();
    EXPECT_EQ(h.runtime.resources.prune(), (std::vector<std::string>{"a"}));
}
