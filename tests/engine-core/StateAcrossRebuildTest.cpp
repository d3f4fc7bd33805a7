// State that nodes keep in the engine's state registry outlives a graph rebuild when the new nodes name
// the same identities, and does not outlive a new preparation. The counter holds one value a block, and
// a new root's first frame is silent, so the blocks are read at their second frame.
#include <gtest/gtest.h>

#include <vector>

#include "EngineHarness.h"
#include "StatefulFixture.h"

namespace tavrin::testing {
namespace {

class StateAcrossRebuild : public ::testing::Test {
protected:
    StateAcrossRebuild() : engine(2) { registerCounterKind(*engine.core.runtime, engine.core.stateRegistry); }

    // A counter node with `identity` played by root `rootId` on output `channel`.
    static std::vector<elem::js::Value> counter(double id, double identity, double rootId, double channel)
    {
        std::vector<elem::js::Value> batch = {op::create(id, "fixture.counter"),
                                              op::set(id, "identities", elem::js::Array{identity})};
        for (auto& e : EngineHarness::rootOf(rootId, id, channel))
            batch.push_back(e);
        batch.push_back(op::set(rootId, "fadeOutMs", 0.0));
        return batch;
    }

    static std::vector<elem::js::Value> activate(std::vector<elem::js::Value> batch, std::vector<double> roots)
    {
        batch.push_back(op::activate(std::move(roots)));
        batch.push_back(op::commit());
        return batch;
    }

    EngineHarness engine;
};

TEST_F(StateAcrossRebuild, ARebuiltNodeWithTheSameIdentityContinues)
{
    ASSERT_EQ(engine.apply(activate(counter(10, 42, 1, 0), {1})), 0);
    for (double expected : {1.0, 2.0, 3.0}) {
        engine.render();
        ASSERT_EQ(engine.out(0, 1), expected);
    }
    // The rebuild: a new node with a new id names identity 42 while the old one still plays.
    ASSERT_EQ(engine.apply(activate(counter(11, 42, 2, 1), {2})), 0);
    engine.render();
    EXPECT_EQ(engine.out(1, 1), 4.0) << "the new node continues from the old node's state";
    EXPECT_EQ(engine.out(0, 1), 0.0) << "the old root has faded out after the block's first sample";

    // Once the old root is silent it leaves the roots and gc removes the old node; the slot lives on.
    ASSERT_EQ(engine.apply(activate({}, {2})), 0);
    engine.render();
    auto const removed = engine.core.runtime->gc();
    EXPECT_TRUE(removed.count(10));
    EXPECT_TRUE(removed.count(1));
    engine.render();
    EXPECT_EQ(engine.out(1, 1), 6.0);
}

TEST_F(StateAcrossRebuild, ADifferentIdentityStartsAfresh)
{
    ASSERT_EQ(engine.apply(activate(counter(10, 42, 1, 0), {1})), 0);
    engine.render();
    engine.render();
    ASSERT_EQ(engine.apply(activate(counter(11, 43, 2, 1), {2})), 0);
    engine.render();
    EXPECT_EQ(engine.out(1, 1), 1.0);
}

TEST_F(StateAcrossRebuild, StateOfANodeAlreadyCollectedIsGone)
{
    ASSERT_EQ(engine.apply(activate(counter(10, 42, 1, 0), {1})), 0);
    engine.render();
    engine.render();
    ASSERT_EQ(engine.apply(activate({}, {})), 0);  // root 1 fades out at once
    engine.render();
    ASSERT_EQ(engine.apply(activate({}, {})), 0);
    engine.render();
    ASSERT_TRUE(engine.core.runtime->gc().count(10));
    ASSERT_EQ(engine.apply(activate(counter(11, 42, 2, 1), {2})), 0);
    engine.render();
    EXPECT_EQ(engine.out(1, 1), 1.0);
}

TEST_F(StateAcrossRebuild, UsersInOneBlockSeeThePreviousBlocksState)
{
    // Two nodes share identity 42 in one graph: both read what was written in the block before.
    auto batch = counter(10, 42, 1, 0);
    for (auto& e : counter(11, 42, 2, 1))
        batch.push_back(e);
    ASSERT_EQ(engine.apply(activate(batch, {1, 2})), 0);
    engine.render();
    EXPECT_EQ(engine.out(0, 1), 1.0);
    EXPECT_EQ(engine.out(1, 1), 1.0);
    engine.render();
    EXPECT_EQ(engine.out(0, 1), 2.0);
    EXPECT_EQ(engine.out(1, 1), 2.0);
}

TEST_F(StateAcrossRebuild, PreparingAgainDropsEveryState)
{
    ASSERT_EQ(engine.apply(activate(counter(10, 42, 1, 0), {1})), 0);
    engine.render();
    engine.render();
    engine.core.prepare(48000.0, 128);
    registerCounterKind(*engine.core.runtime, engine.core.stateRegistry);
    ASSERT_EQ(engine.apply(activate(counter(10, 42, 1, 0), {1})), 0);
    engine.render();
    EXPECT_EQ(engine.out(0, 1), 1.0);
}

} // namespace
} // namespace tavrin::testing
