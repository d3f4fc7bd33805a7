#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/CoreFixtures.h"

namespace elem::testing::core {
namespace {

struct SignalCase {
    char const* name;
    char const* kind;
    Props props;
    std::vector<Signal> inputs;
    Signal expected;
};

class CoreSignalKinds : public ::testing::TestWithParam<SignalCase> {};

// Runs in blocks of 3 so that state must carry across block boundaries.
TEST_P(CoreSignalKinds, ProduceTheirClosedFormOutput)
{
    auto const& c = GetParam();
    auto const out = renderKind(c.kind, c.props, c.inputs, c.expected.size(), 3);
    expectSignalsNear(out, c.expected, 1e-12, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CoreSignalKinds,
    ::testing::Values(
        // 12 kHz at 48 kHz: a quarter cycle per sample, starting from 0.
        SignalCase{"PhasorRamp", "phasor", {}, {{12000}}, {0, 0.25, 0.5, 0.75, 0, 0.25, 0.5, 0.75}},
        SignalCase{"PhasorRunsDownForNegativeRate", "phasor", {}, {{-12000}}, {0, 0.75, 0.5, 0.25, 0, 0.75}},
        SignalCase{"PhasorFollowsRateSampleBySample", "phasor", {}, {{12000, 12000, 24000, 0, 0}}, {0, 0.25, 0.5, 0, 0}},
        SignalCase{"PhasorWithoutRateIsSilent", "phasor", {}, {}, {0, 0, 0}},
        SignalCase{"PhasorRecoversFromNanRate", "phasor", {}, {{12000, NAN, 12000, 12000}}, {0, 0.25, 0, 0.25}},
        SignalCase{"SyncPhasorRestartsOnResetRise",
                   "sphasor",
                   {},
                   {{12000}, {0, 0, 1, 1, 0, 1}},
                   {0, 0.25, 0, 0.25, 0.5, 0, 0.25}},
        // As the library's kinds are without an input.
        SignalCase{"SyncPhasorWithoutResetIsSilent", "sphasor", {}, {{12000}}, {0, 0, 0, 0, 0}},
        // A bad rate leaves the phase NaN until the reset rises; an infinite one as well.
        SignalCase{"SyncPhasorIsNanFromANanRateToAReset", "sphasor", {}, {{12000, NAN, 12000}, {0, 0, 0, 0, 1}},
                   {0, 0.25, NAN, NAN, 0, 0.25}},
        SignalCase{"SyncPhasorIsNanFromAnInfiniteRateToAReset", "sphasor", {}, {{-INFINITY, 12000}, {0, 0, 1}},
                   {0, NAN, 0, 0.25}},
        SignalCase{"CounterCountsWhileGateOn", "counter", {}, {{0, 1, 1, 1, 0, 1, 2, 0.9999}}, {0, 0, 1, 2, 0, 0, 1, 0}},
        SignalCase{"AccumSumsAndRestartsAtResetRise",
                   "accum",
                   {},
                   {{1, 1, 1, 1, 1, 2}, {0, 0, 0, 1, 1, 0}},
                   {1, 2, 3, 1, 2, 4}},
        SignalCase{"AccumWithoutResetIsSilent", "accum", {}, {{0.5, 0.5, -2}}, {0, 0, 0}},
        SignalCase{"LatchTakesOnEdgeFromZero",
                   "latch",
                   {},
                   {{0, 0.5, 1, 0, 1}, {10, 20, 30, 40, 50}},
                   {0, 20, 20, 20, 50}},
        // 0.0625 ms at 48 kHz is 3 samples.
        SignalCase{"MaxHoldKeepsPeakForHoldTime",
                   "maxhold",
                   {{"hold", 0.0625}},
                   {{5, 1, 1, 1, 1, 7, 2}, {0}},
                   {5, 5, 5, 1, 1, 7, 7}},
        SignalCase{"MaxHoldResetTakesCurrentInput",
                   "maxhold",
                   {},
                   {{5, 1, 1, 3}, {0, 0, 1, 1}},
                   {5, 5, 1, 3}},
        SignalCase{"MaxHoldZeroHoldFollowsInput", "maxhold", {{"hold", 0}}, {{5, 1, 3}, {0}}, {5, 1, 3}},
        SignalCase{"MaxHoldWithoutResetIsSilent", "maxhold", {{"hold", 0}}, {{5, 1, 3}}, {0, 0, 0}},
        // Whole samples: -0.01 ms is -0.48 of one, no hold; -5 ms holds for good, as no hold at all.
        SignalCase{"MaxHoldNegativeHoldBelowASampleFollowsInput", "maxhold", {{"hold", -0.01}}, {{5, 1, 3}, {0}},
                   {5, 1, 3}},
        SignalCase{"MaxHoldNegativeHoldKeepsThePeak", "maxhold", {{"hold", -5}}, {{5, 1, 3, 7, 2}, {0}},
                   {5, 5, 5, 7, 7}},
        // 2^32 samples, which the library's hold wraps round to none.
        SignalCase{"MaxHoldPast32BitsKeepsThePeak", "maxhold", {{"hold", 89478485.3333334}}, {{5, 1, 3}, {0}},
                   {5, 5, 5}},
        SignalCase{"OnceIsClosedUntilArmed", "once", {}, {{0, 1, 1, 0, 0.3}}, {0, 0, 0, 0, 0}},
        // Armed, every pulse that begins in the block of its first rise passes whole, into the next block.
        SignalCase{"OnceArmedPassesThePulsesBegunInOneBlock", "once", {{"arm", true}}, {{1, 0, 1, 1, 1, 0, 1, 0, 0}},
                   {1, 0, 1, 1, 1, 0, 0, 0, 0}},
        SignalCase{"OnceArmedBeforeAnyPulsePassesInput", "once", {{"arm", true}}, {{0.2, 0.3}}, {0.2, 0.3}}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(CorePhasor, OneHertzRampCrossesBlocksExactly)
{
    auto const out = renderKind("phasor", {}, {{1.0}}, 1000);
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_NEAR(out[i], static_cast<double>(i) / kSampleRate, 1e-12) << i;
}

TEST(CorePhasor, ResetStartsFromZeroAgain)
{
    auto h = harnessFor("phasor", {}, 4);
    h.render({{12000}}, 3);
    h.node->reset();
    EXPECT_EQ(h.render({{12000}}, 3)[0], (Signal{0, 0.25, 0.5}));
}

TEST(CoreOnce, EachArmLetsOneBlockOfPulsesThrough)
{
    auto h = harnessFor("once", {}, 4);
    Signal const twoPulses = {1, 0, 1, 0};
    EXPECT_EQ(h.render({twoPulses}, 4)[0], (Signal{0, 0, 0, 0}));
    ASSERT_EQ(h.set("arm", true), ReturnCode::Ok);
    EXPECT_EQ(h.render({twoPulses}, 4)[0], (Signal{1, 0, 1, 0}));
    EXPECT_EQ(h.render({twoPulses}, 4)[0], (Signal{0, 0, 0, 0}));
    ASSERT_EQ(h.set("arm", true), ReturnCode::Ok);
    EXPECT_EQ(h.render({twoPulses}, 4)[0], (Signal{1, 0, 1, 0}));
    // Armed while the input is already up, it waits for the next rise.
    h.render({{0, 0, 0, 1}}, 4);
    ASSERT_EQ(h.set("arm", true), ReturnCode::Ok);
    EXPECT_EQ(h.render({{1, 1, 0, 1}}, 4)[0], (Signal{0, 0, 0, 1}));
}

// The arm is spent by the block in which the input rose: a pulse opened there passes on until it falls,
// and a fall in a later block closes the node at once, before any later rise.
TEST(CoreOnce, APulseOpenedInTheArmedBlockPassesUntilItFalls)
{
    auto h = harnessFor("once", {{"arm", true}}, 4);
    EXPECT_EQ(h.render({{0, 0, 1, 1}}, 4)[0], (Signal{0, 0, 1, 1}));
    EXPECT_EQ(h.render({{1, 1, 1, 1}}, 4)[0], (Signal{1, 1, 1, 1}));
    EXPECT_EQ(h.render({{1, 0, 1, 0}}, 4)[0], (Signal{1, 0, 0, 0}));
    // A ramp that wraps and rises at once closes at the wrap.
    auto ramp = harnessFor("once", {{"arm", true}}, 4);
    EXPECT_EQ(ramp.render({{0.25, 0.5, 0.75, 1}}, 4)[0], (Signal{0.25, 0.5, 0.75, 1}));
    EXPECT_EQ(ramp.render({{0, 0.25, 0.5, 0.75}}, 4)[0], (Signal{0, 0, 0, 0}));
}

// Armed again while a pulse passes, it lets the pulse go on; that pulse spends the new arm only if it
// rises again.
TEST(CoreOnce, ArmedAgainWhileAPulsePasses)
{
    for (double const level : {1.0, 2.0}) {
        auto h = harnessFor("once", {{"arm", true}}, 4);
        ASSERT_EQ(h.render({{0, 1, 0, 1}}, 4)[0], (Signal{0, 1, 0, 1}));
        ASSERT_EQ(h.set("arm", true), ReturnCode::Ok);
        EXPECT_EQ(h.render({{level, level, 0, 0}}, 4)[0], (Signal{level, level, 0, 0})) << level;
        bool const spent = level > 1.0;
        EXPECT_EQ(h.render({{0, 1, 0, 0}}, 4)[0], (Signal{0, spent ? 0.0 : 1.0, 0, 0})) << level;
        EXPECT_EQ(h.render({{0, 1, 0, 0}}, 4)[0], (Signal{0, 0, 0, 0})) << level;
    }
}

// A reset starts it as a fresh node with the same properties: armed while "arm" was last set true.
TEST(CoreOnce, ResetRearmsOnlyWhatWasArmed)
{
    Signal const twoPulses = {1, 0, 1, 0};
    for (bool const arm : {true, false}) {
        auto h = harnessFor("once", {{"arm", true}}, 4);
        h.render({twoPulses}, 4);
        if (!arm) {
            ASSERT_EQ(h.set("arm", false), ReturnCode::Ok);
        }
        h.node->reset();
        EXPECT_EQ(h.render({twoPulses}, 4)[0], (Signal{arm ? 1.0 : 0.0, 0, arm ? 1.0 : 0.0, 0})) << arm;
    }
}

TEST(CoreRand, PlaysTheLinearCongruentialStreamOfItsSeed)
{
    auto const a = renderKind("rand", {{"seed", 7}}, {}, 20000);
    EXPECT_EQ(a[0], 0.0018616290780358287);
    EXPECT_EQ(a[1], 0.5316934720908231);
    EXPECT_EQ(a[2], 0.4643391216772973);
    EXPECT_EQ(renderKind("rand", {{"seed", 7}}, {}, 20000), a);
    double sum = 0.0;
    for (double v : a) {
        ASSERT_GE(v, 0.0);
        ASSERT_LE(v, 1.0);
        sum += v;
    }
    EXPECT_NEAR(sum / a.size(), 0.5, 0.01);
}

TEST(CoreRand, UnseededNodesPlayDifferentStreams)
{
    auto const a = renderKind("rand", {}, {}, 256);
    auto const b = renderKind("rand", {}, {}, 256);
    std::size_t same = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        same += a[i] == b[i] ? 1 : 0;
    EXPECT_LT(same, 8u);
}

TEST(CoreRand, SeedRestartsAtOnceButResetDoesNot)
{
    auto h = harnessFor("rand", {{"seed", 7}}, 16);
    auto const first = h.render({}, 16)[0];
    h.node->reset();
    auto const afterReset = h.render({}, 16)[0];
    EXPECT_NE(afterReset, first);
    auto const fresh = renderKind("rand", {{"seed", 7}}, {}, 32);
    EXPECT_EQ(Signal(fresh.begin() + 16, fresh.end()), afterReset);
    // The same seed set again replaces the state, from the next block on.
    ASSERT_EQ(h.set("seed", 7), ReturnCode::Ok);
    EXPECT_EQ(h.render({}, 16)[0], first);
}

} // namespace
} // namespace elem::testing::core
