/*
 * Checks how network sources are routed to engine inputs, how a source's ring reads when it is
 * behind, short, closed or reopened, and how the output tap queues rendered blocks. The ring tests
 * write a ramp whose values are frame positions, so a sample read back shows where reading began.
 * Output buffers start at a marker value, which tells an untouched buffer from one filled with
 * zeros. Everything runs on one thread, so each count and position is exact.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "MixerRig.h"
#include "audiohost/HostInputSources.h"
#include "audiohost/HostMixer.h"

namespace {

using tavrin::host::EngineOutputTap;
using tavrin::host::HostMixer;
using tavrin::host::NetworkSourceRing;
using tavrin::host::TapRecord;

// Interleaved frames whose left sample is the frame's position and right the negated position.
void produce(NetworkSourceRing& ring, std::uint64_t from, std::uint64_t frames)
{
    // from only shapes the values; the ring keeps its own position. Callers pass the running total
    // so that the two agree.
    std::vector<float> data(frames * 2);
    for (std::uint64_t k = 0; k < frames; ++k) {
        data[2 * k] = static_cast<float>(from + k);
        data[2 * k + 1] = -static_cast<float>(from + k);
    }
    ring.write(data.data(), frames);
}

// Starts at -9, which the left ramp never holds, so a left sample still at -9 was not written.
struct StereoOut {
    explicit StereoOut(std::size_t frames) : left(frames, -9.0f), right(frames, -9.0f) {}
    float* channels[2] = {nullptr, nullptr};
    // Sets the pointers at each call, so that a copied object never hands out the first one's
    // buffers.
    float* const* pointers()
    {
        channels[0] = left.data();
        channels[1] = right.data();
        return channels;
    }
    std::vector<float> left, right;
};

TEST(HostInputSources, ClosedEntriesRouteToTheDeviceAndRefuseSources)
{
    HostMixer mixer;
    auto* engine = mixer.createEngine(48000.0, 16, 1);
    // Sources 1 to 4 exist but are closed, 5 and -1 are out of range, and 0, the device input, can
    // be enabled without being opened.
    for (std::int32_t s = 1; s <= 4; ++s)
        EXPECT_FALSE(mixer.setEngineSourceEnabled(engine, s, true)) << s;
    EXPECT_FALSE(mixer.setEngineSourceEnabled(engine, 5, true));
    EXPECT_FALSE(mixer.setEngineSourceEnabled(engine, -1, true));
    EXPECT_TRUE(mixer.setEngineSourceEnabled(engine, 0, true));
    // Routes are checked after a piece has been read, since that is when they are brought up to
    // date.
    mixer.inputSources.readPiece(128);
    for (std::size_t c = 0; c < 16; ++c) {
        EXPECT_EQ(mixer.inputSources.routes[c], 0u);
        EXPECT_EQ(mixer.inputSources.routeBuffers[c], nullptr);
    }
}

TEST(HostInputSources, AnOpenSourceFeedsItsTwoChannelsOfEnginesThatEnableIt)
{
    HostMixer mixer;
    mixer.setHostInputEnabled(true);
    tavrin::mixertest::RecordingProbe probe;
    mixer.setProbe(&probe);
    auto* engine = mixer.createEngine(48000.0, 4, 1);
    // The last argument is the zero-based left channel and the right one follows it, so source 2
    // takes channels 0 and 1. It has to be open before the engine can enable it.
    ASSERT_TRUE(mixer.inputSources.openSource(2, true, 7, 0));
    EXPECT_FALSE(mixer.inputSources.openSource(3, false, 1, 15));  // the right channel would be the 17th
    ASSERT_TRUE(mixer.setEngineSourceEnabled(engine, 2, true));
    auto& ring = mixer.inputSources.entry(2).ring;
    ring.open();
    // More than the 256 frames rendered below, so that no underrun puts zeros into the ramp.
    produce(ring, 0, 512);
    mixer.setPlaying(engine, true);
    mixer.render(nullptr, 0, nullptr, 0, 256);
    EXPECT_EQ(mixer.inputSources.routes[0], 2u);
    EXPECT_EQ(mixer.inputSources.routes[1], 2u);
    EXPECT_EQ(mixer.inputSources.routes[2], 0u);
    // The engine's first input heard the source's left channel one block late.
    ASSERT_EQ(probe.heard.size(), 256u);
    // The first 128 samples are the silence of the late block. Sample 128 is frame 0 of the
    // source, itself 0, so 129 is the first that proves the ramp arrived.
    EXPECT_EQ(probe.heard[0], 0.0);
    EXPECT_EQ(probe.heard[128], 0.0);
    EXPECT_EQ(probe.heard[129], 1.0);
    EXPECT_EQ(probe.heard[255], 127.0);
    // Closed again: the channels go back to the device input.
    mixer.inputSources.closeSource(2);
    mixer.inputSources.readPiece(128);
    EXPECT_EQ(mixer.inputSources.routes[0], 0u);
}

TEST(NetworkSourceRing, ReadsSkipUnderrunAndResynchronise)
{
    {
        SCOPED_TRACE("10,000 behind skips 1,808 and reads the newest 8,192");
        NetworkSourceRing ring;
        ring.open();
        produce(ring, 0, 10000);
        StereoOut out(8192);
        EXPECT_TRUE(ring.read(out.pointers(), 8192));
        EXPECT_EQ(ring.overruns(), 1808u);
        EXPECT_EQ(out.left[0], 1808.0f);
        // The last frame read is 1,808 + 8,191 = 9,999, negated on the right.
        EXPECT_EQ(out.right[8191], -9999.0f);
        EXPECT_EQ(ring.underruns(), 0u);
    }
    {
        SCOPED_TRACE("50 of 128 available gives 78 zeros, counted");
        NetworkSourceRing ring;
        ring.open();
        produce(ring, 0, 50);
        StereoOut out(128);
        EXPECT_TRUE(ring.read(out.pointers(), 128));
        EXPECT_EQ(out.left[49], 49.0f);
        // Zero and not -9: the missing frames are written as silence.
        EXPECT_EQ(out.left[50], 0.0f);
        EXPECT_EQ(out.right[127], 0.0f);
        EXPECT_EQ(ring.underruns(), 78u);
    }
    {
        SCOPED_TRACE("a closed stream reads nothing and leaves the buffers alone");
        NetworkSourceRing ring;
        produce(ring, 0, 100);
        StereoOut out(128);
        EXPECT_FALSE(ring.read(out.pointers(), 128));
        EXPECT_EQ(out.left[0], -9.0f);
        // The position still moves up to the producer, so what arrived while closed is discarded
        // and not played later.
        EXPECT_EQ(ring.readPositionNow(), 100u);
    }
    {
        SCOPED_TRACE("a reopened stream jumps to its start, never past the producer");
        NetworkSourceRing ring;
        ring.open();
        produce(ring, 0, 100);
        StereoOut out(128);
        // Leaves 90 frames unread, which the reopening must skip together with the 50 written
        // while closed.
        ring.read(out.pointers(), 10);
        EXPECT_EQ(ring.readPositionNow(), 10u);
        ring.close();
        produce(ring, 100, 50);
        ring.open();  // starts at 150
        produce(ring, 150, 20);
        EXPECT_TRUE(ring.read(out.pointers(), 20));
        EXPECT_EQ(out.left[0], 150.0f);
        EXPECT_EQ(out.left[19], 169.0f);
        EXPECT_EQ(ring.underruns(), 0u);
    }
}

TEST(EngineOutputTap, RecordsWaitInOrderAndThe65thIsDropped)
{
    EngineOutputTap tap;
    tap.follow(1, 3, 77);
    std::vector<double> left(128), right(128);
    double const* channels[] = {left.data(), right.data()};
    // Nothing is taken during the loop, so the 65th record finds the queue full.
    for (int i = 0; i < 65; ++i) {
        left[0] = i;
        right[0] = -i;
        tap.deliver(3, channels, 2, 1000 + i);
        tap.deliver(2, channels, 2, 0);  // another slot: nobody follows it
    }
    EXPECT_EQ(tap.delivered(1), 64u);
    // The newest record is the one lost; the loop below still finds 0 to 63 in order.
    EXPECT_EQ(tap.dropped(1), 1u);
    EXPECT_EQ(tap.delivered(0), 0u);
    TapRecord r;
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(tap.take(1, r));
        EXPECT_EQ(r.tag, 77u);
        EXPECT_EQ(r.time, 1000 + i);
        EXPECT_EQ(r.channels, 2u);
        EXPECT_EQ(r.left[0], static_cast<float>(i));
        EXPECT_EQ(r.right[0], -static_cast<float>(i));
    }
    EXPECT_FALSE(tap.take(1, r));
}

TEST(EngineOutputTap, AMonoEngineThroughTheMixerFillsOnlyTheLeftChannel)
{
    HostMixer mixer;
    auto* engine = mixer.createEngine(48000.0, 0, 1);
    ASSERT_EQ(tavrin::mixertest::playConstants(*engine, {0.5}), 0);
    mixer.setPlaying(engine, true);
    mixer.setEngineOutputTap(engine, true);
    mixer.outputTap.follow(0, engine->slotIndex, 5);
    mixer.setPresentationTime(1'000'000);
    // No device buffers are passed, yet the engine runs and its tap gets two blocks of 128 frames.
    mixer.render(nullptr, 0, nullptr, 0, 256);
    TapRecord r;
    ASSERT_TRUE(mixer.outputTap.take(0, r));
    EXPECT_EQ(r.channels, 1u);
    EXPECT_EQ(r.time, 1'000'000);
    EXPECT_EQ(r.left[127], 0.5f);
    // The unused channel is written as silence, so a reader that ignores the channel count hears
    // nothing stale.
    EXPECT_EQ(r.right[0], 0.0f);
    EXPECT_EQ(r.right[127], 0.0f);
    // Times are in nanoseconds: 128 / 48,000 s is 2,666,666.67, and the fraction is cut.
    ASSERT_TRUE(mixer.outputTap.take(0, r));
    // The second block starts 128 frames into the render: 128 / 48,000 s later.
    EXPECT_EQ(r.time, 1'000'000 + 2'666'666);
    // Both records have been taken by now, so a record found after the next render could only come
    // from a tap still switched on.
    mixer.setEngineOutputTap(engine, false);
    mixer.render(nullptr, 0, nullptr, 0, 256);
    EXPECT_FALSE(mixer.outputTap.take(0, r));
}

} // namespace
