// Delays: lines sized on the control thread and handed to the rendering thread whole, so a new size
// never allocates there; and the named taps whose readers hear a signal one block late.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include <tavrin/math.h>

#include "elem/SharedResource.h"
#include "elem/TapOut.h"
#include "elem/nodes/core/CoreNode.h"
#include "elem/nodes/core/Families.h"
#include "elem/nodes/core/LatestValue.h"

namespace elem::nodes::core {

namespace {

// Larger lines (about 2 GiB of doubles) are refused rather than attempted.
constexpr double kSizeLimit = 268343072.0;
// The line a "delay" or "sdelay" has until its "size" is set, in samples, as long as the library's.
constexpr std::size_t kDefaultSize = 128;
// Tap buffers live among the shared resources under this prefix, apart from the program's own files.
constexpr char const* kTapPrefix = "tap:";

// A delay line and its write position; the rendering thread owns it once handed over. `ahead` is the
// whole part of a negative "sdelay" size (its line is then empty).
struct DelayLine {
    explicit DelayLine(std::size_t n, std::uint64_t ahead = 0) : samples(n, 0.0), ahead(ahead) {}
    std::vector<double> samples;
    std::size_t write = 0;
    std::uint64_t ahead = 0;
};

// Reads "size" (samples) and hands a fresh zeroed line of that size to `lines`. With `negativeAhead`
// a negative size is kept as a read ahead, as "sdelay" takes it.
int publishSize(js::Value const& value, LatestValue<DelayLine>& lines, bool negativeAhead = false)
{
    double n = 0.0;
    if (int rc = readNumber(value, n); rc != ReturnCode::Ok)
        return rc;
    std::uint64_t ahead = 0;
    if (negativeAhead && n <= -1.0) {
        ahead = n > -1e18 ? static_cast<std::uint64_t>(-n) : std::numeric_limits<std::uint64_t>::max();
        n = 0.0;
    }
    if (!(n > -1.0 && n < kSizeLimit))
        return ReturnCode::InvalidPropertyValue;
    try {
        lines.publish(std::make_shared<DelayLine>(static_cast<std::size_t>(n < 0.0 ? 0.0 : n), ahead));
    } catch (std::bad_alloc const&) {
        return ReturnCode::InvalidPropertyValue;
    }
    return ReturnCode::Ok;
}

// "delay" (length, feedback, x) with "size": a feedback comb whose length in samples may change every
// sample, read with linear interpolation; the output is the delayed signal alone. A length of 0 or
// below passes x through; lengths above the size read as the size; feedback is clamped to [-1, 1].
// Without "size" the line holds 128 samples.
class DelayNode final : public CoreNode {
public:
    DelayNode(NodeId id, double sr, int bs) : CoreNode(id, sr, bs)
    {
        lines.publish(std::make_shared<DelayLine>(kDefaultSize));
    }

    // Rendering thread.
    void process(Context const& ctx) override
    {
        DelayLine* line = lines.acquire();
        if (takeReset() && line != nullptr) {
            std::fill(line->samples.begin(), line->samples.end(), 0.0);
            line->write = 0;
        }
        if (ctx.numOutputChannels == 0)
            return;
        double const* length = inputAt(ctx, 0);
        double const* feedback = inputAt(ctx, 1);
        double const* x = inputAt(ctx, 2);
        if (length == nullptr || feedback == nullptr || x == nullptr) {
            clearOutputs(ctx);
            return;
        }
        double* out = ctx.outputData[0];
        std::size_t const size = line != nullptr ? line->samples.size() : 0;
        if (size == 0) {
            std::memcpy(out, x, ctx.numSamples * sizeof(double));
            clearOutputs(ctx, 1);
            return;
        }
        double* buffer = line->samples.data();
        auto const n = static_cast<double>(size);
        std::size_t w = line->write;
        for (std::size_t i = 0; i < ctx.numSamples; ++i) {
            double const len = std::min(length[i], n);
            if (length[i] < 0.0 || len <= kEpsilon) {
                buffer[w] = x[i];
                out[i] = x[i];
            } else {
                double const fb = std::clamp(feedback[i], -1.0, 1.0);
                double const r = (static_cast<double>(w) + n) - len;
                auto i0 = static_cast<std::size_t>(js::toIntegerSaturating<std::int64_t>(r));
                if (i0 >= size)
                    i0 -= size;
                auto i1 = i0 + 1;
                if (i1 >= size)
                    i1 -= size;
                double const a = r - tavrin_floor(r);
                double const y = buffer[i0] + (buffer[i1] - buffer[i0]) * a;
                buffer[w] = flush(y * fb + x[i]);
                out[i] = y;
            }
            if (++w == size)
                w = 0;
        }
        line->write = w;
        clearOutputs(ctx, 1);
    }

protected:
    // Control thread.
    int applyProperty(std::string const& key, js::Value const& value) override
    {
        return key == "size" ? publishSize(value, lines) : ReturnCode::Ok;
    }

private:
    LatestValue<DelayLine> lines; // control thread publishes, rendering thread acquires
};

// "sdelay" (x) with "size": x exactly "size" samples late; with a size in (-1, 0] x passes through.
// Without "size" it is 128 samples late. A size of -k reads within the block as the library's line
// does, whose length is the block plus the size rounded up to a power of two P: sample i reads the
// block's sample 128 - P + (k + i) mod P of a block of 128 (the last sample once k passes the block,
// silence at k equal to it).
class FixedDelayNode final : public CoreNode {
public:
    FixedDelayNode(NodeId id, double sr, int bs) : CoreNode(id, sr, bs)
    {
        lines.publish(std::make_shared<DelayLine>(kDefaultSize));
    }

    // Rendering thread.
    void process(Context const& ctx) override
    {
        DelayLine* line = lines.acquire();
        if (takeReset() && line != nullptr) {
            std::fill(line->samples.begin(), line->samples.end(), 0.0);
            line->write = 0;
        }
        if (ctx.numOutputChannels == 0)
            return;
        double const* x = inputAt(ctx, 0);
        if (x == nullptr) {
            clearOutputs(ctx);
            return;
        }
        double* out = ctx.outputData[0];
        if (line != nullptr && line->ahead != 0) {
            readAhead(x, out, ctx.numSamples, line->ahead);
            clearOutputs(ctx, 1);
            return;
        }
        std::size_t const size = line != nullptr ? line->samples.size() : 0;
        if (size == 0) {
            std::memcpy(out, x, ctx.numSamples * sizeof(double));
            clearOutputs(ctx, 1);
            return;
        }
        double* buffer = line->samples.data();
        std::size_t w = line->write;
        for (std::size_t i = 0; i < ctx.numSamples; ++i) {
            out[i] = buffer[w];
            buffer[w] = x[i];
            if (++w == size)
                w = 0;
        }
        line->write = w;
        clearOutputs(ctx, 1);
    }

protected:
    // Control thread.
    int applyProperty(std::string const& key, js::Value const& value) override
    {
        return key == "size" ? publishSize(value, lines, true) : ReturnCode::Ok;
    }

private:
    // Rendering thread: a block read `ahead` samples ahead through a line of P samples that the whole
    // block has just passed through, so only its last P samples remain.
    static void readAhead(double const* x, double* out, std::size_t n, std::uint64_t ahead) noexcept
    {
        if (n == 0)
            return;
        if (ahead == n) {
            std::fill(out, out + n, 0.0);
            return;
        }
        std::size_t p = 1;
        if (ahead < n)
            while (p < n - ahead)
                p <<= 1;
        while (p > n) // a block of no power of two keeps its last whole power of two
            p >>= 1;
        std::size_t const base = n - p, mask = p - 1, start = static_cast<std::size_t>(ahead & mask);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = x[base + ((start + i) & mask)];
    }

    LatestValue<DelayLine> lines; // control thread publishes, rendering thread acquires
};

// "z" (x): x one sample late; a fresh node starts with 0.
class SampleDelayNode final : public CoreNode {
public:
    using CoreNode::CoreNode;

    // Rendering thread.
    void process(Context const& ctx) override
    {
        if (takeReset())
            previous = 0.0;
        if (ctx.numOutputChannels == 0)
            return;
        double const* x = inputAt(ctx, 0);
        if (x == nullptr) {
            clearOutputs(ctx);
            return;
        }
        double* out = ctx.outputData[0];
        for (std::size_t i = 0; i < ctx.numSamples; ++i) {
            out[i] = previous;
            previous = x[i];
        }
        clearOutputs(ctx, 1);
    }

private:
    double previous = 0.0; // rendering thread
};

// The signal of one named tap, kept by sample time: tap outputs write the samples they receive and
// every reader sees them exactly one block later. Because samples are found by time, neither the order of
// the nodes in a block nor a node that stops writing can make a reader see stale data: a sample not
// written for that time reads as 0. One exception, the library's: a writer whose root fades out runs but
// no longer publishes, and until a block after its last run readers hear the last block it published.
// Hidden from other readers of the shared resources (no channels), since only the rendering thread may
// touch its samples.
class TapBuffer final : public SharedResource {
public:
    explicit TapBuffer(std::size_t size) : samples(std::max<std::size_t>(size, 1), 0.0) {}

    std::size_t numChannels() const noexcept override { return 0; }
    std::size_t numSamples() const noexcept override { return 0; }
    std::span<float const> getChannelData(std::size_t) const noexcept override { return {}; }

    // Rendering thread, after every root has rendered: the first `count` samples of the block that ends
    // at `end`.
    void publish(std::int64_t end, double const* x, std::size_t count) noexcept
    {
        count = std::min(count, samples.size());
        std::copy(x, x + count, samples.begin());
        publishedEnd = end;
        publishedCount = count;
    }

    // Rendering thread: a writer rendered the block that ends at `end`, published or not.
    void writerRan(std::int64_t end) noexcept { writerRanUntil = std::max(writerRanUntil, end); }

    // Rendering thread: sample i of the block published just before the one that starts at `start`, the
    // last one published while a writer that stopped publishing still runs, or 0 when the last publication
    // is older (its writer stopped) or shorter.
    double read(std::int64_t start, std::size_t i) const noexcept
    {
        bool const fresh = publishedEnd == start || (publishedEnd < start && writerRanUntil >= start);
        return fresh && i < publishedCount ? samples[i] : 0.0;
    }

private:
    std::vector<double> samples;
    std::int64_t publishedEnd = std::numeric_limits<std::int64_t>::min();
    std::int64_t writerRanUntil = std::numeric_limits<std::int64_t>::min();
    std::size_t publishedCount = 0;
};

// tapOut passes its input straight on and keeps a copy, which it hands to the tap when the render
// sequence has it publish (after every root has rendered); tapIn reads the tap, so readers anywhere in
// the graph hear the previous block whether they run before or after the writer. A loop through a tap
// thus delays by exactly one block.
template <bool Writes>
class TapNode : public CoreNode {
public:
    TapNode(NodeId id, double sr, int bs)
        : CoreNode(id, sr, bs), lastBlock(Writes ? static_cast<std::size_t>(std::max(bs, 1)) : 0, 0.0)
    {
    }
    using CoreNode::setProperty;

    // Control thread: the tap is found, or made, among the engine's shared resources.
    int setProperty(std::string const& key, js::Value const& value, SharedResourceMap& resources) override
    {
        if (key == "name") {
            std::string name;
            if (int rc = readText(value, name); rc != ReturnCode::Ok)
                return rc;
            auto const resourceName = kTapPrefix + name;
            auto resource = resources.get(resourceName);
            if (resource == nullptr) {
                resource = std::make_shared<TapBuffer>(static_cast<std::size_t>(std::max(blockSize, 1)));
                resources.add(resourceName, resource);
            }
            auto tap = std::dynamic_pointer_cast<TapBuffer>(resource);
            if (tap == nullptr)
                return ReturnCode::InvalidPropertyValue;
            taps.publish(std::move(tap));
        }
        return CoreNode::setProperty(key, value);
    }

    // Rendering thread.
    void process(Context const& ctx) override
    {
        TapBuffer* tap = taps.acquire();
        auto const t0 = blockTime(ctx, ownClock);
        ownClock = t0 + static_cast<std::int64_t>(ctx.numSamples);
        double const* x = Writes ? inputAt(ctx, 0) : nullptr;
        if constexpr (Writes) {
            blockEnd = ownClock;
            blockCount = x != nullptr ? std::min(ctx.numSamples, lastBlock.size()) : 0;
            if (x != nullptr)
                std::copy(x, x + blockCount, lastBlock.begin());
            if (x != nullptr && tap != nullptr)
                tap->writerRan(ownClock);
        }
        if (ctx.numOutputChannels == 0)
            return;
        double* out = ctx.outputData[0];
        if constexpr (Writes) {
            if (x == nullptr) {
                clearOutputs(ctx);
                return;
            }
            std::copy(x, x + ctx.numSamples, out);
        } else {
            if (tap == nullptr) {
                clearOutputs(ctx);
                return;
            }
            for (std::size_t i = 0; i < ctx.numSamples; ++i)
                out[i] = tap->read(t0, i);
        }
        clearOutputs(ctx, 1);
    }

protected:
    LatestValue<TapBuffer> taps; // control thread publishes, rendering thread acquires
    std::int64_t ownClock = 0; // rendering thread: the clock when the engine passes none
    // tapOut, rendering thread: the input of its last block, kept until it is published.
    std::vector<double> lastBlock;
    std::int64_t blockEnd = 0;
    std::size_t blockCount = 0;
};

class TapOutNode final : public TapNode<true>, public TapOutPublisher {
public:
    using TapNode<true>::TapNode;

    // Rendering thread, after every root has rendered.
    void publishTap(std::size_t numSamples) noexcept override
    {
        TapBuffer* tap = taps.acquire();
        if (tap != nullptr && blockCount > 0)
            tap->publish(blockEnd, lastBlock.data(), std::min(numSamples, blockCount));
    }
};

} // namespace

std::vector<NodeKind> delayKinds()
{
    return {
        {"delay", factoryOf<DelayNode>()},
        {"sdelay", factoryOf<FixedDelayNode>()},
        {"z", factoryOf<SampleDelayNode>()},
        {"tapIn", factoryOf<TapNode<false>>()},
        {"tapOut", factoryOf<TapOutNode>()},
    };
}

} // namespace elem::nodes::core
