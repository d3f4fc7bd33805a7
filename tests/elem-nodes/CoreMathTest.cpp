/*
 * Renders the core math, input and constant nodes over short signals and compares the samples with
 * hand-worked or reference values. Two parameterised fixtures do most of the work: each reads a
 * table row with GetParam(), renders the row's kind with its inputs and checks the output sample
 * by sample. Plain tests cover what a row cannot express, such as NaN operands, several output
 * channels, or a property set between two renders of one harness. There is no state at file level,
 * so the tests don't depend on each other's order.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tavrin/math.h>

#include "support/CoreFixtures.h"

namespace elem::testing::core {
namespace {

// Whole vectors are compared, so order and count matter as well as the names: a kind that is
// added, removed or moved fails here until the expected list is changed with it.
TEST(CoreKinds, AreListedInRegistrationOrder)
{
    std::vector<std::string> const expected = {
        "in",     "sin",     "cos",     "tan",      "tanh",  "asinh",  "ln",      "log",      "log2",    "ceil",
        "floor",  "round",   "sqrt",    "exp",      "abs",   "le",     "leq",     "ge",       "geq",     "pow",
        "eq",     "and",     "or",      "add",      "sub",   "mul",    "div",     "mod",      "min",     "max",
        "const",  "phasor",  "sphasor", "sr",       "seq",   "seq2",   "sparseq", "sparseq2", "counter", "accum",
        "latch",  "maxhold", "once",    "rand",     "delay", "sdelay", "z",       "pole",     "env",     "biquad",
        "prewarp", "mm1p",   "svf",     "svfshelf", "tapIn", "tapOut", "metro",   "time"};
    std::vector<std::string> names;
    for (auto const& kind : nodes::coreKinds()) {
        names.push_back(kind.name);
        auto node = kind.factory(7, kSampleRate, 128);
        // The fatal ASSERT is needed because the next line dereferences the node; the id check is
        // non-fatal, so one wrong id still lets the remaining kinds be tried.
        ASSERT_NE(node, nullptr) << kind.name;
        EXPECT_EQ(node->getId(), 7) << kind.name;
    }
    EXPECT_EQ(names, expected);
}

// knownIn and knownOut are read with one index that runs over the length of knownIn, so both lists
// must have the same length.
struct UnaryCase {
    char const* kind;
    double (*reference)(double);
    std::vector<double> knownIn;
    std::vector<double> knownOut;
};

class CoreUnaryMath : public ::testing::TestWithParam<UnaryCase> {};

// Every unary kind gives the prefixed routine's bits over a sweep, and the textbook values at known points.
TEST_P(CoreUnaryMath, MatchesPrefixedRoutineAndKnownValues)
{
    auto const& c = GetParam();
    Signal sweep;
    // This gives 601 points from -5.19 to 5.19, with exactly 0 in the middle, so ln, log, log2 and
    // sqrt are also fed values outside their domain.
    for (int i = -300; i <= 300; ++i)
        sweep.push_back(i * 0.0173);
    auto const out = renderKind(c.kind, {}, {sweep}, sweep.size(), 64);
    for (std::size_t i = 0; i < sweep.size(); ++i) {
        double const want = c.reference(sweep[i]);
        // NaN never equals itself, so EXPECT_EQ would fail even where both sides are NaN, as for
        // sqrt(-1.73). The negative infinity of a logarithm at 0 does compare equal and needs no
        // branch.
        if (std::isnan(want))
            EXPECT_TRUE(std::isnan(out[i])) << c.kind << "(" << sweep[i] << ")";
        else
            EXPECT_EQ(out[i], want) << c.kind << "(" << sweep[i] << ")";
    }
    // These points need a tolerance where the sweep does not: M_PI and M_E are rounded constants,
    // so tan(M_PI / 4) need not come out as exactly 1.
    auto const known = renderKind(c.kind, {}, {c.knownIn}, c.knownIn.size());
    for (std::size_t i = 0; i < c.knownIn.size(); ++i)
        EXPECT_NEAR(known[i], c.knownOut[i], 1e-12) << c.kind << "(" << c.knownIn[i] << ")";
}

// The kind alone is the test's name, and GoogleTest wants names unique within a suite, so a second
// row for the same kind would need another naming scheme.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CoreUnaryMath,
    ::testing::Values(UnaryCase{"sin", tavrin_sin, {0.0, M_PI / 2}, {0.0, 1.0}},
                      UnaryCase{"cos", tavrin_cos, {0.0, M_PI}, {1.0, -1.0}},
                      UnaryCase{"tan", tavrin_tan, {0.0, M_PI / 4}, {0.0, 1.0}},
                      UnaryCase{"tanh", tavrin_tanh, {0.0, 20.0}, {0.0, 1.0}},
                      UnaryCase{"asinh", tavrin_asinh, {0.0, std::sinh(1.5)}, {0.0, 1.5}},
                      UnaryCase{"ln", tavrin_log, {1.0, M_E, M_E * M_E}, {0.0, 1.0, 2.0}},
                      UnaryCase{"log", tavrin_log10, {1.0, 10.0, 1000.0}, {0.0, 1.0, 3.0}},
                      UnaryCase{"log2", tavrin_log2, {1.0, 8.0, 0.5}, {0.0, 3.0, -1.0}},
                      UnaryCase{"ceil", tavrin_ceil, {1.2, -1.2}, {2.0, -1.0}},
                      UnaryCase{"floor", tavrin_floor, {1.8, -1.2}, {1.0, -2.0}},
                      UnaryCase{"round", tavrin_round, {2.5, -2.5, 0.4}, {3.0, -3.0, 0.0}},
                      UnaryCase{"sqrt", tavrin_sqrt, {4.0, 2.25}, {2.0, 1.5}},
                      UnaryCase{"exp", tavrin_exp, {0.0, 1.0}, {1.0, M_E}},
                      UnaryCase{"abs", tavrin_fabs, {-3.0, 2.0}, {3.0, 2.0}}),
    [](auto const& info) { return std::string(info.param.kind); });

// inputs holds one signal per child, in operand order; an empty list means a node without
// children.
struct BinaryCase {
    char const* kind;
    std::vector<Signal> inputs;
    Signal expected;
};

class CoreBinaryMath : public ::testing::TestWithParam<BinaryCase> {};

// Order shows in the kinds that are not commutative: sub gives (10 - 3) - 1 = 6, where folding
// from the right would give 8, and div gives (1 / 4) / 2 = 0.125 rather than 0.5.
TEST_P(CoreBinaryMath, FoldsChildrenLeftToRight)
{
    auto const& c = GetParam();
    // The length of the expected signal sets the number of frames, since a childless row such as
    // the empty "add" has no input to take it from.
    auto const out = renderKind(c.kind, {}, c.inputs, c.expected.size());
    expectSignalsNear(out, c.expected, 1e-12, c.kind);
}

// Kinds such as "add" and "pow" have several rows, so the row's index is appended to keep the
// names unique.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CoreBinaryMath,
    ::testing::Values(
        BinaryCase{"add", {{1, 2, 3}, {10, 20, 30}, {100, 200, 300}}, {111, 222, 333}},
        BinaryCase{"add", {{1, 2, 3}}, {1, 2, 3}},
        BinaryCase{"add", {}, {0, 0}},
        BinaryCase{"sub", {{10, 10}, {3, 4}, {1, 1}}, {6, 5}},
        BinaryCase{"mul", {{2, -3}, {4, 5}, {0.5, 2}}, {4, -30}},
        BinaryCase{"div", {{12, 1}, {3, 4}, {2, 2}}, {2, 0.125}},
        // A zero divisor gives 0, never an infinity or NaN.
        BinaryCase{"div", {{1, -1, 0}, {0, 0, 0}}, {0, 0, 0}},
        BinaryCase{"mod", {{7.5, -7.5, 5}, {2, 2, 5}}, {1.5, -1.5, 0}},
        BinaryCase{"mod", {{7.5, -3}}, {7.5, -3}},
        BinaryCase{"min", {{1, 5, -2}, {3, 4, -1}, {2, 6, -3}}, {1, 4, -3}},
        BinaryCase{"max", {{1, 5, -2}, {3, 4, -1}}, {3, 5, -1}},
        BinaryCase{"pow", {{2, 9, 2, -2}, {10, 0.5, -1, 3}}, {1024, 3, 0.5, -8}},
        // A negative base to a fractional power is 0, not NaN.
        BinaryCase{"pow", {{-8, -1}, {1.0 / 3.0, 0.5}}, {0, 0}},
        BinaryCase{"le", {{1, 2, 3}, {2, 2, 2}}, {1, 0, 0}},
        BinaryCase{"leq", {{1, 2, 3}, {2, 2, 2}}, {1, 1, 0}},
        BinaryCase{"ge", {{1, 2, 3}, {2, 2, 2}}, {0, 0, 1}},
        BinaryCase{"geq", {{1, 2, 3}, {2, 2, 2}}, {0, 1, 1}},
        // Equal within 2^-52, so 0.1 + 0.2 equals 0.3; one more step apart does not.
        BinaryCase{"eq", {{1, 2, 3, 0.1 + 0.2, 0.3 + 0x1p-50}, {2, 2, 2, 0.3, 0.3}}, {0, 1, 0, 1, 0}},
        // True means within 2^-52 of 1; any other non-zero value is false.
        BinaryCase{"and", {{0, 1, 0.5, 1 - 0x1p-53, 2}, {0, 1, 1, 1, 1}}, {0, 1, 0, 1, 0}},
        BinaryCase{"or", {{0, 1, 0.5, -1, 1 + 0x1p-52}, {0, 0, 2, 0, 0}}, {0, 1, 0, 0, 1}},
        // Two-input kinds stay silent with one child rather than guess the other operand.
        BinaryCase{"pow", {{2, 3}}, {0, 0}},
        BinaryCase{"le", {{1, 1}}, {0, 0}}),
    [](auto const& info) { return std::string(info.param.kind) + "_" + std::to_string(info.index); });

// As the library's: the running result stays where the next child does not compare with it.
TEST(CoreMath, MinAndMaxKeepANaNOfTheRunningResultAndPassOverALaterOne)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    for (char const* kind : {"min", "max"}) {
        // Any comparison with NaN is false, so a NaN in the first child is never replaced by 0.3
        // or 1. With the operands swapped, as in the second check, the same rule keeps 0.3 as the
        // result.
        auto const first = renderKind(kind, {}, {{nan, nan}, {0.3, -2}, {1, 5}}, 2);
        EXPECT_TRUE(std::isnan(first[0]) && std::isnan(first[1])) << kind;
        EXPECT_EQ(renderKind(kind, {}, {{0.3}, {nan}}, 1), Signal{0.3}) << kind;
    }
}

TEST(CoreMath, UnaryKindWithoutChildIsSilent)
{
    // cos is the telling choice here: if an absent child were read as 0, the output would be 1
    // instead of silence.
    EXPECT_EQ(renderKind("cos", {}, {}, 4), Signal(4, 0.0));
}

TEST(CoreInput, ReadsTheNamedEngineChannelOrSilence)
{
    Signal const left = {1, 2, 3}, right = {4, 5, 6};
    EXPECT_EQ(renderKind("in", {}, {left, right}, 3), left);
    // Without the property the first signal is read, so channels count from 0, and with two
    // signals channel 2 is the first one past the end.
    EXPECT_EQ(renderKind("in", {{"channel", 1}}, {left, right}, 3), right);
    EXPECT_EQ(renderKind("in", {{"channel", 2}}, {left, right}, 3), Signal(3, 0.0));
    // Channel numbers are truncated toward zero.
    EXPECT_EQ(renderKind("in", {{"channel", 1.9}}, {left, right}, 3), right);
}

TEST(CoreConst, OutputsItsValueAndSampleRateKindOutputsTheRate)
{
    EXPECT_EQ(renderKind("const", {}, {}, 3), Signal(3, 1.0));
    EXPECT_EQ(renderKind("const", {{"value", 110}}, {}, 200), Signal(200, 110.0));
    auto h = harnessFor("sr", {}, 128, 44100.0);
    EXPECT_EQ(h.render({}, 3)[0], Signal(3, 44100.0));
}

TEST(CoreConst, NewValueTakesEffectAtTheNextBlock)
{
    auto h = harnessFor("const", {{"value", 1}}, 4);
    EXPECT_EQ(h.render({}, 4)[0], Signal(4, 1.0));
    // The change is made between two renders of the same harness, and the second render must show
    // -2.5 from its first sample on, with no ramp from 1.
    ASSERT_EQ(h.set("value", -2.5), ReturnCode::Ok);
    EXPECT_EQ(h.render({}, 4)[0], Signal(4, -2.5));
}

TEST(CoreMath, ExtraOutputChannelsAreZeroedNotLeftStale)
{
    auto h = harnessFor("add");
    // Three output channels are asked of a node whose sum, 1 + 2 = 3, goes to the first one only.
    auto const out = h.render({{1, 1}, {2, 2}}, 2, 3);
    EXPECT_EQ(out[0], Signal(2, 3.0));
    EXPECT_EQ(out[1], Signal(2, 0.0));
    EXPECT_EQ(out[2], Signal(2, 0.0));
}

} // namespace
} // namespace elem::testing::core
