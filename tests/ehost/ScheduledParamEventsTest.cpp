/*
 * Tests a queue that takes timed parameter events in groups on one side and places them on the
 * frames of successive blocks on the other. A table of cases lists steps, and one runner plays
 * them, comparing return codes, placements, late counts and refused events. A push carries a reset
 * generation: slice holds back events of a newer generation until resetReader names it, and events
 * of the older one are then dropped. Two loops cover longer runs, one for records recycled through
 * the pending list and one for allocations.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "audiohost/ScheduledParamEvents.h"

namespace {

using tavrin::host::ParamEventToSchedule;
using tavrin::host::PlacedParamEvent;
using tavrin::host::ScheduledParamEvents;

// Both 2^62 and -2^62 are accepted as event times; 2^62 + 1 is refused and still fits in 64 bits.
constexpr std::int64_t kLimit62 = std::int64_t{1} << 62;

struct Placement {
    std::int32_t offset;
    std::int32_t index;
    double value;
    bool operator==(Placement const&) const = default;
};

// One action of a case; kind decides which fields count. Push uses group, generation and result.
// PushSingles uses singles, with blockStart as the time of the events. Slice takes blockStart and
// limit as input and placed and late as the expected output. ResetReader uses generation. The
// order of the first four fields matters, because push() fills them by position.
struct Step {
    enum Kind { Push, PushSingles, Slice, ResetReader } kind;
    std::vector<ParamEventToSchedule> group{};
    std::uint64_t generation = 0;
    int result = 0;
    std::int64_t blockStart = 0;
    std::size_t limit = 128;
    std::vector<Placement> placed{};
    std::size_t late = 0;
    std::size_t singles = 0;
};

Step push(std::vector<ParamEventToSchedule> group, int result, std::uint64_t generation = 0)
{
    return {Step::Push, std::move(group), generation, result};
}
Step pushSingles(std::size_t count, std::int64_t time)
{
    Step s{Step::PushSingles};
    s.singles = count;
    s.blockStart = time;
    return s;
}
Step slice(std::int64_t blockStart, std::vector<Placement> placed, std::size_t late = 0, std::size_t limit = 128)
{
    Step s{Step::Slice};
    s.blockStart = blockStart;
    s.placed = std::move(placed);
    s.late = late;
    s.limit = limit;
    return s;
}
Step resetReader(std::uint64_t generation)
{
    Step s{Step::ResetReader};
    s.generation = generation;
    return s;
}

// Values count up from value in the order of indexes, so a placement shows whether the group kept
// its order: sameTime(138, {7, 3, 9}) gives the values 0, 1, 2.
std::vector<ParamEventToSchedule> sameTime(std::int64_t t, std::vector<std::int64_t> indexes, double value = 0.0)
{
    std::vector<ParamEventToSchedule> g;
    for (auto i : indexes)
        g.push_back({t, i, value++});
    return g;
}
std::vector<ParamEventToSchedule> one(std::int64_t t, std::int64_t index, double value)
{
    return {{t, index, value}};
}
// Expected result for events from singlesFor, whose value equals their index: spread(0, 126, 4) is
// indexes 126 to 129 on frame 0.
std::vector<Placement> spread(std::int32_t offset, std::int32_t firstIndex, std::int32_t count)
{
    std::vector<Placement> out;
    for (std::int32_t i = 0; i < count; ++i)
        out.push_back({offset, firstIndex + i, static_cast<double>(firstIndex + i)});
    return out;
}
std::vector<ParamEventToSchedule> singlesFor(std::int64_t t, std::int64_t count)
{
    std::vector<ParamEventToSchedule> g;
    for (std::int64_t i = 0; i < count; ++i)
        g.push_back({t, i, static_cast<double>(i)});
    return g;
}

// refused is the total over the case and counts events, not calls: a refused group of 127 adds
// 127.
struct EventsCase {
    char const* name;
    std::vector<Step> steps;
    std::uint64_t refused;
};

TEST(ScheduledParamEvents, PushesAndSlicesPlaceEventsByTheThreeRules)
{
    auto const groupOf = [](std::size_t n) { return std::vector<ParamEventToSchedule>(n, {0, 1, 0.0}); };
    // 130 singles at one frame, pushed one by one.
    std::vector<Step> limit126{};
    // Each single is a group of its own. With a limit of 126, indexes 0 to 125 land on frame 5,
    // and 126 to 129 move to frame 0 of the next block without counting as late.
    for (auto const& e : singlesFor(5, 130))
        limit126.push_back(push({e}, 0));
    limit126.push_back(slice(0, spread(5, 0, 126), 0, 126));
    limit126.push_back(slice(128, spread(0, 126, 4), 0, 126));

    // push returns 0 when the group is taken, 1 when its contents are not allowed and 2 when the
    // ring lacks room for the whole group. One index pushed three times at frame 10 lands on 10,
    // 11 and 12. A group that cannot be placed whole waits and holds back what follows: in the
    // block at 256, index 5 already has frame 127, so the group of 5 and 7 moves to frame 0 of the
    // next block, and the single for index 6 goes with it although its own frame was free.
    std::vector<EventsCase> const cases = {
        {"an empty group is refused and adds nothing", {push({}, 1), slice(0, {})}, 0},
        {"127 events are refused and all counted", {push(groupOf(127), 1), slice(0, {})}, 127},
        {"126 events are one group", {push(groupOf(126), 0)}, 0},
        {"a group with unequal times is refused whole", {push({{100, 1, 0}, {101, 2, 0}}, 1), slice(0, {})}, 2},
        {"index and time bounds",
         {push(one(0, 2147483648, 0), 1), push(one(0, -1, 0), 1), push(one(0, 2147483647, 0), 0),
          push(one(kLimit62, 1, 0), 0), push(one(kLimit62 + 1, 1, 0), 1), push(one(-kLimit62, 1, 0), 0)},
         3},
        {"4,096 singles fit while the reader sleeps, the next is full",
         {pushSingles(4096, 0), push(one(0, 1, 0), 2)},
         1},
        {"a full ring refuses a whole group",
         {pushSingles(4094, 0), push(sameTime(0, {1, 2, 3}), 2), push(sameTime(0, {1, 2}), 0)},
         3},
        {"nothing scheduled places nothing", {slice(0, {}), slice(128, {})}, 0},
        {"a group lands together on its frame in its order",
         {push(sameTime(138, {7, 3, 9}), 0), slice(128, {{10, 7, 0}, {10, 3, 1}, {10, 9, 2}})},
         0},
        {"one index from two groups takes successive frames",
         {push(one(10, 5, 1), 0), push(one(10, 5, 2), 0), slice(0, {{10, 5, 1}, {11, 5, 2}})},
         0},
        {"a second event for an index already at 127 waits and is not late next block",
         {push(one(127, 5, 1), 0), push(one(127, 5, 2), 0), slice(0, {{127, 5, 1}}, 0), slice(128, {{0, 5, 2}}, 0)},
         0},
        {"a past event goes to frame 0 and counts late once",
         {push(one(500, 4, 1), 0), slice(1000, {{0, 4, 1}}, 1), slice(1128, {}, 0)},
         0},
        {"a late event held back by a full block counts late only where first met",
         {push(one(0, 1, 1), 0), push(one(0, 2, 2), 0), slice(1000, {{0, 1, 1}}, 2, 1),
          slice(1128, {{0, 2, 2}}, 0, 1)},
         0},
        {"a later push with an earlier time is placed first",
         {push(one(3, 5, 1), 0), push(one(2, 5, 2), 0), slice(0, {{2, 5, 2}, {3, 5, 1}})},
         0},
        {"equal times keep the order of their pushes",
         {push(one(10, 1, 1), 0), push(one(10, 2, 2), 0), push(one(10, 3, 3), 0),
          slice(0, {{10, 1, 1}, {10, 2, 2}, {10, 3, 3}})},
         0},
        {"events come out by ascending frame",
         {push(one(10, 5, 1), 0), push(one(10, 5, 2), 0), push(one(10, 5, 3), 0), push(one(11, 6, 4), 0),
          slice(0, {{10, 5, 1}, {11, 5, 2}, {11, 6, 4}, {12, 5, 3}})},
         0},
        {"limit 126 with 130 events at one frame holds back 4 to frame 0 of the next block", limit126, 0},
        {"a held-back group holds back every later group, even one that fits",
         {push(sameTime(1, {10, 11, 12}), 0), push(sameTime(2, {20, 21, 22}), 0), push(one(3, 30, 9), 0),
          slice(0, {{1, 10, 0}, {1, 11, 1}, {1, 12, 2}}, 0, 4),
          slice(128, {{0, 20, 0}, {0, 21, 1}, {0, 22, 2}, {0, 30, 9}}, 0, 4)},
         0},
        {"a held-back single blocks nothing, a held-back group blocks the rest",
         {push(one(127, 5, 1), 0), push(one(127, 5, 2), 0), push(one(127, 6, 3), 0),
          slice(0, {{127, 5, 1}, {127, 6, 3}}), slice(128, {{0, 5, 2}}), push(one(383, 5, 4), 0),
          push({{383, 5, 5}, {383, 7, 6}}, 0), push(one(383, 6, 7), 0), slice(256, {{127, 5, 4}}),
          slice(384, {{0, 5, 5}, {0, 7, 6}, {0, 6, 7}})},
         0},
        {"events beyond the block wait for their own block",
         {push(one(300, 1, 1), 0), slice(0, {}), slice(128, {}), slice(256, {{44, 1, 1}})},
         0},
        {"a reset between pushes drops the earlier event and keeps the later",
         {push(one(200, 1, 1), 0, 0), push(one(5, 2, 2), 0, 1), slice(0, {}), resetReader(1), slice(0, {{5, 2, 2}}),
          slice(128, {}), slice(256, {})},
         0},
        {"events after a reset wait until the reader has applied it",
         {push(one(0, 1, 1), 0, 0), push(one(0, 2, 2), 0, 1), slice(0, {{0, 1, 1}}), slice(128, {}, 0),
          resetReader(1), slice(0, {{0, 2, 2}})},
         0},
        {"times at the clock's limits never wrap into the block",
         {push(one(kLimit62, 1, 1), 0), push(one(-kLimit62, 2, 2), 0), slice(-kLimit62, {{0, 2, 2}}),
          slice(kLimit62, {{0, 1, 1}})},
         0},
    };

    // Queue and counter are new for each case, so state carries over only between the steps of one
    // case.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<std::uint64_t> refused{0};
        ScheduledParamEvents events(&refused);
        std::size_t stepNumber = 0;
        for (auto const& s : c.steps) {
            SCOPED_TRACE("step " + std::to_string(stepNumber++));
            switch (s.kind) {
            case Step::Push:
                EXPECT_EQ(events.push(s.group.data(), s.group.size(), s.generation), s.result);
                break;
            case Step::PushSingles:
                for (std::size_t i = 0; i < s.singles; ++i) {
                    ParamEventToSchedule const e{s.blockStart, static_cast<std::int64_t>(i % 1000), 0.0};
                    ASSERT_EQ(events.push(&e, 1, 0), 0) << i;
                }
                break;
            case Step::ResetReader:
                events.resetReader(s.generation);
                break;
            case Step::Slice: {
                PlacedParamEvent out[128];
                // No case expects 99, so a slice that leaves late unset fails even where 0 is
                // expected.
                std::size_t late = 99;
                auto const n = events.slice(s.blockStart, out, late, s.limit);
                std::vector<Placement> got;
                for (std::size_t i = 0; i < n; ++i)
                    got.push_back({out[i].offset, out[i].index, out[i].value});
                EXPECT_EQ(got, s.placed);
                EXPECT_EQ(late, s.late);
                break;
            }
            }
        }
        EXPECT_EQ(refused.load(), c.refused);
    }
}

TEST(ScheduledParamEvents, PendingListRecyclesWithoutLosingRecords)
{
    // Far more records pass through than the pending list holds; each arrives once, in order.
    std::atomic<std::uint64_t> refused{0};
    ScheduledParamEvents events(&refused);
    std::int64_t nextIndex = 0;
    std::int64_t expectIndex = 0;
    PlacedParamEvent out[128];
    for (std::int64_t block = 0; block < 400; ++block) {
        // Time block * 128 + 200 is frame 72 of the next block, so each slice places the 100
        // events pushed one pass earlier, and the first places none. The indexes all differ, so no
        // event has to move to a later frame.
        for (int k = 0; k < 100; ++k, ++nextIndex)
            ASSERT_EQ(events.push(std::vector<ParamEventToSchedule>{{block * 128 + 200, nextIndex, 0.0}}.data(), 1, 0), 0);
        std::size_t late = 0;
        auto const n = events.slice(block * 128, out, late, 128);
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(out[i].index, expectIndex++);
        ASSERT_EQ(late, 0u);
    }
    // The 100 events of the last pass belong to a block that is not sliced, so 39,900 of 40,000
    // arrive.
    EXPECT_EQ(expectIndex, 399 * 100);
    EXPECT_EQ(refused.load(), 0u);
}

TEST(ScheduledParamEvents, SliceAndPushAllocateNothing)
{
    std::atomic<std::uint64_t> refused{0};
    ScheduledParamEvents events(&refused);
    // Built before the scope opens, since filling the vector allocates.
    auto const group = singlesFor(0, 100);
    PlacedParamEvent out[128];
    tavrin::testing::AllocationScope scope;
    for (std::int64_t block = 0; block < 50; ++block) {
        // These 40 events fall due two blocks later, on frames 44 down to 5: 300 - 256 = 44 and
        // 261 - 256 = 5.
        for (std::int64_t k = 0; k < 40; ++k) {
            ParamEventToSchedule e{block * 128 + 300 - k, k, 1.0};  // out of order: the sort runs
            events.push(&e, 1, 0);
        }
        events.push(group.data(), 100, 0);
        std::size_t late = 0;
        // A pass offers 140 events and a slice returns at most 128, so events stay waiting from
        // pass to pass and the allocation count covers that too. The group at time 0 lies in the
        // past from the second block on.
        events.slice(block * 128, out, late, 128);
    }
    EXPECT_EQ(scope.counts(), tavrin::testing::AllocationCounts{});
}

} // namespace
