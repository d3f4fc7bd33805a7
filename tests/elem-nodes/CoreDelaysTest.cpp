#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elem/TapOut.h"
#include "support/CoreFixtures.h"

namespace elem::testing::core {
namespace {

// What the render sequence does after every root has rendered a block: the tap-out hands its block on.
void publishTapOut(NodeHarness& tapOut, std::size_t numSamples)
{
    auto* publisher = dynamic_cast<TapOutPublisher*>(tapOut.node.get());
    ASSERT_NE(publisher, nullptr);
    publisher->publishTap(numSamples);
}

struct DelayCase {
    char const* name;
    char const* kind;
    Props props;
    std::vector<Signal> inputs;
    Signal expected;
};

class CoreDelays : public ::testing::TestWithParam<DelayCase> {};

TEST_P(CoreDelays, ImpulseResponse)
{
    auto const& c = GetParam();
    auto const out = renderKind(c.kind, c.props, c.inputs, c.expected.size(), 3);
    expectSignalsNear(out, c.expected, 1e-12, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CoreDelays,
    ::testing::Values(
        DelayCase{"ZDelaysOneSample", "z", {}, {{1, 2, 3, 4}}, {0, 1, 2, 3}},
        DelayCase{"SdelayDelaysBySize", "sdelay", {{"size", 4}}, {impulse(10)}, impulse(10, 4)},
        DelayCase{"SdelayWithoutSizeIs128SamplesLate", "sdelay", {}, {impulse(300)}, impulse(300, 128)},
        DelayCase{"SdelayOfSizeZeroPassesThrough", "sdelay", {{"size", 0}}, {{1, 2, 3}}, {1, 2, 3}},
        DelayCase{"DelayFullLengthNoFeedback", "delay", {{"size", 4}}, {{4}, {0}, impulse(12)}, impulse(12, 4)},
        DelayCase{"DelayFeedbackRepeatsAtHalfLevel",
                  "delay",
                  {{"size", 4}},
                  {{4}, {0.5}, impulse(13)},
                  {0, 0, 0, 0, 1, 0, 0, 0, 0.5, 0, 0, 0, 0.25}},
        DelayCase{"DelayShorterLength", "delay", {{"size", 8}}, {{3}, {0}, impulse(8)}, impulse(8, 3)},
        DelayCase{"DelayFeedbackClampedToOne",
                  "delay",
                  {{"size", 2}},
                  {{2}, {2}, impulse(7)},
                  {0, 0, 1, 0, 1, 0, 1}},
        DelayCase{"DelayFractionalLengthInterpolates",
                  "delay",
                  {{"size", 4}},
                  {{2.5}, {0}, impulse(6)},
                  {0, 0, 0.5, 0.5, 0, 0}},
        DelayCase{"DelayLengthAboveSizeReadsSize", "delay", {{"size", 3}}, {{10}, {0}, impulse(5)}, impulse(5, 3)},
        DelayCase{"DelayZeroLengthPassesThrough", "delay", {{"size", 4}}, {{0}, {0.9}, {1, 2, 3}}, {1, 2, 3}},
        DelayCase{"DelayNegativeLengthPassesThrough", "delay", {{"size", 4}}, {{-3}, {0.9}, {1, 2}}, {1, 2}},
        DelayCase{"DelayWithoutSizeHolds128Samples", "delay", {}, {{500}, {0}, impulse(300)}, impulse(300, 128)}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(CoreDelay, LengthFollowsItsChildSampleBySample)
{
    // The length switches from 1 to 3 at sample 4: the input 10 of sample 1 comes back at sample 4.
    Signal const x = {0, 10, 0, 0, 0, 0};
    Signal const length = {1, 1, 1, 1, 3, 3};
    auto const out = renderKind("delay", {{"size", 8}}, {length, {0}, x}, 6);
    EXPECT_EQ(out, (Signal{0, 0, 10, 0, 10, 0}));
}

TEST(CoreDelay, NewSizeClearsTheLine)
{
    auto h = harnessFor("sdelay", {{"size", 2}}, 4);
    h.render({{1, 1, 1, 1}}, 4);
    ASSERT_EQ(h.set("size", 2), ReturnCode::Ok);
    EXPECT_EQ(h.render({{5, 5, 5, 5}}, 4)[0], (Signal{0, 0, 5, 5}));
}

// A negative size reads ahead within the block through a line of the block plus the size, rounded up to
// a power of two: with blocks of 8, -5 leaves a line of 4 that holds the block's last four samples.
struct ReadAheadCase {
    char const* name;
    double size;
    Signal expected; // for the block 10, 11 ... 17
};

class SdelayNegativeSize : public ::testing::TestWithParam<ReadAheadCase> {};

TEST_P(SdelayNegativeSize, ReadsWithinTheBlock)
{
    auto const& c = GetParam();
    Signal const block = {10, 11, 12, 13, 14, 15, 16, 17};
    auto fresh = harnessFor("sdelay", {{"size", c.size}}, 8);
    EXPECT_EQ(fresh.render({block}, 8)[0], c.expected) << c.name << " at creation";

    auto kept = harnessFor("sdelay", {{"size", 3}}, 8);
    kept.render({block}, 8);
    ASSERT_EQ(kept.set("size", c.size), ReturnCode::Ok);
    EXPECT_EQ(kept.render({block}, 8)[0], c.expected) << c.name << " on a kept node";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SdelayNegativeSize,
    ::testing::Values(ReadAheadCase{"OneAhead", -1, {11, 12, 13, 14, 15, 16, 17, 10}},
                      ReadAheadCase{"FractionTruncated", -1.5, {11, 12, 13, 14, 15, 16, 17, 10}},
                      ReadAheadCase{"ShortLine", -5, {15, 16, 17, 14, 15, 16, 17, 14}},
                      ReadAheadCase{"LineOfOne", -7, Signal(8, 17)},
                      ReadAheadCase{"WholeBlockIsSilent", -8, Signal(8, 0)},
                      ReadAheadCase{"PastTheBlock", -9, Signal(8, 17)},
                      ReadAheadCase{"FarPastTheBlock", -1e12, Signal(8, 17)},
                      ReadAheadCase{"AboveMinusOnePassesThrough", -0.5, {10, 11, 12, 13, 14, 15, 16, 17}}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(CoreDelay, ResetSilencesTheLine)
{
    auto h = harnessFor("delay", {{"size", 4}}, 4);
    h.render({{2}, {0}, {1, 1, 1, 1}}, 4);
    h.node->reset();
    EXPECT_EQ(h.render({{2}, {0}, {0, 0, 0, 0}}, 4)[0], Signal(4, 0.0));
}

TEST(CoreDelay, NanLengthNeverPoisonsTheLine)
{
    auto h = harnessFor("delay", {{"size", 4}}, 4);
    h.render({{NAN}, {0.5}, {1, 1, 1, 1}}, 4);
    auto const out = h.render({{4}, {0}, {0, 0, 0, 0}}, 4)[0];
    for (double v : out)
        EXPECT_EQ(v, 0.0);
}

// Two taps share a signal by name: tapOut passes its input on in the same block, tapIn hears the
// tap-out's previous block whether it runs before or after it.
TEST(CoreTaps, TapOutPassesThroughAndTapInHearsItsPreviousBlock)
{
    constexpr std::size_t block = 4;
    NodeHarness out(makeCoreNode("tapOut", kSampleRate, block), block);
    NodeHarness in(makeCoreNode("tapIn", kSampleRate, block), block);
    ASSERT_EQ(out.set("name", "a"), ReturnCode::Ok);
    in.resources = out.resources;
    ASSERT_EQ(in.set("name", "a"), ReturnCode::Ok);

    Signal const x = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (std::size_t b = 0; b < 3; ++b) {
        Signal const blockIn(x.begin() + b * block, x.begin() + (b + 1) * block);
        Signal heardOut, heardIn;
        if (b % 2 == 0) {
            heardOut = out.render({blockIn}, block)[0];
            heardIn = in.render({}, block)[0];
        } else {
            heardIn = in.render({}, block)[0];
            heardOut = out.render({blockIn}, block)[0];
        }
        publishTapOut(out, block);
        EXPECT_EQ(heardOut, blockIn) << "block " << b;
        Signal const previous = b == 0 ? Signal(block, 0.0) : Signal(x.begin() + (b - 1) * block, x.begin() + b * block);
        EXPECT_EQ(heardIn, previous) << "block " << b;
    }
}

// Whatever the tap's name, or without one, the first block of 128 already passes through unchanged.
TEST(CoreTaps, TapOutOutputIsItsInputFromTheFirstSample)
{
    struct PassCase {
        char const* what;
        Props props;
        Signal x;
    };
    constexpr std::size_t n = 3 * 128;
    for (auto const& c : {PassCase{"named", {{"name", "fb"}}, noise(n, 3)},
                          PassCase{"unnamed", {}, noise(n, 5)},
                          PassCase{"constant", {{"name", "c"}}, constant(n, 0.75)},
                          PassCase{"impulse at the first sample", {{"name", "i"}}, impulse(n)}}) {
        auto h = harnessFor("tapOut", c.props);
        EXPECT_EQ(h.render({c.x}, n)[0], c.x) << c.what;
    }
}

// y = x + g * tapIn("fb"), tapOut("fb") on y, in blocks of 128: the loop closes one block later, so
// block b carries x * (1 + g + ... + g^b) while x plays, and each block after x stops is g times the
// one before.
TEST(CoreTaps, FeedbackThroughATapClosesOneBlockLater)
{
    struct LoopCase {
        double x;
        double g;
        std::vector<double> blocks;  // the level of every sample of each block
    };
    constexpr std::size_t block = 128;
    for (auto const& c : {LoopCase{1.0, 0.5, {1.0, 1.5, 1.75, 1.875, 0.9375, 0.46875}},
                          LoopCase{-0.25, 0.5, {-0.25, -0.375, -0.4375, -0.46875, -0.234375, -0.1171875}},
                          LoopCase{1.0, -0.5, {1.0, 0.5, 0.75, 0.625, -0.3125, 0.15625}}}) {
        NodeHarness out(makeCoreNode("tapOut", kSampleRate, block), block);
        NodeHarness in(makeCoreNode("tapIn", kSampleRate, block), block);
        ASSERT_EQ(out.set("name", "fb"), ReturnCode::Ok);
        in.resources = out.resources;
        ASSERT_EQ(in.set("name", "fb"), ReturnCode::Ok);
        for (std::size_t b = 0; b < c.blocks.size(); ++b) {
            double const x = b < 4 ? c.x : 0.0;  // the input stops after four blocks
            auto const fed = in.render({}, block)[0];
            Signal y(block);
            for (std::size_t i = 0; i < block; ++i)
                y[i] = x + c.g * fed[i];
            auto const heard = out.render({y}, block)[0];
            publishTapOut(out, block);
            EXPECT_EQ(heard, Signal(block, c.blocks[b])) << "x " << c.x << ", g " << c.g << ", block " << b;
        }
    }
}

TEST(CoreTaps, ReaderOfASilentTapHearsSilence)
{
    constexpr std::size_t block = 4;
    NodeHarness out(makeCoreNode("tapOut", kSampleRate, block), block);
    NodeHarness in(makeCoreNode("tapIn", kSampleRate, block), block);
    ASSERT_EQ(out.set("name", "a"), ReturnCode::Ok);
    in.resources = out.resources;
    ASSERT_EQ(in.set("name", "a"), ReturnCode::Ok);
    out.render({{1, 1, 1, 1}}, block);
    publishTapOut(out, block);
    in.render({}, block);
    // The writer stops; after one block the reader must not replay old samples.
    in.clock = out.clock = 12;
    EXPECT_EQ(in.render({}, block)[0], Signal(block, 0.0));
}

TEST(CoreTaps, OnlyAPublishedBlockIsHeard)
{
    constexpr std::size_t block = 4;
    NodeHarness out(makeCoreNode("tapOut", kSampleRate, block), block);
    NodeHarness in(makeCoreNode("tapIn", kSampleRate, block), block);
    ASSERT_EQ(out.set("name", "a"), ReturnCode::Ok);
    in.resources = out.resources;
    ASSERT_EQ(in.set("name", "a"), ReturnCode::Ok);
    // Rendered but never published (its root is not active): nobody hears it.
    out.render({{1, 2, 3, 4}}, block);
    EXPECT_EQ(in.render({}, block)[0], Signal(block, 0.0));
    EXPECT_EQ(in.render({}, block)[0], Signal(block, 0.0));
    EXPECT_EQ(out.render({{5, 6, 7, 8}}, block)[0], (Signal{5, 6, 7, 8}));
    // Published, but only the first two samples of the block.
    publishTapOut(out, 2);
    EXPECT_EQ(in.render({}, block)[0], (Signal{5, 6, 0, 0}));
}

TEST(CoreTaps, NameTakenByAProgramResourceIsRefused)
{
    NodeHarness in(makeCoreNode("tapIn"));
    ASSERT_TRUE(in.resources.add("tap:a", std::make_shared<AudioBufferResource>(nullptr, 4)));
    EXPECT_EQ(in.set("name", "a"), ReturnCode::InvalidPropertyValue);
    EXPECT_EQ(in.set("name", 3), ReturnCode::InvalidPropertyType);
    EXPECT_EQ(in.render({}, 4)[0], Signal(4, 0.0));
}

} // namespace
} // namespace elem::testing::core
