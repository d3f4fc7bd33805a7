// The audio host of one runtime: up to four realtime engines in slots, rendered into one device buffer of
// any length through per-slot FIFOs, mixed with gain ramps; engines are created and disposed on the control
// thread without locks, and a slot is freed only once the render counter proves the audio thread has left
// every render that could see it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "audiohost/EngineHost.h"
#include "audiohost/HostInputSources.h"
#include "audiohost/LiveInput.h"
#include "audiohost/RenderGate.h"

namespace tavrin::host {

struct HostTransport {
    std::int64_t samplePosition = 0;
    bool playing = false;
    bool valid = false;
    std::int64_t musicalOrigin = 0;
};

// Observer of engine blocks, called on the audio thread.
class HostProbe {
public:
    virtual ~HostProbe() = default;
    virtual void beforeBlock(EngineHost& engine) { (void)engine; }
    virtual void afterRead(EngineHost& engine, double const* const* channels, std::uint64_t frames) = 0;
    virtual void heardBlock(EngineHost& engine, double const* const* channels)
    {
        (void)engine;
        (void)channels;
    }
};

// What the last render was given; audio thread, for diagnostics and tests.
struct RenderTrace {
    std::int64_t timeBase = 0;
    std::uint64_t frames = 0;
    std::uint64_t inChannels = 0;
    bool hadInputs = false;
};

class alignas(64) HostMixer {
public:
    static constexpr std::uint32_t kSlots = 4;
    static constexpr std::uint64_t kMaxInputs = 16;
    static constexpr std::uint64_t kMaxOutputs = 64;
    static constexpr std::uint64_t kBusChannels = 64;
    static constexpr std::uint64_t kPieceFrames = 128;
    static constexpr std::uint64_t kFifoFrames = 256;
    static constexpr std::uint64_t kMaxRampFrames = 16777216;
    static constexpr std::int64_t kMoveThreshold = 256;

    struct SlotFifo {
        explicit SlotFifo(std::uint64_t channelCount, std::uint32_t initialCount)
            : channels(channelCount), samples(channelCount * kFifoFrames, 0.0), count(initialCount)
        {
        }
        double* channel(std::uint64_t c) noexcept { return samples.data() + c * kFifoFrames; }
        std::uint64_t channels;
        std::vector<double> samples;
        std::uint32_t readIndex = 0;
        std::uint32_t count = 0;
    };

    enum SlotState : std::uint32_t { Free = 0, Live = 1, Retired = 2 };

    struct Slot {
        std::unique_ptr<EngineHost> engine;
        std::unique_ptr<SlotFifo> outputFifo;
        std::unique_ptr<SlotFifo> inputFifo;
        std::vector<double> blockBuffer;
        std::vector<double*> inputBlocks;
        std::vector<double*> outputBlocks;
        std::atomic<bool> active{false};
        std::atomic<bool> playing{false};
        std::atomic<std::uint32_t> sourceMask{0};
        std::atomic<bool> tapOn{false};
        std::atomic<std::uint64_t> disposeRequest{0};
        std::atomic<double> gainTarget{1.0};
        std::atomic<std::uint64_t> gainRampFrames{0};
        std::atomic<std::uint64_t> gainRequests{0};
        // Audio thread, from here to state.
        bool moveClockPending = false;
        double currentGain = 1.0;
        double rampEnd = 1.0;
        double rampStep = 0.0;
        std::uint64_t rampRemaining = 0;
        std::uint64_t gainRequestsSeen = 0;
        // Control thread changes it; any thread may read it.
        std::atomic<std::uint32_t> state{Free};
        std::uint64_t generation = 0;
        std::uint64_t retiredAt = 0;
    };

    HostMixer();
    ~HostMixer();
    HostMixer(HostMixer const&) = delete;
    HostMixer& operator=(HostMixer const&) = delete;

    // Control thread: null when every slot is taken or inputs > 16 or outputs > 64; nothing changes then.
    EngineHost* createEngine(double sampleRate, std::uint64_t inputs, std::uint64_t outputs);
    // Control thread.
    void collect();
    void disposeEngine(EngineHost const* engine);
    // Any thread: the next collect disposes the slot when it still holds that generation.
    void requestDispose(std::uint32_t slotIndex, std::uint64_t generation) noexcept;
    // Control thread.
    std::uint64_t getGeneration(EngineHost const* engine) const noexcept;
    std::uint64_t countEngines() const noexcept;
    void setPlaying(EngineHost const* engine, bool playing) noexcept;
    void setOutputGain(double gain) noexcept { outputGain.store(gain, std::memory_order_relaxed); }
    void setEngineGain(EngineHost const* engine, double gain, std::uint64_t rampFrames) noexcept;
    void setHostInputEnabled(bool on) noexcept { hostInputEnabled.store(on, std::memory_order_relaxed); }
    void setEngineInputDefault(bool on) noexcept { engineInputDefault = on; }
    bool setEngineSourceEnabled(EngineHost const* engine, std::int32_t source, bool on) noexcept;
    void setEngineInputEnabled(EngineHost const* engine, bool on) noexcept;
    void setEngineOutputTap(EngineHost const* engine, bool on) noexcept;
    void setProbe(HostProbe* p) noexcept { probe.store(p, std::memory_order_release); }
    EngineStats stats() const noexcept { return counters.snapshot(); }
    float takeOutputPeak() noexcept { return outputPeak.exchange(0.0f, std::memory_order_relaxed); }
    void awaitRender() const noexcept { gate.awaitRender(); }

    // Audio thread: applies to the next render only.
    void setTransport(HostTransport const& t) noexcept;
    void setPresentationTime(std::int64_t nanoseconds) noexcept;
    // Audio thread: frames of every output channel; null inputs or outputs are silence or skipped.
    void render(float const* const* inputs, std::uint64_t inChannels, float* const* outputs,
                std::uint64_t outChannels, std::uint64_t frames) noexcept;
    void reportUnderrun() noexcept { counters.underruns.fetch_add(1, std::memory_order_relaxed); }
    // Audio thread, like a render: the control thread may release a retired slot only once it has ended.
    std::int64_t nextSampleTime() noexcept;

    // Audio thread, for diagnostics and tests.
    RenderTrace const& lastRender() const noexcept { return trace; }
    // Control thread while no render runs, for tests.
    std::uint32_t outputFifoCount(std::uint32_t slot) const noexcept;

    LiveInput liveInput;
    HostInputSources inputSources;
    EngineOutputTap outputTap;

private:
    Slot* slotOf(EngineHost const* engine) noexcept;
    Slot const* slotOf(EngineHost const* engine) const noexcept;
    void retire(Slot& slot) noexcept;
    void release(Slot& slot) noexcept;
    void renderSlot(Slot& slot, float const* const* inputs, std::uint64_t offset, std::uint64_t n,
                    std::uint64_t busChannels, std::int64_t timeBase) noexcept;

    std::array<Slot, kSlots> slots;
    std::atomic<double> outputGain{1.0};
    std::atomic<float> outputPeak{0.0f};
    std::atomic<bool> hostInputEnabled{false};
    bool engineInputDefault = false;
    std::atomic<HostProbe*> probe{nullptr};
    EngineCounters counters;
    RenderGate gate;
    std::uint64_t lastGeneration = 0;
    // Audio thread, from here on.
    std::vector<double> bus;
    HostTransport transport;
    bool transportPending = false;
    std::int64_t presentationTime = 0;
    bool presentationGiven = false;
    RenderTrace trace;
};

} // namespace tavrin::host
