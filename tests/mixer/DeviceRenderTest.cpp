/*
 * Checks the step between a device callback and HostMixer, and the live input ring that feeds the
 * mixer, without an audio device. The DeviceRender tests pass in a frame count and a start time in
 * nanoseconds, then read from the mixer's statistics and last render how the callback was cut and
 * timed. The LiveInput tests act as producer and consumer on one thread: configure() sets the
 * channels and the start position, numbered frames are written after it, and read() fills scratch
 * buffers owned by the caller. Since a sample's value is its frame number, a few samples show
 * which frames were delivered, skipped or zeroed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "MixerRig.h"
#include "audiohost/DeviceRender.h"
#include "audiohost/HostMixer.h"
#include "audiohost/LiveInput.h"

namespace {

using tavrin::host::DeviceRender;
using tavrin::host::HostMixer;
using tavrin::host::LiveInput;

// Writes interleaved stereo in which the left sample is the frame number and the right its
// negative: from 1024, the first pair is 1024, -1024. LiveInput is not told `from`, so callers
// keep it equal to the frames written so far; otherwise the values would no longer match the
// producer's position.
void writeFrames(LiveInput& live, std::uint64_t from, std::uint64_t frames)
{
    std::vector<float> data(frames * 2);
    for (std::uint64_t k = 0; k < frames; ++k) {
        data[2 * k] = static_cast<float>(from + k);
        data[2 * k + 1] = -static_cast<float>(from + k);
    }
    live.write(data.data(), frames);
}

// The arguments of LiveInput::read. `channels` points into the two vectors, so they must be
// declared before it, and a copy of this struct would still point into the original's buffers.
struct LiveScratch {
    std::vector<float> left = std::vector<float>(8192, -9.0f), right = std::vector<float>(8192, -9.0f);
    float* channels[2] = {left.data(), right.data()};
    float const* inputs[16] = {};
};

TEST(DeviceRender, ACallbackIsCutIntoTimedChunksOfAtMost1024Frames)
{
    auto mixer = std::make_shared<HostMixer>();
    auto* engine = mixer->createEngine(48000.0, 0, 2);
    ASSERT_EQ(tavrin::mixertest::playConstants(*engine, {0.25, -0.5}), 0);
    mixer->setPlaying(engine, true);
    // The tap shows each engine block's time; each chunk starts on a block, whose time is the chunk's.
    mixer->setEngineOutputTap(engine, true);
    mixer->outputTap.follow(0, engine->slotIndex, 0);
    DeviceRender device(mixer, 2, 48000.0);
    constexpr std::int64_t T = 5'000'000'000;

    std::vector<float> interleaved(2500 * 2, -9.0f);
    device.renderInterleaved(interleaved.data(), 2500, T);
    EXPECT_EQ(mixer->stats().renderFrames, 2500u);
    // 2500 frames are cut into 1024 + 1024 + 452, so the last render is the remainder.
    EXPECT_EQ(mixer->lastRender().frames, 452u);
    // The last chunk starts 2048 frames into the callback: 2048 / 48000 s is 42,666,666.7 ns,
    // rounded to the nearest.
    EXPECT_EQ(mixer->lastRender().timeBase, T + 42'666'667);
    std::vector<std::int64_t> times;
    tavrin::host::TapRecord r;
    while (mixer->outputTap.take(0, r))
        times.push_back(r.time);
    // A full chunk is 8 blocks of 128 frames. The 452 frames left need 4 blocks, so indexes 0, 8
    // and 16 are the first blocks of their chunks.
    ASSERT_EQ(times.size(), 8u + 8u + 4u);
    EXPECT_EQ(times[0], T);
    EXPECT_EQ(times[8], T + 21'333'333);
    EXPECT_EQ(times[16], T + 42'666'667);
    EXPECT_EQ(interleaved[0], 0.0f) << "a new root's first frame is silent";
    EXPECT_EQ(interleaved[2], 0.25f);
    EXPECT_EQ(interleaved[3], -0.5f);
    EXPECT_EQ(interleaved[2 * 2499], 0.25f);
    EXPECT_EQ(interleaved[2 * 2499 + 1], -0.5f);

    // The same callback planar.
    std::vector<float> left(2500, -9.0f), right(2500, -9.0f);
    float* planar[] = {left.data(), right.data()};
    device.renderPlanar(planar, 2, 2500, T);
    EXPECT_EQ(mixer->lastRender().timeBase, T + 42'666'667);
    EXPECT_EQ(mixer->lastRender().frames, 452u);
    // Frame 0 is audible here because the interleaved call already used up the root's silent first
    // frame.
    EXPECT_EQ(left[0], 0.25f);
    EXPECT_EQ(left[2499], 0.25f);
    EXPECT_EQ(right[1024], -0.5f);
}

TEST(DeviceRender, PlanarChunksSkipNullChannelsAndStillRenderWithoutAny)
{
    auto mixer = std::make_shared<HostMixer>();
    auto* engine = mixer->createEngine(48000.0, 0, 2);
    ASSERT_EQ(tavrin::mixertest::playConstants(*engine, {0.25, -0.5}), 0);
    mixer->setPlaying(engine, true);
    DeviceRender device(mixer, 2, 48000.0);
    std::vector<float> right(3000, -9.0f);
    float* planar[] = {nullptr, right.data(), nullptr};
    device.renderPlanar(planar, 3, 3000, 0);
    EXPECT_EQ(right[2999], -0.5f);
    // With no channel array the 1000 frames are still rendered, so the total goes from 3000 to
    // 4000 and engine time keeps up with the device. The empty callback below adds nothing.
    device.renderPlanar(nullptr, 0, 1000, 0);
    EXPECT_EQ(mixer->stats().renderFrames, 4000u);
    device.renderPlanar(planar, 2, 0, 0);
    EXPECT_EQ(mixer->stats().renderFrames, 4000u);
}

TEST(DeviceRender, ALongChunkIsSplitInsteadOfOverrunningTheScratch)
{
    auto mixer = std::make_shared<HostMixer>();
    auto* engine = mixer->createEngine(48000.0, 0, 1);
    ASSERT_EQ(tavrin::mixertest::playConstants(*engine, {0.25}), 0);
    mixer->setPlaying(engine, true);
    mixer->liveInput.configure(2, 0);
    writeFrames(mixer->liveInput, 0, 5000);
    DeviceRender device(mixer, 1, 48000.0);
    std::vector<float> out(3000, -9.0f);
    float* planar[] = {out.data()};
    // Calls renderChunk directly with more than one chunk's worth of frames, while live input is
    // on and has enough queued. The chunk is cut like a callback: two pieces of 1024, then 952
    // frames that start 2048 frames after time 1000.
    device.renderChunk(planar, 1, 3000, 1000);
    EXPECT_EQ(mixer->lastRender().frames, 3000u - 2048u);
    EXPECT_EQ(mixer->lastRender().timeBase, 1000 + 42'666'667);
    EXPECT_EQ(mixer->stats().renderFrames, 3000u);
    EXPECT_EQ(out[2999], 0.25f);
}

TEST(DeviceRender, UnderrunsAreReportedToTheMixer)
{
    auto mixer = std::make_shared<HostMixer>();
    DeviceRender device(mixer, 2, 48000.0);
    device.reportUnderruns(3);
    EXPECT_EQ(mixer->stats().underruns, 3u);
}

TEST(LiveInput, OffGivesNoInputPointersToTheMixer)
{
    auto mixer = std::make_shared<HostMixer>();
    DeviceRender device(mixer, 2, 48000.0);
    std::vector<float> out(2 * 256);
    device.renderInterleaved(out.data(), 256, 0);
    EXPECT_FALSE(mixer->lastRender().hadInputs);
    EXPECT_EQ(mixer->lastRender().inChannels, 0u);

    mixer->liveInput.configure(2, 0);
    writeFrames(mixer->liveInput, 0, 512);
    device.renderInterleaved(out.data(), 256, 0);
    EXPECT_TRUE(mixer->lastRender().hadInputs);
    EXPECT_EQ(mixer->lastRender().inChannels, 2u);

    // Frames 256 to 511 were written but not read; turning the input off must still withdraw the
    // pointers at once.
    mixer->liveInput.turnOff();
    device.renderInterleaved(out.data(), 256, 0);
    EXPECT_FALSE(mixer->lastRender().hadInputs);
}

TEST(LiveInput, ChannelsStartAtTheConfiguredEngineInput)
{
    LiveInput live;
    live.configure(2, 2);
    writeFrames(live, 0, 1024);
    LiveScratch s;
    // The count returned is the first engine input plus the channels, 2 + 2 = 4, not the number of
    // live channels. Inputs 0 and 1 lie within it but stay null.
    EXPECT_EQ(live.read(s.channels, 1024, s.inputs), 4u);
    for (int c = 0; c < 16; ++c) {
        float const* expected = c == 2 ? s.left.data() : c == 3 ? s.right.data() : nullptr;
        EXPECT_EQ(s.inputs[c], expected) << c;
    }
    EXPECT_EQ(s.left[1023], 1023.0f);
    EXPECT_EQ(s.right[1], -1.0f);

    live.configure(1, 0);
    writeFrames(live, 1024, 64);
    EXPECT_EQ(live.read(s.channels, 64, s.inputs), 1u);
    EXPECT_EQ(s.inputs[0], s.left.data());
    EXPECT_EQ(s.inputs[1], nullptr);
    EXPECT_EQ(s.left[0], 1024.0f);

    // A configuration past the 16 engine inputs is cut at the last one.
    live.configure(2, 15);
    writeFrames(live, 1088, 64);
    EXPECT_EQ(live.read(s.channels, 64, s.inputs), 16u);
    EXPECT_EQ(s.inputs[15], s.left.data());
}

TEST(LiveInput, AReaderFarBehindSkipsToTheNewestFrames)
{
    struct Case {
        char const* name;
        std::uint64_t latency;
        std::uint64_t behind;
        std::uint64_t skipped;
    };
    // The reader has taken 1024 frames when the producer moves `behind` frames ahead. A skip
    // leaves just the newest 1024 for this read, so 9000 - 1024 = 7976 are dropped. In the last
    // case 8000 is below both 1024 + 2 × 4000 = 9024 and the ring's 8192, so nothing is.
    Case const cases[] = {
        {"9,000 behind without latency", 0, 9000, 7976},
        // 9,000 is within 1,024 + 2 × 4,000, but the producer has lapped the 8,192-frame ring.
        {"lapped despite a large cushion", 4000, 9000, 7976},
        {"within the cushion", 4000, 8000, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        LiveInput live;
        live.configure(2, 0);
        live.setLatencyFrames(c.latency);
        LiveScratch s;
        writeFrames(live, 0, 1024);
        ASSERT_EQ(live.read(s.channels, 1024, s.inputs), 2u);  // primes and reads the first chunk
        writeFrames(live, 1024, c.behind);
        live.read(s.channels, 1024, s.inputs);
        EXPECT_EQ(live.overruns(), c.skipped);
        // After a skip the read starts 1024 frames before the producer, at frame 9000 of 10,024;
        // otherwise it goes on from frame 1024.
        auto const first = c.skipped > 0 ? 1024 + c.behind - 1024 : 1024;
        EXPECT_EQ(s.left[0], static_cast<float>(first));
        EXPECT_EQ(s.left[1023], static_cast<float>(first + 1023));
    }
}

TEST(LiveInput, RunningDryGivesZerosThenPrimesAgain)
{
    LiveInput live;
    live.configure(2, 0);
    LiveScratch s;
    writeFrames(live, 0, 1024);
    live.read(s.channels, 1024, s.inputs);
    ASSERT_FALSE(live.isPriming());
    writeFrames(live, 1024, 300);
    live.read(s.channels, 1024, s.inputs);
    EXPECT_EQ(s.left[299], 1323.0f);
    EXPECT_EQ(s.left[300], 0.0f);
    EXPECT_EQ(s.right[1023], 0.0f);
    // Underruns count missing frames, not events: 1024 wanted - 300 present = 724.
    EXPECT_EQ(live.underruns(), 724u);
    EXPECT_TRUE(live.isPriming());
    // Zeros, uncounted, until a whole chunk is there.
    writeFrames(live, 1324, 1000);
    live.read(s.channels, 1024, s.inputs);
    EXPECT_EQ(s.left[0], 0.0f);
    EXPECT_EQ(live.underruns(), 724u);
    // Completes the chunk: 1000 + 24 = 1024 frames. Reading resumes at frame 1324, so nothing
    // written during priming is lost.
    writeFrames(live, 2324, 24);
    live.read(s.channels, 1024, s.inputs);
    EXPECT_FALSE(live.isPriming());
    EXPECT_EQ(s.left[0], 1324.0f);
    EXPECT_EQ(s.left[1023], 2347.0f);
}

TEST(LiveInput, ANewConfigurationStartsAtTheProducersPosition)
{
    LiveInput live;
    writeFrames(live, 0, 500);
    live.configure(2, 0);
    writeFrames(live, 500, 128);
    LiveScratch s;
    live.read(s.channels, 128, s.inputs);
    // The 500 frames from before configure() are passed over without being counted as overruns.
    EXPECT_EQ(s.left[0], 500.0f);
    EXPECT_EQ(live.overruns(), 0u);
}

} // namespace
