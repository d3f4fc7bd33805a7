/*
 * Checks the containers the engine builds on: the single-writer queue, the reference-counted pool,
 * the hand-over made for passing objects to the rendering side, the small vector, the memory pool
 * and the shared resource map. The tests run on one thread, so they pin down order, capacity and
 * ownership rather than timing. Several of these types treat an object as free once nobody but the
 * container holds it, which is why the tests reset or keep pointers at exact points.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "choc/containers/SmallVector.h"
#include "choc/memory/Pool.h"
#include "elem/PooledHandOver.h"
#include "elem/RefCountedPool.h"
#include "elem/SharedResource.h"
#include "elem/SingleWriterSingleReaderQueue.h"

TEST(EngineQueue, ThirtyTwoSlotsHoldThirtyOneEntriesInOrder)
{
    elem::SingleWriterSingleReaderQueue<int> queue(32);
    EXPECT_EQ(queue.slotCount(), 32u);
    for (int i = 0; i < 31; ++i)
        ASSERT_TRUE(queue.push(i)) << i;
    // The queue holds one entry fewer than it has slots, so the 32nd push is refused.
    EXPECT_FALSE(queue.push(31));
    EXPECT_EQ(queue.size(), 31u);
    int v = -1;
    for (int i = 0; i < 31; ++i) {
        ASSERT_TRUE(queue.pop(v));
        EXPECT_EQ(v, i);
    }
    EXPECT_FALSE(queue.pop(v));
    EXPECT_EQ(queue.size(), 0u);
}

TEST(EngineQueue, SlotCountsRoundUpToAPowerOfTwo)
{
    struct Case {
        std::size_t asked, slots;
    };
    // Two slots are the minimum, as a queue with one slot could hold nothing. Exact powers such as
    // 8 and 256 stay as asked, while 9 goes up to 16.
    for (auto c : {Case{0, 2}, Case{1, 2}, Case{7, 8}, Case{8, 8}, Case{9, 16}, Case{255, 256}, Case{256, 256}})
        EXPECT_EQ(elem::SingleWriterSingleReaderQueue<int>(c.asked).slotCount(), c.slots) << c.asked;
}

TEST(EngineQueue, AFullQueueLeavesTheRefusedValueWithTheWriter)
{
    elem::SingleWriterSingleReaderQueue<std::shared_ptr<int>> queue(2);
    auto first = std::make_shared<int>(1);
    auto second = std::make_shared<int>(2);
    EXPECT_TRUE(queue.push(std::move(first)));
    // Two slots hold one entry, so this push fails. It must not move from its argument: the writer
    // still owns the value and could try again.
    EXPECT_FALSE(queue.push(std::move(second)));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 2);
    std::shared_ptr<int> out;
    ASSERT_TRUE(queue.pop(out));
    EXPECT_EQ(*out, 1);
    // The popped slot holds no reference any more.
    EXPECT_EQ(out.use_count(), 1);
}

TEST(EngineQueue, IndicesWrapAroundManyTimes)
{
    elem::SingleWriterSingleReaderQueue<int> queue(8);
    int expected = 0, next = 0, v = 0;
    // Eight slots take seven entries per round, so 700 pass through in all and the positions wrap
    // more than 80 times. Starting each round at a different slot also tests the full and empty
    // checks at every position.
    for (int round = 0; round < 100; ++round) {
        while (queue.push(next))
            ++next;
        while (queue.pop(v))
            ASSERT_EQ(v, expected++);
    }
    EXPECT_EQ(expected, next);
}

TEST(EngineRefCountedPool, ReusesWhatOnlyThePoolHoldsAndGrowsOtherwise)
{
    int made = 0;
    // The factory numbers the objects it makes, so a value tells whether an object is new or
    // reused.
    elem::RefCountedPool<int> pool(2, [&] { return std::make_shared<int>(++made); });
    EXPECT_EQ(pool.size(), 2u);
    auto a = pool.allocate();
    auto b = pool.allocate();
    EXPECT_NE(a, b);
    // One reference is the pool's and one the caller's. A count of one therefore marks an object
    // as free.
    EXPECT_EQ(a.use_count(), 2);
    // Both objects are held. This call returns null instead of growing, while allocate() makes a
    // third.
    EXPECT_EQ(pool.allocateAvailable(), nullptr);
    auto c = pool.allocate();
    EXPECT_EQ(*c, 3);
    EXPECT_EQ(pool.size(), 3u);
    a.reset();
    // Object 1 is the sole free one after the reset, so it comes back and the size stays 3.
    auto again = pool.allocate();
    EXPECT_EQ(*again, 1);
    EXPECT_EQ(pool.size(), 3u);

    int free = 0;
    b.reset();
    pool.forEachFree([&](int&) { ++free; });
    EXPECT_EQ(free, 1);
}

// Only the newest object waits on the control side: with two already in the ring, a third and then a
// fourth stay staged (the fourth replacing the third), the staged one is not free to reuse, and the
// rendering thread ends on the newest, "none" included.
TEST(EnginePooledHandOver, OnlyTheNewestWaitsAndTheRenderingSideAdoptsTheNewest)
{
    elem::PooledHandOver<int> handOver(1, 8, 2);
    auto publishValue = [&](int v) {
        // The object is filled in before it is published, since afterwards the rendering side may
        // read it.
        auto object = handOver.prepare();
        *object = v;
        handOver.publish(std::move(object));
    };
    publishValue(1);
    publishValue(2);
    EXPECT_EQ(handOver.queued(), 2u);
    EXPECT_FALSE(handOver.hasPending());
    publishValue(3);
    publishValue(4);
    EXPECT_EQ(handOver.queued(), 2u);
    ASSERT_TRUE(handOver.hasPending());
    EXPECT_EQ(*handOver.stagedObject(), 4);
    int freeSeen = 0;
    // Meeting the staged value 4 adds 100, other free objects add 1 each, so a sum below 100 means
    // the staged one was not visited.
    handOver.forEachFree([&](int& v) { freeSeen += v == 4 ? 100 : 1; });
    EXPECT_LT(freeSeen, 100);  // the staged object is not handed out as free

    // Takes both queued objects and stays on the newer one, which makes room in the ring. The
    // first flush can then move the staged 4 across; the second finds nothing staged and returns
    // false.
    EXPECT_EQ(*handOver.adopt(), 2);
    EXPECT_TRUE(handOver.flush());
    EXPECT_FALSE(handOver.flush());
    EXPECT_EQ(*handOver.adopt(), 4);
    EXPECT_EQ(*handOver.adopted(), 4);

    // Publishing null is a real change, to having no object. The changed flag is needed to tell it
    // from a call that found nothing new, as both return null here.
    handOver.publish(nullptr);
    bool changed = false;
    EXPECT_EQ(handOver.adopt(&changed), nullptr);
    EXPECT_TRUE(changed);
    // Nothing new: the rendering side keeps what it has.
    EXPECT_EQ(handOver.adopt(&changed), nullptr);
    EXPECT_FALSE(changed);
    publishValue(5);
    handOver.discardStaged();  // nothing was staged: the ring had room
    EXPECT_EQ(*handOver.adopt(), 5);
}

TEST(EngineSmallVector, StaysInlineUpToItsSizeThenMovesToTheHeap)
{
    choc::SmallVector<int, 4> v;
    for (int i = 0; i < 4; ++i)
        v.push_back(i);
    EXPECT_FALSE(v.isOnHeap());
    v.push_back(4);
    EXPECT_TRUE(v.isOnHeap());
    // The copy is taken before the move, and both must end up with all five heap-stored values.
    auto copy = v;
    auto moved = std::move(v);
    ASSERT_EQ(copy.size(), 5u);
    ASSERT_EQ(moved.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(copy[i], i);
        EXPECT_EQ(moved[i], i);
    }
    EXPECT_THROW(copy.at(5), std::out_of_range);
}

TEST(EngineMemoryPool, ObjectsAreZeroFilledAndDestroyedAtReset)
{
    // Counts destructor runs through a pointer, as the objects themselves are gone after the
    // reset. The counter is declared before the pool and so outlives it.
    struct Counted {
        int* destroyed;
        explicit Counted(int* d) : destroyed(d) {}
        ~Counted() { ++*destroyed; }
    };
    int destroyed = 0;
    choc::memory::Pool pool(256);
    for (int i = 0; i < 50; ++i) {
        auto& c = pool.allocate<Counted>(&destroyed);
        EXPECT_EQ(c.destroyed, &destroyed);
    }
    auto* samples = pool.allocateArray<double>(1000);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(samples[i], 0.0);
    // Dirties the memory first; without this the check after the reset could pass on memory that
    // had never been written.
    for (int i = 0; i < 1000; ++i)
        samples[i] = 1.0;
    pool.reset();
    EXPECT_EQ(destroyed, 50);
    // Memory kept across a reset comes back zero-filled too.
    auto* again = pool.allocateArray<double>(1000);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(again[i], 0.0);
    pool.release();
}

TEST(EngineSharedResource, ChannelsReadTheFirstChannelsLengthAndMissingChannelsReadEmpty)
{
    // Channel 0 sets the length to 3. Channel 1 has one sample and is padded with zeros, channel 2
    // has four and is cut to three.
    elem::AudioBufferResource buffer({{1, 2, 3}, {4}, {5, 6, 7, 8}});
    EXPECT_EQ(buffer.numChannels(), 3u);
    EXPECT_EQ(buffer.numSamples(), 3u);
    auto second = buffer.getChannelData(1);
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[0], 4.0f);
    EXPECT_EQ(second[2], 0.0f);
    EXPECT_EQ(buffer.getChannelData(2).size(), 3u);
    EXPECT_TRUE(buffer.getChannelData(3).empty());

    float const samples[] = {0.5f, 0.25f};
    elem::AudioBufferResource mono(samples, 2);
    EXPECT_EQ(mono.numChannels(), 1u);
    EXPECT_EQ(mono.getChannelData(0)[1], 0.25f);
    // No samples still means one channel, of length 0.
    elem::AudioBufferResource empty(nullptr, 0);
    EXPECT_EQ(empty.numChannels(), 1u);
    EXPECT_EQ(empty.numSamples(), 0u);
}

TEST(EngineSharedResource, PruneRemovesOnlyWhatNobodyElseHolds)
{
    elem::SharedResourceMap map;
    EXPECT_TRUE(map.add("a", std::make_shared<elem::AudioBufferResource>(std::vector<std::vector<float>>{{1}})));
    EXPECT_TRUE(map.add("b", std::make_shared<elem::AudioBufferResource>(std::vector<std::vector<float>>{{2}})));
    EXPECT_FALSE(map.add("a", std::make_shared<elem::AudioBufferResource>(std::vector<std::vector<float>>{{3}})));
    EXPECT_FALSE(map.add("c", nullptr));
    // This reference is what keeps "b" in the map through the prune; "a" is held by the map alone
    // and goes.
    auto held = map.get("b");
    EXPECT_EQ(map.prune(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(map.keys(), (std::vector<std::string>{"b"}));
    EXPECT_EQ(map.get("b")->getChannelData(0)[0], 2.0f);
}
