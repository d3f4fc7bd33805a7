/*
 * Drives HostMixer by hand, with render() standing in for the device callback, and checks slots,
 * gain, transport, input and output. A test creates an engine, usually gives it a small graph,
 * sets it playing and then renders; what happened is read from the device buffers, the mixer's
 * counters or a probe called during the render. Much of the arithmetic rests on one rule: engines
 * run in whole blocks of 128 frames, and frames the device did not ask for wait in an output FIFO.
 * An engine's clock is therefore ahead of what is heard by the FIFO's count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "MixerRig.h"
#include "audiohost/FloatEnvironment.h"
#include "audiohost/HostMixer.h"

namespace {

using tavrin::host::EngineHost;
using tavrin::host::HostMixer;
using tavrin::host::HostTransport;
using tavrin::mixertest::playConstants;
using tavrin::mixertest::playInput;
using tavrin::mixertest::RecordingProbe;

// Device buffers of the given channel count filled with a sentinel.
struct DeviceBuffers {
    // `pointers` refers to the buffers inside `data`, so a copy of this struct would still write
    // to the original's. A test may null an entry to drop a device channel and still inspect its
    // samples through `data`. The fill differs from what the graphs here output, so an untouched
    // sample is recognisable.
    DeviceBuffers(std::size_t channels, std::size_t frames, float fill = -9.0f)
        : data(channels, std::vector<float>(frames, fill))
    {
        for (auto& c : data)
            pointers.push_back(c.data());
    }
    std::vector<std::vector<float>> data;
    std::vector<float*> pointers;
};

TEST(HostMixer, SlotsFillToFourAndAReleasedSlotComesBackWithANewGeneration)
{
    HostMixer mixer;
    std::vector<EngineHost*> engines;
    for (int i = 0; i < 4; ++i) {
        engines.push_back(mixer.createEngine(48000.0, 0, 2));
        ASSERT_NE(engines.back(), nullptr);
        EXPECT_EQ(engines.back()->slotIndex, static_cast<std::uint32_t>(i));
        EXPECT_EQ(mixer.getGeneration(engines.back()), static_cast<std::uint64_t>(i + 1));
    }
    // With all four slots taken, creation returns null. The refusal uses no generation, which is
    // why the engine made below gets 5 and not 6.
    EXPECT_EQ(mixer.createEngine(48000.0, 0, 2), nullptr);
    EXPECT_EQ(mixer.countEngines(), 4u);

    mixer.disposeEngine(engines[2]);
    EXPECT_EQ(mixer.countEngines(), 3u);
    // Takes the freed slot 2. The generation tells it from the engine that held the slot before,
    // which had 3.
    auto* again = mixer.createEngine(48000.0, 1, 1);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->slotIndex, 2u);
    EXPECT_EQ(mixer.getGeneration(again), 5u);

    // A dispose request naming an older generation, or no slot, is ignored; the current one retires it.
    mixer.requestDispose(2, 3);
    mixer.requestDispose(9, 5);
    mixer.collect();
    EXPECT_EQ(mixer.countEngines(), 4u);
    mixer.requestDispose(2, 5);
    mixer.collect();
    EXPECT_EQ(mixer.countEngines(), 3u);
}

TEST(HostMixer, ChannelLimitsOfANewEngine)
{
    struct Case {
        std::uint64_t inputs, outputs;
        bool made;
    };
    // Both limits are inclusive: 16 inputs and 64 outputs pass, one more of either is refused. An
    // engine without channels is allowed.
    Case const cases[] = {{16, 64, true}, {17, 2, false}, {2, 65, false}, {0, 0, true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inputs << " in, " << c.outputs << " out");
        HostMixer mixer;
        auto* engine = mixer.createEngine(48000.0, c.inputs, c.outputs);
        EXPECT_EQ(engine != nullptr, c.made);
        EXPECT_EQ(mixer.countEngines(), c.made ? 1u : 0u);
        if (!c.made)  // the refusal used no generation
            EXPECT_EQ(mixer.getGeneration(mixer.createEngine(48000.0, 0, 1)), 1u);
    }
}

TEST(HostMixer, ARequestIsRenderedInPiecesOfAtMost128Frames)
{
    HostMixer mixer;
    RecordingProbe probe;
    mixer.setProbe(&probe);
    auto* engine = mixer.createEngine(48000.0, 0, 1);
    ASSERT_EQ(playConstants(*engine, {0.25}), 0);
    mixer.setPlaying(engine, true);
    DeviceBuffers out(1, 300);
    mixer.render(nullptr, 0, out.pointers.data(), 1, 300);
    EXPECT_EQ(probe.pieces, (std::vector<std::uint64_t>{128, 128, 44}));
    // Three blocks were needed for 300 frames, so the engine stands at 3 × 128 = 384 and 384 - 300
    // = 84 frames wait in the FIFO.
    EXPECT_EQ(engine->nextSampleClock(), 384);
    EXPECT_EQ(mixer.outputFifoCount(0), 84u);
    EXPECT_EQ(out.data[0][0], 0.0f) << "a new root's first frame is silent";
    EXPECT_EQ(out.data[0][1], 0.25f);
    EXPECT_EQ(out.data[0][299], 0.25f);
    EXPECT_EQ(mixer.stats().renderFrames, 300u);
    // One engine sample time is heard at each device frame: the next is 384 - 84.
    EXPECT_EQ(mixer.nextSampleTime(), 300);
}

TEST(HostMixer, DeviceInputReachesTheEngineOneBlockLater)
{
    HostMixer mixer;
    RecordingProbe probe;
    mixer.setProbe(&probe);
    mixer.setHostInputEnabled(true);
    mixer.setEngineInputDefault(true);
    auto* engine = mixer.createEngine(48000.0, 1, 1);
    ASSERT_EQ(playInput(*engine), 0);
    mixer.setPlaying(engine, true);
    std::vector<float> in(512, 0.0f);
    in[0] = 1.0f;
    float const* inputs[] = {in.data()};
    DeviceBuffers out(1, 512);
    mixer.render(inputs, 1, out.pointers.data(), 1, 512);
    // Makes sure the loop gets past index 128, where the impulse is expected. Device frame 0 comes
    // out as the first sample of the second block, because a whole input block is collected before
    // the engine can read it.
    ASSERT_GE(probe.heard.size(), 256u);
    for (std::size_t i = 0; i < probe.heard.size(); ++i)
        EXPECT_EQ(probe.heard[i], i == 128 ? 1.0 : 0.0) << i;
    // Heard at the device one FIFO later still: input block, engine block, output FIFO.
    std::size_t peakAt = 0;
    for (std::size_t i = 0; i < 512; ++i)
        if (out.data[0][i] == 1.0f)
            peakAt = i;
    EXPECT_EQ(peakAt, 128u);

    // With the host input off the same engine hears silence.
    mixer.setHostInputEnabled(false);
    // The first buffer held silence after frame 0, so a nonzero sample heard from here on could
    // only come from the new impulse at frame 5.
    probe.heard.clear();
    in[0] = 0.0f;
    in[5] = 1.0f;
    mixer.render(inputs, 1, out.pointers.data(), 1, 512);
    for (double s : probe.heard)
        EXPECT_EQ(s, 0.0);
}

TEST(HostMixer, GainRampsLandExactlyOnTheirTarget)
{
    HostMixer mixer;
    auto* engine = mixer.createEngine(48000.0, 0, 1);
    ASSERT_EQ(playConstants(*engine, {1.0}), 0);
    mixer.setPlaying(engine, true);
    DeviceBuffers out(1, 512);
    // Gets the root's silent first frame out of the way and leaves 128 - 100 = 28 frames in the
    // FIFO. The ramp below still shows in the very next device frame, so gain is applied as frames
    // leave the FIFO, not when the engine renders them.
    mixer.render(nullptr, 0, out.pointers.data(), 1, 100);

    mixer.setEngineGain(engine, 0.0, 256);
    mixer.render(nullptr, 0, out.pointers.data(), 1, 300);
    // The first frame already carries one step of 1/256; after 128 steps the gain is 0.5, and
    // after 256 it is exactly 0.
    EXPECT_FLOAT_EQ(out.data[0][0], 1.0f - 1.0f / 256.0f);
    EXPECT_FLOAT_EQ(out.data[0][127], 0.5f);
    EXPECT_GT(out.data[0][254], 0.0f);
    EXPECT_EQ(out.data[0][255], 0.0f);  // the 256th frame after the change
    EXPECT_EQ(out.data[0][299], 0.0f);

    // A ramp of zero frames takes effect on the next frame.
    mixer.setEngineGain(engine, 0.5, 0);
    mixer.render(nullptr, 0, out.pointers.data(), 1, 10);
    EXPECT_EQ(out.data[0][0], 0.5f);
    EXPECT_EQ(out.data[0][9], 0.5f);

    // A new ramp starts from the gain reached so far.
    mixer.setEngineGain(engine, 1.0, 100);
    mixer.render(nullptr, 0, out.pointers.data(), 1, 50);
    mixer.setEngineGain(engine, 0.0, 10);
    mixer.render(nullptr, 0, out.pointers.data(), 1, 10);
    // 50 of 100 steps from 0.5 to 1.0 reached 0.75. The new ramp covers that in 10 steps of 0.075,
    // so its first frame is 0.675 and its tenth is 0.
    EXPECT_FLOAT_EQ(out.data[0][0], 0.75f - 0.075f);
    EXPECT_EQ(out.data[0][9], 0.0f);
}

TEST(HostMixer, ARampLongerThan2To24FramesIsCut)
{
    HostMixer mixer;
    auto* engine = mixer.createEngine(48000.0, 0, 1);
    ASSERT_EQ(playConstants(*engine, {1.0}), 0);
    mixer.setPlaying(engine, true);
    mixer.setEngineGain(engine, 0.0, (1u << 24) + 1);
    DeviceBuffers out(1, 4096);
    std::uint64_t rendered = 0;
    constexpr std::uint64_t kRamp = 1u << 24;
    // Stops with exactly 4096 frames of the ramp left, which fit the buffer, so the ramp's last
    // frame is the last sample of the final render.
    while (rendered + 4096 < kRamp) {
        mixer.render(nullptr, 0, out.pointers.data(), 1, 4096);
        rendered += 4096;
    }
    mixer.render(nullptr, 0, out.pointers.data(), 1, kRamp - rendered);
    auto const last = (kRamp - rendered) - 1;
    // Zero here shows the cut: a ramp one frame longer would still be just above zero. The sample
    // before it shows that the ramp did not end early either.
    EXPECT_EQ(out.data[0][last], 0.0f);
    EXPECT_GT(out.data[0][last - 1], 0.0f);
}

TEST(HostMixer, TransportMovesTheClockOnlyWhenPlayingAndFarAway)
{
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::int64_t distance;  // from the next heard sample time, unless absolute
        // When set, `distance` is itself the transport position, so the extreme values are not
        // added to the heard time.
        bool absolute;
        bool playing;
        bool moves;
    };
    // Jumps of 300 either way move the clock, while 200 and -256 are tolerated and a stopped
    // transport is ignored. The two extremes guard the arithmetic: kMin - 100 and kMax + 28 would
    // both overflow a signed 64-bit integer.
    Case const cases[] = {{300, false, true, true},  {-300, false, true, true}, {200, false, true, false},
                          {-256, false, true, false}, {300, false, false, false}, {kMax, true, true, true},
                          {kMin, true, true, true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.distance);
        HostMixer mixer;
        auto* engine = mixer.createEngine(48000.0, 0, 1);
        mixer.setPlaying(engine, true);
        DeviceBuffers out(1, 256);
        mixer.render(nullptr, 0, out.pointers.data(), 1, 100);
        auto const heard = mixer.nextSampleTime();
        ASSERT_EQ(heard, 100);
        HostTransport t;
        t.samplePosition = c.absolute ? c.distance : heard + c.distance;
        t.playing = c.playing;
        mixer.setTransport(t);
        mixer.render(nullptr, 0, out.pointers.data(), 1, 100);
        tavrin::host::EngineNotice n;
        bool moved = false;
        // Empties the notice queue and looks for a move among all kinds, since other notices may
        // be queued too.
        while (engine->takeNotice(n))
            moved |= n.kind == static_cast<std::uint32_t>(tavrin::host::NoticeKind::TransportMove);
        EXPECT_EQ(moved, c.moves);
        if (c.moves && c.distance == 300) {
            // 28 frames waited in the FIFO, so the new block starts 28 frames after the position.
            EXPECT_EQ(engine->clock().sampleTime, t.samplePosition + 28);
        }
    }
}

TEST(HostMixer, OutputPeakIsTakenOnce)
{
    HostMixer mixer;
    auto* engine = mixer.createEngine(48000.0, 0, 2);
    ASSERT_EQ(playConstants(*engine, {-0.75, 0.5}), 0);
    mixer.setPlaying(engine, true);
    DeviceBuffers out(2, 128);
    mixer.render(nullptr, 0, out.pointers.data(), 2, 128);
    // The peak is the largest absolute value over both channels, so -0.75 wins over 0.5. Taking it
    // resets it, and the second call gives 0.
    EXPECT_EQ(mixer.takeOutputPeak(), 0.75f);
    EXPECT_EQ(mixer.takeOutputPeak(), 0.0f);
    mixer.setOutputGain(2.0);
    mixer.render(nullptr, 0, out.pointers.data(), 2, 128);
    // Output gain applies from the first frame and does not clip: -0.75 × 2 = -1.5. The peak is
    // measured after it.
    EXPECT_EQ(out.data[0][0], -1.5f);
    EXPECT_EQ(mixer.takeOutputPeak(), 1.5f);
}

TEST(HostMixer, ChannelsFrom64OnAreSilenceAndNullOutputsAreSkipped)
{
    HostMixer mixer;
    auto* engine = mixer.createEngine(48000.0, 0, 64);
    std::vector<double> values(64, 0.5);
    ASSERT_EQ(playConstants(*engine, values), 0);
    mixer.setPlaying(engine, true);
    // Two more channels than the 64 an engine can have: 64 and 65 must be zeroed, while the nulled
    // channel 10 keeps its fill.
    DeviceBuffers out(66, 200);
    out.pointers[10] = nullptr;
    mixer.render(nullptr, 0, out.pointers.data(), 66, 200);
    EXPECT_EQ(out.data[63][199], 0.5f);
    EXPECT_EQ(out.data[64][0], 0.0f);
    EXPECT_EQ(out.data[65][199], 0.0f);
    EXPECT_EQ(out.data[10][0], -9.0f);
    // No outputs at all still renders the engines.
    mixer.render(nullptr, 0, nullptr, 2, 128);
    // The first render ran two blocks for 200 frames and left 56 queued. These 128 frames use them
    // and need one more block: 3 × 128 = 384.
    EXPECT_EQ(engine->nextSampleClock(), 384);
}

TEST(HostMixer, FlushToZeroIsClearedInsideRenderAndRestoredAfter)
{
    HostMixer mixer;
    RecordingProbe probe;
    mixer.setProbe(&probe);
    auto* engine = mixer.createEngine(48000.0, 0, 1);
    mixer.setPlaying(engine, true);
    DeviceBuffers out(1, 128);
    auto const saved = tavrin::host::readFloatControl();
    tavrin::host::writeFloatControl(saved | 0x8000);
    mixer.render(nullptr, 0, out.pointers.data(), 1, 128);
    // Read before the saved value is put back, to see what render() itself left behind. The
    // restore comes ahead of the checks, so the changed mode does not leak into later code on this
    // thread.
    auto const after = tavrin::host::readFloatControl();
    tavrin::host::writeFloatControl(saved);
    mixer.render(nullptr, 0, out.pointers.data(), 1, 128);
    EXPECT_NE(after & 0x8000, 0u);
    ASSERT_EQ(probe.controlInBlock.size(), 2u);
    EXPECT_EQ(probe.controlInBlock[0] & tavrin::host::kFloatEnvironmentMask, 0u);
    // Only the first render started with the bit set; the second ran with the saved control value
    // and needed no correction.
    EXPECT_EQ(mixer.stats().environmentCorrections, 1u);
}

TEST(HostMixer, SlotsThatDoNotPlayKeepTheirClockFrozen)
{
    HostMixer mixer;
    auto* a = mixer.createEngine(48000.0, 0, 1);
    auto* b = mixer.createEngine(48000.0, 0, 1);
    ASSERT_EQ(playConstants(*a, {0.25}), 0);
    ASSERT_EQ(playConstants(*b, {0.5}), 0);
    mixer.setPlaying(a, true);
    DeviceBuffers out(1, 256);
    mixer.render(nullptr, 0, out.pointers.data(), 1, 256);
    EXPECT_EQ(out.data[0][255], 0.25f);
    EXPECT_EQ(b->nextSampleClock(), 0);
    mixer.setPlaying(b, true);
    mixer.render(nullptr, 0, out.pointers.data(), 1, 256);
    // b's root renders its first, silent frame only now.
    EXPECT_EQ(out.data[0][0], 0.25f);
    EXPECT_EQ(out.data[0][1], 0.75f);
    // a has run four blocks and stands at 512, b has run two since it started. The time reported
    // matches b's clock, with the FIFO empty.
    EXPECT_EQ(mixer.nextSampleTime(), 256);
}

} // namespace
