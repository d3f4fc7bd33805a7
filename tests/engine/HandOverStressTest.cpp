/*
 * Runs two threads against each other to check that hand-over loses nothing, keeps order and never
 * reuses an object too early. The first test sends plain numbers through the ring. In the second,
 * the main thread sends pooled objects to a reader, which holds one until the next arrives and
 * then gives it back, so objects circulate between pool, queue and reader.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "elem/RefCountedPool.h"
#include "elem/SingleWriterSingleReaderQueue.h"

namespace {

struct Payload {
    std::uint64_t sequence = 0;
    // Plain fields: a reuse before the reader let go is a data race that TSan reports, and a torn
    // value that the checks below catch.
    std::uint64_t readerMark = 0;
    bool inUse = false;
};

} // namespace

TEST(EngineHandOverStress, TheRingDeliversEveryValueInOrder)
{
    constexpr std::uint64_t count = 200000;
    // With 32 slots for 200000 values the ring is gone round about 6250 times, so wrapping is
    // exercised too.
    elem::SingleWriterSingleReaderQueue<std::uint64_t> queue(32);
    std::thread writer([&] {
        for (std::uint64_t i = 1; i <= count;) {
            if (queue.push(i))
                ++i;
            else
                std::this_thread::yield();
        }
    });
    std::uint64_t expected = 1, value = 0, mismatches = 0;
    while (expected <= count) {
        if (!queue.pop(value)) {
            std::this_thread::yield();
            continue;
        }
        mismatches += value != expected ? 1 : 0;
        // Advances on a mismatch too, so the loop ends after count pops.
        ++expected;
    }
    writer.join();
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(queue.size(), 0u);
}

TEST(EngineHandOverStress, PooledObjectsAreReusedOnlyAfterTheReaderLetsGo)
{
    constexpr std::uint64_t count = 50000;
    elem::RefCountedPool<Payload> pool(4);
    elem::SingleWriterSingleReaderQueue<std::shared_ptr<Payload>> queue(8);
    std::atomic<std::uint64_t> reuseWhileHeld{0};
    std::atomic<std::uint64_t> outOfOrder{0};

    std::thread reader([&] {
        std::shared_ptr<Payload> held;
        std::shared_ptr<Payload> popped;
        std::uint64_t expected = 1;
        while (expected <= count) {
            if (!queue.pop(popped)) {
                std::this_thread::yield();
                continue;
            }
            if (held) {
                // Cleared before the release, because from then on the main thread may be handed
                // this object and read the flag.
                held->inUse = false;
                elem::releaseToPool(held);
            }
            held = std::move(popped);
            held->inUse = true;
            held->readerMark = held->sequence;
            if (held->sequence != expected)
                outOfOrder.fetch_add(1);
            ++expected;
        }
        held->inUse = false;
        elem::releaseToPool(held);
    });

    for (std::uint64_t i = 1; i <= count;) {
        auto object = pool.allocate();
        if (object->inUse)
            reuseWhileHeld.fetch_add(1);
        object->sequence = i;
        object->readerMark = 0;
        // A refused push must leave object untouched, since the next attempt offers the same
        // pointer again; std::move alone is only a cast.
        while (!queue.push(std::move(object)))
            std::this_thread::yield();
        ++i;
    }
    reader.join();

    EXPECT_EQ(reuseWhileHeld.load(), 0u);
    EXPECT_EQ(outOfOrder.load(), 0u);
    // Seven may wait in the ring and one is held: the pool never needs more than that and a spare.
    EXPECT_LE(pool.size(), 10u);
}
