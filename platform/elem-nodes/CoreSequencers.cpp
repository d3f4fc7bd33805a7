// Sequencers: step through values on the rising edges of a trigger ("seq", "seq2", "sparseq") or look
// them up by an input time ("sparseq2"). The steps are read on the control thread into an immutable
// table that the rendering thread borrows.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "elem/nodes/core/CoreNode.h"
#include "elem/nodes/core/Families.h"
#include "elem/nodes/core/LatestValue.h"

namespace elem::nodes::core {

namespace {

// ---- Readers of the step tables. ----

int readNumberArray(js::Value const& value, std::vector<double>& out)
{
    if (!value.isArray())
        return ReturnCode::InvalidPropertyType;
    out.clear();
    for (auto const& v : value.getArray()) {
        if (!v.isNumber())
            return ReturnCode::InvalidPropertyType;
        out.push_back(v.getNumber());
    }
    return ReturnCode::Ok;
}

// Core sequences refuse a malformed entry as the wrong type, and only a NaN time as a bad value.
int readTimedValues(js::Value const& value, char const* timeKey, std::vector<TimedValue>& out)
{
    return nodes::readTimedValues(value, TimedValueRules{timeKey, ReturnCode::InvalidPropertyType, false}, out);
}

// Index of the last entry whose time is at most t, or -1 when t comes before every entry.
std::ptrdiff_t lastAtOrBefore(std::vector<TimedValue> const& steps, double t) noexcept
{
    auto it = std::upper_bound(steps.begin(), steps.end(), t,
                               [](double x, TimedValue const& e) { return x < e.time; });
    return (it - steps.begin()) - 1;
}

inline std::int64_t wrapIndex(std::int64_t i, std::int64_t n) noexcept
{
    auto const r = i % n;
    return r < 0 ? r + n : r;
}

// Rising edges of a trigger input against its previous sample.
struct EdgeDetector {
    bool last = false;
    bool rose(double v) noexcept
    {
        bool const high = isHigh(v);
        bool const rise = high && !last;
        last = high;
        return rise;
    }
};

// "seq" and "seq2" (t, reset) with "seq", "offset", "hold" and "loop". Each rising edge of t takes the
// next step. Without "hold" the output is the step's value times the level of t, so it follows the
// trigger's shape. Without "loop" the sequence plays once, its last step included: later triggers take
// nothing. The value is read from the newest list at every sample, so a new list is heard at once at
// the step being played. "seq" starts at step 0 and returns to step "offset" on a reset rise; "seq2"
// adds "offset" to the step count every time, so a change is heard at the next trigger, and a reset rise
// plays step "offset" at once, the next trigger taking the step after it.
template <bool OffsetAlwaysApplies>
class SeqNode final : public CoreNode {
public:
    SeqNode(NodeId id, double sr, int bs) : CoreNode(id, sr, bs) { steps.publish(std::make_shared<std::vector<double>>()); }

    // Rendering thread.
    void process(Context const& ctx) override
    {
        if (takeReset() || !started) {
            started = true;
            count = 0;
            trigger = {};
            resetEdge = {};
            playing = false;
            taken = false;
            step = 0;
        }
        if (ctx.numOutputChannels == 0)
            return;
        auto const* table = steps.acquire();
        double const* t = inputAt(ctx, 0);
        if (t == nullptr || table == nullptr || table->empty()) {
            clearOutputs(ctx);
            return;
        }
        double const* resetIn = inputAt(ctx, 1);
        bool const holding = hold.load(std::memory_order_relaxed);
        bool const looping = loop.load(std::memory_order_relaxed);
        auto const offsetNow = offset.load(std::memory_order_relaxed);
        auto const length = static_cast<std::int64_t>(table->size());
        double* out = ctx.outputData[0];
        for (std::size_t i = 0; i < ctx.numSamples; ++i) {
            bool const resetRose = resetIn != nullptr && resetEdge.rose(resetIn[i]);
            bool const triggerRose = trigger.rose(t[i]);
            if (resetRose) {
                restart();
                // "seq2" plays step "offset" at the reset itself; a trigger on the same sample is
                // part of that restart, not a step past it.
                if (OffsetAlwaysApplies) {
                    take(offsetNow, length, looping);
                    count = 1;
                }
            }
            if (triggerRose && !(OffsetAlwaysApplies && resetRose)) {
                take(OffsetAlwaysApplies ? count + offsetNow : count, length, looping);
                ++count;
            }
            // A step a shorter new list no longer has is silent.
            double const value = step < length ? (*table)[static_cast<std::size_t>(step)] : 0.0;
            if (holding)
                out[i] = taken ? value : 0.0;
            else
                out[i] = playing ? value * t[i] : 0.0;
        }
        clearOutputs(ctx, 1);
    }

protected:
    // Control thread.
    int applyProperty(std::string const& key, js::Value const& v) override
    {
        if (key == "seq") {
            auto table = std::make_shared<std::vector<double>>();
            if (int rc = readNumberArray(v, *table); rc != ReturnCode::Ok)
                return rc;
            steps.publish(std::move(table));
        } else if (key == "offset") {
            double n = 0.0;
            if (int rc = readNumber(v, n); rc != ReturnCode::Ok)
                return rc;
            offset.store(js::toIntegerSaturating<std::int32_t>(n), std::memory_order_relaxed);
        } else if (key == "hold" || key == "loop") {
            bool flag = false;
            if (int rc = readFlag(v, flag); rc != ReturnCode::Ok)
                return rc;
            (key == "hold" ? hold : loop).store(flag, std::memory_order_relaxed);
        }
        return ReturnCode::Ok;
    }

private:
    void restart() noexcept { count = OffsetAlwaysApplies ? 0 : offset.load(std::memory_order_relaxed); }

    // Plays step idx of a list of `length` steps; past the end of a list that does not loop the last
    // step taken stays held and nothing plays.
    void take(std::int64_t idx, std::int64_t length, bool looping) noexcept
    {
        if (looping)
            idx = wrapIndex(idx, length);
        playing = idx >= 0 && idx < length;
        if (playing) {
            step = idx;
            taken = true;
        }
    }

    LatestValue<std::vector<double>> steps; // control thread publishes, rendering thread acquires
    std::atomic<std::int32_t> offset{0}; // control thread writes, rendering thread reads
    std::atomic<bool> hold{false}; // control thread writes, rendering thread reads
    std::atomic<bool> loop{true}; // control thread writes, rendering thread reads
    // Rendering thread.
    bool started = false;
    std::int64_t count = 0;
    bool playing = false;
    bool taken = false;    // a step has been taken since the start
    std::int64_t step = 0; // the step taken last
    EdgeDetector trigger;
    EdgeDetector resetEdge;
};

// "sparseq" (t, reset) with "seq" [{value, tickTime}], "offset", "loop" [start, end] and "interpolate".
// Ticks count the rising edges of t from "offset" (the first edge is tick "offset"); at each edge the
// output becomes the value of the last step at or before that tick and holds; with "interpolate" 1 it
// is the value on the line between that step and the next one at the tick. With a loop the tick after
// end - 1 is start. A reset rise returns to tick "offset".
class SparseSeqNode final : public CoreNode {
public:
    struct Table {
        std::vector<TimedValue> steps;
        bool looping = false;
        bool interpolating = false;
        std::int64_t loopStart = 0;
        std::int64_t loopEnd = 0;
    };

    SparseSeqNode(NodeId id, double sr, int bs) : CoreNode(id, sr, bs) { publish(); }

    // Rendering thread.
    void process(Context const& ctx) override
    {
        if (takeReset() || !started) {
            started = true;
            tick = offset.load(std::memory_order_relaxed);
            trigger = {};
            resetEdge = {};
            value = 0.0;
        }
        if (ctx.numOutputChannels == 0)
            return;
        auto const* table = tables.acquire();
        double const* t = inputAt(ctx, 0);
        if (t == nullptr || table == nullptr) {
            clearOutputs(ctx);
            return;
        }
        double const* resetIn = inputAt(ctx, 1);
        double* out = ctx.outputData[0];
        for (std::size_t i = 0; i < ctx.numSamples; ++i) {
            if (resetIn != nullptr && resetEdge.rose(resetIn[i]))
                tick = offset.load(std::memory_order_relaxed);
            if (trigger.rose(t[i])) {
                value = valueAt(*table, static_cast<double>(tick), value);
                ++tick;
                if (table->looping && tick >= table->loopEnd)
                    tick = table->loopStart;
            }
            out[i] = value;
        }
        clearOutputs(ctx, 1);
    }

protected:
    // Control thread.
    int applyProperty(std::string const& key, js::Value const& v) override
    {
        if (key == "seq") {
            std::vector<TimedValue> steps;
            if (int rc = readTimedValues(v, "tickTime", steps); rc != ReturnCode::Ok)
                return rc;
            pending.steps = std::move(steps);
            publish();
        } else if (key == "loop") {
            if (v.isBool() && !v.getBool()) {
                pending.looping = false;
            } else if (v.isArray()) {
                auto const& a = v.getArray();
                if (a.size() != 2 || !a[0].isNumber() || !a[1].isNumber())
                    return ReturnCode::InvalidPropertyType;
                auto const start = js::toIntegerSaturating<std::int64_t>(a[0].getNumber());
                auto const end = js::toIntegerSaturating<std::int64_t>(a[1].getNumber());
                if (end <= start)
                    return ReturnCode::InvalidPropertyValue;
                pending.looping = true;
                pending.loopStart = start;
                pending.loopEnd = end;
            } else {
                return ReturnCode::InvalidPropertyType;
            }
            publish();
        } else if (key == "interpolate") {
            bool flag = false;
            if (int rc = readFlag(v, flag); rc != ReturnCode::Ok)
                return rc;
            pending.interpolating = flag;
            publish();
        } else if (key == "offset") {
            double n = 0.0;
            if (int rc = readNumber(v, n); rc != ReturnCode::Ok)
                return rc;
            offset.store(js::toIntegerSaturating<std::int64_t>(n), std::memory_order_relaxed);
        }
        return ReturnCode::Ok;
    }

private:
    // The value at a tick; before the first step the output keeps `held`.
    static double valueAt(Table const& table, double tick, double held) noexcept
    {
        auto const k = lastAtOrBefore(table.steps, tick);
        if (k < 0)
            return held;
        auto const& a = table.steps[static_cast<std::size_t>(k)];
        if (!table.interpolating || k + 1 == static_cast<std::ptrdiff_t>(table.steps.size()))
            return a.value;
        auto const& b = table.steps[static_cast<std::size_t>(k + 1)];
        return a.value + (b.value - a.value) * ((tick - a.time) / (b.time - a.time));
    }

    void publish() { tables.publish(std::make_shared<Table>(pending)); }

    Table pending; // control thread: the table the next publish hands over
    LatestValue<Table> tables; // control thread publishes, rendering thread acquires
    std::atomic<std::int64_t> offset{0}; // control thread writes, rendering thread reads
    // Rendering thread.
    bool started = false;
    std::int64_t tick = 0;
    double value = 0.0;
    EdgeDetector trigger;
    EdgeDetector resetEdge;
};

// "sparseq2" (time) with "seq" [{time, value}] and "interpolate": the value of the last step at or
// before the input time, in the input's own units; 0 before the first step (and for a NaN time), the
// last value after the last. With "interpolate" 1 the output moves linearly between neighbouring steps.
class SparseSeq2Node final : public CoreNode {
public:
    SparseSeq2Node(NodeId id, double sr, int bs) : CoreNode(id, sr, bs)
    {
        tables.publish(std::make_shared<std::vector<TimedValue>>());
    }

    // Rendering thread.
    void process(Context const& ctx) override
    {
        if (ctx.numOutputChannels == 0)
            return;
        auto const* steps = tables.acquire();
        double const* time = inputAt(ctx, 0);
        if (time == nullptr || steps == nullptr || steps->empty()) {
            clearOutputs(ctx);
            return;
        }
        bool const lerp = interpolate.load(std::memory_order_relaxed);
        double* out = ctx.outputData[0];
        auto const last = static_cast<std::ptrdiff_t>(steps->size()) - 1;
        for (std::size_t i = 0; i < ctx.numSamples; ++i) {
            auto const k = std::isnan(time[i]) ? -1 : lastAtOrBefore(*steps, time[i]);
            if (k < 0) {
                out[i] = 0.0;
                continue;
            }
            auto const& a = (*steps)[static_cast<std::size_t>(k)];
            if (!lerp || k == last) {
                out[i] = a.value;
                continue;
            }
            auto const& b = (*steps)[static_cast<std::size_t>(k + 1)];
            out[i] = a.value + (b.value - a.value) * ((time[i] - a.time) / (b.time - a.time));
        }
        clearOutputs(ctx, 1);
    }

protected:
    // Control thread.
    int applyProperty(std::string const& key, js::Value const& v) override
    {
        if (key == "seq") {
            auto steps = std::make_shared<std::vector<TimedValue>>();
            if (int rc = readTimedValues(v, "time", *steps); rc != ReturnCode::Ok)
                return rc;
            tables.publish(std::move(steps));
        } else if (key == "interpolate") {
            bool flag = false;
            if (int rc = readFlag(v, flag); rc != ReturnCode::Ok)
                return rc;
            interpolate.store(flag, std::memory_order_relaxed);
        }
        return ReturnCode::Ok;
    }

private:
    LatestValue<std::vector<TimedValue>> tables; // control thread publishes, rendering thread acquires
    std::atomic<bool> interpolate{false}; // control thread writes, rendering thread reads
};

} // namespace

std::vector<NodeKind> sequencerKinds()
{
    return {
        {"seq", factoryOf<SeqNode<false>>()},
        {"seq2", factoryOf<SeqNode<true>>()},
        {"sparseq", factoryOf<SparseSeqNode>()},
        {"sparseq2", factoryOf<SparseSeq2Node>()},
    };
}

} // namespace elem::nodes::core
