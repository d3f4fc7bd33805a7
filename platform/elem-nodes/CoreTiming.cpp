// Kinds that read the engine's sample clock: "time" outputs it, "metro" ticks in step with it so that
// every metronome of the same interval shares its rising edges, whenever it was created.
#include <atomic>
#include <cstdint>
#include <string>

#include <tavrin/math.h>

#include "elem/nodes/core/CoreNode.h"
#include "elem/nodes/core/Families.h"

namespace elem::nodes::core {

namespace {

constexpr char const* kMetroEvent = "metro";
// Blocks with a tick waiting for the control thread; more are dropped until it drains them.
constexpr std::uint32_t kMaxWaitingTicks = 255;

// "time": the sample time of each sample, from the engine's clock.
class TimeNode final : public CoreNode {
public:
    using CoreNode::CoreNode;

    // Rendering thread.
    void process(Context const& ctx) override
    {
        auto const t0 = blockTime(ctx, ownClock);
        ownClock = t0 + static_cast<std::int64_t>(ctx.numSamples);
        if (ctx.numOutputChannels == 0)
            return;
        double* out = ctx.outputData[0];
        for (std::size_t i = 0; i < ctx.numSamples; ++i)
            out[i] = static_cast<double>(t0 + static_cast<std::int64_t>(i));
        clearOutputs(ctx, 1);
    }

private:
    std::int64_t ownClock = 0; // rendering thread: the clock when the engine passes none
};

// "metro" with "interval" (milliseconds, 1000 until set) and "name": a pulse train that is 1 for the
// first half of each interval and 0 for the second, its rising edges at whole multiples of the interval
// in engine time, at most every second sample; a new interval takes effect at the next block. Each block
// with a rising edge queues one "metro" event {"source": name}, however many edges it holds, as the
// library does; an unnamed metro's source is undefined.
class MetroNode final : public CoreNode {
public:
    MetroNode(NodeId id, double sr, int bs) : CoreNode(id, sr, bs)
    {
        period.store(periodFor(1000.0));
    }

    // Rendering thread.
    void process(Context const& ctx) override
    {
        auto const t0 = blockTime(ctx, ownClock);
        ownClock = t0 + static_cast<std::int64_t>(ctx.numSamples);
        double const p = period.load(std::memory_order_relaxed);
        double* out = ctx.numOutputChannels > 0 ? ctx.outputData[0] : nullptr;
        bool ticked = false;
        for (std::size_t i = 0; i < ctx.numSamples; ++i) {
            auto const t = static_cast<double>(t0 + static_cast<std::int64_t>(i));
            double const cycle = tavrin_floor(t / p);
            double const position = t - cycle * p;
            // A tick is a rise of the output, as the library's: a new metro that starts in the high half
            // of its interval ticks at once, and a new interval whose high half follows the old one's
            // does not.
            bool const high = position < p * 0.5;
            ticked |= high && !wasHigh;
            wasHigh = high;
            if (out != nullptr)
                out[i] = high ? 1.0 : 0.0;
        }
        if (ticked && waitingTicks.load(std::memory_order_relaxed) < kMaxWaitingTicks)
            waitingTicks.fetch_add(1, std::memory_order_release);
        clearOutputs(ctx, 1);
    }

    // Control thread.
    void processEvents(EventHandler& handler) override
    {
        for (auto n = waitingTicks.exchange(0, std::memory_order_acquire); n > 0; --n)
            handler(kMetroEvent, source.payload(true));
    }

protected:
    // Control thread.
    int applyProperty(std::string const& key, js::Value const& value) override
    {
        if (key == "name")
            return source.read(value);
        if (key == "interval") {
            double ms = 0.0;
            if (int rc = readFinite(value, ms); rc != ReturnCode::Ok)
                return rc;
            if (ms <= 0.0)
                return ReturnCode::InvalidPropertyValue;
            period.store(periodFor(ms), std::memory_order_relaxed);
        }
        return ReturnCode::Ok;
    }

private:
    // Whole samples, as the library counts them, and at least two, so that a tiny interval still has a
    // high and a low sample in each tick.
    double periodFor(double ms) const noexcept
    {
        double const samples = tavrin_floor(ms * 0.001 * sampleRate);
        return samples >= 2.0 ? samples : 2.0;
    }

    std::atomic<double> period{2.0}; // control thread writes, rendering thread reads
    std::atomic<std::uint32_t> waitingTicks{0}; // rendering thread adds, control thread takes
    EventSource source;                         // control thread
    std::int64_t ownClock = 0;                  // rendering thread
    bool wasHigh = false;                       // rendering thread
};

} // namespace

std::vector<NodeKind> timingKinds()
{
    return {
        {"metro", factoryOf<MetroNode>()},
        {"time", factoryOf<TimeNode>()},
    };
}

} // namespace elem::nodes::core
