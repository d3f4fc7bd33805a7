/*
 * Checks how the two pools hand out audio buffers and event lists while a sequence is built. A
 * node first consumes what its children produced, then a buffer whose readers are all served
 * becomes free for a later node. The float pool counts reads per connection, the event pool counts
 * distinct parents. Consuming something that is not assigned throws.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/BlockEventsBufferPool.h"
#include "engine/FloatBufferPool.h"

using elem::InletConnection;
using elem::OutletConnection;

TEST(EngineFloatBufferPool, EveryChannelUpToTheHighestReadGetsABuffer)
{
    elem::FloatBufferPool<double> pool(128);
    // Readers exist on channels 0 and 3 only, yet the result is indexed by channel, so it has 3 +
    // 1 = 4 entries.
    auto outputs = pool.produce(1, {OutletConnection{10, 0}, OutletConnection{11, 3}});
    ASSERT_EQ(outputs.size(), 4u);
    for (auto* b : outputs)
        EXPECT_NE(b, nullptr);
    // Channels 1 and 2 have no reader and stay assigned for the whole sequence.
    EXPECT_EQ(pool.find(1, 1), outputs[1]);
    EXPECT_EQ(pool.find(1, 2), outputs[2]);
    // A node that nobody reads still needs somewhere to write, so it gets one buffer.
    auto leaf = pool.produce(2, {});
    EXPECT_EQ(leaf.size(), 1u);
}

TEST(EngineFloatBufferPool, ABufferIsFreedAfterItsLastReaderAndReusedFirst)
{
    elem::FloatBufferPool<double> pool(128);
    // The same parent reads channel 0 twice. That counts as two reads, so the buffer must outlive
    // the first consume and is freed by the second.
    auto child = pool.produce(1, {OutletConnection{5, 0}, OutletConnection{5, 0}});
    auto parentOut = pool.produce(5, {OutletConnection{9, 0}});
    auto first = pool.consume({InletConnection{1, 0}});
    EXPECT_EQ(first[0], child[0]);
    EXPECT_EQ(pool.find(1, 0), child[0]);
    auto second = pool.consume({InletConnection{1, 0}});
    EXPECT_EQ(second[0], child[0]);
    EXPECT_EQ(pool.find(1, 0), nullptr);
    // The freed buffer is the next one handed out.
    auto next = pool.produce(7, {});
    EXPECT_EQ(next[0], child[0]);
    // Three produce calls needed just two buffers, because the third took over the freed one.
    EXPECT_EQ(pool.buffersMade(), 2u);
    EXPECT_THROW(pool.consume({InletConnection{1, 0}}), std::out_of_range);
    (void)parentOut;
}

TEST(EngineBlockEventsBufferPool, AListIsSharedByDistinctParentsAndConsumedInIdOrder)
{
    elem::BlockEventsBufferPool pool;
    auto* a = pool.produce(20, {OutletConnection{30, 0}, OutletConnection{30, 1}, OutletConnection{31, 0}});
    auto* b = pool.produce(10, {OutletConnection{30, 0}});
    EXPECT_NE(a, b);
    // Three connections lead to two children, so two lists come back. Child 10 comes first by id,
    // although it was produced second and named second. The two channels of child 20 count as one
    // use by this parent.
    auto forParent = pool.consume({InletConnection{20, 0}, InletConnection{10, 0}, InletConnection{20, 1}});
    ASSERT_EQ(forParent.size(), 2u);
    EXPECT_EQ(forParent[0].get(), b);
    EXPECT_EQ(forParent[1].get(), a);
    // List 10 had one parent and is free again; list 20 waits for parent 31.
    EXPECT_EQ(pool.produce(40, {}), b);
    auto forOther = pool.consume({InletConnection{20, 0}});
    ASSERT_EQ(forOther.size(), 1u);
    EXPECT_EQ(forOther[0].get(), a);
    EXPECT_EQ(pool.produce(41, {}), a);
    EXPECT_EQ(pool.listsMade(), 2u);
    EXPECT_TRUE(pool.consume({}).empty());
    EXPECT_THROW(pool.consume({InletConnection{99, 0}}), std::out_of_range);
}
