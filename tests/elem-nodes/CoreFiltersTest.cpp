#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elem/nodes/core/CoreNode.h"
#include "support/CoreFixtures.h"

namespace elem::testing::core {
namespace {

constexpr std::size_t kLength = 600;

TEST(CoreBiquad, ImpulseAndNoiseResponsesMatchTheDifferenceEquation)
{
    struct Coefficients {
        double b0, b1, b2, a1, a2;
    };
    // A resonant low-pass, a high-pass and a pure FIR.
    for (auto const c : {Coefficients{0.0200, 0.0400, 0.0200, -1.5610, 0.6414},
                         Coefficients{0.8, -1.6, 0.8, -1.5, 0.7}, Coefficients{0.25, 0.5, 0.25, 0.0, 0.0}}) {
        for (auto const& x : {impulse(kLength), noise(kLength)}) {
            auto const out = renderKind("biquad", {},
                                        {{c.b0}, {c.b1}, {c.b2}, {c.a1}, {c.a2}, x}, kLength, 7);
            expectSignalsNear(out, directForm(x, c.b0, c.b1, c.b2, c.a1, c.a2), 1e-12, "biquad");
        }
    }
}

TEST(CoreBiquad, MissingCoefficientChildGivesSilence)
{
    EXPECT_EQ(renderKind("biquad", {}, {{1}, {0}, {0}, {0}, {0}}, 4), Signal(4, 0.0));
}

TEST(CorePole, IsTheLeakyIntegrator)
{
    Signal expected(8);
    double y = 0.0;
    auto const x = noise(8);
    for (std::size_t n = 0; n < 8; ++n)
        expected[n] = y = 0.9 * y + x[n];
    expectSignalsNear(renderKind("pole", {}, {{0.9}, x}, 8, 3), expected, 1e-15, "pole");
}

TEST(CoreEnv, AttacksWithOnePoleAndReleasesWithTheOther)
{
    // Attack pole 0 jumps to |x|; release pole 0.5 halves the distance each sample.
    auto const out = renderKind("env", {}, {{0}, {0.5}, {0, -1, 0, 0, 0.5}}, 5);
    expectSignalsNear(out, {0, 1, 0.5, 0.25, 0.5}, 1e-15, "env");
}

TEST(CorePrewarp, IsTheTangentOfTheNormalisedFrequency)
{
    auto const out = renderKind("prewarp", {}, {{12000, 1000, 0}}, 3);
    expectSignalsNear(out, {1.0, std::tan(M_PI * 1000 / kSampleRate), 0.0}, 1e-12, "prewarp");
}

struct FilterCase {
    char const* name;
    char const* kind;
    char const* mode;
    double fc;
    double q;
    // b0, b1, b2 over the shared denominator of the bilinear transform.
    std::vector<double> (*numerator)(double g, double k);
};

class CoreStateVariableFilter : public ::testing::TestWithParam<FilterCase> {};

// The trapezoidal SVF is the bilinear transform of its analog prototype, so each mode must match the
// second-order difference equation built from the same g and k.
TEST_P(CoreStateVariableFilter, MatchesBilinearPrototype)
{
    auto const& c = GetParam();
    double const fc = std::clamp(c.fc, 20.0, kSampleRate / 2.0001);
    double const g = std::tan(M_PI * fc / kSampleRate);
    double const k = 1.0 / std::clamp(c.q, 0.25, 20.0);
    double const d = 1.0 + g * k + g * g;
    auto const b = c.numerator(g, k);
    for (auto const& x : {impulse(kLength), noise(kLength, 3)}) {
        auto const expected = directForm(x, b[0] / d, b[1] / d, b[2] / d, 2.0 * (g * g - 1.0) / d,
                                         (1.0 - g * k + g * g) / d);
        auto const out = renderKind(c.kind, {{"mode", c.mode}}, {{c.fc}, {c.q}, x}, kLength, 5);
        expectSignalsNear(out, expected, 1e-9, c.name);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CoreStateVariableFilter,
    ::testing::Values(
        FilterCase{"Lowpass", "svf", "lowpass", 1000, 0.707,
                   [](double g, double) { return std::vector<double>{g * g, 2 * g * g, g * g}; }},
        FilterCase{"Bandpass", "svf", "bandpass", 2500, 4,
                   [](double g, double) { return std::vector<double>{g, 0, -g}; }},
        FilterCase{"Highpass", "svf", "highpass", 300, 1,
                   [](double, double) { return std::vector<double>{1, -2, 1}; }},
        FilterCase{"Notch", "svf", "notch", 5000, 2,
                   [](double g, double) { return std::vector<double>{1 + g * g, 2 * (g * g - 1), 1 + g * g}; }},
        FilterCase{"Allpass", "svf", "allpass", 700, 0.5,
                   [](double g, double k) {
                       return std::vector<double>{1 - k * g + g * g, 2 * (g * g - 1), 1 + k * g + g * g};
                   }},
        // Cut-off and resonance are clamped to [20 Hz, just under Nyquist] and [0.25, 20].
        FilterCase{"ClampsLowCutoffAndQ", "svf", "lowpass", 5, 0,
                   [](double g, double) { return std::vector<double>{g * g, 2 * g * g, g * g}; }},
        FilterCase{"ClampsHighCutoffAndQ", "svf", "highpass", 30000, 100,
                   [](double, double) { return std::vector<double>{1, -2, 1}; }},
        // -1 is also a value the coefficients' cache could take for "not computed yet".
        FilterCase{"ClampsACutoffAndQOfMinusOne", "svf", "lowpass", -1, -1,
                   [](double g, double) { return std::vector<double>{g * g, 2 * g * g, g * g}; }}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(CoreMultiMode1p, ModesMatchTheTrapezoidalOnePole)
{
    double const g = std::tan(M_PI * 2000 / kSampleRate);
    double const G = g / (1 + g);
    auto const x = noise(kLength, 5);
    // Low-pass: y[n] = G x[n] + G x[n-1] + (1 - 2G) y[n-1].
    auto const lp = directForm(x, G, G, 0.0, -(1.0 - 2.0 * G), 0.0);
    Signal hp(kLength), ap(kLength);
    for (std::size_t n = 0; n < kLength; ++n) {
        hp[n] = x[n] - lp[n];
        ap[n] = 2 * lp[n] - x[n];
    }
    expectSignalsNear(renderKind("mm1p", {}, {{g}, x}, kLength), lp, 1e-12, "default lowpass");
    expectSignalsNear(renderKind("mm1p", {{"mode", "highpass"}}, {{g}, x}, kLength), hp, 1e-12, "highpass");
    expectSignalsNear(renderKind("mm1p", {{"mode", "allpass"}}, {{g}, x}, kLength), ap, 1e-12, "allpass");
}

TEST(CoreMultiMode1p, GainIsHeldWithinZeroAndJustBelowOne)
{
    EXPECT_EQ(renderKind("mm1p", {}, {{-1}, {1, 1, 1}}, 3), Signal(3, 0.0));
    // Any g above 0.9999 plays as 0.9999.
    auto const x = noise(256, 3);
    expectSignalsNear(renderKind("mm1p", {}, {{50.0}, x}, x.size()), renderKind("mm1p", {}, {{0.9999}, x}, x.size()),
                      0.0, "g above the bound");
}

// Steady-state gain of a sine after the filter has settled, from the RMS over whole cycles.
double sineGain(char const* mode, double fc, double dB, double hz)
{
    auto const x = sine(48000, hz);
    auto const y = renderKind("svfshelf", {{"mode", mode}}, {{fc}, {0.707}, {dB}, x}, x.size());
    double sum = 0.0;
    for (std::size_t i = 24000; i < y.size(); ++i)
        sum += y[i] * y[i];
    return std::sqrt(2.0 * sum / 24000.0);
}

TEST(CoreSvfShelf, ShelvesAndPeakHaveTheirGainsWhereExpected)
{
    double const twelveDb = std::pow(10.0, 12.0 / 20.0);
    EXPECT_NEAR(sineGain("lowshelf", 1000, 12, 20), twelveDb, 0.02);
    EXPECT_NEAR(sineGain("lowshelf", 1000, 12, 20000), 1.0, 0.02);
    EXPECT_NEAR(sineGain("highshelf", 1000, 12, 20), 1.0, 0.02);
    EXPECT_NEAR(sineGain("highshelf", 1000, 12, 20000), twelveDb, 0.03);
    // A shelf's midpoint (half its gain in dB) sits a factor 10^(gain/80) below (low shelf) or above
    // (high shelf) the cut-off: 757 Hz and 1070 Hz for a 6 dB shelf at 900 Hz.
    double const threeDb = std::pow(10.0, 3.0 / 20.0);
    EXPECT_NEAR(sineGain("lowshelf", 900, 6, 757), threeDb, 0.01);
    EXPECT_NEAR(sineGain("highshelf", 900, 6, 1070), threeDb, 0.01);
    EXPECT_GT(std::fabs(sineGain("lowshelf", 900, 6, 900) - threeDb), 0.03);
    EXPECT_NEAR(sineGain("peak", 1000, -12, 1000), 1.0 / twelveDb, 0.01);
    EXPECT_NEAR(sineGain("bell", 1000, 12, 1000), twelveDb, 0.02);
    EXPECT_NEAR(sineGain("peak", 1000, 12, 20), 1.0, 0.02);
}

TEST(CoreSvfShelf, ZeroGainPassesInputThrough)
{
    auto const x = noise(256);
    for (char const* mode : {"lowshelf", "highshelf", "peak"})
        expectSignalsNear(renderKind("svfshelf", {{"mode", mode}}, {{800}, {1}, {0}, x}, x.size()), x, 1e-12, mode);
}

TEST(CoreSvf, ModeChangeKeepsTheState)
{
    auto h = harnessFor("svf", {}, 64);
    h.render({{500}, {1}, {1}}, 64);
    ASSERT_EQ(h.set("mode", "highpass"), ReturnCode::Ok);
    auto const out = h.render({{500}, {1}, {1}}, 64)[0];
    // A fresh high-pass would start at 1 for a step; a settled one is already falling towards 0.
    EXPECT_LT(std::fabs(out[0]), 0.9);
}

TEST(CoreFilters, NanInputFlushesStateSoTheFilterRecovers)
{
    auto h = harnessFor("biquad", {}, 4);
    h.render({{1}, {0}, {0}, {-0.5}, {0}, {NAN, 1, 1, 1}}, 4);
    auto const out = h.render({{1}, {0}, {0}, {-0.5}, {0}, {0}}, 64)[0];
    EXPECT_TRUE(std::isfinite(out.back()));
    EXPECT_NEAR(out.back(), 0.0, 1e-9);
}

// Every filter counts the state it flushes, so a renderer can tell that a graph's state ran non-finite
// (the library's stays so); finite state counts nothing.
TEST(CoreFilters, FlushedNonFiniteStateIsCounted)
{
    struct Case {
        char const* kind;
        std::vector<Signal> settings; // the inputs before the signal
    };
    for (auto const& c : {Case{"pole", {{0.5}}}, Case{"biquad", {{1}, {0}, {0}, {-0.5}, {0}}},
                          Case{"env", {{0.9}, {0.99}}}, Case{"mm1p", {{0.3}}}, Case{"svf", {{500}, {1}}},
                          Case{"svfshelf", {{500}, {1}, {6}}}}) {
        auto inputs = c.settings;
        inputs.push_back(noise(64));
        auto const before = elem::nodes::core::nonFiniteFlushes.load();
        renderKind(c.kind, {}, inputs, 64);
        EXPECT_EQ(elem::nodes::core::nonFiniteFlushes.load(), before) << c.kind << ": finite input";
        inputs.back()[10] = NAN;
        auto h = harnessFor(c.kind, {}, 64);
        h.render(inputs, 64);
        EXPECT_GT(elem::nodes::core::nonFiniteFlushes.load(), before) << c.kind << ": a NaN sample";
        inputs.back()[10] = 0.0;
        auto const out = h.render(inputs, 64)[0];
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return std::isfinite(v); })) << c.kind;
    }
}

// A pole past 1 runs past the largest double: the infinity goes out, as the library's does, and only the
// state is flushed, so the next sample starts again from the input.
TEST(CorePole, OverflowPassesTheInfinityAndFlushesTheState)
{
    auto const out = renderKind("pole", {}, {{1e300}, {1}}, 4);
    EXPECT_EQ(out[0], 1.0);
    EXPECT_EQ(out[1], 1e300 + 1);
    EXPECT_EQ(out[2], INFINITY);
    EXPECT_EQ(out[3], 1.0);
}

} // namespace
} // namespace elem::testing::core
