/*
 * Compares the "convolve" node with a convolution summed directly in double precision, then covers
 * a missing response, an empty one, a reset and a change of response between blocks. Where a test
 * needs a response, it is added as a named buffer first and then picked through "path". The noise
 * is seeded, so a failure repeats with the same samples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "support/MediaFixtures.h"

namespace elem::testing::media {
namespace {

// Deterministic noise in [-1, 1).
std::vector<double> noise(std::size_t n, std::uint32_t seed)
{
    std::vector<double> x(n);
    for (auto& v : x) {
        seed = seed * 1664525u + 1013904223u;
        // Dropping the low 8 bits leaves 0 to 2^24 - 1, and dividing by 2^23 gives [0, 2): a
        // shifted value of 0 maps to -1 and 2^23 to 0.
        v = static_cast<double>(seed >> 8) / static_cast<double>(1u << 23) - 1.0;
    }
    return x;
}

// A reverb-like impulse response: noise under an exponential decay of `length` samples.
std::vector<float> impulseResponse(std::size_t length)
{
    auto const n = noise(length, 7);
    std::vector<float> ir(length);
    // For long responses the envelope falls from 1 to about 0.05 at the last sample, so an error
    // in the late part still shows in the output.
    for (std::size_t i = 0; i < length; ++i)
        ir[i] = static_cast<float>(n[i] * std::exp(-3.0 * static_cast<double>(i) / static_cast<double>(length)));
    return ir;
}

std::vector<double> direct(std::vector<double> const& x, std::vector<float> const& h, std::size_t n)
{
    std::vector<double> y(n, 0.0);
    // The inner bound j <= i also keeps the unsigned i - j from wrapping; input past the end of x
    // counts as zero.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < x.size() && j <= i; ++j)
            if (i - j < h.size())
                y[i] += x[j] * static_cast<double>(h[i - j]);
    return y;
}

struct ConvolveCase {
    std::size_t irLength;
    std::size_t blockSize;
};

class Convolve : public ::testing::TestWithParam<ConvolveCase> {};

TEST_P(Convolve, MatchesDirectConvolution)
{
    auto const [irLength, blockSize] = GetParam();
    auto const ir = impulseResponse(irLength);
    auto const x = noise(300, 99);  // short, so that the direct sum stays cheap
    // The full result is irLength + 299 samples long, so the last 201 must come out near zero: a
    // response of 3 gives n = 503 and a result that ends at sample 301.
    std::size_t const n = irLength + x.size() + 200;
    auto h = harnessFor("convolve", blockSize);
    addBuffer(h, "ir", {ir});
    ASSERT_EQ(h.set("path", "ir"), ReturnCode::Ok);
    std::vector<double> input(n, 0.0);
    std::copy(x.begin(), x.end(), input.begin());
    auto const out = h.render({input}, n)[0];
    auto const expected = direct(x, ir, n);
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        worst = std::max(worst, std::abs(out[i] - expected[i]));
    EXPECT_LT(worst, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Cases, Convolve,
                         ::testing::Values(ConvolveCase{1, 128}, ConvolveCase{3, 128}, ConvolveCase{128, 128},
                                           ConvolveCase{129, 37}, ConvolveCase{4096, 128}, ConvolveCase{4097, 128},
                                           ConvolveCase{10000, 37}, ConvolveCase{48000, 128}, ConvolveCase{48000, 96}),
                         [](auto const& info) {
                             return "Ir" + std::to_string(info.param.irLength) + "Block" + std::to_string(info.param.blockSize);
                         });

TEST(ConvolveNode, WithoutAnImpulseResponseIsSilent)
{
    auto h = harnessFor("convolve");
    auto const out = h.render({noise(256, 3)}, 256);
    for (double v : out[0])
        EXPECT_EQ(v, 0.0);
}

TEST(ConvolveNode, RefusesAnEmptyImpulseResponse)
{
    auto h = harnessFor("convolve");
    addBuffer(h, "empty", {{}});
    EXPECT_EQ(h.set("path", "empty"), ReturnCode::InvalidPropertyValue);
}

TEST(ConvolveNode, ResetForgetsTheInputHeard)
{
    auto h = harnessFor("convolve", 4);
    addBuffer(h, "ir", {{0, 0, 0, 0, 0, 1}});  // a delay of five samples
    ASSERT_EQ(h.set("path", "ir"), ReturnCode::Ok);
    h.render({{1, 0, 0, 0}}, 4);
    h.node->reset();
    // Without the reset the first sample's echo would come at the second sample here.
    expectNear(h.render({constant(4, 0.0)}, 4)[0], {0, 0, 0, 0}, 1e-12);
}

TEST(ConvolveNode, ANewImpulseResponseTakesOverAtTheNextBlock)
{
    auto h = harnessFor("convolve", 4);
    addBuffer(h, "one", {{1}});
    addBuffer(h, "two", {{2}});
    ASSERT_EQ(h.set("path", "one"), ReturnCode::Ok);
    expectNear(h.render({{1, 2, 3, 4}}, 4)[0], {1, 2, 3, 4}, 1e-12);
    // With one-sample responses no earlier input carries over, so the first sample of the next
    // block must already be 2, with no fade from the old gain.
    ASSERT_EQ(h.set("path", "two"), ReturnCode::Ok);
    expectNear(h.render({{1, 2, 3, 4}}, 4)[0], {2, 4, 6, 8}, 1e-12);
}

}  // namespace
}  // namespace elem::testing::media
