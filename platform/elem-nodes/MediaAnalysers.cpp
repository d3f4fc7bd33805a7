// "meter", "scope", "snapshot", "capture" and "mc.capture": pass their input through and report what
// they observe as events. The rendering thread writes into rings sized at construction; the control
// thread turns them into event payloads when the host drains events.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "elem/nodes/media/EventStream.h"
#include "elem/nodes/media/NodeSupport.h"
#include "elem/nodes/media/Properties.h"

namespace elem::nodes::media {

namespace {

constexpr std::size_t kAnalyserMarkerSlots = 512;
constexpr std::size_t kScopeRingSamples = std::size_t{1} << 17;
constexpr std::size_t kScopeMaxFrame = kScopeRingSamples / 4;
// The sizes and channel counts the library takes.
constexpr std::size_t kScopeMinSize = 256;
constexpr std::size_t kScopeMaxSize = 8192;
constexpr std::size_t kScopeMaxChannels = 4;
constexpr std::size_t kScopeDefaultSize = 512;
// The samples of each channel the library keeps between passes; older ones are lost. A size of that many
// or more, which the library never hands out, keeps one more than the size.
constexpr std::size_t kScopeHeld = 8191;
constexpr std::size_t kCaptureRingSamples = std::size_t{1} << 20;
constexpr std::size_t kCaptureMaxChannels = 16;

constexpr char const* kCaptureOverflow = "capture could not keep up; samples were dropped";

// Base of the analysers: the name, the marker queue and the unknown-property fallback.
class AnalyserNode : public GraphNode<double> {
public:
    using GraphNode<double>::GraphNode;

protected:
    // Control thread: the "name" property; false when key is another one.
    bool readName(std::string const& key, js::Value const& value, int& rc)
    {
        if (key != "name")
            return false;
        rc = source.read(value);
        if (rc == ReturnCode::Ok)
            rc = GraphNode<double>::setProperty(key, value);
        return true;
    }

    EventSource source;
    MarkerQueue markers{kAnalyserMarkerSlots};
};

class MeterNode final : public AnalyserNode {
public:
    using AnalyserNode::AnalyserNode;

    // Control thread.
    int setProperty(std::string const& key, js::Value const& value) override
    {
        int rc = ReturnCode::Ok;
        if (readName(key, value, rc))
            return rc;
        return GraphNode<double>::setProperty(key, value);
    }

    // Rendering thread: one event per block with the block's lowest and highest sample.
    void process(Context const& context) override
    {
        passThrough(context);
        double const* in = childAt(context, 0);
        if (in == nullptr || context.numSamples == 0)
            return;
        // The library's fold from the first sample: a NaN first sample stays the lowest, and a NaN met
        // later is the highest until a number follows it; the NaN is the input's own, sign and all.
        double lo = in[0], hi = in[0];
        for (std::size_t i = 1; i < context.numSamples; ++i) {
            lo = in[i] < lo ? in[i] : lo;
            hi = in[i] < hi ? hi : in[i];
        }
        markers.push(EventMarker{lo, hi, 0, 0, false});
    }

    // Control thread.
    void processEvents(EventHandler& handler) override
    {
        EventMarker marker;
        while (markers.pop(marker)) {
            auto payload = source.payload(true);
            payload.emplace("min", marker.first);
            payload.emplace("max", marker.second);
            handler("meter", js::Value(std::move(payload)));
        }
    }
};

class SnapshotNode final : public AnalyserNode {
public:
    using AnalyserNode::AnalyserNode;

    // Control thread.
    int setProperty(std::string const& key, js::Value const& value) override
    {
        int rc = ReturnCode::Ok;
        if (readName(key, value, rc))
            return rc;
        return GraphNode<double>::setProperty(key, value);
    }

    // Rendering thread: passes x through; a block in which t leaves zero for a positive value reports x
    // at the last such sample, one event a block however many it holds. As "latch", a pulse of any height
    // takes a snapshot, and a ramp or sine that never returns to zero takes only its first. (The library
    // queues every snapshot in a ring of 32 that reads empty when a block fills it whole, so that a block
    // of 32, 64, ... snapshots reports none there; ours reports that block's last.)
    void process(Context const& context) override
    {
        if (resetPending.exchange(false, std::memory_order_acq_rel))
            lastTrigger = 0.0;
        passThrough(context, 1);
        double const* trigger = childAt(context, 0);
        double const* in = childAt(context, 1);
        if (trigger == nullptr || in == nullptr)
            return;
        std::optional<double> latest;
        for (std::size_t i = 0; i < context.numSamples; ++i) {
            if (std::fabs(lastTrigger) <= kZero && trigger[i] > kZero)
                latest = in[i];
            lastTrigger = trigger[i];
        }
        if (latest)
            markers.push(EventMarker{*latest, 0.0, 0, 0, false});
    }

    // Any thread: takes effect at the start of the next block.
    void reset() override { resetPending.store(true, std::memory_order_release); }

    // Control thread.
    void processEvents(EventHandler& handler) override
    {
        EventMarker marker;
        while (markers.pop(marker)) {
            auto payload = source.payload(true);
            payload.emplace("data", marker.first);
            handler("snapshot", js::Value(std::move(payload)));
        }
    }

private:
    static constexpr double kZero = 2.220446049250313e-16;

    std::atomic<bool> resetPending{false};
    double lastTrigger = 0.0;  // rendering thread only
};

// Streams every block of its children (up to four) to the control thread, which keeps the newest
// kScopeHeld samples of each and hands out one chunk of `size` samples of the first `channels` at each
// event pass, and only once it holds more than that. All four are kept whatever `channels` says, so a
// change of channels hands out samples of the same moments; a missing child is kept as silence.
class ScopeNode final : public AnalyserNode {
public:
    ScopeNode(NodeId id, double sr, int bs)
        : AnalyserNode(id, sr, bs), staging(static_cast<std::size_t>(std::max(bs, 1)))
    {
        source = EventSource(true);
    }

    // Control thread.
    int setProperty(std::string const& key, js::Value const& value) override
    {
        int rc = ReturnCode::Ok;
        if (readName(key, value, rc))
            return rc;
        std::size_t wanted = 0;
        if (key == "size") {
            rc = readCount(value, kScopeMinSize, kScopeMaxSize, wanted);
            if (rc == ReturnCode::Ok && wanted * channels > kScopeMaxFrame)
                rc = ReturnCode::InvalidPropertyValue;
            if (rc == ReturnCode::Ok)
                size = wanted;
        } else if (key == "channels") {
            // No channels hands out chunks of no channel, as the library does.
            rc = readCount(value, 0, kScopeMaxChannels, wanted);
            if (rc == ReturnCode::Ok && wanted * size > kScopeMaxFrame)
                rc = ReturnCode::InvalidPropertyValue;
            if (rc == ReturnCode::Ok)
                channels = wanted;
        } else {
            return GraphNode<double>::setProperty(key, value);
        }
        if (rc != ReturnCode::Ok)
            return rc;
        return GraphNode<double>::setProperty(key, value);
    }

    // Rendering thread: the block, child after child. A block that finds no room is dropped whole.
    void process(Context const& context) override
    {
        passThrough(context);
        if (childAt(context, 0) == nullptr || context.numSamples == 0)
            return;
        std::size_t const count = std::min<std::size_t>(context.numInputChannels, kScopeMaxChannels);
        std::size_t const total = context.numSamples * count;
        if (markers.size() >= markers.capacity() || ring.writable() < total)
            return;
        for (std::size_t c = 0; c < count; ++c) {
            double const* in = childAt(context, c);
            for (std::size_t start = 0; start < context.numSamples; start += staging.size()) {
                std::size_t const n = std::min(staging.size(), context.numSamples - start);
                for (std::size_t i = 0; i < n; ++i)
                    staging[i] = static_cast<float>(in[start + i]);
                ring.write(staging.data(), n);
            }
        }
        markers.push(EventMarker{0.0, 0.0, context.numSamples, static_cast<std::uint32_t>(count), false});
    }

    // Control thread.
    void processEvents(EventHandler& handler) override
    {
        EventMarker marker;
        std::size_t arrived = 0;
        while (markers.pop(marker)) {
            for (std::size_t c = 0; c < held.size(); ++c) {
                if (c < marker.channels)
                    ring.readInto(held[c], marker.frames);
                else
                    held[c].resize(held[c].size() + marker.frames, 0.0f);
            }
            arrived += marker.frames;
        }
        std::size_t const frames = held.front().size();
        // Passes that take in more than a chunk each would leave the picture ever further behind: keep
        // the newest two chunks. Passes that keep up hand out all that is held in order, as the library
        // does with what a larger size had gathered before a smaller one came.
        std::size_t const keep = arrived > size ? 2 * size : std::max(kScopeHeld, size + 1);
        if (frames > keep)
            dropOldest(frames - keep);
        if (held.front().size() <= size)
            return;
        js::Array data;
        for (std::size_t c = 0; c < channels; ++c)
            data.emplace_back(js::Float32Array(held[c].begin(), held[c].begin() + static_cast<std::ptrdiff_t>(size)));
        dropOldest(size);
        auto payload = source.payload(true);
        payload.emplace("data", std::move(data));
        handler("scope", js::Value(std::move(payload)));
    }

private:
    void dropOldest(std::size_t n)
    {
        for (auto& channel : held)
            channel.erase(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(n));
    }

    // Control thread only.
    std::size_t size = kScopeDefaultSize;
    std::size_t channels = 1;
    std::vector<std::vector<float>> held = std::vector<std::vector<float>>(kScopeMaxChannels);  // oldest first

    SampleRing ring{kScopeRingSamples};

    // Rendering thread only.
    std::vector<float> staging;
};

// "capture" records while its gate (child 0) is not 0 and reports the recording when the gate
// decreases. "mc.capture" keeps the library's spans instead: within a block, an increase to a value
// other than 0 starts a span at that frame, and a decrease, or the block's end, adds the frames from the
// span's start to the last one whose gate was not 0; a decrease starts the next span at the block's
// first frame. Both send one event a block, holding what was added since the last event, from a block
// that holds a decrease. The recording streams to the control thread as it grows, so its length is not
// bounded by any buffer.
class CaptureNode final : public AnalyserNode {
public:
    CaptureNode(NodeId id, double sr, int bs, bool multichannelIn)
        : AnalyserNode(id, sr, bs), multichannel(multichannelIn),
          scratch(static_cast<std::size_t>(std::max(bs, 1)) * kCaptureMaxChannels)
    {
    }

    // Control thread.
    int setProperty(std::string const& key, js::Value const& value) override
    {
        int rc = ReturnCode::Ok;
        if (readName(key, value, rc))
            return rc;
        // "mc.capture" takes a "channels" property, as the library's does, and records every signal
        // whatever it says.
        return GraphNode<double>::setProperty(key, value);
    }

    // Rendering thread.
    void process(Context const& context) override
    {
        zeroOutputs(context);
        std::size_t const signals = context.numInputChannels > 0 ? context.numInputChannels - 1 : 0;
        std::size_t const passed = std::min(signals, multichannel ? context.numOutputChannels : std::size_t{1});
        for (std::size_t c = 0; c < passed && c < context.numOutputChannels; ++c)
            std::copy(context.inputData[c + 1], context.inputData[c + 1] + context.numSamples, context.outputData[c]);
        if (endWaiting)
            endWaiting = !markers.push(endMarker);
        double const* gate = childAt(context, 0);
        if (gate == nullptr)
            return;
        // A gate with nothing to record reports nothing, as in the library (whose mc.capture reads out
        // of range there), as any node with fewer children than it takes.
        if (signals == 0)
            return;
        if (multichannel) {
            processSpans(context, gate, signals);
            return;
        }
        std::size_t const maxFrames = scratch.size() / kCaptureMaxChannels;
        std::size_t frames = 0;
        for (std::size_t i = 0; i < context.numSamples; ++i) {
            // A decrease ends the recording, as a fall to 0 does; "capture" goes on with another from
            // there while the gate stays above 0, "mc.capture" waits for the gate to increase again.
            bool const fell = gate[i] < lastGate;
            lastGate = gate[i];
            // Any gate but 0 records, a negative or a NaN one too, as in the library.
            bool const high = gate[i] != 0.0;
            // Reported only at a decrease: a negative gate rising to 0 pauses the recording, which the
            // next decrease reports with whatever more it recorded meanwhile.
            if (fell && recording) {
                flush(frames);
                frames = 0;
                finish();
            } else if (fell) {
                // A decrease with nothing recorded still reports, an empty recording.
                endedInBlock = true;
            }
            if (high && !recording) {
                recording = true;
                recordedFrames = 0;
                dropped = false;
                width = std::min<std::size_t>(signals, 1);
            }
            if (!recording || !high)
                continue;
            for (std::size_t c = 0; c < width; ++c)
                scratch[frames * width + c] = static_cast<float>(context.inputData[c + 1][i]);
            if (++frames == maxFrames) {
                flush(frames);
                frames = 0;
            }
        }
        if (recording)
            flush(frames);
        if (endedInBlock) {
            endMarker = ended;
            endWaiting = !markers.push(endMarker);
            ended = EventMarker{};
            endedInBlock = false;
        }
    }

    // Control thread.
    void processEvents(EventHandler& handler) override
    {
        EventMarker marker;
        while (markers.pop(marker)) {
            std::size_t const wanted = marker.frames * marker.channels;
            if (pending.size() < wanted)
                ring.readInto(pending, wanted - pending.size());
            emit(handler, marker, wanted);
        }
        // What is already recorded of a capture still running.
        ring.readInto(pending, ring.readable());
    }

private:
    // Rendering thread: "mc.capture"'s spans over one block.
    void processSpans(Context const& context, double const* gate, std::size_t signals) noexcept
    {
        std::size_t const spanWidth = std::min(signals, kCaptureMaxChannels);
        std::size_t start = 0;
        std::optional<std::size_t> last;  // the span's last frame whose gate was not 0
        for (std::size_t i = 0; i < context.numSamples; ++i) {
            double const g = gate[i];
            if (g < lastGate) {
                if (last)
                    addSpan(context, start, *last + 1, spanWidth);
                start = 0;
                last.reset();
                endedInBlock = true;
            } else if (g > lastGate && g != 0.0) {
                start = i;
                last.reset();
            }
            if (g != 0.0)
                last = i;
            lastGate = g;
        }
        if (last)
            addSpan(context, start, *last + 1, spanWidth);
        if (endedInBlock) {
            // An empty recording still holds a channel per signal.
            if (ended.frames == 0)
                ended.channels = static_cast<std::uint32_t>(spanWidth);
            endMarker = ended;
            endWaiting = !markers.push(endMarker);
            ended = EventMarker{};
            endedInBlock = false;
        }
    }

    // Rendering thread: frames [from, to) of the block's first `spanWidth` signals join what the next
    // event reports; what was added under another channel count is reported on its own first.
    void addSpan(Context const& context, std::size_t from, std::size_t to, std::size_t spanWidth) noexcept
    {
        if (ended.frames > 0 && ended.channels != spanWidth) {
            endMarker = ended;
            endWaiting = !markers.push(endMarker);
            ended = EventMarker{};
        }
        ended.channels = static_cast<std::uint32_t>(spanWidth);
        if (spanWidth == 0)
            return;
        std::size_t const maxFrames = scratch.size() / spanWidth;
        while (from < to) {
            std::size_t const n = std::min(maxFrames, to - from);
            for (std::size_t f = 0; f < n; ++f)
                for (std::size_t c = 0; c < spanWidth; ++c)
                    scratch[f * spanWidth + c] = static_cast<float>(context.inputData[c + 1][from + f]);
            if (ring.write(scratch.data(), n * spanWidth))
                ended.frames += n;
            else
                ended.dropped = true;
            from += n;
        }
    }

    // Rendering thread: sends the frames gathered in scratch; frames without room are counted as lost.
    void flush(std::size_t frames) noexcept
    {
        if (frames == 0 || width == 0)
            return;
        if (ring.write(scratch.data(), frames * width))
            recordedFrames += frames;
        else
            dropped = true;
    }

    // Rendering thread: a recording ends; it is reported with the others that end in this block, unless
    // it has another channel count.
    void finish() noexcept
    {
        recording = false;
        auto const channels = static_cast<std::uint32_t>(width);
        if (endedInBlock && ended.frames > 0 && ended.channels != channels) {
            endMarker = ended;
            endWaiting = !markers.push(endMarker);
            ended = EventMarker{};
        }
        ended.frames += recordedFrames;
        ended.channels = channels;
        ended.dropped = ended.dropped || dropped;
        endedInBlock = true;
    }

    // Control thread: the first `wanted` pending samples, interleaved by channel, become one event.
    void emit(EventHandler& handler, EventMarker const& marker, std::size_t wanted)
    {
        wanted = std::min(wanted, pending.size());
        auto payload = source.payload(true);
        std::size_t const channels = std::max<std::uint32_t>(marker.channels, 1);
        std::size_t const frames = wanted / channels;
        std::vector<js::Float32Array> split(channels, js::Float32Array(frames));
        for (std::size_t f = 0; f < frames; ++f)
            for (std::size_t c = 0; c < channels; ++c)
                split[c][f] = pending[f * channels + c];
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(wanted));
        if (multichannel) {
            js::Array data;
            for (auto& channel : split)
                data.emplace_back(std::move(channel));
            payload.emplace("data", std::move(data));
        } else {
            payload.emplace("data", std::move(split.front()));
        }
        if (marker.dropped) {
            auto error = source.payload();
            error.insert_or_assign("source", kind());
            error.emplace("message", kCaptureOverflow);
            handler("error", js::Value(std::move(error)));
        }
        handler(kind(), js::Value(std::move(payload)));
    }

    // The kind's name, which is also the type of its events.
    char const* kind() const noexcept { return multichannel ? "mc.capture" : "capture"; }

    bool const multichannel;
    SampleRing ring{kCaptureRingSamples};

    // Control thread only: samples of a capture whose end has not been reported yet.
    std::vector<float> pending;

    // Rendering thread only.
    std::vector<float> scratch;
    bool recording = false;
    bool dropped = false;
    bool endWaiting = false;
    std::size_t width = 0;
    std::uint64_t recordedFrames = 0;
    EventMarker ended;  // the recordings ended in this block
    bool endedInBlock = false;
    double lastGate = 0.0;
    EventMarker endMarker;
};

}  // namespace

std::vector<NodeKind> analysisKinds()
{
    return {
        {"mc.capture", [](NodeId id, double sr, int bs) { return std::make_shared<CaptureNode>(id, sr, bs, true); }},
        {"meter", [](NodeId id, double sr, int bs) { return std::make_shared<MeterNode>(id, sr, bs); }},
        {"scope", [](NodeId id, double sr, int bs) { return std::make_shared<ScopeNode>(id, sr, bs); }},
        {"snapshot", [](NodeId id, double sr, int bs) { return std::make_shared<SnapshotNode>(id, sr, bs); }},
        {"capture", [](NodeId id, double sr, int bs) { return std::make_shared<CaptureNode>(id, sr, bs, false); }},
    };
}

}  // namespace elem::nodes::media
