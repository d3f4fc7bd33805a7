/*
 * Builds small graphs of probe nodes and checks which block events each node sees during a render.
 * A probe emits the list given in its "events" property and records what it receives; seen() reads
 * that record back as offset and index pairs. Leaves read the harness's input list, while parents
 * read the merged lists of their children. A graph must be activated and committed before
 * h.render(), and each render replaces what the probes saw before.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "RenderHarness.h"
#include "engine/Runtime.h"

using namespace tavrin::fixtures;
namespace js = elem::js;
using Batch = std::vector<js::Value>;
using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

namespace {

// Turns the pairs into the nested form a property takes: {{4, 100}} becomes [[4, 100]]. Numbers
// travel as doubles, which hold the small integers used here exactly.
js::Value events(Pairs const& pairs)
{
    js::Array a;
    for (auto const& [offset, index] : pairs)
        a.push_back(js::Array{static_cast<double>(offset), static_cast<double>(index)});
    return a;
}

Pairs seen(RenderHarness& h, elem::NodeId probe)
{
    Pairs out;
    for (auto const& e : h.node<ProbeNode>(probe)->seenEvents())
        out.push_back({e.offset, e.index});
    return out;
}

// An empty list makes a probe that emits nothing and serves as a listener.
Batch probe(double id, Pairs const& emitted)
{
    return {op::create(id, "fixture.probe"), op::set(id, "events", events(emitted))};
}

Batch concat(std::initializer_list<Batch> parts)
{
    Batch all;
    for (auto const& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

} // namespace

TEST(EngineBlockEventsGraph, LeavesReadTheEngineListInPushOrder)
{
    RenderHarness h;
    ASSERT_EQ(h.apply(concat({{op::create(1, "root"), op::set(1, "channel", 0)}, probe(2, {}), {op::append(1, 2),
                              op::activate({1}), op::commit()}})), 0);
    // Offsets 5, 1, 3 are out of order on purpose: a leaf gets the list as pushed, without
    // sorting.
    h.inputEvents.push(5, elem::ParamValueEvent{1, 0.0f});
    h.inputEvents.push(1, elem::ParamValueEvent{2, 0.0f});
    h.inputEvents.push(3, elem::ParamValueEvent{3, 0.0f});
    h.render();
    EXPECT_EQ(seen(h, 2), (Pairs{{5, 1}, {1, 2}, {3, 3}}));
    h.render();
    // The three events belonged to the previous block and must not be seen twice.
    EXPECT_TRUE(seen(h, 2).empty());
}

TEST(EngineBlockEventsGraph, ParentsReadTheirChildrenMergedByOffsetLowerIdFirst)
{
    RenderHarness h;
    // Child 20 is appended before child 10; events within child 10 arrive out of order.
    ASSERT_EQ(h.apply(concat({{op::create(1, "root"), op::set(1, "channel", 0)}, probe(30, {}),
                              probe(20, {{0, 200}, {4, 201}}),
                              probe(10, {{4, 100}, {0, 101}}),
                              {op::append(1, 30), op::append(30, 20), op::append(30, 10), op::activate({1}),
                               op::commit()}})),
              0);
    h.render();
    // Offset decides first, then child id. At offset 0 index 101 from child 10 precedes 200 from
    // child 20, and at offset 4 index 100 precedes 201, whatever the order of appending.
    EXPECT_EQ(seen(h, 30), (Pairs{{0, 101}, {0, 200}, {4, 100}, {4, 201}}));
}

TEST(EngineBlockEventsGraph, EveryParentSeesAChildsEventsOnceWhateverItsChannels)
{
    RenderHarness h;
    ASSERT_EQ(h.apply(concat({{op::create(1, "root"), op::set(1, "channel", 0), op::create(40, "fixture.add")},
                              probe(30, {}), probe(31, {}),
                              probe(10, {{2, 7}, {1, 8}}),
                              {op::append(1, 40), op::append(40, 30), op::append(40, 31), op::append(30, 10, 0),
                               op::append(30, 10, 1), op::append(31, 10), op::activate({1}), op::commit()}})),
              0);
    h.render();
    // Probe 30 reads child 10 on two channels, which makes two audio inputs but a single copy of
    // the events. Probe 31 shares the same child and still gets the full list.
    EXPECT_EQ(seen(h, 30), (Pairs{{1, 8}, {2, 7}}));
    EXPECT_EQ(seen(h, 31), (Pairs{{1, 8}, {2, 7}}));
    EXPECT_EQ(h.node<ProbeNode>(30)->inputChannels, 2u);
}

TEST(EngineBlockEventsGraph, ListsGrowPast128InABlockAndStartAgainInTheNext)
{
    RenderHarness h;
    Pairs many;
    // Event i has offset 199 - i, so the list is fully reversed and the last one pushed, index
    // 199, lands at offset 0.
    for (std::uint64_t i = 0; i < 200; ++i)
        many.push_back({199 - i, i});
    ASSERT_EQ(h.apply(concat({{op::create(1, "root"), op::set(1, "channel", 0)}, probe(30, {}), probe(10, many),
                              probe(11, {{0, 1000}}),
                              {op::append(1, 30), op::append(30, 10), op::append(30, 11), op::activate({1}),
                               op::commit()}})),
              0);
    h.render();
    auto all = seen(h, 30);
    ASSERT_EQ(all.size(), 201u);
    // Offset 0 comes from both children: the lower id first.
    EXPECT_EQ(all[0], (std::pair<std::uint64_t, std::uint64_t>{0, 199}));
    EXPECT_EQ(all[1], (std::pair<std::uint64_t, std::uint64_t>{0, 1000}));
    // Two events share offset 0, which shifts the rest by one: entry 2 has offset 1 and entry 200
    // has offset 199.
    for (std::size_t i = 2; i < all.size(); ++i)
        EXPECT_EQ(all[i].first, i - 1);

    // Replaces the 200 events of probe 10 with two. Probe 11 still emits its own, so three are
    // expected, with nothing left over from the long block.
    ASSERT_EQ(h.apply({op::set(10, "events", events({{9, 1}, {3, 2}}))}), 0);
    h.render();
    EXPECT_EQ(seen(h, 30), (Pairs{{0, 1000}, {3, 2}, {9, 1}}));
}
