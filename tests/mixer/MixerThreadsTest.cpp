/*
 * Runs HostMixer with one thread rendering while others create, configure, retire and feed
 * engines, and checks that rendering neither allocates nor loses a slot still in view. The audio
 * thread renders through DeviceRender or render() directly. The test thread owns the engine
 * pointers and calls collect(), which frees retired slots once no render can see them. The threads
 * share the mixer and a few atomics, and are joined before the last counts are read. The final
 * test is single-threaded and looks at allocations alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "MixerRig.h"
#include "audiohost/DeviceRender.h"
#include "audiohost/HostMixer.h"

namespace {

using tavrin::host::DeviceRender;
using tavrin::host::EngineHost;
using tavrin::host::HostMixer;

// The device thread renders 1 to 4,096 frames per call, counting its allocations, while the control thread
// creates, configures and disposes engines; a third thread asks for disposal by generation. Freed slots a
// render could still see show up under ASan as use after free, and under TSan as races.
TEST(HostMixerThreads, EnginesComeAndGoWhileTheDeviceRenders)
{
    constexpr int kCycles = 10000;
    auto mixer = std::make_shared<HostMixer>();
    mixer->setHostInputEnabled(true);
    mixer->setEngineInputDefault(true);
    DeviceRender device(mixer, 2, 48000.0);
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> audioAllocations{0};
    std::atomic<std::uint64_t> calls{0};

    std::thread audio([&] {
        std::mt19937 random(7);
        std::vector<float> interleaved(4096 * 2);
        // Opened after the buffer exists, so that the vector's own allocation stays out of the
        // count. The main thread's push_back calls allocate meanwhile, so the expected zero needs
        // a scope that counts this thread alone.
        tavrin::testing::AllocationScope scope;
        while (!done.load(std::memory_order_relaxed)) {
            auto const frames = std::uniform_int_distribution<std::uint64_t>(1, 4096)(random);
            device.renderInterleaved(interleaved.data(), frames, 0);
            calls.fetch_add(1, std::memory_order_relaxed);
        }
        // Read inside the lambda while the buffer is still alive. Deallocations are added too, so
        // an engine freed on the audio thread fails the test as well.
        audioAllocations = scope.counts().allocations + scope.counts().deallocations;
    });

    std::atomic<std::uint64_t> requests{0};
    std::thread requester([&] {
        std::mt19937 random(11);
        while (!done.load(std::memory_order_relaxed)) {
            // The mixer holds four engines at most, so at least one of these five slot values
            // names no engine.
            auto const slot = std::uniform_int_distribution<std::uint32_t>(0, 4)(random);
            // For an occupied slot one value in 20,000 matches, so stale and future generations
            // reach the mixer far more often than a hit does.
            auto const generation = std::uniform_int_distribution<std::uint64_t>(1, 2 * kCycles)(random);
            mixer->requestDispose(slot, generation);
            requests.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::yield();
        }
    });

    std::mt19937 random(3);
    std::vector<EngineHost*> live;
    // The requester thread can overwrite a request before collect() reads it; such engines are disposed at the
    // end (the mixer only compares these pointers, it never reads through them).
    std::vector<EngineHost*> requested;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        // Null once four slots are in use, retired ones included; the cycle then goes straight on
        // to disposal. Cycle 5, for example, asks for 2 inputs and 2 outputs.
        if (auto* e = mixer->createEngine(48000.0, cycle % 3, 1 + cycle % 2)) {
            if (cycle % 4 == 0)
                tavrin::mixertest::playConstants(*e, {0.1});
            mixer->setPlaying(e, true);
            mixer->setEngineGain(e, 0.5, cycle % 300);
            mixer->setEngineOutputTap(e, cycle % 2 == 0);
            e->scheduleParamEvent(cycle, 1, 1.0);
            live.push_back(e);
        }
        if (!live.empty() && random() % 2 == 0) {
            auto const k = random() % live.size();
            auto* e = live[k];
            if (random() % 2 == 0) {
                mixer->disposeEngine(e);
            } else {
                // The generation is read while the engine is known to be present, so the request
                // names this engine and not a later one in the same slot.
                mixer->requestDispose(e->slotIndex, mixer->getGeneration(e));
                requested.push_back(e);
            }
            // Leaves live even though the request may be lost; requested keeps the pointer for the
            // final sweep.
            live.erase(live.begin() + static_cast<long>(k));
        }
        // Carries out pending requests, the other thread's included. Pointers it made stale must
        // leave live before the next cycle, which could otherwise configure or dispose a vanished
        // engine.
        mixer->collect();
        // Engines a requester disposed are gone from the mixer: forget any pointer whose slot changed hands.
        std::erase_if(live, [&](EngineHost* e) { return mixer->getGeneration(e) == 0; });
    }
    for (auto* e : live)
        mixer->disposeEngine(e);
    // A generation of 0 means the request was carried out and the engine has gone.
    for (auto* e : requested)
        if (mixer->getGeneration(e) != 0)
            mixer->disposeEngine(e);
    // The audio thread must still be running here: the slots have to become free between its
    // renders, not because rendering stopped.
    while (mixer->countEngines() != 0)
        mixer->collect();
    done = true;
    audio.join();
    requester.join();
    // The requester may have left one more request after the loop ended; it must not disturb the
    // empty mixer.
    mixer->collect();
    EXPECT_EQ(mixer->countEngines(), 0u);
    EXPECT_EQ(audioAllocations.load(), 0u);
    // Without a single render the zero allocations above would prove nothing.
    EXPECT_GT(calls.load(), 0u);
}

// Holds the audio thread inside a block until the test lets it go.
struct HoldingProbe : tavrin::host::HostProbe {
    void beforeBlock(EngineHost&) override
    {
        // Tells the test that a render is under way and has reached the engine.
        entered = true;
        while (!letGo.load())
            std::this_thread::yield();
    }
    void afterRead(EngineHost&, double const* const*, std::uint64_t) override {}
    std::atomic<bool> entered{false};
    std::atomic<bool> letGo{false};
};

// Disposes an engine while a render is held in the middle of its block, which fixes the order that
// the stress test above meets only by chance.
TEST(HostMixerThreads, ARetiredSlotWaitsForTheRenderThatMaySeeIt)
{
    HostMixer mixer;
    HoldingProbe probe;
    mixer.setProbe(&probe);
    auto* engine = mixer.createEngine(48000.0, 0, 1);
    mixer.setPlaying(engine, true);
    std::thread audio([&] { mixer.render(nullptr, 0, nullptr, 0, 128); });
    while (!probe.entered.load())
        std::this_thread::yield();
    // Disposal and collection both run while the audio thread sits in beforeBlock(), so the slot
    // may be retired but not freed.
    mixer.disposeEngine(engine);
    mixer.collect();
    EXPECT_EQ(mixer.countEngines(), 1u);
    // The retired slot still counts: three more fit, a fourth does not.
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(mixer.createEngine(48000.0, 0, 1), nullptr);
    EXPECT_EQ(mixer.createEngine(48000.0, 0, 1), nullptr);
    // Must come before the join, as the held render cannot return without it.
    probe.letGo = true;
    audio.join();
    mixer.collect();
    // Only the three engines created during the hold remain; the retired one has been freed.
    EXPECT_EQ(mixer.countEngines(), 3u);
}

TEST(HostMixerThreads, LiveInputProducerAgainstTheDeviceThread)
{
    auto mixer = std::make_shared<HostMixer>();
    mixer->setHostInputEnabled(true);
    mixer->setEngineInputDefault(true);
    auto* engine = mixer->createEngine(48000.0, 2, 2);
    ASSERT_EQ(tavrin::mixertest::playInput(*engine), 0);
    mixer->setPlaying(engine, true);
    mixer->liveInput.configure(2, 0);
    DeviceRender device(mixer, 2, 48000.0);
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> audioAllocations{0};

    std::thread audio([&] {
        std::vector<float> interleaved(2 * 1500);
        tavrin::testing::AllocationScope scope;
        // The sizes wander through 1 to 1,500 frames, which the buffer just holds: i = 0 gives 1,
        // i = 40 gives 1,481 and i = 41 wraps round to 18.
        for (int i = 0; i < 3000; ++i)
            device.renderInterleaved(interleaved.data(), 1 + static_cast<std::uint64_t>(i * 37) % 1500, i);
        audioAllocations = scope.counts().allocations;
        // The audio thread sets the length of the test; the producer writes until this is set.
        done = true;
    });
    std::vector<float> frames(2 * 700);
    std::uint64_t written = 0;
    while (!done.load()) {
        // Between 1 and 700 frames, the capacity of the buffer: written = 0 gives 1, 511 gives
        // 512, and 1,023 gives 324.
        auto const n = 1 + written % 700;
        for (std::uint64_t k = 0; k < n; ++k)
            frames[2 * k] = frames[2 * k + 1] = static_cast<float>((written + k) % 1000);
        mixer->liveInput.write(frames.data(), n);
        // Counted apart from write(); the total must equal written however well the device thread
        // kept pace.
        mixer->liveInput.addCapturedFrames(n);
        written += n;
        std::this_thread::yield();
    }
    audio.join();
    EXPECT_EQ(mixer->liveInput.captured(), written);
    EXPECT_EQ(audioAllocations.load(), 0u);
}

TEST(HostMixerThreads, RenderAndDeviceRenderAllocateNothing)
{
    auto mixer = std::make_shared<HostMixer>();
    mixer->setHostInputEnabled(true);
    for (int i = 0; i < 4; ++i) {
        auto* e = mixer->createEngine(48000.0, 2, 2);
        ASSERT_EQ(tavrin::mixertest::playConstants(*e, {0.1, 0.2}), 0);
        mixer->setPlaying(e, true);
        mixer->setEngineGain(e, 0.5, 1000);
        mixer->setEngineOutputTap(e, true);
        mixer->setEngineInputEnabled(e, true);
    }
    ASSERT_TRUE(mixer->inputSources.openSource(1, false, 0, 0));
    mixer->inputSources.entry(1).ring.open();
    mixer->outputTap.follow(0, 1, 0);
    mixer->liveInput.configure(2, 0);
    std::vector<float> capture(2 * 3000, 0.5f);
    DeviceRender device(mixer, 2, 48000.0);
    std::vector<float> interleaved(2 * 3000), left(3000), right(3000);
    float* planar[] = {left.data(), right.data()};
    // One render before the scope opens, so that anything done on first use is not counted.
    device.renderInterleaved(interleaved.data(), 3000, 0);

    tavrin::testing::AllocationScope scope;
    for (int i = 0; i < 20; ++i) {
        mixer->liveInput.write(capture.data(), 3000);
        tavrin::host::HostTransport t;
        // A round renders 3,000 + 777 + 2,500 = 6,277 frames but the position moves by 100,000, so
        // the transport jumps every time.
        t.samplePosition = i * 100000;
        t.playing = true;
        t.valid = true;
        mixer->setTransport(t);
        device.renderInterleaved(interleaved.data(), 3000, i);
        device.renderPlanar(planar, 2, 777, i);
        device.renderChunk(planar, 2, 2500, i);
    }
    EXPECT_EQ(scope.counts(), tavrin::testing::AllocationCounts{});
}

} // namespace
