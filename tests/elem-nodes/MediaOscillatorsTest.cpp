#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <vector>

#include "support/MediaFixtures.h"

namespace elem::testing::media {
namespace {

struct OscillatorCase {
    std::string kind;
    double (*naive)(double phase);
    // How far from a discontinuity (in phase) the band-limited wave differs from the naive one.
    std::vector<double> edges;
};

double naiveSaw(double p) { return 2.0 * p - 1.0; }
double naiveSquare(double p) { return p < 0.5 ? 1.0 : -1.0; }

class BlepOscillator : public ::testing::TestWithParam<OscillatorCase> {};

std::vector<double> render(std::string const& kind, double frequency, std::size_t n)
{
    auto h = harnessFor(kind);
    return h.render({constant(n, frequency)}, n)[0];
}

double distanceToEdge(double phase, std::vector<double> const& edges)
{
    double d = 1.0;
    for (double e : edges) {
        double x = std::abs(phase - e);
        d = std::min(d, std::min(x, 1.0 - x));
    }
    return d;
}

TEST_P(BlepOscillator, FollowsTheNaiveWaveAwayFromItsEdges)
{
    auto const& c = GetParam();
    double const f = 480.0;  // a period of exactly 100 samples
    double const dt = f / kSampleRate;
    auto out = render(c.kind, f, 1000);
    std::size_t checked = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        double const phase = std::fmod(static_cast<double>(i) * dt, 1.0);
        if (distanceToEdge(phase, c.edges) > dt * 1.01) {
            ASSERT_NEAR(out[i], c.naive(phase), 1e-9) << c.kind << " sample " << i;
            ++checked;
        }
    }
    EXPECT_GT(checked, 900u);
}

TEST_P(BlepOscillator, IsPeriodicWithZeroMeanAndBoundedPeak)
{
    auto const& c = GetParam();
    auto out = render(c.kind, 480.0, 1000);
    double sum = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i >= 100) {
            ASSERT_NEAR(out[i], out[i - 100], 1e-9) << i;
        }
        sum += out[i];
        EXPECT_LE(std::abs(out[i]), 1.0 + 1e-12);
    }
    EXPECT_NEAR(sum / static_cast<double>(out.size()), 0.0, 1e-9);
}

// Energy of the spectrum away from the harmonics of f: what aliasing folds back.
double aliasEnergy(std::vector<double> const& x, double f)
{
    std::size_t const n = x.size();
    double alias = 0.0;
    for (std::size_t k = 1; k < n / 2; ++k) {
        double const freq = static_cast<double>(k) * kSampleRate / static_cast<double>(n);
        double const harmonic = freq / f;
        if (std::abs(harmonic - std::round(harmonic)) < 0.005)
            continue;
        std::complex<double> bin{};
        for (std::size_t i = 0; i < n; ++i) {
            double const a = -2.0 * std::numbers::pi * static_cast<double>(k * i) / static_cast<double>(n);
            bin += x[i] * std::complex<double>{std::cos(a), std::sin(a)};
        }
        alias += std::norm(bin);
    }
    return alias;
}

TEST_P(BlepOscillator, AliasesLessThanTheNaiveWave)
{
    auto const& c = GetParam();
    // 2950 Hz at 48 kHz: 960 samples hold exactly 59 periods, so every harmonic falls on a bin, and
    // 48000 / 2950 is no whole number, so what folds back falls between them.
    double const f = 2950.0;
    std::size_t const n = 960;
    auto band = render(c.kind, f, n);
    std::vector<double> naive(n);
    for (std::size_t i = 0; i < n; ++i)
        naive[i] = c.naive(std::fmod(static_cast<double>(i) * f / kSampleRate + 1e-3, 1.0));
    // Offset the naive phase slightly so its edges fall between samples, as they do in general.
    std::vector<double> bandShifted;
    {
        auto h = harnessFor(c.kind);
        std::vector<double> freq(n, f);
        freq[0] = f + 1e-3 * kSampleRate;  // one step 1e-3 further, then the same rate
        bandShifted = h.render({freq}, n)[0];
    }
    EXPECT_LT(aliasEnergy(bandShifted, f), 0.25 * aliasEnergy(naive, f)) << c.kind;
}

INSTANTIATE_TEST_SUITE_P(Cases, BlepOscillator,
                         ::testing::Values(OscillatorCase{"blepsaw", naiveSaw, {0.0}},
                                           OscillatorCase{"blepsquare", naiveSquare, {0.0, 0.5}}),
                         [](auto const& info) { return info.param.kind; });

TEST(BlepSquare, EdgesLandOnTheMidpoint)
{
    // At 480 Hz the edges fall exactly on samples 0, 50, 100 ...: the band-limited value there is 0.
    auto out = render("blepsquare", 480.0, 200);
    EXPECT_NEAR(out[50], 0.0, 1e-12);
    EXPECT_NEAR(out[100], 0.0, 1e-12);
}

// The triangle sums the band-limited square: each step adds 4 f / sr times the square's sample, from 0
// at phase 0, so it climbs from 0 to 2 and back once a period.
TEST(BlepTriangle, IsTheRunningSumOfTheBandLimitedSquare)
{
    double const f = 1234.5;
    double const step = 4.0 * f / kSampleRate;
    std::size_t const n = 4800;
    auto const square = render("blepsquare", f, n);
    auto const triangle = render("bleptriangle", f, n);
    double sum = 0.0, low = 1.0, high = 1.0, mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sum += step * square[i];
        ASSERT_NEAR(triangle[i], sum, 1e-9) << "sample " << i;
        low = std::min(low, triangle[i]);
        high = std::max(high, triangle[i]);
        mean += triangle[i] / static_cast<double>(n);
    }
    EXPECT_NEAR(low, 0.0, step);
    EXPECT_NEAR(high, 2.0, step);
    // Centred on 1 within the half step that summing the current sample adds.
    EXPECT_NEAR(mean, 1.0, step);
    EXPECT_NEAR(triangle[0], 0.0, 1e-12);
}

TEST(BlepTriangle, ResetStartsAgainFromZero)
{
    auto h = harnessFor("bleptriangle");
    auto const first = h.render({constant(300, 700.0)}, 300)[0];
    h.node->reset();
    auto const again = h.render({constant(300, 700.0)}, 300)[0];
    for (std::size_t i = 0; i < first.size(); ++i)
        ASSERT_EQ(again[i], first[i]) << "sample " << i;
}

TEST(BlepOscillatorNode, WithoutAFrequencyChildIsSilent)
{
    auto h = harnessFor("blepsaw");
    auto const out = h.render({}, 64);
    for (double v : out[0])
        EXPECT_EQ(v, 0.0);
}

}  // namespace
}  // namespace elem::testing::media
