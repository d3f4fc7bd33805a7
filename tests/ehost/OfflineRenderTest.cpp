/*
 * Drives OfflineRender through its two entries, render for whole blocks of doubles and process for
 * a number of float frames, and checks limits, clock, float mode and allocations. Where the
 * recorder node is installed, a sample holds its own sample time, so expected values follow from
 * the index and the clock. Several buffers start at -1 and reach one element past the request, so
 * a stray write shows.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "AllocationCounter.h"
#include "EngineRig.h"
#include "audiohost/FloatEnvironment.h"
#include "audiohost/OfflineRender.h"

namespace {

using tavrin::ehosttest::RecorderLog;
using tavrin::host::OfflineRender;

constexpr std::uint32_t kFlushToZero = 0x8000;

// The recorder node keeps the address of log, so a rig must stay where it was built while blocks
// are rendered.
struct OfflineRig {
    explicit OfflineRig(std::uint64_t outputs = 1) : offline(48000.0, outputs)
    {
        EXPECT_EQ(tavrin::ehosttest::installRecorder(offline.host, log), 0);
    }
    OfflineRender offline;
    RecorderLog log;
};

TEST(OfflineRender, RenderTakesUpTo4096Blocks)
{
    struct Case {
        std::uint64_t blocks;
        bool ok;
        std::int64_t clockAfter;
    };
    // The clock is what the next block would start at.
    Case const cases[] = {{0, true, 0}, {4096, true, 4096 * 128}, {4097, false, 0}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.blocks);
        OfflineRig rig;
        std::vector<double> out(4097 * 128 + 1, -1.0);
        double* channels[] = {out.data()};
        EXPECT_EQ(rig.offline.render(c.blocks, channels, 1), c.ok);
        EXPECT_EQ(rig.offline.host.nextSampleClock(), c.clockAfter);
        // A refused call and one of 0 blocks both give 0 here, so the check after the loop then
        // expects out[0] to be still -1.
        auto const written = c.ok ? c.blocks * 128 : 0;
        for (std::uint64_t i = 0; i < written; i += 997)
            ASSERT_EQ(out[i], static_cast<double>(i));
        EXPECT_EQ(out[written], -1.0);
    }
}

TEST(OfflineRender, ProcessWritesExactlyTheFramesAndContinuesAtTheBlockBoundary)
{
    OfflineRig rig;
    std::vector<float> out(201, -1.0f);
    float* channels[] = {out.data()};
    ASSERT_TRUE(rig.offline.process(channels, 1, 200));
    // 200 frames need two blocks, 0 to 127 and 128 to 255; the 56 frames beyond the request are
    // dropped, and the next call starts at 256.
    EXPECT_EQ(rig.log.blocks, 2u);
    EXPECT_EQ(rig.offline.host.nextSampleClock(), 256);
    EXPECT_EQ(rig.offline.host.clock().sampleTime, 128);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[199], 199.0f);
    EXPECT_EQ(out[200], -1.0f);
    ASSERT_TRUE(rig.offline.process(channels, 1, 3));
    EXPECT_EQ(out[0], 256.0f);
    EXPECT_EQ(out[2], 258.0f);
    EXPECT_EQ(out[3], 3.0f);
}

TEST(OfflineRender, ProcessTakesUpTo524288Frames)
{
    OfflineRig rig;
    std::vector<float> out(524289, -1.0f);
    float* channels[] = {out.data()};
    // 524288 frames are 4096 blocks of 128, the same limit as render; one frame more is refused
    // before a block runs.
    EXPECT_FALSE(rig.offline.process(channels, 1, 524289));
    EXPECT_EQ(rig.log.blocks, 0u);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_TRUE(rig.offline.process(channels, 1, 524288));
    EXPECT_EQ(rig.log.blocks, 4096u);
    EXPECT_EQ(out[524287], 524287.0f);
    EXPECT_EQ(out[524288], -1.0f);
}

TEST(OfflineRender, OutputsStopAt64AndPointersBeyondAreUntouched)
{
    OfflineRender offline(48000.0, 80);
    EXPECT_EQ(offline.host.outputs, 64u);
    std::vector<std::vector<double>> buffers(80, std::vector<double>(128, -1.0));
    std::vector<double*> pointers;
    for (auto& b : buffers)
        pointers.push_back(b.data());
    pointers[3] = nullptr;  // skipped, not written through
    ASSERT_TRUE(offline.render(1, pointers.data(), pointers.size()));
    EXPECT_EQ(buffers[0][0], 0.0);
    EXPECT_EQ(buffers[63][127], 0.0);
    EXPECT_EQ(buffers[3][0], -1.0);
    for (std::size_t c = 64; c < 80; ++c)
        EXPECT_EQ(buffers[c][0], -1.0) << c;
}

TEST(OfflineRender, RendersSubnormalsEvenWhenEnteredWithFlushToZero)
{
    using namespace tavrin::ehosttest::batch;
    OfflineRender offline(48000.0, 1);
    // The product 1e-300 * 1e-10 = 1e-310 lies below DBL_MIN, about 2.2e-308, so it survives only
    // as a subnormal.
    ASSERT_EQ(offline.host.applyInstructions({create(1, "root"), create(2, "mul"), create(3, "const"),
                                              create(4, "const"), append(1, 2), append(2, 3), append(2, 4),
                                              set(3, "value", 1e-300), set(4, "value", 1e-10),
                                              set(1, "channel", 0.0), activate(1), commit()}),
              0);
    auto const saved = tavrin::host::readFloatControl();
    tavrin::host::writeFloatControl(saved | kFlushToZero);
    std::vector<double> out(128 * 40, 0.0);
    double* channels[] = {out.data()};
    // The result is kept and asserted after the saved mode is back, because a failing ASSERT
    // returns at once and would leave flushing on for later tests.
    bool const ok = offline.render(40, channels, 1);
    auto const after = tavrin::host::readFloatControl();
    tavrin::host::writeFloatControl(saved);
    ASSERT_TRUE(ok);
    EXPECT_NE(after & kFlushToZero, 0u);
    // The root fades in; its last samples carry the product unscaled.
    double const last = out.back();
    EXPECT_NE(last, 0.0);
    EXPECT_LT(std::fabs(last), DBL_MIN);
    EXPECT_EQ(std::fpclassify(last), FP_SUBNORMAL);
    EXPECT_EQ(offline.stats().environmentCorrections, 1u);

    ASSERT_TRUE(offline.render(1, channels, 1));
    EXPECT_EQ(offline.stats().environmentCorrections, 1u);
}

TEST(OfflineRender, RenderAndProcessAllocateNothing)
{
    OfflineRig rig(2);
    // Events lie at frames 0 to 4950. The counted part renders blocks 1 to 24, frames 128 to 3199,
    // so events fall due while allocations are counted.
    for (int i = 0; i < 100; ++i)
        rig.offline.host.scheduleParamEvent(i * 50, i % 7, 1.0);
    std::vector<double> a(128 * 16), b(128 * 16);
    std::vector<float> f(1000);
    double* channels[] = {a.data(), b.data()};
    float* floats[] = {f.data()};
    // One block runs before counting starts, so work done only on the first block is left out.
    rig.offline.render(1, channels, 2);
    tavrin::testing::AllocationScope scope;
    rig.offline.render(16, channels, 2);
    rig.offline.process(floats, 1, 1000);
    EXPECT_EQ(scope.counts(), tavrin::testing::AllocationCounts{});
}

} // namespace
