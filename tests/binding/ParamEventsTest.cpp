// Parameter events read from a Float64Array of triples and offered to the engine's ring group by group.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BindingRig.h"
#include "audiohost/ScheduledParamEvents.h"

namespace tavrin::bindingtest {
namespace {

// Offers lists of (time, index, value) numbers to scheduleParamEvents and checks the refusal's
// text or the number of events accepted. The binding reads events and groups completely before it
// offers the first one, so a refused call leaves the ring empty, and the first test proves this by
// filling the ring afterwards. A group the ring refuses adds nothing to the count and does not
// stop the groups after it, while a full ring ends the call. eventsAt builds the loads for both
// tests.
constexpr double kTwoTo53 = 9007199254740992.0;

// n events at sample time `time`, indices 0 to n - 1.
PlainValue eventsAt(double time, std::size_t n, double index = -2) {
  std::vector<double> numbers;
  for (std::size_t k = 0; k < n; ++k) {
    numbers.push_back(time);
    // -2 means that no index was given, and the events count up from 0. -1 could not serve for
    // this, as it is an index the tests pass on purpose.
    numbers.push_back(index == -2 ? static_cast<double>(k) : index);
    numbers.push_back(0.5);
  }
  return triples(std::move(numbers));
}

// accepted is compared only when message is empty, so the rows that expect a refusal carry 0
// there.
struct ScheduleCase {
  const char* name;
  PlainValue events;
  PlainValue groups;
  std::string message;      // empty: accepted
  std::uint64_t accepted;   // when accepted
};

TEST(ParamEvents, EventsAndGroupsAreReadCompletelyOrRefused) {
  // With 6 events, groups [2, 5] fail at group 1, because 4 events are left for 5; [2, 3] fit one
  // by one but end at 5 of 6. In the row of groups [3, 2], the first group mixes times 0 and 5 and
  // is refused, the second has both events at 9 and is taken, so 2 are accepted.
  const std::vector<ScheduleCase> cases = {
      {"4 numbers", triples({1, 2, 3, 4}), P::undefined(),
       "the events hold 4 numbers, not whole (sample time, index, value) triples", 0},
      {"a plain array", P::array({P::num(0), P::num(1), P::num(2)}), P::undefined(),
       "the events are not a Float64Array of (sample time, index, value) triples", 0},
      {"missing events", P::undefined(), P::undefined(),
       "the events are not a Float64Array of (sample time, index, value) triples", 0},
      {"time 0.5", triples({0, 0, 1, 0.5, 1, 1}), P::undefined(),
       "event 1: the sample time is not an integer within ±2^53", 0},
      {"time NaN", triples({NAN, 0, 1}), P::undefined(), "event 0: the sample time is not an integer within ±2^53", 0},
      {"time beyond 2^53", triples({0, 0, 1, 0, 1, 1, kTwoTo53 * 2, 0, 1}), P::undefined(),
       "event 2: the sample time is not an integer within ±2^53", 0},
      {"index infinite", triples({0, INFINITY, 1}), P::undefined(), "event 0: the index is not an integer within ±2^53",
       0},
      {"time 2^53", triples({kTwoTo53, 0, 1}), P::undefined(), "", 1},
      {"any value", triples({0, 0, NAN, 0, 1, -INFINITY}), P::undefined(), "", 2},
      {"index -1 left out", triples({0, 0, 1, 0, -1, 1, 0, 2, 1}), P::undefined(), "", 2},
      {"six alone", eventsAt(0, 6), P::undefined(), "", 6},
      {"groups [2, 5]", eventsAt(0, 6), P::float64({2, 5}),
       "group 1: the size is not a whole number from 1 to the events left", 0},
      {"groups [2, 3]", eventsAt(0, 6), P::float64({2, 3}), "the groups hold 5 events, not the 6 given", 0},
      {"groups [2, 4]", eventsAt(0, 6), P::float64({2, 4}), "", 6},
      {"groups [0, 6]", eventsAt(0, 6), P::float64({0, 6}),
       "group 0: the size is not a whole number from 1 to the events left", 0},
      {"groups [2.5, 3.5]", eventsAt(0, 6), P::float64({2.5, 3.5}),
       "group 0: the size is not a whole number from 1 to the events left", 0},
      {"groups null", eventsAt(0, 6), P::null(), "the groups are not a Float64Array of group sizes", 0},
      {"groups a plain array", eventsAt(0, 6), P::array({P::num(6)}),
       "the groups are not a Float64Array of group sizes", 0},
      {"nothing, groups []", triples({}), P::float64({}), "", 0},
      {"nothing, groups [1]", triples({}), P::float64({1}),
       "group 0: the size is not a whole number from 1 to the events left", 0},
      {"six, groups []", eventsAt(0, 6), P::float64({}), "the groups hold 0 events, not the 6 given", 0},
      {"a group the ring refuses, then one it takes", triples({0, 0, 1, 5, 1, 1, 0, 2, 1, 9, 0, 1, 9, 1, 1}),
       P::float64({3, 2}), "", 2},
      {"a group of 130 at one time goes as single events", eventsAt(512, 130), P::float64({130}), "", 130},
      {"a group at mixed times is refused whole", triples({0, 0, 1, 1, 1, 1}), P::float64({2}), "", 0},
  };
  for (const auto& c : cases) {
    // A new binding for each row, so the ring starts empty and no row depends on an earlier one.
    auto b = offlineBinding();
    std::uint64_t count = 0;
    const std::string message = refusal([&] { count = b->scheduleParamEvents(arg(c.events), arg(c.groups)); });
    EXPECT_EQ(message, c.message) << c.name;
    if (c.message.empty()) {
      EXPECT_EQ(count, c.accepted) << c.name;
    } else {
      // Nothing was offered: the ring is still empty, so a full load fits.
      const P full = eventsAt(0, host::ScheduledParamEvents::kCapacity);
      // A single event left behind by the refused call would make this count fall short of the
      // capacity.
      EXPECT_EQ(b->scheduleParamEvents(arg(full), arg(P::undefined())), host::ScheduledParamEvents::kCapacity)
          << c.name;
    }
  }
}

TEST(ParamEvents, AFullRingEndsTheCallAndLeavesTheRestUnoffered) {
  auto b = offlineBinding();
  // Less than the 200 events offered below, so a result strictly between 0 and 200 shows that the
  // group was split.
  constexpr std::size_t kRoom = 150;
  const P filler = eventsAt(0, host::ScheduledParamEvents::kCapacity - kRoom);
  ASSERT_EQ(b->scheduleParamEvents(arg(filler), arg(P::undefined())), host::ScheduledParamEvents::kCapacity - kRoom);
  // 200 events in one group: offered one by one, 150 fit, the 151st finds the ring full.
  const P group = eventsAt(0, 200);
  EXPECT_EQ(b->scheduleParamEvents(arg(group), arg(P::float64({200}))), kRoom);
  // A full ring is reported by a count of 0, not by an exception. It also confirms that the 150
  // free places were really used up.
  EXPECT_EQ(b->scheduleParamEvents(arg(eventsAt(0, 1)), arg(P::undefined())), 0u);
}

}  // namespace
}  // namespace tavrin::bindingtest
