// The MIDI note kinds: voice allocation and stealing, unpacking to frequency and gate, shifting, and the
// parameter node's property.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <vector>

#include "EngineHarness.h"
#include "engine/MidiNoteNodes.h"
#include "engine/ParameterValueNode.h"

// Found by argument-dependent lookup, so they live with the event type.
namespace elem {
// The status byte carries both message kind and channel, so an event on another voice is unequal:
// {0x90, 60, 100} differs from {0x91, 60, 100}. The allocation tests depend on this, because there
// the low nibble is the voice number.
bool operator==(MidiEvent const& a, MidiEvent const& b)
{
    return a.status == b.status && a.data1 == b.data1 && a.data2 == b.data2;
}

// The bytes go through int because a std::uint8_t would print as a character. std::hex is sticky,
// so std::dec must follow the status; it also leaves the caller's stream in decimal. A note-on
// prints as {0x90, 60, 100}.
std::ostream& operator<<(std::ostream& os, MidiEvent const& e)
{
    return os << std::hex << "{0x" << int(e.status) << ", " << std::dec << int(e.data1) << ", " << int(e.data2) << "}";
}
} // namespace elem

namespace tavrin::testing {
namespace {

using elem::MidiEvent;

// An input event with its offset in samples from the start of the block. The offset is relative to
// the block it is pushed into, so a second block counts from 0 again.
struct Timed {
    std::uint64_t offset;
    MidiEvent event;
};

// The channel is ORed into the low nibble and must stay within 0 to 15; 32 would turn 0x90 into
// 0xB0, a control change. A velocity of 0 is still sent with status 0x90, which the nodes under
// test treat as a release.
MidiEvent on(std::uint8_t note, std::uint8_t velocity = 100, std::uint8_t channel = 0)
{
    return {static_cast<std::uint8_t>(0x90 | channel), note, velocity};
}
// Here velocity is the release velocity, which the allocator is expected to pass on unchanged:
// off(60, 33) comes out as {0x80, 60, 33} on voice 0.
MidiEvent off(std::uint8_t note, std::uint8_t velocity = 0, std::uint8_t channel = 0)
{
    return {static_cast<std::uint8_t>(0x80 | channel), note, velocity};
}

// One block through a node; returns the MIDI events it emitted.
std::vector<MidiEvent> run(NodeDriver& driver, std::vector<Timed> const& events)
{
    // Events are pushed in the order given, without sorting, so rows must list them as the node
    // should meet them.
    for (auto const& e : events)
        driver.inputEvents.push(e.offset, e.event);
    driver.process(128);
    // Callers that run several blocks on one driver expect only the latest block's events here,
    // not those of earlier blocks.
    return driver.midiOut();
}

// The voice count is not read back but inferred from behaviour: numbers are truncated and clamped
// to 1 to 16, NaN counts as 1, and a string or boolean is refused with code 5, which leaves the
// default of 16 and stores no property.
TEST(MidiNoteAllocate, VoicesPropertyClampsAndRefusesOtherKinds)
{
    struct Case {
        elem::js::Value value;
        int code;
        std::size_t voicesAfter;  // voices that new notes then fill before stealing
    };
    std::vector<Case> const cases = {
        {0.0, 0, 1},    {40.0, 0, 16},  {2.9, 0, 2},   {-3.0, 0, 1},
        {std::numeric_limits<double>::quiet_NaN(), 0, 1}, {"four", 5, 16}, {true, 5, 16},
    };
    for (auto const& c : cases) {
        elem::MidiNoteAllocateNode<double> node(1, 48000.0, 128);
        EXPECT_EQ(node.setProperty("voices", c.value), c.code);
        EXPECT_EQ(node.getProperties().count("voices"), c.code == 0 ? 1u : 0u);
        // Play 17 notes: the first note to reuse voice 0 shows how many voices there are.
        NodeDriver driver(node, 0, 1);
        // Seventeen is one more than the largest voice count, so even a 16-voice node has to steal
        // voice 0 for the last note, and a clamp that let 40 through would show up as 17.
        std::vector<Timed> notes;
        for (std::uint8_t i = 0; i < 17; ++i)
            notes.push_back({i, on(static_cast<std::uint8_t>(40 + i))});
        auto const out = run(driver, notes);
        ASSERT_EQ(out.size(), 17u);
        // The first note is taken to be on voice 0, so counting starts at 1 and stops at the next
        // event whose channel nibble is 0. With two voices the nibbles run 0, 1, 0 and the count
        // ends at 2; with one voice out[1] is already 0.
        std::size_t voices = 1;
        while (voices < out.size() && (out[voices].status & 0x0F) != 0)
            ++voices;
        EXPECT_EQ(voices, c.voicesAfter) << "voices " << (c.value.isNumber() ? c.value.getNumber() : -1.0);
    }
}

// Each row gets a fresh node, so no held note or release order leaks between rows. In the expected
// events the low nibble of the status is the voice: 0x91 is a note-on for voice 1, 0x80 a note-off
// for voice 0. Only the order of events is compared, not their offsets.
TEST(MidiNoteAllocate, AllocatesAndStealsAsTheTableSays)
{
    struct Case {
        char const* name;
        double voices;
        std::vector<Timed> in;
        std::vector<MidiEvent> out;
    };
    std::vector<Case> const cases = {
        {"fills voices in order and steals the oldest without a note-off", 2,
         {{0, on(60)}, {1, on(62)}, {2, on(64)}},
         {{0x90, 60, 100}, {0x91, 62, 100}, {0x90, 64, 100}}},
        {"a note-off releases the voice holding the note", 4,
         {{0, on(60)}, {1, on(62)}, {5, off(60, 33)}},
         {{0x90, 60, 100}, {0x91, 62, 100}, {0x80, 60, 33}}},
        {"a released voice is reused only after the never-played ones", 3,
         {{0, on(60)}, {1, off(60)}, {2, on(61)}, {3, on(62)}, {4, on(63)}},
         {{0x90, 60, 100}, {0x80, 60, 0}, {0x91, 61, 100}, {0x92, 62, 100}, {0x90, 63, 100}}},
        {"the voice released longest ago is reused first", 2,
         {{0, on(60)}, {1, on(61)}, {2, off(61)}, {3, off(60)}, {4, on(70)}},
         {{0x90, 60, 100}, {0x91, 61, 100}, {0x81, 61, 0}, {0x80, 60, 0}, {0x91, 70, 100}}},
        {"a note-off for a note no voice holds emits nothing", 4, {{0, off(60)}}, {}},
        {"a note-on of velocity 0 releases with status 0x90", 4,
         {{0, on(60)}, {1, on(60, 0)}},
         {{0x90, 60, 100}, {0x90, 60, 0}}},
        {"incoming channels are ignored", 4,
         {{0, on(60, 100, 5)}, {1, on(61, 90, 9)}, {2, off(60, 0, 3)}},
         {{0x90, 60, 100}, {0x91, 61, 90}, {0x80, 60, 0}}},
        {"a doubled note takes two voices and one note-off frees the lower", 4,
         {{0, on(60)}, {1, on(60)}, {2, off(60)}, {3, on(67)}},
         {{0x90, 60, 100}, {0x91, 60, 100}, {0x80, 60, 0}, {0x92, 67, 100}}},
        {"other messages are dropped", 4,
         {{0, {0xB0, 7, 100}}, {1, {0xE0, 0, 64}}, {2, on(60)}},
         {{0x90, 60, 100}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        elem::MidiNoteAllocateNode<double> node(1, 48000.0, 128);
        // Asserted rather than expected: with a refused count the node would keep 16 voices, and
        // the rows about stealing would fail for a misleading reason.
        ASSERT_EQ(node.setProperty("voices", c.voices), 0);
        NodeDriver driver(node, 0, 1);
        EXPECT_EQ(run(driver, c.in), c.out);
    }
}

// Voice 0 was started first but voice 1 is released first, so the two possible orders disagree.
// Picking by note-on order would give 0x90; picking by release order, carried over from the
// previous block, gives the expected 0x91.
TEST(MidiNoteAllocate, KeepsOffsetsAndTimesAcrossBlocks)
{
    elem::MidiNoteAllocateNode<double> node(1, 48000.0, 128);
    node.setProperty("voices", 2.0);
    NodeDriver driver(node, 0, 1);
    run(driver, {{100, on(60)}, {110, on(61)}});
    // Block 2: release 61 early, then 60 later; the next note takes the voice released first (voice 1).
    run(driver, {{0, off(61)}, {50, off(60)}});
    driver.inputEvents.push(7, on(72));
    driver.process(128);
    std::vector<std::uint64_t> offsets;
    // midiOut returns the events without their times, so the offsets are gathered from the output
    // list itself.
    driver.outputEvents.processEventsOfType<MidiEvent>([&](std::uint64_t t, MidiEvent const&) { offsets.push_back(t); });
    EXPECT_EQ(driver.midiOut(), (std::vector<MidiEvent>{{0x91, 72, 100}}));
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{7}));
}

// The voice count limits only where new notes may go; the search for the voice holding a released
// note must still reach voices above it, or notes started before the change would hang.
TEST(MidiNoteAllocate, LoweringTheVoiceCountStillReleasesHigherVoices)
{
    elem::MidiNoteAllocateNode<double> node(1, 48000.0, 128);
    // The voices property is left unset here, so the default of 16 holds all 13 notes without
    // stealing.
    NodeDriver driver(node, 0, 1);
    std::vector<Timed> notes;
    for (std::uint8_t i = 0; i < 13; ++i)
        notes.push_back({i, on(static_cast<std::uint8_t>(50 + i))});
    run(driver, notes);  // voices 0..12 hold 50..62
    ASSERT_EQ(node.setProperty("voices", 4.0), 0);
    // Note 50 + i sits on voice i, so 60 is released on voice 10 (0x8A) and 62 on voice 12 (0x8C).
    // Although those two voices are now free, note 80 must steal voice 0, the oldest of the four
    // still in use.
    auto const out = run(driver, {{0, off(60)}, {1, off(62)}, {2, on(80)}});
    EXPECT_EQ(out, (std::vector<MidiEvent>{{0x8A, 60, 0}, {0x8C, 62, 0}, {0x90, 80, 100}}))
        << "the new note steals among voices 0 to 3 only";
}

// Channel numbers are truncated, and negatives and NaN become 0. There is no upper clamp: 16 is
// accepted but matches no four-bit channel, so the node then follows nothing.
TEST(MidiNoteUnpack, FollowsTheChosenChannel)
{
    struct Case {
        char const* name;
        elem::js::Value channel;  // undefined: not set
        std::uint8_t status;
        bool followed;
    };
    std::vector<Case> const cases = {
        {"channel 1 follows 0x91", 1.0, 0x91, true},
        {"channel 1 follows 0x81", 1.0, 0x81, true},
        {"channel 1 ignores 0x90", 1.0, 0x90, false},
        {"channel -5 follows channel 0", -5.0, 0x90, true},
        {"NaN follows channel 0", std::numeric_limits<double>::quiet_NaN(), 0x90, true},
        {"channel 1.9 is channel 1", 1.9, 0x91, true},
        {"an unset channel follows all", elem::js::Value(), 0x9F, true},
        {"an unset channel follows all", elem::js::Value(), 0x93, true},
        {"channel 16 follows none", 16.0, 0x9F, false},
        {"control changes are not notes", elem::js::Value(), 0xB0, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        elem::MidiNoteUnpackNode<double> node(1, 48000.0, 128);
        // An undefined value marks a row that must skip setProperty altogether, so the node is
        // tested in its initial state, following all channels.
        if (!c.channel.isUndefined()) {
            ASSERT_EQ(node.setProperty("channel", c.channel), 0);
        }
        NodeDriver driver(node, 0, 2);
        driver.inputEvents.push(4, MidiEvent{c.status, 69, 127});
        driver.process(128);
        // The event comes at sample 4 and the last sample is read, so the value must also be held
        // to the end of the block. Note 69 is 440 Hz; a followed note-off sets the frequency too,
        // which is why the 0x81 row expects 440.
        EXPECT_EQ(driver.outputBuffers[0][127], c.followed ? 440.0 : 0.0);
        // && binds tighter than ?:, so the gate is 1.0 only for a followed note-on; velocity 127
        // makes it exactly 127 / 127.
        EXPECT_EQ(driver.outputBuffers[1][127], c.followed && (c.status & 0xF0) == 0x90 ? 1.0 : 0.0);
    }
    elem::MidiNoteUnpackNode<double> node(1, 48000.0, 128);
    EXPECT_EQ(node.setProperty("channel", "1"), 5);
    EXPECT_EQ(node.getProperties().count("channel"), 0u);
}

// Frequency is 440 * 2^((note - 69) / 12) and gate is velocity / 127, so note 57 is an octave down
// at 220. A release drops the gate to 0 but still sets the frequency. The expected value for note
// 60 is a float widened to double: the comparison is exact, and a result computed wholly in double
// would not match it.
TEST(MidiNoteUnpack, FrequencyAndGateOfNotes)
{
    struct Case {
        MidiEvent event;
        double frequency;
        double gate;
    };
    std::vector<Case> const cases = {
        {on(69, 127), 440.0, 1.0},
        {on(57, 64), 220.0, 64.0 / 127.0},
        {on(81, 1), 880.0, 1.0 / 127.0},
        {on(60, 127), static_cast<double>(261.625549f), 1.0},
        {off(81, 90), 880.0, 0.0},
        {on(45, 0), 110.0, 0.0},
    };
    for (auto const& c : cases) {
        elem::MidiNoteUnpackNode<double> node(1, 48000.0, 128);
        NodeDriver driver(node, 0, 2);
        driver.inputEvents.push(0, c.event);
        driver.process(128);
        EXPECT_EQ(driver.outputBuffers[0][0], c.frequency) << c.event;
        EXPECT_EQ(driver.outputBuffers[1][0], c.gate) << c.event;
    }
}

TEST(MidiNoteUnpack, SignalsStepAtEventsAndHoldAcrossBlocks)
{
    elem::MidiNoteUnpackNode<double> node(1, 48000.0, 128);
    NodeDriver driver(node, 0, 2);
    driver.inputEvents.push(10, on(69, 127));
    driver.inputEvents.push(10, on(81, 127));  // the later of two at one offset wins
    driver.inputEvents.push(30, off(57));
    driver.inputEvents.push(128, on(60, 127));  // past the block: ignored
    driver.process(128);
    for (std::size_t i = 0; i < 128; ++i) {
        double const f = i < 10 ? 0.0 : i < 30 ? 880.0 : 220.0;
        double const g = i < 10 ? 0.0 : i < 30 ? 1.0 : 0.0;
        ASSERT_EQ(driver.outputBuffers[0][i], f) << i;
        ASSERT_EQ(driver.outputBuffers[1][i], g) << i;
    }
    // No event is pushed for this block, so it shows the held state. Had the event at offset 128
    // been deferred instead of dropped, note 60 would now sound at about 261.6 Hz.
    driver.process(128);
    EXPECT_EQ(driver.outputBuffers[0], std::vector<double>(128, 220.0));
    EXPECT_EQ(driver.outputBuffers[1], std::vector<double>(128, 0.0));

    // One output only: the frequency.
    elem::MidiNoteUnpackNode<double> single(2, 48000.0, 128);
    // With a single output the node must not write a gate buffer, as there is no second one.
    NodeDriver one(single, 0, 1);
    one.inputEvents.push(0, on(69, 127));
    one.process(128);
    EXPECT_EQ(one.outputBuffers[0][5], 440.0);
}

// The sum is clamped to 0 to 127, while status and second data byte pass through: 120 + 12 gives
// 127 and 10 - 20 gives 0. The steps of 2^32 must saturate; wrapped to 32 bits they would become 0
// and leave the note unshifted. NaN is accepted and shifts by nothing.
TEST(MidiNoteShift, ShiftsTheFirstDataByteWithinRange)
{
    struct Case {
        double steps;
        MidiEvent in;
        MidiEvent out;
    };
    std::vector<Case> const cases = {
        {12, on(120), {0x90, 127, 100}},
        {-20, on(10), {0x90, 0, 100}},
        {3, off(60, 5, 2), {0x82, 63, 5}},
        {5, {0xB0, 7, 100}, {0xB0, 12, 100}},  // control changes have their controller shifted too
        {4294967296.0, on(1), {0x90, 127, 100}},
        {-4294967296.0, on(126), {0x90, 0, 100}},
        {std::numeric_limits<double>::quiet_NaN(), on(64), {0x90, 64, 100}},
    };
    for (auto const& c : cases) {
        elem::MidiNoteShiftNode<double> node(1, 48000.0, 128);
        ASSERT_EQ(node.setProperty("steps", c.steps), 0);
        NodeDriver driver(node, 0, 1);
        driver.inputEvents.push(9, c.in);
        driver.process(128);
        EXPECT_EQ(driver.midiOut(), std::vector<MidiEvent>{c.out}) << "steps " << c.steps;
        EXPECT_EQ(driver.outputBuffers[0], std::vector<double>(128, 0.0)) << "its samples are silence";
    }
    elem::MidiNoteShiftNode<double> node(1, 48000.0, 128);
    EXPECT_EQ(node.setProperty("steps", "up"), 5);
}

// The events are pushed at offsets 3, 1, 2 on purpose: the node keeps list order and does not sort
// by time, so offset 3 comes out before offset 2.
TEST(MidiNoteIn, PassesEveryMidiEventAndNothingElse)
{
    elem::MidiNoteInNode<double> node(1, 48000.0, 128);
    NodeDriver driver(node, 0, 1);
    driver.inputEvents.push(3, MidiEvent{0xB2, 1, 2});
    driver.inputEvents.push(1, elem::ParamValueEvent{0, 1.0f});
    driver.inputEvents.push(2, on(60));
    driver.process(128);
    ASSERT_EQ(driver.outputEvents.size(), 2u);
    EXPECT_EQ(driver.outputEvents[0].sampleOffset, 3u);
    EXPECT_EQ(driver.outputEvents[1].sampleOffset, 2u);
    EXPECT_EQ(driver.midiOut(), (std::vector<MidiEvent>{{0xB2, 1, 2}, on(60)}));
}

// Accepted numbers are truncated and saturate at 4294967295. Anything below zero is refused with
// code 6, but -0.0 is not below zero and passes. In the refused rows the matching index is 0,
// because the node keeps its default index.
TEST(ParameterValue, IndexPropertyTable)
{
    struct Case {
        elem::js::Value value;
        int code;
        double matchingIndex;  // an event of this index is taken
    };
    std::vector<Case> const cases = {
        {3.0, 0, 3},
        {3.7, 0, 3},
        {-1.0, 6, 0},
        {-0.0, 0, 0},
        {4294967296.0, 0, 4294967295.0},
        {1e300, 0, 4294967295.0},
        {std::numeric_limits<double>::quiet_NaN(), 0, 0},
        {"3", 5, 0},
    };
    for (auto const& c : cases) {
        elem::ParameterValueNode<double> node(1, 48000.0, 128);
        EXPECT_EQ(node.setProperty("index", c.value), c.code);
        EXPECT_EQ(node.getProperties().count("index"), c.code == 0 ? 1u : 0u);
        NodeDriver driver(node, 0, 1);
        // The value 0.5 is exact in both float and double, so the output can be compared without a
        // tolerance.
        driver.inputEvents.push(0, elem::ParamValueEvent{static_cast<std::uint64_t>(c.matchingIndex), 0.5f});
        driver.process(128);
        EXPECT_EQ(driver.outputBuffers[0][0], 0.5) << "index case with code " << c.code;
    }
}

TEST(ParameterValue, LaterEventAtTheSameOffsetWins)
{
    elem::ParameterValueNode<double> node(1, 48000.0, 128);
    NodeDriver driver(node, 0, 1);
    driver.inputEvents.push(5, elem::ParamValueEvent{0, 1.0f});
    driver.inputEvents.push(5, elem::ParamValueEvent{0, 2.0f});
    // Pushed last although its offset is earliest; the output at sample 4 must stay 0.0.
    driver.inputEvents.push(4, MidiEvent{0x90, 1, 1});  // not a parameter event
    driver.process(128);
    EXPECT_EQ(driver.outputBuffers[0][4], 0.0);
    EXPECT_EQ(driver.outputBuffers[0][5], 2.0);
    node.reset();
    driver.process(128);
    EXPECT_EQ(driver.outputBuffers[0][0], 2.0) << "reset keeps the held value";
}

// Notes from the engine's input list, allocated over two voices, each voice unpacked onto its own output.
TEST(MidiGraph, AllocatedVoicesBecomePerVoiceSignals)
{
    EngineHarness engine(2);
    // The input node 10 feeds allocator 11, which feeds both unpackers; 20 follows channel 0 and
    // 21 channel 1, and those channels are the allocator's voice numbers.
    std::vector<elem::js::Value> batch = {
        op::create(10, "midinotein"),       op::create(11, "midinoteallocate"), op::set(11, "voices", 2.0),
        op::append(11, 10),                 op::create(20, "midinoteunpack"),   op::set(20, "channel", 0.0),
        op::append(20, 11),                 op::create(21, "midinoteunpack"),   op::set(21, "channel", 1.0),
        op::append(21, 11),
    };
    // The roots sound before the notes arrive, so the voices are heard from the block's first frame.
    ASSERT_EQ(engine.soundingRoots({{1, 0}, {2, 1}}), 0);
    // These edits join the unpackers to the roots already sounding; commit comes last so that the
    // whole batch takes effect together.
    batch.push_back(op::append(1, 20));
    batch.push_back(op::append(2, 21));
    batch.push_back(op::activate({1, 2}));
    batch.push_back(op::commit());
    ASSERT_EQ(engine.apply(batch), 0);

    // The engine core puts only parameter events into its list; the host's MIDI arrives there directly.
    engine.core.inputEvents.push(0, on(69, 127, 3));
    engine.core.inputEvents.push(16, on(81, 127, 7));
    engine.core.inputEvents.push(64, off(69));
    engine.render();
    EXPECT_EQ(engine.out(0, 0), 440.0);
    EXPECT_EQ(engine.out(0, 63), 440.0);
    // The roots carry the unpackers' first output, the frequency, so the release at sample 64 does
    // not change it.
    EXPECT_EQ(engine.out(0, 64), 440.0);
    EXPECT_EQ(engine.out(1, 15), 0.0);
    EXPECT_EQ(engine.out(1, 16), 880.0);
}

} // namespace
} // namespace tavrin::testing
