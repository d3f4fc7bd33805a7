// Ramps, counters, holds and noise: kinds whose whole state is a few numbers of the rendering thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include <tavrin/math.h>

#include "elem/nodes/core/CoreNode.h"
#include "elem/nodes/core/Families.h"
#include "elem/nodes/TriggerEdges.h"

namespace elem::nodes::core {

namespace {

// A reset input rises on any increase against its previous sample; a NaN difference is no rise.
inline bool rises(double now, double before) noexcept
{
    return now - before > 0.0;
}

// Wraps a phase into [0, 1]. With Restart, a phase that is not a number (a NaN or infinite rate) restarts
// at 0, so one bad rate sample cannot silence the ramp for good; without it, it stays NaN.
template <bool Restart>
inline double wrapPhase(double p) noexcept
{
    if (p >= 0.0 && p < 1.0)
        return p;
    if (Restart && !std::isfinite(p))
        return 0.0;
    // A phase just below 0 wraps to 1 itself where rounding gives it, as the library's does.
    return p - tavrin_floor(p);
}

// "phasor" (rate) and "sphasor" (rate, reset): a ramp from 0 up to 1 at the rate in Hz of the first
// child. Each sample outputs the phase before it advances, so a fresh node starts at 0; a negative rate
// runs downwards. The synced form restarts at 0 on each rise of its reset input, which alone ends a NaN
// phase there (a NaN or infinite rate), as in the library; it is silent without a reset input.
template <bool Synced>
class PhasorNode final : public CoreNode {
public:
    using CoreNode::CoreNode;

    // Rendering thread.
    void process(Context const& ctx) override
    {
        if (takeReset()) {
            phase = 0.0;
            lastReset = 0.0;
        }
        if (ctx.numOutputChannels == 0)
            return;
        double const* rate = inputAt(ctx, 0);
        double const* resetIn = Synced ? inputAt(ctx, 1) : nullptr;
        if (rate == nullptr || (Synced && resetIn == nullptr)) {
            clearOutputs(ctx);
            return;
        }
        double* out = ctx.outputData[0];
        double const step = 1.0 / sampleRate;
        // The phase in a local: the output buffer may alias the node as far as the compiler knows.
        double p = phase;
        if (resetIn != nullptr) {
            double last = lastReset;
            for (std::size_t i = 0; i < ctx.numSamples; ++i) {
                if (rises(resetIn[i], last))
                    p = 0.0;
                last = resetIn[i];
                out[i] = p;
                p = wrapPhase<false>(p + rate[i] * step);
            }
            lastReset = last;
        } else {
            for (std::size_t i = 0; i < ctx.numSamples; ++i) {
                out[i] = p;
                p = wrapPhase<true>(p + rate[i] * step);
            }
        }
        phase = p;
        clearOutputs(ctx, 1);
    }

private:
    double phase = 0.0;     // rendering thread
    double lastReset = 0.0; // rendering thread
};

// "counter" (gate): 0, 1, 2 ... while the gate is on (at least 1 - 2^-52), 0 on every off sample.
class CounterNode final : public CoreNode {
public:
    using CoreNode::CoreNode;

    // Rendering thread.
    void process(Context const& ctx) override
    {
        if (takeReset())
            count = 0.0;
        if (ctx.numOutputChannels == 0)
            return;
        double const* gate = inputAt(ctx, 0);
        if (gate == nullptr) {
            clearOutputs(ctx);
            return;
        }
        double* out = ctx.outputData[0];
        for (std::size_t i = 0; i < ctx.numSamples; ++i) {
            bool const on = 1.0 - gate[i] <= kEpsilon;
            out[i] = on ? count : 0.0;
            count = on ? count + 1.0 : 0.0;
        }
        clearOutputs(ctx, 1);
    }

private:
    double count = 0.0; // rendering thread
};

// "accum" (x, reset): the running sum of x, including the current sample; a reset rise restarts the
// sum from the current x.
class AccumNode final : public CoreNode {
public:
    using CoreNode::CoreNode;

    // Rendering thread.
    void process(Context const& ctx) override
    {
        if (takeReset()) {
            sum = 0.0;
            lastReset = 0.0;
        }
        if (ctx.numOutputChannels == 0)
            return;
        double const* x = inputAt(ctx, 0);
        double const* resetIn = inputAt(ctx, 1);
        // Silent, and the sum kept, without its reset input, as the library's kinds are without an input.
        if (x == nullptr || resetIn == nullptr) {
            clearOutputs(ctx);
            return;
        }
        double* out = ctx.outputData[0];
        for (std::size_t i = 0; i < ctx.numSamples; ++i) {
            if (rises(resetIn[i], lastReset))
                sum = 0.0;
            lastReset = resetIn[i];
            sum += x[i];
            out[i] = sum;
        }
        clearOutputs(ctx, 1);
    }

private:
    double sum = 0.0;       // rendering thread
    double lastReset = 0.0; // rendering thread
};

// "latch" (t, x): takes x when t goes from (practically) zero to positive, and holds it.
class LatchNode final : public CoreNode {
public:
    using CoreNode::CoreNode;

    // Rendering thread.
    void process(Context const& ctx) override
    {
        if (takeReset()) {
            held = 0.0;
            lastTrigger = 0.0;
        }
        if (ctx.numOutputChannels == 0)
            return;
        double const* t = inputAt(ctx, 0);
        double const* x = inputAt(ctx, 1);
        if (t == nullptr || x == nullptr) {
            clearOutputs(ctx);
            return;
        }
        double* out = ctx.outputData[0];
        for (std::size_t i = 0; i < ctx.numSamples; ++i) {
            if (std::fabs(lastTrigger) <= kEpsilon && t[i] > kEpsilon)
                held = x[i];
            out[i] = held;
            lastTrigger = t[i];
        }
        clearOutputs(ctx, 1);
    }

private:
    double held = 0.0;        // rendering thread
    double lastTrigger = 0.0; // rendering thread
};

// "maxhold" (x, reset) with "hold" in milliseconds: the largest recent input, kept for the hold time
// after it was taken unless a larger input or a reset rise comes first. Without "hold" the maximum is
// kept (practically) for good.
class MaxHoldNode final : public CoreNode {
public:
    using CoreNode::CoreNode;

    // Rendering thread.
    void process(Context const& ctx) override
    {
        if (takeReset()) {
            held = 0.0;
            count = 0;
            lastReset = 0.0;
        }
        if (ctx.numOutputChannels == 0)
            return;
        double const* x = inputAt(ctx, 0);
        double const* resetIn = inputAt(ctx, 1);
        // Silent without its reset input, as the library's kinds are without an input.
        if (x == nullptr || resetIn == nullptr) {
            clearOutputs(ctx);
            return;
        }
        auto const hold = holdSamples.load(std::memory_order_relaxed);
        double* out = ctx.outputData[0];
        for (std::size_t i = 0; i < ctx.numSamples; ++i) {
            double const r = resetIn[i];
            bool restart = rises(r, lastReset);
            if (!restart) {
                ++count;
                restart = count >= hold || x[i] > held;
            }
            if (restart) {
                count = 0;
                held = x[i];
            }
            out[i] = held;
            lastReset = r;
        }
        clearOutputs(ctx, 1);
    }

protected:
    // Control thread.
    int applyProperty(std::string const& key, js::Value const& value) override
    {
        if (key != "hold")
            return ReturnCode::Ok;
        double ms = 0.0;
        if (int rc = readNumber(value, ms); rc != ReturnCode::Ok)
            return rc;
        if (std::isnan(ms))
            return ReturnCode::InvalidPropertyValue;
        holdSamples.store(holdLength(sampleRate * 0.001 * ms), std::memory_order_relaxed);
        return ReturnCode::Ok;
    }

private:
    // Whole samples, as the library counts them. A negative hold of a sample or more holds for good, as
    // the library's wraps round to 2^32 samples less a few; a hold past 2^32 samples, which wraps round
    // to a short one in the library, also holds for good here.
    static std::uint32_t holdLength(double samples) noexcept
    {
        if (samples <= -1.0 || samples >= 4294967295.0)
            return 0xffffffffu;
        return samples > 0.0 ? static_cast<std::uint32_t>(samples) : 0u;
    }

    std::atomic<std::uint32_t> holdSamples{0xffffffffu}; // control thread writes, rendering thread reads
    double held = 0.0;       // rendering thread
    std::uint32_t count = 0; // rendering thread
    double lastReset = 0.0;  // rendering thread
};

// "once" (x) with "arm": closed until armed. Armed at the start of a block, it opens at each increase of x
// in that block and closes at each decrease, passing x while open; a block in which x rose while armed
// spends the arm at its end, so every pulse that began in it passes whole, even across later blocks, and
// none begins after. A pulse still open when the node is armed again goes on; it spends the new arm only
// if it rises again. A reset leaves it armed when "arm" was last set true, closed otherwise.
class OnceNode final : public CoreNode {
public:
    using CoreNode::CoreNode;

    // Rendering thread.
    void process(Context const& ctx) override
    {
        if (takeReset()) {
            spent = !armed.load(std::memory_order_relaxed);
            edges = {};
            passing = false;
        }
        if (armRequests.load(std::memory_order_relaxed) != armsSeen) {
            armsSeen = armRequests.load(std::memory_order_acquire);
            spent = false;
        }
        double const* x = inputAt(ctx, 0);
        double* out = ctx.numOutputChannels > 0 ? ctx.outputData[0] : nullptr;
        bool const live = !spent;
        bool rose = false;
        for (std::size_t i = 0; x != nullptr && i < ctx.numSamples; ++i) {
            double const previous = edges.last;
            if (edges.rose(x[i])) {
                if (live) {
                    passing = true;
                    rose = true;
                }
            } else if (x[i] < previous) {
                passing = false;
            }
            // Closed, it scales x by 0, as the library's does: an infinite or NaN x still comes out NaN.
            if (out != nullptr)
                out[i] = passing ? x[i] : x[i] * 0.0;
        }
        if (rose)
            spent = true;
        if (x == nullptr)
            clearOutputs(ctx);
        else
            clearOutputs(ctx, 1);
    }

protected:
    // Control thread.
    int applyProperty(std::string const& key, js::Value const& value) override
    {
        if (key != "arm")
            return ReturnCode::Ok;
        bool arm = false;
        if (int rc = readBool(value, arm); rc != ReturnCode::Ok)
            return rc;
        armed.store(arm, std::memory_order_relaxed);
        if (arm)
            armRequests.fetch_add(1, std::memory_order_release);
        return ReturnCode::Ok;
    }

private:
    std::atomic<std::uint32_t> armRequests{0}; // control thread writes, rendering thread reads
    std::atomic<bool> armed{false};            // control thread writes, rendering thread reads
    std::uint32_t armsSeen = 0; // rendering thread
    bool spent = true;          // rendering thread: closed until armed
    TriggerRises edges;         // rendering thread
    bool passing = false;       // rendering thread: opened and not fallen since
};

// "rand" with "seed": the linear congruential generator x <- 214013 x + 2531011 (mod 2^32), one step
// per sample, output ((x >> 16) & 0x7FFF) / 32767 in [0, 1]. Programs written for the library this
// kind comes from rely on its exact stream. Setting "seed" replaces x at the next block; a reset leaves
// the stream running, and nodes without a seed each start from a seed of their own.
class RandNode final : public CoreNode {
public:
    RandNode(NodeId id, double sr, int bs) : CoreNode(id, sr, bs), x(nextUnseededStart()) {}

    // Rendering thread.
    void process(Context const& ctx) override
    {
        (void)takeReset();
        auto const request = seedRequest.load(std::memory_order_acquire);
        if ((request >> 32) != requestsSeen) {
            requestsSeen = static_cast<std::uint32_t>(request >> 32);
            x = static_cast<std::uint32_t>(request);
        }
        if (ctx.numOutputChannels == 0)
            return;
        double* out = ctx.outputData[0];
        for (std::size_t i = 0; i < ctx.numSamples; ++i) {
            x = 214013u * x + 2531011u;
            out[i] = static_cast<double>((x >> 16) & 0x7FFFu) / 32767.0;
        }
        clearOutputs(ctx, 1);
    }

protected:
    // Control thread.
    int applyProperty(std::string const& key, js::Value const& value) override
    {
        if (key != "seed")
            return ReturnCode::Ok;
        double n = 0.0;
        if (int rc = readNumber(value, n); rc != ReturnCode::Ok)
            return rc;
        // The seed is taken modulo 2^32, as the generator's state is.
        auto const seed = static_cast<std::uint32_t>(js::toIntegerSaturating<std::int64_t>(n));
        auto const generation = static_cast<std::uint64_t>(++requestsMade);
        seedRequest.store((generation << 32) | seed, std::memory_order_release);
        return ReturnCode::Ok;
    }

private:
    // Control thread: each node, seeded or not, takes its starting state at creation from one sequence
    // for the whole process, as the library's takes the C library's rand(): the additive feedback
    // generator r[i] = r[i - 31] + r[i - 3] started from a seed of 1, each value halved. So the n-th rand
    // created here plays the library's n-th stream, on every machine.
    static std::uint32_t nextUnseededStart()
    {
        static std::mutex mutex;
        static struct Sequence {
            std::array<std::uint32_t, 34> ring{};
            std::size_t next = 0;
            Sequence()
            {
                ring[0] = 1;
                for (std::size_t i = 1; i < 31; ++i)
                    ring[i] = static_cast<std::uint32_t>(16807u * std::uint64_t{ring[i - 1]} % 2147483647u);
                for (std::size_t i = 31; i < 34; ++i)
                    ring[i] = ring[i - 31];
                next = 34;
                for (int i = 0; i < 310; ++i)
                    step();
            }
            std::uint32_t step() noexcept
            {
                std::uint32_t const v = ring[(next + 3) % 34] + ring[(next + 31) % 34];
                ring[next % 34] = v;
                ++next;
                return v;
            }
        } sequence;
        std::lock_guard lock(mutex);
        return sequence.step() >> 1;
    }

    std::uint32_t requestsMade = 0;                // control thread
    std::atomic<std::uint64_t> seedRequest{0};      // generation << 32 | seed; control writes, rendering reads
    std::uint32_t requestsSeen = 0;                 // rendering thread
    std::uint32_t x;                                // rendering thread
};

} // namespace

std::vector<NodeKind> signalKinds()
{
    return {
        {"phasor", factoryOf<PhasorNode<false>>()},
        {"sphasor", factoryOf<PhasorNode<true>>()},
        {"counter", factoryOf<CounterNode>()},
        {"accum", factoryOf<AccumNode>()},
        {"latch", factoryOf<LatchNode>()},
        {"maxhold", factoryOf<MaxHoldNode>()},
        {"once", factoryOf<OnceNode>()},
        {"rand", factoryOf<RandNode>()},
    };
}

} // namespace elem::nodes::core
