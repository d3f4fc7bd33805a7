/*
 * Checks a byte budget and the scheduler that holds items until their due time. Items carry a
 * payload, a due time in microseconds and a sequence number; they go through a channel to
 * run_schedule on its own thread, which passes the payload to a callback. Some tests steer the
 * clock by hand through a rig, others use a fixed clock or the real one. Dropping the sender is
 * what ends the scheduler, so it has to come before the join.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <random>

#include "MidiWorld.h"
#include "midi/clock.h"
#include "midi/schedule.h"

namespace tavrin::test::midistate {
namespace {

using shell::midi::Budget;
using shell::midi::Timed;
using shell::midi::TimedChannel;

// The count runs 10, 16, a refused 17, then 0 after the oversized release. A refused reserve must
// change nothing, or later callers would be charged for bytes that were never queued.
TEST(MidiBudget, ReserveUpToTheLimitAndReleaseStopsAtZero) {
  Budget budget;
  EXPECT_TRUE(reserve(budget, 10, 16)) << "below the limit";
  EXPECT_TRUE(reserve(budget, 6, 16)) << "exactly to the limit";
  EXPECT_FALSE(reserve(budget, 1, 16)) << "one byte past the limit";
  EXPECT_EQ(waiting(budget), 16u) << "a refusal leaves the count";
  release(budget, 40);
  EXPECT_EQ(waiting(budget), 0u) << "releasing more than waits stops at 0";
  EXPECT_FALSE(reserve(budget, 17, 16)) << "one item above the limit on its own";
  EXPECT_TRUE(reserve(budget, SIZE_MAX, SIZE_MAX));
  // SIZE_MAX + 1 wraps to 0 in size_t, so a plain "waiting + size <= limit" check would accept
  // this byte.
  EXPECT_FALSE(reserve(budget, 1, SIZE_MAX)) << "a sum that overflows";
  EXPECT_EQ(waiting(budget), SIZE_MAX);
}

// One payload: a name, and the clock reading count at which it was delivered.
struct Delivered {
  std::string name;
  uint64_t reads = 0;
};

// A scheduler on a clock the test moves; each clock read is counted.
class ScheduleRig {
 public:
  // Both ends are kept in optionals so that each can be given up on its own: the receiver to the
  // thread, the sender to close the channel.
  ScheduleRig() {
    auto [sender, receiver] = TimedChannel<Timed<std::string>>::make();
    sender_.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }
  ~ScheduleRig() { stop(); }

  // send gives the item back when it cannot take it, so an empty result means it was queued. Works
  // before start() too, which lets a test fill the channel first.
  void queue(std::string name, uint64_t at, uint64_t seq) {
    ASSERT_FALSE(sender_->send(Timed<std::string>{std::move(name), at, seq}));
  }
  // Call this once at most: the receiver is moved out of its optional and into the thread. The
  // thread also uses this object through the captured pointer, so stop() has to run before the
  // members go away.
  void start() {
    thread_ = std::thread([this, receiver = std::move(*receiver_)]() mutable {
      shell::midi::run_schedule<std::string>(
          std::move(receiver),
          [this] {
            reads_.fetch_add(1);
            return now_.load();
          },
          [this](std::string name) {
            std::lock_guard guard(mutex_);
            // The reading count is stored with the name, so two deliveries with the same count had
            // no clock reading between them.
            delivered_.push_back({name, reads_.load()});
            // The clock moves inside the delivery itself, which lets a test change the time in the
            // middle of a burst.
            if (name == on_deliver_name_) now_.store(on_deliver_clock_);
            arrived_.notify_all();
          });
    });
  }
  void set_clock(uint64_t now) { now_.store(now); }
  void when_delivered(std::string name, uint64_t clock) {
    std::lock_guard guard(mutex_);
    on_deliver_name_ = std::move(name);
    on_deliver_clock_ = clock;
  }
  uint64_t reads() const { return reads_.load(); }
  // Gives up after 20 seconds and returns a copy of whatever has arrived, which may be fewer than
  // count; callers have to compare the size or the contents.
  std::vector<Delivered> wait_for(size_t count) {
    std::unique_lock guard(mutex_);
    arrived_.wait_for(guard, std::chrono::seconds(20), [&] { return delivered_.size() >= count; });
    return delivered_;
  }
  std::vector<std::string> names(size_t count) {
    std::vector<std::string> out;
    for (const auto& d : wait_for(count)) out.push_back(d.name);
    return out;
  }
  // Drops the sending end and waits for the scheduler to end.
  void stop() {
    // Closing comes first, since the scheduler ends on a closed channel and the join would
    // otherwise wait for it. A second call, or one without start(), does nothing.
    sender_.reset();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::optional<TimedChannel<Timed<std::string>>::Sender> sender_;
  std::optional<TimedChannel<Timed<std::string>>::Receiver> receiver_;
  std::thread thread_;
  std::atomic<uint64_t> now_{0};
  std::atomic<uint64_t> reads_{0};
  // Guards delivered_ and the two on_deliver_ fields, which the test thread and the scheduler
  // thread share.
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Delivered> delivered_;
  std::string on_deliver_name_;
  uint64_t on_deliver_clock_ = 0;
};

// Each case gives its due times in seconds: 500 becomes 500,000,000 microseconds. The clock stands
// at 0 until all the items are waiting, so the order comes from the scheduler and not from the
// arrival.
TEST(MidiSchedule, WaitingItemsGoOutBySmallestTimeThenSequence) {
  struct Item {
    std::string name;
    uint64_t at;
    uint64_t seq;
  };
  struct Case {
    const char* what;
    std::vector<Item> items;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"equal times go in sequence order", {{"A", 500, 0}, {"B", 500, 1}}, {"A", "B"}},
      {"a later item with a smaller time overtakes", {{"A", 500, 0}, {"B", 500, 1}, {"C", 400, 2}}, {"C", "A", "B"}},
      {"sequence decides even when queued out of order", {{"B", 500, 1}, {"A", 500, 0}}, {"A", "B"}},
      {"times far apart", {{"late", 900, 0}, {"early", 100, 1}, {"mid", 500, 2}}, {"early", "mid", "late"}},
  };
  for (const auto& c : cases) {
    ScheduleRig rig;
    for (const auto& item : c.items) rig.queue(item.name, item.at * 1'000'000, item.seq);
    rig.start();
    // Everything queued before the start is on the heap at the scheduler's second reading.
    ASSERT_TRUE(eventually([&] { return rig.reads() >= 2; })) << c.what;
    // Past the latest due time in the table, 900,000,000, so every waiting item is due at once.
    rig.set_clock(1'000'000'000);
    // Moving the clock only stores a number and wakes nobody; a new item makes the scheduler look
    // at the time again. It is taken out of the names before they are compared.
    rig.queue("tick", 0, 1'000);
    auto names = rig.names(c.items.size() + 1);
    names.erase(std::find(names.begin(), names.end(), "tick"));
    EXPECT_EQ(names, c.expected) << c.what;
  }
}

// The last item is due exactly at the clock's reading, so the due check has to include equality.
// Times rise in queueing order, so the expected result is the same however the arrivals are
// grouped.
TEST(MidiSchedule, ZeroAndPastTimesGoAtOnce) {
  ScheduleRig rig;
  rig.set_clock(5'000'000);
  rig.start();
  rig.queue("zero", 0, 0);
  rig.queue("past", 4'999'999, 1);
  rig.queue("now", 5'000'000, 2);
  EXPECT_EQ(rig.names(3), (std::vector<std::string>{"zero", "past", "now"}));
}

TEST(MidiSchedule, OneClockReadingPerBurst) {
  ScheduleRig rig;
  rig.queue("A", 10'000'000, 0);
  rig.queue("B", 20'000'000, 1);
  rig.queue("C", 30'000'000, 2);
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.reads() >= 2; }));
  // A's delivery moves the clock past C, but C was not due at the burst's reading.
  rig.when_delivered("A", 100'000'000);
  // Past A at 10,000,000 and B at 20,000,000, but short of C at 30,000,000. The hook for A is set
  // before this line, because A may leave as soon as the clock moves.
  rig.set_clock(25'000'000);
  // Due exactly at the new reading, so D belongs to the same burst as A and B and also wakes the
  // scheduler.
  rig.queue("D", 25'000'000, 3);
  const auto delivered = rig.wait_for(4);
  ASSERT_EQ(delivered.size(), 4u);
  EXPECT_EQ(delivered[0].name, "A");
  EXPECT_EQ(delivered[1].name, "B");
  EXPECT_EQ(delivered[2].name, "D");
  EXPECT_EQ(delivered[3].name, "C");
  // Equal counts show that A, B and D were judged by one reading. A fresh reading after A would
  // have returned 100,000,000 and made C due as well.
  EXPECT_EQ(delivered[0].reads, delivered[1].reads);
  EXPECT_EQ(delivered[1].reads, delivered[2].reads);
  EXPECT_GT(delivered[3].reads, delivered[2].reads) << "C came from a later reading";
}

TEST(MidiSchedule, ClosingDropsWaitingItemsUndelivered) {
  auto [sender, receiver] = TimedChannel<Timed<std::shared_ptr<int>>>::make();
  // The reference count shows whether the item still exists: 2 while the channel or the scheduler
  // holds its copy, 1 once that copy is destroyed.
  auto payload = std::make_shared<int>(7);
  ASSERT_FALSE(sender.send({payload, 1'000'000'000, 0}));
  std::atomic<int> delivered{0};
  std::thread scheduler([&, receiver = std::move(receiver)]() mutable {
    // This clock stays at 0, so an item due at 1,000,000,000 can never leave by time; only closing
    // the channel can end the wait.
    shell::midi::run_schedule<std::shared_ptr<int>>(
        std::move(receiver), [] { return uint64_t{0}; }, [&](std::shared_ptr<int>) { ++delivered; });
  });
  ASSERT_TRUE(eventually([&] { return payload.use_count() == 2; })) << "the item reached the scheduler";
  { auto gone = std::move(sender); }
  scheduler.join();
  EXPECT_EQ(delivered.load(), 0);
  EXPECT_EQ(payload.use_count(), 1) << "the waiting item was destroyed";
}

TEST(MidiSchedule, SendingAfterTheReceiverIsGoneHandsTheItemBack) {
  auto [sender, receiver] = TimedChannel<Timed<int>>::make();
  { auto gone = std::move(receiver); }
  auto back = sender.send({5, 0, 0});
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->item, 5);
}

TEST(MidiScheduleRealClock, RandomItemsArriveInOrderAndNeverEarly) {
  struct Record {
    uint64_t at, seq, delivered;
  };
  std::mutex mutex;
  std::vector<Record> records;
  auto [sender, receiver] = TimedChannel<Timed<std::pair<uint64_t, uint64_t>>>::make();
  // The constant seed gives the same offsets from the start on every run.
  std::mt19937_64 random(42);
  const uint64_t start = shell::midi::clock_micros();
  constexpr size_t kItems = 2000;
  // All queued before the scheduler starts, so that the order does not hang on how fast the queueing ran.
  for (uint64_t seq = 0; seq < kItems; ++seq) {
    // Whole milliseconds, so that many items share a due time.
    const uint64_t at = start + 20'000 + (random() % 300) * 1000;
    // The payload repeats the due time and sequence because the callback receives only the
    // payload, not the Timed wrapper around it.
    ASSERT_FALSE(sender.send({{at, seq}, at, seq}));
  }
  std::thread scheduler([&, receiver = std::move(receiver)]() mutable {
    shell::midi::run_schedule<std::pair<uint64_t, uint64_t>>(
        std::move(receiver), shell::midi::clock_micros, [&](std::pair<uint64_t, uint64_t> item) {
          // Read before taking the lock, so that time spent waiting for the mutex cannot make an
          // early delivery look punctual.
          const uint64_t now = shell::midi::clock_micros();
          std::lock_guard guard(mutex);
          records.push_back({item.first, item.second, now});
        });
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(mutex);
    return records.size() == kItems;
  }));
  { auto gone = std::move(sender); }
  scheduler.join();
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    ASSERT_GE(r.delivered, r.at) << "item " << r.seq << " went early";
    if (i > 0) {
      // Compares due time first and sequence second. The comparison is strict, so an item
      // delivered twice in a row fails too.
      ASSERT_TRUE(std::tie(records[i - 1].at, records[i - 1].seq) < std::tie(r.at, r.seq))
          << "item " << r.seq << " left before " << records[i - 1].seq;
    }
  }
}

// CPU time the thread has used so far, not elapsed time: 1 s and 5 ns give 1,000,000,005. The
// thread must not have been joined yet, as its handle is no longer valid afterwards.
uint64_t thread_cpu_nanos(pthread_t thread) {
  clockid_t id;
  if (pthread_getcpuclockid(thread, &id) != 0) return 0;
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(ts.tv_nsec);
}

TEST(MidiScheduleRealClock, AnIdleSchedulerUsesAlmostNoCpu) {
  auto [sender, receiver] = TimedChannel<Timed<int>>::make();
  std::atomic<int> delivered{0};
  std::thread scheduler([&, receiver = std::move(receiver)]() mutable {
    shell::midi::run_schedule<int>(std::move(receiver), shell::midi::clock_micros, [&](int) { ++delivered; });
  });
  // One item due in an hour, so the scheduler sleeps on a timed wait rather than an open one.
  ASSERT_FALSE(sender.send({1, shell::midi::clock_micros() + 3'600'000'000, 0}));
  // Subtracting this reading leaves out what the thread spent before it. Both readings have to
  // come before the join.
  const uint64_t before = thread_cpu_nanos(scheduler.native_handle());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const uint64_t used = thread_cpu_nanos(scheduler.native_handle()) - before;
  { auto gone = std::move(sender); }
  scheduler.join();
  // 20,000,000 ns is 20 ms, or 2% of the second slept; a scheduler that spins instead of sleeping
  // would use far more.
  EXPECT_LT(used, 20'000'000u) << "an idle scheduler spent " << used << " ns of CPU in 1 s";
  EXPECT_EQ(delivered.load(), 0);
}

}  // namespace
}  // namespace tavrin::test::midistate
