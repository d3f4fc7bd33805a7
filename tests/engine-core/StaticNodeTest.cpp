// "tavrin.static": a slot program's value held for each block, its programs handed over through a queue
// of 8 with one pending, and its problems reported once each.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "EngineHarness.h"
#include "engine/StaticNode.h"

namespace tavrin::testing {
namespace {

using Program = std::vector<double>;

// Lays out a program the way the "program" property takes it: a flat list of (opcode, argument)
// pairs. {0, 1, 0, 2, 2, 2} is three pairs, pushing 1, pushing 2 and adding the two, which leaves
// 3.
elem::js::Value programOf(Program const& numbers)
{
    elem::js::Array a;
    for (double n : numbers)
        a.emplace_back(n);
    return a;
}

// Checks type and source of each event on the way, so a test comparing the returned messages also
// proves that nothing but errors from this node kind was raised. These are EXPECT checks because
// the ASSERT macros return without a value and compile only in void functions.
std::vector<std::string> errorMessages(std::vector<NodeEvent> const& events)
{
    std::vector<std::string> messages;
    for (auto const& e : events) {
        EXPECT_EQ(e.type, "error");
        auto const& payload = e.payload.getObject();
        EXPECT_EQ(payload.at("source"), elem::js::Value("tavrin.static"));
        messages.push_back(payload.at("message").getString());
    }
    return messages;
}

using Messages = std::vector<std::string>;

// An untouched output buffer reads -1.0 (see AZeroSampleBlockWritesNothing), so the zeros here
// were written by the node. The message is due at the first drain only, although the program is
// still missing in blocks two and three.
TEST(StaticNode, WithoutAProgramOutputsZerosAndReportsOnce)
{
    StaticNode<double> node(1, 48000.0, 128);
    NodeDriver driver(node, 0, 1);
    for (int block = 0; block < 3; ++block) {
        driver.process(128);
        EXPECT_EQ(driver.outputBuffers[0], std::vector<double>(128, 0.0));
        EXPECT_EQ(errorMessages(driver.drain()), block == 0 ? Messages{"program is missing"} : Messages{});
    }
}

// Each case gets a fresh node, because a message already reported by one node would be held back
// the next time.
TEST(StaticNode, ProgramPropertyTable)
{
    struct Case {
        char const* name;
        elem::js::Value program;
        std::size_t children;
        double output;        // every sample of the next block
        std::string message;  // reported at the next drain; empty: none
    };
    // "too long" uses 514 numbers, an even count, so it breaks the limit of 512 but not the pair
    // rule. The Float32Array holds what would be a valid program as a plain array, so its type
    // alone refuses it. The prewarp case gives tan(pi * 12000 / 48000), and tan(pi / 4) in doubles
    // is 0.9999999999999999; another sample rate would change it.
    std::vector<Case> const cases = {
        {"constant", programOf({0, 0.25}), 0, 0.25, ""},
        {"sum of constants", programOf({0, 1, 0, 2, 2, 2}), 0, 3.0, ""},
        {"a number", elem::js::Value(5.0), 0, 0.0, "program must be an array of at most 512 numbers"},
        {"a non-number element", elem::js::Array{0.0, "x"}, 0, 0.0, "program must be an array of at most 512 numbers"},
        {"too long", programOf(Program(514, 0.0)), 0, 0.0, "program must be an array of at most 512 numbers"},
        {"a Float32Array", elem::js::Float32Array{0.0f, 1.0f}, 0, 0.0, "program must be an array of at most 512 numbers"},
        {"odd count", programOf({0, 1, 0}), 0, 0.0, "program must hold (opcode, argument) pairs"},
        {"unknown opcode", programOf({42, 0}), 0, 0.0, "unknown opcode"},
        {"stack underflow", programOf({16, 0}), 0, 0.0, "stack underflow"},
        {"empty", programOf({}), 0, 0.0, "program must leave exactly one value"},
        {"reads a missing input", programOf({1, 2, 17, 0}), 1, 0.0, "program reads an input the node does not have"},
        {"reads input 2 of three", programOf({1, 2, 17, 0}), 3, 2.0, ""},
        {"prewarp at the node's rate", programOf({0, 12000, 31, 0}), 0, 0.9999999999999999, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        StaticNode<double> node(1, 48000.0, 128);
        NodeDriver driver(node, c.children, 1);
        // Input k starts with k + 0.5 and goes on with 9.0. With three children the program reads
        // 2.5 from input 2 and opcode 17 makes it 2.0 for the whole block; reading any later
        // sample would bring in the 9.0.
        for (std::size_t k = 0; k < c.children; ++k) {
            driver.inputBuffers[k].assign(128, 9.0);
            driver.inputBuffers[k][0] = static_cast<double>(k) + 0.5;  // only the first sample counts
        }
        // The call returns 0 for invalid programs too: what is wrong with them arrives as an
        // event, not as a return code.
        EXPECT_EQ(node.setProperty("program", c.program), 0);
        driver.process(128);
        EXPECT_EQ(driver.outputBuffers[0], std::vector<double>(128, c.output));
        EXPECT_EQ(errorMessages(driver.drain()), c.message.empty() ? Messages{} : Messages{c.message});
        EXPECT_EQ(errorMessages(driver.drain()), Messages{}) << "a message is reported once";
    }
}

// One node is run by two drivers, with one input and with three, so the same program fails, works
// and fails again without being set anew. The block that works re-arms the message without raising
// an event of its own.
TEST(StaticNode, RecoveryIsSilentAndAReturningMessageIsReportedAgain)
{
    StaticNode<double> node(1, 48000.0, 128);
    NodeDriver one(node, 1, 1);
    node.setProperty("program", programOf({1, 2, 17, 0}));
    one.process(128);
    EXPECT_EQ(errorMessages(one.drain()), Messages{"program reads an input the node does not have"});

    NodeDriver three(node, 3, 1);
    three.inputBuffers[2][0] = -1.5;
    three.process(128);
    EXPECT_EQ(three.outputBuffers[0][0], -2.0);
    EXPECT_EQ(errorMessages(three.drain()), Messages{});

    one.process(128);
    EXPECT_EQ(errorMessages(one.drain()), Messages{"program reads an input the node does not have"});

    // The same invalid value twice raises one event.
    node.setProperty("program", elem::js::Value(5.0));
    // No block runs between these calls and the drain, so a malformed value is reported without
    // the rendering side taking part.
    node.setProperty("program", elem::js::Value(5.0));
    EXPECT_EQ(errorMessages(one.drain()), Messages{"program must be an array of at most 512 numbers"});
}

// The second program pushes 1 and then gives opcode 9 an argument of 1 where zero is required. The
// output must drop to zeros; holding on to the 4.0 of the earlier program would fail.
TEST(StaticNode, AnInvalidProgramReplacesTheRunningOne)
{
    StaticNode<double> node(1, 48000.0, 128);
    NodeDriver driver(node, 0, 1);
    node.setProperty("program", programOf({0, 4}));
    driver.process(128);
    EXPECT_EQ(driver.outputBuffers[0][0], 4.0);
    node.setProperty("program", programOf({0, 1, 9, 1}));
    driver.process(128);
    EXPECT_EQ(driver.outputBuffers[0], std::vector<double>(128, 0.0));
    EXPECT_EQ(errorMessages(driver.drain()), Messages{"argument must be zero"});
}

// Programs 1 to 8 fill the queue, 9 becomes the pending one and 10 replaces it, so 9 is never
// heard. All ten calls still return 0.
TEST(StaticNode, QueuesEightProgramsAndKeepsTheNewestPending)
{
    StaticNode<double> node(1, 48000.0, 128);
    NodeDriver driver(node, 0, 1);
    for (int i = 1; i <= 10; ++i)
        ASSERT_EQ(node.setProperty("program", programOf({0, static_cast<double>(i)})), 0);
    driver.drain();  // a flush while 8 still wait leaves the tenth pending
    driver.process(128);
    EXPECT_EQ(driver.outputBuffers[0], std::vector<double>(128, 8.0)) << "the first block runs the eighth";
    // The first block emptied the queue, yet processing alone does not fetch the pending program.
    // Only the drain below moves it into the queue, and the block after that plays 10.
    driver.process(128);
    EXPECT_EQ(driver.outputBuffers[0][0], 8.0) << "the pending one waits for an event drain";
    driver.drain();
    driver.process(128);
    EXPECT_EQ(driver.outputBuffers[0][0], 10.0);
}

// Fifty programs pass through a queue of 8 with no drain at all, so each must be taken up by the
// very next block. One left pending would make its round read an older value.
TEST(StaticNode, ProgramObjectsAreReusedOnceTheRenderingSideLetsGo)
{
    StaticNode<double> node(1, 48000.0, 128);
    NodeDriver driver(node, 0, 1);
    for (int round = 0; round < 50; ++round) {
        node.setProperty("program", programOf({0, static_cast<double>(round)}));
        driver.process(128);
        ASSERT_EQ(driver.outputBuffers[0][0], static_cast<double>(round));
    }
}

TEST(StaticNode, AZeroSampleBlockWritesNothing)
{
    StaticNode<double> node(1, 48000.0, 128);
    NodeDriver driver(node, 0, 1);
    node.setProperty("program", programOf({0, 3}));
    // The program is set before the empty block and must still be in force in the full block that
    // follows.
    driver.process(0);
    EXPECT_EQ(driver.outputBuffers[0], std::vector<double>(128, -1.0));
    driver.process(128);
    EXPECT_EQ(driver.outputBuffers[0][127], 3.0);
}

// The program doubles its input. The sample clock starts the second block at 128, so all 128
// samples read 256; following the clock sample by sample would climb from 256 to 510.
TEST(StaticNode, InAGraphReadsTheFirstSampleOfEachChildBlock)
{
    EngineHarness engine;
    ASSERT_EQ(engine.play({op::create(3, "time"), op::create(2, "tavrin.static"), op::append(2, 3),
                           op::set(2, "program", programOf({1, 0, 0, 2, 4, 2}))},
                          2),
              0);
    engine.render();
    EXPECT_EQ(engine.output(), std::vector<double>(128, 0.0));
    engine.render();
    EXPECT_EQ(engine.output(), std::vector<double>(128, 256.0));
    EXPECT_TRUE(engine.drain().empty());
}

// Covers the route through the whole engine, where the tests above drain the node directly.
TEST(StaticNode, ErrorEventsReachTheEngineDrain)
{
    EngineHarness engine;
    ASSERT_EQ(engine.play({op::create(2, "tavrin.static")}, 2), 0);
    engine.render();
    auto const events = engine.drain();
    EXPECT_EQ(errorMessages(events), Messages{"program is missing"});
}

} // namespace
} // namespace tavrin::testing
