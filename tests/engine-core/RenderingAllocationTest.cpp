// The rendering thread allocates and frees nothing: not for parameter and MIDI events, not for the
// system's own kinds, not when it adopts a rebuilt graph or a new static program.
#include <gtest/gtest.h>

#include <vector>

#include "AllocationCounter.h"
#include "EngineHarness.h"
#include "StatefulFixture.h"

namespace tavrin::testing {
namespace {

elem::js::Value numbers(std::vector<double> const& values)
{
    elem::js::Array a;
    for (double v : values)
        a.emplace_back(v);
    return a;
}

// Every kind this engine builds itself, in one graph on two roots.
std::vector<elem::js::Value> graph(double programConstant)
{
    std::vector<elem::js::Value> b = {
        op::create(10, "param"),            op::set(10, "index", 2.0),
        op::create(11, "midinotein"),       op::create(12, "midinoteshift"),     op::set(12, "steps", 2.0),
        op::append(12, 11),                 op::create(13, "midinoteallocate"),  op::set(13, "voices", 4.0),
        op::append(13, 12),                 op::create(14, "midinoteunpack"),    op::append(14, 13),
        op::create(15, "tavrin.static"),    op::set(15, "program", numbers({1, 0, 1, 1, 0, programConstant, 2, 3})),
        op::append(15, 10),                 op::append(15, 14),
        op::create(16, "tavrin.acosh"),     op::append(16, 15),
        op::create(17, "tavrin.atan2"),     op::append(17, 16),                  op::append(17, 10),
        op::create(18, "tavrin.changes"),   op::append(18, 17),                  op::append(18, 14),
        op::create(19, "fixture.counter"),  op::set(19, "identities", elem::js::Array{7.0}),
        op::create(20, "tavrin.sign"),      op::append(20, 19),
        op::create(21, "time"),             op::create(22, "tavrin.trunc"),      op::append(22, 21),
    };
    for (auto& e : EngineHarness::rootOf(1, 18, 0))
        b.push_back(e);
    for (auto& e : EngineHarness::rootOf(2, 20, 1))
        b.push_back(e);
    for (auto& e : EngineHarness::rootOf(3, 22, 1))
        b.push_back(e);
    b.push_back(op::activate({1, 2, 3}));
    b.push_back(op::commit());
    return b;
}

TEST(RenderingAllocation, BlocksAllocateNothing)
{
    EngineHarness engine(2);
    registerCounterKind(*engine.core.runtime, engine.core.stateRegistry);
    ASSERT_EQ(engine.apply(graph(0.5)), 0);
    engine.render();  // the first block adopts the graph
    engine.drain();

    for (int round = 0; round < 20; ++round) {
        if (round % 5 == 4) {
            // A rebuild with a new static program: made on the control side, adopted on the rendering side.
            ASSERT_EQ(engine.apply({op::set(15, "program", numbers({0, static_cast<double>(round)})),
                                    op::activate({1, 2, 3}), op::commit()}),
                      0);
        }
        AllocationScope scope;
        // A full block's worth of events, the inline room of the input list.
        for (int i = 0; i < 125; ++i)
            engine.core.pushParamValueEvent(i, 2, 0.001 * i);
        engine.core.inputEvents.push(3, elem::MidiEvent{0x90, 60, 100});
        engine.core.inputEvents.push(9, elem::MidiEvent{0x80, 60, 0});
        engine.core.inputEvents.push(9, elem::MidiEvent{0x90, static_cast<std::uint8_t>(40 + round), 90});
        engine.render();
        EXPECT_EQ(scope.counts(), AllocationCounts{}) << "round " << round;
        engine.drain();
        engine.core.runtime->gc();
    }
    EXPECT_EQ(engine.out(1, 0), 1.0 + 2560.0) << "the counter's sign plus the sample clock of the last block";
}

} // namespace
} // namespace tavrin::testing
