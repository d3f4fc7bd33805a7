#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "elem/nodes/core/LatestValue.h"

namespace elem::testing::core {
namespace {

using nodes::core::LatestValue;

TEST(CoreLatestValue, ReaderGetsTheNewestAndSupersededValuesAreFreed)
{
    LatestValue<int> box;
    EXPECT_EQ(box.acquire(), nullptr);

    auto a = std::make_shared<int>(1);
    auto b = std::make_shared<int>(2);
    std::weak_ptr<int> weakA = a, weakB = b;
    box.publish(std::move(a));
    box.publish(std::move(b));
    // A was never read and is replaced: nothing keeps it.
    EXPECT_TRUE(weakA.expired());
    ASSERT_NE(box.acquire(), nullptr);
    EXPECT_EQ(*box.acquire(), 2);

    box.publish(std::make_shared<int>(3));
    // Still in use by the reader until it takes the next one.
    EXPECT_FALSE(weakB.expired());
    EXPECT_EQ(*box.acquire(), 3);
    box.publish(std::make_shared<int>(4));
    EXPECT_TRUE(weakB.expired());
    EXPECT_EQ(*box.acquire(), 4);
}

// The reader only ever sees whole values, each newer than or equal to the one before.
TEST(CoreLatestValue, ReaderSeesOnlyCompleteValuesInOrder)
{
    struct Pair {
        long a;
        long b;
    };
    LatestValue<Pair> box;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        long last = -1;
        while (!done.load()) {
            if (Pair* p = box.acquire()) {
                ASSERT_EQ(p->a, p->b);
                ASSERT_GE(p->a, last);
                last = p->a;
            }
        }
    });
    for (long i = 0; i < 20000; ++i)
        box.publish(std::make_shared<Pair>(Pair{i, i}));
    done.store(true);
    reader.join();
}

} // namespace
} // namespace elem::testing::core
