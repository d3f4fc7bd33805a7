/*
 * Checks PlayerMidiQueue, a bounded first-in, first-out queue that carries MIDI messages and jump
 * markers from one pushing thread to one reading thread. A push never waits: it answers false when
 * the message is malformed or the queue is full, and the two reasons have separate counters. The
 * reader looks with peek() and removes with pop() or drain(), and removal is what counts as
 * delivery. All tests but the last stay on one thread to get exact counts.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "media/PlayerMidiQueue.h"

namespace tavrin::player {
namespace {

// One push and its expected outcome. `name` becomes part of the test's name, so it may hold only
// letters, digits and underscores.
struct PushCase {
  const char* name;
  int64_t time;
  std::vector<uint8_t> bytes;
  bool nullData;
  bool accepted;
};

class MidiQueuePush : public ::testing::TestWithParam<PushCase> {};

TEST_P(MidiQueuePush, RefusesBadMessagesAndCountsThem) {
  const PushCase& c = GetParam();
  PlayerMidiQueue queue(4);
  // The length is still passed as 3 for the null case, so the pointer is the only thing wrong with
  // it.
  const uint8_t* data = c.nullData ? nullptr : c.bytes.data();
  EXPECT_EQ(queue.push(c.time, data, c.bytes.size(), false), c.accepted);
  EXPECT_EQ(queue.refused(), c.accepted ? 0u : 1u);
  PlayerMidiMessage message;
  // peek() answers false on an empty queue, which shows that a refused message left nothing
  // behind.
  ASSERT_EQ(queue.peek(message), c.accepted);
  if (c.accepted) {
    EXPECT_EQ(message.time, c.time);
    EXPECT_EQ(message.length, c.bytes.size());
    // Bytes past the message's length must read as 0: the one-byte case expects f8, 0, 0.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(message.data[i], i < c.bytes.size() ? c.bytes[i] : 0) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(MidiQueue, MidiQueuePush,
                         ::testing::Values(PushCase{"one_byte", 0, {0xf8}, false, true},
                                           PushCase{"three_bytes", 7, {0x90, 60, 100}, false, true},
                                           PushCase{"four_bytes", 0, {0x90, 60, 100, 0}, false, false},
                                           PushCase{"no_bytes", 0, {}, false, false},
                                           PushCase{"negative_time", -1, {0x90, 60, 100}, false, false},
                                           PushCase{"null_data", 0, {0x90, 60, 100}, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MidiQueue, HoldsItsCapacityAndCountsTheNextAsOverflow) {
  PlayerMidiQueue queue(1024);
  const uint8_t note[3] = {0x90, 60, 100};
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(queue.push(i, note, 3, true)) << i;
  EXPECT_FALSE(queue.push(1024, note, 3, true));
  // A jump marker needs a slot like any message, so it overflows as well and brings the count to
  // 2.
  EXPECT_FALSE(queue.pushJump(5));
  EXPECT_EQ(queue.overflows(), 2u);
  std::vector<int64_t> times;
  EXPECT_EQ(queue.drain([&](const PlayerMidiMessage& m) { times.push_back(m.time); }), 1024u);
  EXPECT_EQ(queue.delivered(), 1024u);
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(times[i], i);
  EXPECT_TRUE(queue.push(2000, note, 3, true)) << "draining frees the slots";
}

// A capacity of 0 is raised to 1, so the first push still succeeds and the second finds the queue
// full.
TEST(MidiQueue, ZeroCapacityHoldsOne) {
  PlayerMidiQueue queue(0);
  const uint8_t clock = 0xf8;
  EXPECT_TRUE(queue.push(0, &clock, 1, false));
  EXPECT_FALSE(queue.push(1, &clock, 1, false));
}

TEST(MidiQueue, JumpMarkersCarryAClampedEnginePosition) {
  PlayerMidiQueue queue(4);
  // A position before the start is clamped, so -30 is stored as 0, while 4800 passes unchanged.
  ASSERT_TRUE(queue.pushJump(-30));
  ASSERT_TRUE(queue.pushJump(4800));
  std::vector<PlayerMidiMessage> got;
  queue.drain([&](const PlayerMidiMessage& m) { got.push_back(m); });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].time, 0);
  EXPECT_EQ(got[1].time, 4800);
  for (const auto& m : got) {
    EXPECT_EQ(m.jump, 1);
    EXPECT_EQ(m.clock, 1);
    EXPECT_EQ(m.length, 0);
  }
}

TEST(MidiQueue, PopCountsDeliveryAndIgnoresAnEmptyQueue) {
  PlayerMidiQueue queue(2);
  // Popping an empty queue must leave the delivery count alone, or it would drift from the
  // messages really handed over.
  queue.pop();
  EXPECT_EQ(queue.delivered(), 0u);
  const uint8_t clock = 0xf8;
  queue.push(1, &clock, 1, false);
  queue.pop();
  EXPECT_EQ(queue.delivered(), 1u);
  PlayerMidiMessage message;
  EXPECT_FALSE(queue.peek(message));
}

// One producer and one consumer at once lose nothing and keep the order.
TEST(MidiQueue, ProducerAndConsumerThreadsKeepEveryMessageInOrder) {
  PlayerMidiQueue queue(16);
  constexpr int kCount = 20000;
  std::thread producer([&] {
    const uint8_t clock = 0xf8;
    for (int i = 0; i < kCount;) {
      // `i` advances only when the push is accepted, so a message that meets a full queue is tried
      // again. With 20000 messages and 16 slots, every slot is reused many times.
      if (queue.push(i, &clock, 1, false)) ++i;
    }
  });
  int64_t expected = 0;
  bool ordered = true;
  while (expected < kCount) {
    queue.drain([&](const PlayerMidiMessage& m) { ordered = ordered && m.time == expected++; });
  }
  producer.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(queue.delivered(), uint64_t{kCount});
}

}  // namespace
}  // namespace tavrin::player
