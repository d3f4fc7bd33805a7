/*
 * Checks that reset() clears whatever a node has built up while playing, such as phase, counts,
 * filter memory, delay contents or a step position. For each row one harness renders from new to
 * give the expected signal, while a second one plays, is reset and then renders the same inputs.
 * The two results must agree exactly.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/CoreFixtures.h"

namespace elem::testing::core {
namespace {

struct ResetCase {
    char const* kind;
    Props props;
    std::vector<Signal> inputs;
};

class CoreReset : public ::testing::TestWithParam<ResetCase> {};

// After reset a node plays exactly as a fresh one would: a silent root's nodes start over.
TEST_P(CoreReset, BringsBackTheInitialState)
{
    auto const& c = GetParam();
    constexpr std::size_t n = 64;
    auto fresh = harnessFor(c.kind, c.props, 16);
    auto const expected = fresh.render(c.inputs, n)[0];

    auto used = harnessFor(c.kind, c.props, 16);
    used.render(c.inputs, n);
    // Five more samples leave the node part of the way through the inputs, so the reset is not
    // tried only at the tidy end of a full run.
    used.render(c.inputs, 5);
    used.node->reset();
    // The reset above acts on the node alone; the harness's clock has to be set back separately
    // for both runs to start at the same time.
    used.clock = 0;
    expectSignalsNear(used.render(c.inputs, n)[0], expected, 0.0, c.kind);
}

js::Value array(std::vector<double> const& v)
{
    js::Array a;
    for (double x : v)
        a.emplace_back(x);
    return a;
}

// Both signals are 64 samples long to match n in the test, and they are fixed so that both
// harnesses hear the same input.
Signal const kTrig = pulsesAt(64, {0, 5, 11, 20, 31, 40, 52}, 2);
Signal const kNoise = noise(64, 9);

// Rows set properties where the defaults would leave little to clear, for instance a step list or
// a delay size. Names come from the kind alone, so each kind can have one row.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CoreReset,
    ::testing::Values(
        ResetCase{"phasor", {}, {{1234}}}, ResetCase{"sphasor", {}, {{1234}, kTrig}},
        ResetCase{"counter", {}, {{1}}}, ResetCase{"accum", {}, {kNoise, {0}}},
        ResetCase{"latch", {}, {kTrig, kNoise}}, ResetCase{"maxhold", {{"hold", 0.2}}, {kNoise, {0}}},
        ResetCase{"once", {}, {kTrig}},
        ResetCase{"seq", {{"seq", array({1, 2, 3})}, {"offset", 1}}, {kTrig}},
        ResetCase{"seq2", {{"seq", array({1, 2, 3})}, {"hold", true}}, {kTrig}},
        ResetCase{"sparseq", {{"seq", js::Array{js::Object{{"tickTime", 3}, {"value", 9}}}}}, {kTrig}},
        ResetCase{"delay", {{"size", 10}}, {{7.5}, {0.5}, kNoise}}, ResetCase{"sdelay", {{"size", 9}}, {kNoise}},
        ResetCase{"z", {}, {kNoise}}, ResetCase{"pole", {}, {{0.9}, kNoise}},
        ResetCase{"env", {}, {{0.1}, {0.99}, kNoise}},
        ResetCase{"biquad", {}, {{0.2}, {0.4}, {0.2}, {-0.5}, {0.3}, kNoise}},
        ResetCase{"mm1p", {}, {{0.3}, kNoise}}, ResetCase{"svf", {}, {{2000}, {3}, kNoise}},
        ResetCase{"svfshelf", {}, {{2000}, {1}, {6}, kNoise}}),
    [](auto const& info) { return std::string(info.param.kind); });

} // namespace
} // namespace elem::testing::core
