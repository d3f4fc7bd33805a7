// "tavrin.changes": records of changed input values with their sample times, through a ring that holds
// 255 waiting records.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "EngineHarness.h"
#include "engine/ChangesNode.h"

namespace tavrin::testing {
namespace {

// Drives a change-recording node one block at a time and checks which records it queues, with
// which times and values. Most cases run the node alone through a NodeDriver, and the last one
// runs it inside an engine graph. Drained events are turned into Record values, so a test can
// compare the complete list and catch extra records as well as missing ones. Because the records
// wait in the node until a drain, a test drains first when it wants to see only what a later block
// adds.
struct Record {
    double source;
    double time;
    std::vector<double> values;
    bool operator==(Record const&) const = default;
};

// GoogleTest prints a failed comparison through this operator.
std::ostream& operator<<(std::ostream& os, Record const& r)
{
    os << "{source " << r.source << ", time " << r.time << ", values [";
    for (double v : r.values)
        os << v << " ";
    return os << "]}";
}

std::vector<Record> records(std::vector<NodeEvent> const& events)
{
    std::vector<Record> out;
    for (auto const& e : events) {
        // A wrong type or field count is only reported and the loop goes on, but a missing key
        // makes at() throw, which ends the test.
        EXPECT_EQ(e.type, "changes");
        auto const& o = e.payload.getObject();
        EXPECT_EQ(o.size(), 3u);
        Record r{o.at("source").getNumber(), o.at("time").getNumber(), {}};
        for (auto const& v : o.at("values").getArray())
            r.values.push_back(v.getNumber());
        out.push_back(r);
    }
    return out;
}

using Records = std::vector<Record>;

TEST(ChangesNode, ConstantInputsGiveOneRecordAtTheFirstSample)
{
    ChangesNode<double> node(7, 48000.0, 128);
    NodeDriver driver(node, 2, 1);
    driver.inputBuffers[0].assign(128, 1.0);
    driver.inputBuffers[1].assign(128, 2.0);
    // Starting at 512 rather than 0 shows that the record's time comes from the clock passed in.
    std::int64_t clock = 512;
    driver.process(128, &clock);
    // The driver fills its output buffers with -1.0, so zeros here mean the node wrote the whole
    // block.
    EXPECT_EQ(driver.outputBuffers[0], std::vector<double>(128, 0.0)) << "its output is silence";
    clock += 128;
    driver.process(128, &clock);
    EXPECT_EQ(records(driver.drain()), (Records{{7, 512, {1, 2}}}));
}

// A change is decided by bits, not by ==: 0.0 and -0.0 are equal yet recorded, while a NaN is
// unequal to itself yet not recorded when its bits stay the same. Negating the NaN flips its sign
// bit.
TEST(ChangesNode, RecordsChangesAtTheirEngineTimes)
{
    struct Case {
        char const* name;
        double before;
        double after;
        bool recorded;
    };
    double const nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Case> const cases = {
        {"a step from 0 to 1", 0.0, 1.0, true},
        {"0.0 to -0.0 differs", 0.0, -0.0, true},
        {"the same NaN is no change", nan, nan, false},
        {"a NaN of other bits is a change", nan, -nan, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ChangesNode<double> node(3, 48000.0, 128);
        NodeDriver driver(node, 1, 1);
        std::int64_t clock = 896;
        driver.inputBuffers[0].assign(128, c.before);
        driver.process(128, &clock);
        // Removes the record of the very first sample, so that what follows comes from the step
        // alone.
        driver.drain();
        clock = 1024;
        std::fill(driver.inputBuffers[0].begin() + 37, driver.inputBuffers[0].end(), c.after);
        driver.process(128, &clock);
        auto const got = records(driver.drain());
        if (!c.recorded) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        // The step sits at index 37 of a block that begins at 1024, and 1024 + 37 = 1061.
        EXPECT_EQ(got[0].time, 1061.0);
        // Comparing doubles directly would let 0.0 pass for -0.0 and would fail for a NaN, so the
        // bits are compared.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[0].values.at(0)), std::bit_cast<std::uint64_t>(c.after));
    }
}

TEST(ChangesNode, WatchesOnlyTheFirstFourInputs)
{
    ChangesNode<double> node(1, 48000.0, 128);
    NodeDriver driver(node, 6, 1);
    for (std::size_t k = 0; k < 6; ++k)
        driver.inputBuffers[k].assign(128, static_cast<double>(k));
    driver.process(128);
    EXPECT_EQ(records(driver.drain()), (Records{{1, 0, {0, 1, 2, 3}}}));
    // Indices 4 and 5 are the fifth and sixth inputs, just past the watched 0 to 3.
    driver.inputBuffers[4][10] = 99.0;
    driver.inputBuffers[5][20] = 99.0;
    driver.process(128);
    EXPECT_TRUE(driver.drain().empty());
}

TEST(ChangesNode, AChangedInputCountIsRecordedAtTheNextSample)
{
    ChangesNode<double> node(1, 48000.0, 128);
    NodeDriver two(node, 2, 1);
    two.inputBuffers[0].assign(128, 1.0);
    two.process(128);
    two.drain();
    // A second driver on the same node changes the input count from 2 to 3. Input 0 stays at 1.0
    // and the others at 0, so the count is the only reason for a new record.
    NodeDriver three(node, 3, 1);
    three.inputBuffers[0].assign(128, 1.0);
    std::int64_t clock = 128;
    three.process(128, &clock);
    EXPECT_EQ(records(three.drain()), (Records{{1, 128, {1, 0, 0}}}));
}

TEST(ChangesNode, ResetRecordsTheNextSampleWithUnchangedValues)
{
    ChangesNode<double> node(1, 48000.0, 128);
    NodeDriver driver(node, 1, 1);
    driver.inputBuffers[0].assign(128, 0.5);
    std::int64_t clock = 0;
    driver.process(128, &clock);
    driver.drain();
    node.reset();
    clock = 128;
    driver.process(128, &clock);
    EXPECT_EQ(records(driver.drain()), (Records{{1, 128, {0.5}}}));
    // The reset forces a single record; the block after it is quiet again.
    clock = 256;
    driver.process(128, &clock);
    EXPECT_TRUE(driver.drain().empty());
}

TEST(ChangesNode, WithoutInputsRecordsOnceUntilAReset)
{
    ChangesNode<double> node(4, 48000.0, 128);
    NodeDriver driver(node, 0, 1);
    driver.process(128);
    driver.process(128);
    // With no inputs the record has an empty value list, and two blocks still give just one.
    EXPECT_EQ(records(driver.drain()), (Records{{4, 0, {}}}));
    driver.process(128);
    EXPECT_TRUE(driver.drain().empty());
    node.reset();
    driver.process(128);
    EXPECT_EQ(records(driver.drain()).size(), 1u);
}

TEST(ChangesNode, AFullRingHolds255RecordsAndRecordsTheFirstSampleAfterADrain)
{
    ChangesNode<double> node(1, 48000.0, 128);
    NodeDriver driver(node, 1, 1);
    std::int64_t clock = 0;
    // The lambda reads the clock by reference, so the ramp runs on across blocks and no two
    // neighbouring samples are equal.
    auto fillRamp = [&] {
        for (std::size_t i = 0; i < 128; ++i)
            driver.inputBuffers[0][i] = static_cast<double>(clock) + static_cast<double>(i);
    };
    for (int block = 0; block < 3; ++block) {  // 384 changes, with no drain between
        fillRamp();
        driver.process(128, &clock);
        clock += 128;
    }
    auto const waiting = records(driver.drain());
    ASSERT_EQ(waiting.size(), 255u);
    // Times 0 to 254 show that a full ring keeps the oldest records and drops the later 129 of the
    // 384.
    for (std::size_t i = 0; i < waiting.size(); ++i)
        ASSERT_EQ(waiting[i].time, static_cast<double>(i));

    // The first sample after the drain is recorded, changed or not, with its own time and values.
    driver.inputBuffers[0].assign(128, 383.0);  // the value it last saw: no change
    // The ramp ended at 256 + 127 = 383 and the clock now stands at 384. The block is constant, so
    // one record is expected.
    driver.process(128, &clock);
    EXPECT_EQ(records(driver.drain()), (Records{{1, 384, {383}}}));
}

TEST(ChangesNode, EventsReachTheEngineDrainFromTheGraph)
{
    EngineHarness engine;
    ASSERT_EQ(engine.play({op::create(4, "const"), op::set(4, "value", 2.0),
                           op::create(2, "tavrin.changes"), op::append(2, 4)},
                          2),
              0);
    engine.render();
    engine.render();
    // The source is the node's id in the graph, and the second block adds nothing.
    EXPECT_EQ(records(engine.drain()), (Records{{2, 0, {2}}}));
    EXPECT_EQ(engine.output(), std::vector<double>(128, 0.0));
}

} // namespace
} // namespace tavrin::testing
