#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "frames/latest.h"

namespace tavrin::shell::frames {
namespace {

using namespace std::chrono_literals;

TEST(LatestSlot, ZeroTimeOutOnAnEmptySlotAnswersNoneAtOnce) {
  Latest<int> slot;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(slot.take(0s).has_value());
  // Generous: only a wait on the condition for a long time-out would come near it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(slot.replaced(), 0u);
}

TEST(LatestSlot, TwoOffersHandOutTheSecondAndCountOneReplaced) {
  Latest<std::string> slot;
  slot.offer("first");
  slot.offer("second");
  EXPECT_EQ(slot.take(0s), "second");
  EXPECT_EQ(slot.replaced(), 1u);
  // Taking empties the slot; the next offer replaces nothing.
  EXPECT_FALSE(slot.take(0s).has_value());
  slot.offer("third");
  EXPECT_EQ(slot.replaced(), 1u);
  EXPECT_EQ(slot.take(0s), "third");
}

TEST(LatestSlot, ATakerWaitsForAnOfferFromAnotherThread) {
  Latest<int> slot;
  std::thread producer([&] { slot.offer(7); });
  // A generous time-out: the pass condition is the value, not the time.
  EXPECT_EQ(slot.take(60s), 7);
  producer.join();
}

TEST(LatestSlot, CloseWakesAWaitingTakerWithNothing) {
  Latest<int> slot;
  std::optional<int> got = 1;
  std::thread taker([&] { got = slot.take(std::chrono::hours::max()); });
  slot.close();
  taker.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(slot.closed());
}

TEST(LatestSlot, AValueWaitingAtCloseIsStillHandedOut) {
  Latest<int> slot;
  slot.offer(3);
  slot.close();
  EXPECT_EQ(slot.take(std::chrono::hours::max()), 3);
  EXPECT_FALSE(slot.take(std::chrono::hours::max()).has_value());
  // Offers after close still store.
  slot.offer(4);
  EXPECT_EQ(slot.take(0s), 4);
}

TEST(LatestSlot, AProducerNeverWaitsAndTheConsumerSeesEveryValueOrItsReplacement) {
  Latest<int> slot;
  constexpr int kValues = 20000;
  std::thread producer([&] {
    for (int i = 1; i <= kValues; ++i) slot.offer(i);
    slot.close();
  });
  int taken = 0;
  int last = 0;
  for (;;) {
    auto value = slot.take(60s);
    if (!value) break;
    EXPECT_GT(*value, last);  // newest wins: never an older value after a newer one
    last = *value;
    ++taken;
  }
  producer.join();
  EXPECT_EQ(last, kValues);
  EXPECT_EQ(static_cast<uint64_t>(taken) + slot.replaced(), static_cast<uint64_t>(kValues));
}

}  // namespace
}  // namespace tavrin::shell::frames
