/*
 * Checks the event list that carries timed MIDI and parameter events through a block. Entries keep
 * their push order until sortBySampleOffset is called, and each remembers its payload type so that
 * typed visits can skip the others. The list starts in inline storage, moves to the heap when it
 * outgrows it, and returns inline when cleared.
 */
#include <gtest/gtest.h>

#include <vector>

#include "elem/BlockEvents.h"

using elem::BlockEvents;
using elem::MidiEvent;
using elem::ParamValueEvent;

TEST(EngineBlockEvents, ANewListIsEmptyWithItsInlineRoom)
{
    BlockEvents list;
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.capacity(), 128u);
    EXPECT_FALSE(list.isOnHeap());
}

TEST(EngineBlockEvents, GrowsPast128InStepsOf16AndShrinksBackWhenCleared)
{
    BlockEvents list;
    std::vector<std::size_t> capacities;
    for (std::uint64_t i = 0; i < 200; ++i) {
        list.push(i, ParamValueEvent{i, 0.5f});
        // Records a capacity only when it differs from the last, which leaves one entry per growth
        // step.
        if (capacities.empty() || capacities.back() != list.capacity())
            capacities.push_back(list.capacity());
    }
    // Growth comes with pushes 129, 145, 161, 177 and 193. The last step gives 128 + 5 * 16 = 208,
    // enough for all 200.
    EXPECT_EQ(capacities, (std::vector<std::size_t>{128, 144, 160, 176, 192, 208}));
    EXPECT_TRUE(list.isOnHeap());
    ASSERT_EQ(list.size(), 200u);
    // Entries survive every move to larger storage.
    for (std::uint64_t i = 0; i < 200; ++i) {
        EXPECT_EQ(list[i].sampleOffset, i);
        EXPECT_EQ(list[i].as<ParamValueEvent>().index, i);
    }
    list.clear();
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.capacity(), 128u);
    EXPECT_FALSE(list.isOnHeap());
    list.push(3, MidiEvent{0x90, 60, 100});
    EXPECT_EQ(list.size(), 1u);
}

TEST(EngineBlockEvents, ProcessEventsOfTypeVisitsOnlyThatTypeInListOrder)
{
    BlockEvents list;
    list.push(5, MidiEvent{0x90, 60, 100});
    list.push(1, ParamValueEvent{3, 0.25f});
    list.push(0, MidiEvent{0x80, 60, 0});
    list.push(9, ParamValueEvent{4, 1.0f});

    std::vector<std::pair<std::uint64_t, std::uint64_t>> params;
    // The callback receives the sample offset and the unpacked payload. Offsets 1 and 9 keep their
    // list order; the two MIDI entries are passed over.
    list.processEventsOfType<ParamValueEvent>([&](std::uint64_t t, ParamValueEvent const& e) { params.push_back({t, e.index}); });
    EXPECT_EQ(params, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3}, {9, 4}}));

    std::vector<int> notes;
    list.processEventsOfType<MidiEvent>([&](std::uint64_t, MidiEvent const& e) { notes.push_back(e.status); });
    EXPECT_EQ(notes, (std::vector<int>{0x90, 0x80}));

    BlockEvents midiOnly;
    midiOnly.push(0, MidiEvent{0x90, 1, 2});
    int calls = 0;
    midiOnly.processEventsOfType<ParamValueEvent>([&](std::uint64_t, ParamValueEvent const&) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(EngineBlockEvents, SortBySampleOffsetIsStable)
{
    BlockEvents list;
    // The payload index records the push position, so ties can be told apart: offset 0 was pushed
    // at 3 and 6, offset 3 at 1 and 4, offset 7 at 0 and 2, offset 9 at 5. A stable sort keeps
    // each of these pairs in that order.
    std::uint64_t const offsets[] = {7, 3, 7, 0, 3, 9, 0};
    for (std::uint64_t k = 0; k < 7; ++k)
        list.push(offsets[k], ParamValueEvent{k, 0.0f});
    EXPECT_FALSE(list.isSortedBySampleOffset());
    list.sortBySampleOffset();
    EXPECT_TRUE(list.isSortedBySampleOffset());
    std::vector<std::uint64_t> order;
    for (auto const& e : list)
        order.push_back(e.as<ParamValueEvent>().index);
    EXPECT_EQ(order, (std::vector<std::uint64_t>{3, 6, 1, 4, 0, 2, 5}));
}

TEST(EngineBlockEvents, PayloadKeepsTheValueBitForBit)
{
    BlockEvents list;
    list.push(2, ParamValueEvent{1073741824u, 0.1f});
    auto const e = list[0].as<ParamValueEvent>();
    EXPECT_EQ(e.index, 1073741824u);
    // An exact comparison is meant here: 0.1 has no exact binary form, so storing it at lower
    // precision would show.
    EXPECT_EQ(e.value, 0.1f);
    EXPECT_TRUE(list[0].holds<ParamValueEvent>());
    EXPECT_FALSE(list[0].holds<MidiEvent>());
}
