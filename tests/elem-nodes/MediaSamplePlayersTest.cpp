#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "support/MediaFixtures.h"

namespace elem::testing::media {
namespace {

// A buffer whose samples say where they are: 1, 2, 3, 4, 5.
std::vector<float> const kRamp{1, 2, 3, 4, 5};

struct PlayerCase {
    std::string name;
    std::vector<std::pair<std::string, js::Value>> props;
    std::vector<double> trigger;
    std::vector<double> rate;  // empty: no rate child
    std::vector<double> expected;
};

class SamplePlayer : public ::testing::TestWithParam<PlayerCase> {};

TEST_P(SamplePlayer, PlaysTheRampAsExpected)
{
    auto const& c = GetParam();
    auto h = instantFadeHarness("sample", 4);
    addBuffer(h, "ramp", {kRamp});
    ASSERT_EQ(h.set("path", "ramp"), ReturnCode::Ok);
    for (auto const& [key, value] : c.props)
        ASSERT_EQ(h.set(key, value), ReturnCode::Ok) << key;
    std::vector<std::vector<double>> inputs{c.trigger};
    if (!c.rate.empty())
        inputs.push_back(c.rate);
    auto out = h.render(inputs, c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i)
        EXPECT_DOUBLE_EQ(out[0][i], c.expected[i]) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SamplePlayer,
    ::testing::Values(
        PlayerCase{"TriggerPlaysOnceToTheEnd", {}, gate(10, 2, 3), {}, {0, 0, 0, 2, 3, 4, 5, 0, 0, 0}},
        PlayerCase{"TriggerModeIgnoresTheFallingEdge", {}, gate(9, 1, 2), {}, {0, 0, 2, 3, 4, 5, 0, 0, 0}},
        // The old voice sounds its next sample while the new one starts silent.
        PlayerCase{"RisingEdgeRestartsPlayback",
                   {},
                   {1, 1, 0, 1, 1, 1, 1, 1, 1, 1},
                   {},
                   {0, 2, 3, 4, 2, 3, 4, 5, 0, 0}},
        PlayerCase{"GateModeFadesWhenTheGateFalls", {{"mode", "gate"}}, gate(8, 1, 4), {}, {0, 0, 2, 3, 4, 0, 0, 0}},
        PlayerCase{"LoopModeRepeatsWhileHigh", {{"mode", "loop"}}, gate(14, 0, 12), {}, {0, 2, 3, 4, 5, 1, 2, 3, 4, 5, 1, 2, 3, 0}},
        PlayerCase{"OffsetsCutTheRegion",
                   {{"startOffset", 1}, {"stopOffset", 1}},
                   gate(6, 0, 1),
                   {},
                   {0, 3, 4, 0, 0, 0}},
        PlayerCase{"LoopRespectsTheRegion",
                   {{"mode", "loop"}, {"startOffset", 2}, {"stopOffset", 1}},
                   gate(6, 0, 6),
                   {},
                   {0, 4, 3, 4, 3, 4}},
        // The last sample leads toward the first, as the library reads the buffer around.
        PlayerCase{"RateChildInterpolates", {}, gate(10, 0, 1), constant(10, 0.5), {0, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5, 3}},
        // A region that ends before it starts holds its start sample in a loop and is silent otherwise.
        PlayerCase{"LoopOfAnEmptyRegionHoldsItsStart",
                   {{"mode", "loop"}, {"startOffset", 3}, {"stopOffset", 3}},
                   gate(4, 0, 4),
                   {},
                   {0, 4, 4, 4}},
        // Past the region's end a loop starts again from its start, not from where the rate overshot;
        // before that it reads toward the buffer's sample past the region.
        PlayerCase{"LoopStartsAgainFromTheRegionStart",
                   {{"mode", "loop"}, {"startOffset", 1}, {"stopOffset", 1}},
                   gate(7, 0, 7),
                   constant(7, 1.25),
                   {0, 3.25, 4.5, 2, 3.25, 4.5, 2}},
        // A negative rate reads on below the region's start, down to the buffer's first sample.
        PlayerCase{"NegativeRateReadsBelowTheStart",
                   {{"startOffset", 3}},
                   gate(7, 0, 1),
                   constant(7, -0.75),
                   {0, 3.25, 2.5, 1.75, 1, 0, 0}},
        // Once below the buffer's start the voice has ended: the rate turning back does not bring it back.
        PlayerCase{"BelowTheBufferTheVoiceEnds",
                   {{"startOffset", 1}},
                   gate(6, 0, 1),
                   {-0.75, -0.75, 1, 1, 1, 1},
                   {0, 1.25, 0, 0, 0, 0}},
        // A rate that is not a number holds the voice where it is, so it plays on once the rate is one.
        PlayerCase{"ANanRateHoldsThePosition",
                   {},
                   gate(7, 0, 1),
                   {1, 1, std::nan(""), std::nan(""), 1, 1, 1},
                   {0, 2, 3, 3, 3, 4, 5}},
        PlayerCase{"PlaybackRateSkips", {{"playbackRate", 2}}, gate(5, 0, 1), {}, {0, 3, 5, 0, 0}},
        PlayerCase{"OffsetsPastTheEndAreSilent", {{"startOffset", 3}, {"stopOffset", 3}}, gate(4, 0, 1), {}, {0, 0, 0, 0}}),
    [](auto const& info) { return info.param.name; });

// Between samples the library reads in single precision: the rate stepped as a float, the fraction and
// the interpolation in float, the position in double. These are the library's own values at a rate of
// 0.3 over a buffer of 0, 1, 2 ...; a read in double gives 0.89999997f at the third sample.
TEST(SamplePlayerNode, ReadsBetweenSamplesAsTheLibraryDoes)
{
    auto h = instantFadeHarness("sample", 4);
    std::vector<float> ramp(16);
    std::iota(ramp.begin(), ramp.end(), 0.0f);
    addBuffer(h, "ramp", {ramp});
    ASSERT_EQ(h.set("path", "ramp"), ReturnCode::Ok);
    std::vector<float> const expected{0.0f,        0.300000012f, 0.600000024f, 0.900000036f,
                                      1.20000005f, 1.5f,         1.80000007f,  2.10000014f,
                                      2.4000001f,  2.70000005f,  3.0f,         3.30000019f};
    auto out = h.render({gate(12, 0, 1), constant(12, 0.3)}, expected.size());
    for (std::size_t i = 1; i < expected.size(); ++i)
        EXPECT_EQ(static_cast<float>(out[0][i]), expected[i]) << "sample " << i;
}

// A voice at its region's end waits there: a stop offset moved past it plays it on, from where it
// waited; setting the path again, even to the same buffer, silences it.
TEST(SamplePlayerNode, AWaitingVoicePlaysOnWhenTheRegionMoves)
{
    auto h = instantFadeHarness("sample", 4);
    addBuffer(h, "ramp", {kRamp});
    ASSERT_EQ(h.set("path", "ramp"), ReturnCode::Ok);
    ASSERT_EQ(h.set("stopOffset", 2), ReturnCode::Ok);
    EXPECT_EQ(h.render({gate(8, 0, 1)}, 8)[0], (std::vector<double>{0, 2, 3, 0, 0, 0, 0, 0}));
    ASSERT_EQ(h.set("stopOffset", 0), ReturnCode::Ok);
    EXPECT_EQ(h.render({constant(4, 0.0)}, 4)[0], (std::vector<double>{4, 5, 0, 0}));
    ASSERT_EQ(h.set("path", "ramp"), ReturnCode::Ok);
    ASSERT_EQ(h.set("stopOffset", 2), ReturnCode::Ok);
    h.render({gate(4, 0, 1)}, 4);
    ASSERT_EQ(h.set("path", "ramp"), ReturnCode::Ok);
    ASSERT_EQ(h.set("stopOffset", 0), ReturnCode::Ok);
    EXPECT_EQ(h.render({constant(4, 0.0)}, 4)[0], (std::vector<double>{0, 0, 0, 0}));
}

// Trigger, gate-off and a retrigger that steals the sounding voice all move the output by at most one
// fade step: the gain follows a one-pole toward 1 or 0 with a 10 ms time constant.
TEST(SamplePlayerNode, VoiceGainNeverSteps)
{
    std::size_t const n = 20000;
    std::vector<float> ones(n, 1.0f);
    // Ten whole periods of a slow wave, so the buffer itself is smooth, also across a loop.
    std::vector<float> ramp(n);
    for (std::size_t i = 0; i < n; ++i)
        ramp[i] = static_cast<float>(0.5 + 0.5 * std::sin(2.0 * M_PI * static_cast<double>(i) / 2000.0));
    double const fade = 1.0 - std::exp(-1.0 / 480.0);
    struct StepCase {
        char const* what;
        char const* mode;
        std::vector<float> const* buffer;
        std::vector<double> trigger;
    };
    std::vector<double> retrigger = gate(n, 10, 3000);
    for (std::size_t i = 3100; i < 9000; ++i)
        retrigger[i] = 1.0;
    for (auto const& c : {StepCase{"gate on and off", "gate", &ones, gate(n, 10, 2400)},
                          StepCase{"retrigger steals the voice", "trigger", &ramp, retrigger},
                          StepCase{"loop gate-off", "loop", &ramp, gate(n, 100, 5000)}}) {
        auto h = harnessFor("sample");
        addBuffer(h, "buffer", {*c.buffer});
        ASSERT_EQ(h.set("path", "buffer"), ReturnCode::Ok);
        ASSERT_EQ(h.set("mode", c.mode), ReturnCode::Ok);
        auto const out = h.render({c.trigger}, n)[0];
        double largest = 0.0;
        for (std::size_t i = 1; i < n; ++i)
            largest = std::max(largest, std::fabs(out[i] - out[i - 1]));
        EXPECT_LT(largest, 0.01) << c.what;
    }
    // Over a constant 1.0 the output is the gain itself: 1 - (1 - fade)^k after k samples, to the
    // rounding of the single-precision gain the library keeps too.
    auto h = harnessFor("sample");
    addBuffer(h, "ones", {ones});
    ASSERT_EQ(h.set("path", "ones"), ReturnCode::Ok);
    ASSERT_EQ(h.set("mode", "gate"), ReturnCode::Ok);
    auto const out = h.render({gate(n, 10, 2400)}, n)[0];
    EXPECT_EQ(out[10], 0.0);
    EXPECT_NEAR(out[11], fade, 1e-9);
    EXPECT_NEAR(out[10 + 480], 1.0 - std::pow(1.0 - fade, 480.0), 1e-6);
    double const atGateOff = 1.0 - std::pow(1.0 - fade, 2390.0);
    EXPECT_NEAR(out[2400], atGateOff, 1e-6);
    EXPECT_NEAR(out[2400 + 480], atGateOff * std::pow(1.0 - fade, 480.0), 1e-6);
    EXPECT_EQ(out[n - 1], 0.0);
}

// Where two voices cross, their sum is taken in single precision as the library's is: a node that reads
// the output as a trigger sees the same last bits.
TEST(SamplePlayerNode, CrossingVoicesSumInSinglePrecision)
{
    auto h = NodeHarness(makeMediaNode("sample", 48000.0, 64), 64);
    std::vector<float> wave(2000);
    for (std::size_t i = 0; i < wave.size(); ++i)
        wave[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
    addBuffer(h, "wave", {wave});
    ASSERT_EQ(h.set("path", "wave"), ReturnCode::Ok);
    std::vector<double> pulses(640, 0.0);
    pulses[0] = pulses[200] = 1.0;
    auto const out = h.render({pulses}, pulses.size())[0];
    int crossing = 0;
    for (std::size_t i = 201; i < 640; ++i) {
        EXPECT_EQ(out[i], static_cast<double>(static_cast<float>(out[i]))) << "sample " << i;
        crossing += out[i] != 0.0;
    }
    EXPECT_GT(crossing, 0);
}

TEST(SamplePlayerNode, WithoutABufferIsSilent)
{
    auto h = harnessFor("sample");
    auto out = h.render({gate(256, 0, 256)}, 256);
    for (double v : out[0])
        EXPECT_EQ(v, 0.0);
}

TEST(SamplePlayerNode, ResetStopsPlaybackAtTheNextBlock)
{
    auto h = instantFadeHarness("sample", 2);
    addBuffer(h, "ramp", {kRamp});
    ASSERT_EQ(h.set("path", "ramp"), ReturnCode::Ok);
    EXPECT_EQ(h.render({gate(2, 0, 1)}, 2)[0], (std::vector<double>{0, 2}));
    h.node->reset();
    EXPECT_EQ(h.render({constant(2, 0.0)}, 2)[0], (std::vector<double>{0, 0}));
}

TEST(McSamplePlayer, PlaysEachChannelOfTheBufferOnItsOwnOutput)
{
    auto h = instantFadeHarness("mc.sample", 4);
    addBuffer(h, "stereo", {{1, 2, 3}, {-1, -2, -3}});
    ASSERT_EQ(h.set("path", "stereo"), ReturnCode::Ok);
    ASSERT_EQ(h.set("channels", 2), ReturnCode::Ok);
    auto out = h.render({gate(5, 1, 2)}, 5, 3);
    // Its attack is a line of 1/192 a sample whatever the rate, in double precision.
    expectNear(out[0], {0, 0, 2 / 192.0, 3 * 2 / 192.0, 0}, 1e-15);
    expectNear(out[1], {0, 0, -2 / 192.0, -3 * 2 / 192.0, 0}, 1e-15);
    EXPECT_EQ(out[2], (std::vector<double>{0, 0, 0, 0, 0}));  // the buffer has no third channel
}

// A voice plays the region it started with and loops as its mode then said; later properties change only
// the voices that start after them, but for a gate's fall.
TEST(McSamplePlayer, AVoiceKeepsItsRegionAndLooping)
{
    std::vector<float> positions(400);
    std::iota(positions.begin(), positions.end(), 0.0f);
    auto looped = instantFadeHarness("mc.sample", 64);
    addBuffer(looped, "positions", {positions});
    ASSERT_EQ(looped.set("path", "positions"), ReturnCode::Ok);
    ASSERT_EQ(looped.set("mode", "loop"), ReturnCode::Ok);
    looped.render({constant(256, 1.0)}, 256);
    ASSERT_EQ(looped.set("stopOffset", 300), ReturnCode::Ok);
    ASSERT_EQ(looped.set("startOffset", 50), ReturnCode::Ok);
    ASSERT_EQ(looped.set("mode", "trigger"), ReturnCode::Ok);
    auto const on = looped.render({constant(256, 1.0)}, 256)[0];
    EXPECT_EQ(on[300 - 256], 300.0);  // past the new end
    EXPECT_EQ(on[410 - 256], 10.0);   // looped to the old start
    // Now in trigger mode, the gate's fall no longer fades it.
    auto const fallen = looped.render({constant(64, 0.0)}, 64)[0];
    EXPECT_EQ(fallen[63], 575.0 - 400.0);

    auto gated = instantFadeHarness("mc.sample", 64);
    addBuffer(gated, "positions", {positions});
    ASSERT_EQ(gated.set("path", "positions"), ReturnCode::Ok);
    ASSERT_EQ(gated.set("mode", "gate"), ReturnCode::Ok);
    gated.render({constant(256, 1.0)}, 256);
    ASSERT_EQ(gated.set("mode", "loop"), ReturnCode::Ok);
    auto const ended = gated.render({constant(256, 1.0)}, 256)[0];
    EXPECT_EQ(ended[399 - 256], 399.0);
    EXPECT_EQ(ended[400 - 256], 0.0);  // it ends as a gate's voice
    EXPECT_EQ(ended[500 - 256], 0.0);
}

// A fade that turns back short of full gain ends on silence, not on what rounding leaves of its steps
// (5e-18 here), which a node reading the voice as a trigger would take for an edge.
TEST(McSamplePlayer, AFadeThatTurnsBackEndsOnSilence)
{
    auto h = instantFadeHarness("mc.sample", 64);
    addBuffer(h, "ones", {std::vector<float>(3000, 1.0f)});
    ASSERT_EQ(h.set("path", "ones"), ReturnCode::Ok);
    ASSERT_EQ(h.set("mode", "gate"), ReturnCode::Ok);
    auto const out = h.render({gate(256, 0, 109)}, 256)[0];
    EXPECT_NEAR(out[217], 1 / 192.0, 1e-15);
    for (std::size_t i = 218; i < 256; ++i)
        EXPECT_EQ(out[i], 0.0) << "sample " << i;
}

// Past its end a voice is silent but runs on with its gain held, so a negative rate reads back into the
// region and its attack goes on from where it was.
TEST(McSamplePlayer, AVoicePastItsEndComesBackAtANegativeRate)
{
    auto h = NodeHarness(makeMediaNode("mc.sample", 48000.0, 64), 64);
    addBuffer(h, "ones", {std::vector<float>(20, 1.0f)});
    ASSERT_EQ(h.set("path", "ones"), ReturnCode::Ok);
    ASSERT_EQ(h.set("startOffset", 15), ReturnCode::Ok);
    ASSERT_EQ(h.set("stopOffset", 10), ReturnCode::Ok);  // ends at 10, before its start
    ASSERT_EQ(h.set("playbackRate", -1), ReturnCode::Ok);
    auto const out = h.render({constant(16, 1.0)}, 16)[0];
    for (std::size_t i = 0; i <= 6; ++i)
        EXPECT_EQ(out[i], 0.0) << "sample " << i;  // 15 down to 10, then its gain's first 0
    EXPECT_NEAR(out[7], 1 / 192.0, 1e-15);
    EXPECT_NEAR(out[8], 2 / 192.0, 1e-15);
}

// On a buffer of ones the output is the sum of the voices' gains: a gate-off fades along the attack's
// line, and a retrigger crosses the old voice out along it while the new one comes in, so the sum
// holds; ours had faded out along a one-pole and attacked by 0.02 a sample.
TEST(McSamplePlayer, FadesAlongOneLineBothWays)
{
    auto h = instantFadeHarness("mc.sample", 64);
    addBuffer(h, "ones", {std::vector<float>(4000, 1.0f)});
    ASSERT_EQ(h.set("path", "ones"), ReturnCode::Ok);
    ASSERT_EQ(h.set("mode", "gate"), ReturnCode::Ok);
    // High from 0 to 299, low from 300, high again from 600 on.
    std::vector<double> gate(1000, 1.0);
    std::fill(gate.begin() + 300, gate.begin() + 600, 0.0);
    auto const out = h.render({gate}, gate.size())[0];
    EXPECT_EQ(out[0], 0.0);
    EXPECT_NEAR(out[100], 100 / 192.0, 1e-12);
    EXPECT_EQ(out[192], 1.0);
    EXPECT_EQ(out[300], 1.0);  // the gate-off is heard from the next sample
    EXPECT_NEAR(out[301], 191 / 192.0, 1e-12);
    EXPECT_EQ(out[492], 0.0);
    EXPECT_NEAR(out[700], 100 / 192.0, 1e-12);

    auto t = instantFadeHarness("mc.sample", 64);
    addBuffer(t, "ones", {std::vector<float>(4000, 1.0f)});
    ASSERT_EQ(t.set("path", "ones"), ReturnCode::Ok);
    std::vector<double> pulses(800, 0.0);
    for (std::size_t at : {0u, 400u})
        pulses[at] = 1.0;
    auto const crossed = t.render({pulses}, pulses.size())[0];
    for (std::size_t i = 400; i < 700; ++i)
        EXPECT_NEAR(crossed[i], 1.0, 1e-12) << "sample " << i;
}

struct PropertyCase {
    std::string kind;
    std::string key;
    js::Value value;
    int expected;
};

class MediaPropertyErrors : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(MediaPropertyErrors, AreReportedByReturnCode)
{
    auto const& c = GetParam();
    auto h = harnessFor(c.kind);
    addBuffer(h, "ramp", {kRamp});
    EXPECT_EQ(h.set(c.key, c.value), c.expected) << c.kind << " " << c.key;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MediaPropertyErrors,
    ::testing::Values(PropertyCase{"sample", "path", 3, ReturnCode::InvalidPropertyType},
                      PropertyCase{"sample", "path", "missing", ReturnCode::InvalidPropertyValue},
                      PropertyCase{"sample", "path", "", ReturnCode::InvalidPropertyValue},
                      PropertyCase{"mc.sampleseq2", "path", "", ReturnCode::InvalidPropertyValue},
                      PropertyCase{"convolve", "path", "", ReturnCode::InvalidPropertyValue},
                      PropertyCase{"mc.table", "path", "", ReturnCode::InvalidPropertyValue},
                      PropertyCase{"sample", "mode", "bounce", ReturnCode::Ok},
                      PropertyCase{"sample", "mode", true, ReturnCode::InvalidPropertyType},
                      PropertyCase{"sample", "startOffset", -1, ReturnCode::InvalidPropertyValue},
                      PropertyCase{"sample", "startOffset", -0.5, ReturnCode::Ok},
                      PropertyCase{"sample", "startOffset", 2147483647.5, ReturnCode::Ok},
                      PropertyCase{"mc.sample", "stopOffset", 2147483648.0, ReturnCode::InvalidPropertyValue},
                      PropertyCase{"mc.sample", "playbackRate", 1e300, ReturnCode::Ok},
                      PropertyCase{"sampleseq2", "duration", 1e300, ReturnCode::Ok},
                      PropertyCase{"sample", "stopOffset", "1", ReturnCode::InvalidPropertyType},
                      PropertyCase{"sample", "playbackRate", std::nan(""), ReturnCode::InvalidPropertyValue},
                      PropertyCase{"sample", "somethingElse", 1, ReturnCode::Ok},
                      PropertyCase{"mc.sample", "channels", 0, ReturnCode::Ok},
                      PropertyCase{"mc.sample", "channels", 1.5, ReturnCode::Ok},
                      PropertyCase{"table", "path", "missing", ReturnCode::InvalidPropertyValue},
                      PropertyCase{"mc.table", "channels", "two", ReturnCode::Ok},
                      PropertyCase{"mc.sampleseq2", "channels", js::Null{}, ReturnCode::Ok},
                      PropertyCase{"mc.sampleseq", "channels", 0, ReturnCode::Ok},
                      PropertyCase{"sampleseq", "seq", 1, ReturnCode::InvalidPropertyType},
                      PropertyCase{"sampleseq", "seq", js::Array{js::Value(1)}, ReturnCode::InvalidPropertyValue},
                      PropertyCase{"sampleseq", "seq", js::Array{js::Value(js::Object{{"time", 0}})}, ReturnCode::InvalidPropertyValue},
                      PropertyCase{"sampleseq", "seq", js::Array{}, ReturnCode::Ok},
                      PropertyCase{"mc.sampleseq", "seq", js::Array{}, ReturnCode::InvalidPropertyValue},
                      PropertyCase{"mc.sampleseq2", "seq", js::Array{}, ReturnCode::InvalidPropertyValue},
                      PropertyCase{"sampleseq", "duration", -2, ReturnCode::InvalidPropertyValue},
                      PropertyCase{"sampleseq", "duration", 0, ReturnCode::InvalidPropertyValue},
                      PropertyCase{"mc.sampleseq2", "duration", 0, ReturnCode::InvalidPropertyValue},
                      PropertyCase{"sampleseq2", "stretch", 8, ReturnCode::InvalidPropertyValue},
                      PropertyCase{"sampleseq2", "shift", "up", ReturnCode::InvalidPropertyType},
                      PropertyCase{"sampleseq2", "shift", 100, ReturnCode::Ok},
                      PropertyCase{"sample", "playbackRate", "1", ReturnCode::Ok},
                      PropertyCase{"sample", "playbackRate", js::Null{}, ReturnCode::Ok},
                      PropertyCase{"convolve", "path", "missing", ReturnCode::InvalidPropertyValue},
                      PropertyCase{"convolve", "path", 1, ReturnCode::InvalidPropertyType},
                      PropertyCase{"fft", "size", 1000, ReturnCode::InvalidPropertyValue},
                      PropertyCase{"fft", "size", 8, ReturnCode::InvalidPropertyValue},
                      PropertyCase{"fft", "name", 5, ReturnCode::InvalidPropertyType},
                      PropertyCase{"scope", "size", 0, ReturnCode::InvalidPropertyValue},
                      PropertyCase{"scope", "channels", 99, ReturnCode::InvalidPropertyValue},
                      PropertyCase{"meter", "name", js::Null{}, ReturnCode::Ok},
                      PropertyCase{"mc.capture", "channels", -1, ReturnCode::Ok},
                      PropertyCase{"mc.capture", "channels", js::Array{js::Value(1)}, ReturnCode::Ok}),
    [](auto const& info) { return "Case" + std::to_string(info.index); });

}  // namespace
}  // namespace elem::testing::media
