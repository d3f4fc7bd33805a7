// The ten pure-operation node kinds give, sample by sample, the very bits of the pure-operation table.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "EngineHarness.h"
#include "engine/RegisterNodes.h"
#include "ops/PureFunctions.h"
#include "ops/PureOps.h"
#include "Bits.h"

namespace tavrin::testing {
namespace {

using ::tavrin::test::kInf;
using ::tavrin::test::kNaN;

// Inputs that reach every branch: domain edges, signed zeros, infinities, NaN.
std::vector<double> probeValues()
{
    // The value 710 is just below the point where sinh and cosh overflow a double, and 1e-310 is
    // subnormal. The values next to 1 sit on either side of the domain edge of asin, acos, atanh
    // and acosh.
    std::vector<double> v = {0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 0.999999, 1.000001, 2.0, -3.0, 7.25,
                             710.0, -710.0, 1e-310, kInf, -kInf, kNaN, -kNaN};
    // The 18 special values are padded to exactly one block of 128 with steps of 1/16: index 18
    // gives -2.875 and index 127 gives 3.9375.
    while (v.size() < 128)
        v.push_back(-4.0 + 0.0625 * static_cast<double>(v.size()));
    return v;
}

// Ties a registered name to its entry in the operation table, so the node and applyPureOp can be
// given the same input.
struct KindCase {
    char const* kind;
    PureOp op;
};

// A node of a registered kind, driven directly: the engine's mixing adds into zeroed outputs, which would
// turn -0.0 into +0.0 before a test could see it.
std::shared_ptr<elem::GraphNode<double>> makeNode(EngineHarness& engine, char const* kind)
{
    // Using at() makes an unregistered name throw and fail the test, where operator[] would insert
    // an empty factory. The block size of 128 must match the driver's process call.
    return engine.core.runtime->factories.at(kind)(2, 48000.0, 128);
}

TEST(PureNodes, UnaryKindsMatchTheTableBitForBit)
{
    std::array<KindCase, 9> const kinds = {{
        {"tavrin.asin", PureOp::Asin}, {"tavrin.acos", PureOp::Acos},   {"tavrin.atan", PureOp::Atan},
        {"tavrin.sinh", PureOp::Sinh}, {"tavrin.cosh", PureOp::Cosh},   {"tavrin.atanh", PureOp::Atanh},
        {"tavrin.acosh", PureOp::Acosh}, {"tavrin.sign", PureOp::Sign}, {"tavrin.trunc", PureOp::Trunc},
    }};
    auto const values = probeValues();
    EngineHarness engine;
    for (auto const& k : kinds) {
        SCOPED_TRACE(k.kind);
        auto node = makeNode(engine, k.kind);
        NodeDriver driver(*node, 1, 1);
        driver.inputBuffers[0] = values;
        driver.process(128);
        for (std::size_t i = 0; i < values.size(); ++i) {
            // The unary operations get 0.0 as their second operand, and the sample rate is the one
            // the node was made with.
            double const expected = applyPureOp(static_cast<std::int32_t>(k.op), values[i], 0.0, 48000.0);
            // Bits are compared because == would accept +0.0 for -0.0 and would reject two
            // identical NaNs.
            ASSERT_EQ(std::bit_cast<std::uint64_t>(driver.outputBuffers[0][i]), std::bit_cast<std::uint64_t>(expected))
                << "input " << values[i] << " gave " << driver.outputBuffers[0][i] << ", the table " << expected;
        }
    }
}

// The previous test would pass if node and table shared an error, so these results are written out
// independently. Outside its domain acosh must give one fixed NaN pattern with a clear sign bit,
// whatever NaN the processor would produce, and trunc(-0.5) must keep the sign of zero.
TEST(PureNodes, SpecialValuesOfTheNodes)
{
    struct Case {
        char const* kind;
        double in;
        std::uint64_t bits;
    };
    std::vector<Case> const cases = {
        {"tavrin.acosh", 0.5, kPositiveQuietNaNBits},
        {"tavrin.acosh", -kInf, kPositiveQuietNaNBits},
        {"tavrin.acosh", 1.0, std::bit_cast<std::uint64_t>(0.0)},
        {"tavrin.sign", -0.0, std::bit_cast<std::uint64_t>(-0.0)},
        {"tavrin.sign", -3.0, std::bit_cast<std::uint64_t>(-1.0)},
        {"tavrin.sign", kInf, std::bit_cast<std::uint64_t>(1.0)},
        {"tavrin.trunc", -2.5, std::bit_cast<std::uint64_t>(-2.0)},
        {"tavrin.trunc", -0.5, std::bit_cast<std::uint64_t>(-0.0)},
    };
    EngineHarness engine;
    for (auto const& c : cases) {
        auto node = makeNode(engine, c.kind);
        NodeDriver driver(*node, 1, 1);
        driver.inputBuffers[0].assign(128, c.in);
        driver.process(128);
        // The input is constant over the block, so any one frame can speak for the rest.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(driver.outputBuffers[0][77]), c.bits) << c.kind << "(" << c.in << ")";
    }
}

// The second input is the first reversed, so swapped operands are caught at once: at index 0, y is
// 0.0 and x is 3.9375, giving 0, while the swapped call would give pi/2.
TEST(PureNodes, Atan2TakesYFromTheFirstInputAndXFromTheSecond)
{
    auto const ys = probeValues();
    std::vector<double> xs(ys.rbegin(), ys.rend());
    EngineHarness engine;
    auto node = makeNode(engine, "tavrin.atan2");
    NodeDriver driver(*node, 3, 1);
    driver.inputBuffers[0] = ys;
    driver.inputBuffers[1] = xs;
    // NaN would spread into the result if this input took part in the calculation.
    driver.inputBuffers[2].assign(128, kNaN);  // a third input is ignored
    driver.process(128);
    for (std::size_t i = 0; i < 128; ++i) {
        double const expected = applyPureOp(static_cast<std::int32_t>(PureOp::Atan2), ys[i], xs[i], 48000.0);
        ASSERT_EQ(std::bit_cast<std::uint64_t>(driver.outputBuffers[0][i]), std::bit_cast<std::uint64_t>(expected))
            << i;
    }
}

// The order of the append calls sets the operand order: node 3 becomes y and node 4 becomes x.
// atan2(1, -1) is 3 * pi / 4, about 2.356; the reverse order would give -pi / 4.
TEST(PureNodes, Atan2InAGraph)
{
    EngineHarness engine(1, 2);
    ASSERT_EQ(engine.playSounding({op::create(3, "in"), op::set(3, "channel", 0.0), op::create(4, "in"),
                           op::set(4, "channel", 1.0), op::create(2, "tavrin.atan2"), op::append(2, 3),
                           op::append(2, 4)},
                          2),
              0);
    std::fill_n(engine.core.channelPointers[0], 128, 1.0);
    std::fill_n(engine.core.channelPointers[1], 128, -1.0);
    engine.render();
    EXPECT_EQ(engine.output(), std::vector<double>(128, 2.356194490192345));
}

TEST(PureNodes, TooFewInputsGiveSilence)
{
    struct Case {
        char const* name;
        std::vector<elem::js::Value> nodes;
    };
    std::vector<Case> const cases = {
        {"atan2 with one child", {op::create(3, "in"), op::create(2, "tavrin.atan2"), op::append(2, 3)}},
        {"sign without children", {op::create(2, "tavrin.sign")}},
        {"asin without children", {op::create(2, "tavrin.asin")}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness engine;  // no engine inputs: a leaf would read those as its inputs
        // A node with too few children is not an error when the graph is built: the call still
        // returns 0, and the shortage shows only as silence when rendering.
        ASSERT_EQ(engine.play(c.nodes, 2), 0);
        engine.render();
        EXPECT_EQ(engine.output(), std::vector<double>(128, 0.0));
    }
}

// The inputs are chosen so that mixing them would show: -2 alone has sign -1, but -2 + 5 = 3 would
// give +1. Node 3 sets no channel and is expected to read channel 0.
TEST(PureNodes, InputsBeyondTheUsedOnesAreIgnored)
{
    EngineHarness engine(1, 2);
    ASSERT_EQ(engine.playSounding({op::create(3, "in"), op::create(4, "in"), op::set(4, "channel", 1.0),
                           op::create(2, "tavrin.sign"), op::append(2, 3), op::append(2, 4)},
                          2),
              0);
    std::fill_n(engine.core.channelPointers[0], 128, -2.0);
    std::fill_n(engine.core.channelPointers[1], 128, 5.0);
    engine.render();
    EXPECT_EQ(engine.output(), std::vector<double>(128, -1.0));
}

// A runtime that already knows "tavrin.sign" keeps that factory.
struct MapRuntime {
    // Registration needs no more of a runtime than this member, so the test can do without a real
    // engine and its already filled map.
    std::unordered_map<std::string, elem::NodeFactory<double>> factories;
};

TEST(PureNodes, RegistrationKeepsAnExistingFactoryAndAddsTheRestInOrder)
{
    MapRuntime runtime;
    bool existingCalled = false;
    // This factory only raises a flag and returns a null pointer, so the call further down is
    // judged by the flag and its result is not used.
    runtime.factories.emplace("tavrin.sign", [&](elem::NodeId, double, int) -> std::shared_ptr<elem::GraphNode<double>> {
        existingCalled = true;
        return nullptr;
    });
    registerPureNodes(runtime);
    // The ten are the entry placed here plus the nine other pure kinds; the taken name is not
    // counted twice.
    EXPECT_EQ(runtime.factories.size(), 10u);
    runtime.factories.at("tavrin.sign")(1, 48000.0, 128);
    EXPECT_TRUE(existingCalled);
    // Id, rate and block size differ from the usual 48000 and 128, so a factory that ignored its
    // arguments or used fixed ones would be noticed.
    auto const node = runtime.factories.at("tavrin.trunc")(7, 44100.0, 64);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->getId(), 7);
    EXPECT_EQ(node->getSampleRate(), 44100.0);
    EXPECT_EQ(node->getBlockSize(), 64);
    EXPECT_TRUE(node->getProperties().empty());
}

// A name the node does not know is accepted with code 0 and kept in its property map. The batch
// has no activate or commit, so the node must be reachable by id as soon as apply returns.
TEST(PureNodes, PropertiesAreOnlyStored)
{
    EngineHarness engine;
    ASSERT_EQ(engine.apply({op::create(2, "tavrin.cosh"), op::set(2, "anything", "x")}), 0);
    EXPECT_EQ(engine.core.runtime->nodes.at(2).node->getProperties().at("anything"), elem::js::Value("x"));
}

} // namespace
} // namespace tavrin::testing
