// Sequencers: step through values on the rising edges of a trigger ("seq", "seq2", "sparseq") or look
// them up by an input time ("sparseq2"). The steps are read on the control thread into an immutable
// table that the rendering thread borrows.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "elem/nodes/core/CoreNode.h"
#include "elem/nodes/core/Families.h"
#include "elem/nodes/core/LatestValue.h"
#include "elem/nodes/TriggerEdges.h"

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

// A sequencer's "offset": a number from 0 on.
int readOffset(js::Value const& value, double& out)
{
    double n = 0.0;
    if (int rc = readNumber(value, n); rc != ReturnCode::Ok)
        return rc;
    if (n < 0.0)
        return ReturnCode::InvalidPropertyValue;
    out = n;
    return ReturnCode::Ok;
}

// A sparse sequence's "interpolate": on for a number whose whole part is 1, as the library reads it, so
// 1.5 interpolates and 2, 0.999 or -1 hold.
int readInterpolate(js::Value const& value, bool& out)
{
    if (!value.isNumber())
        return ReturnCode::InvalidPropertyType;
    out = std::trunc(value.getNumber()) == 1.0;
    return ReturnCode::Ok;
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

// The properties "seq" and "seq2" share: the list, its offset, "hold" and "loop".
struct StepListProperties {
    LatestValue<std::vector<double>> steps; // control thread publishes, rendering thread acquires
    std::atomic<std::int32_t> offset{0}; // control thread writes, rendering thread reads
    std::atomic<bool> hold{false}; // control thread writes, rendering thread reads
    std::atomic<bool> loop{true}; // control thread writes, rendering thread reads

    // Control thread.
    int apply(std::string const& key, js::Value const& v)
    {
        if (key == "seq") {
            auto table = std::make_shared<std::vector<double>>();
            if (int rc = readNumberArray(v, *table); rc != ReturnCode::Ok)
                return rc;
            steps.publish(std::move(table));
        } else if (key == "offset") {
            double n = 0.0;
            if (int rc = readOffset(v, n); rc != ReturnCode::Ok)
                return rc;
            offset.store(js::toIntegerSaturating<std::int32_t>(n), std::memory_order_relaxed);
        } else if (key == "hold" || key == "loop") {
            bool flag = false;
            if (int rc = readBool(v, flag); rc != ReturnCode::Ok)
                return rc;
            (key == "hold" ? hold : loop).store(flag, std::memory_order_relaxed);
        }
        return ReturnCode::Ok;
    }
};

// "seq" (t, reset) with "seq", "offset", "hold" and "loop". Each rise of t plays the next step, from step
// 0; a rise of reset makes step "offset" the next (a step past the list's end plays its last step). With
// "hold" the output is the step played last; without, that step's value times the level of t, so it
// follows the trigger's shape, and 0 (whatever the trigger, an infinite one too) while the next step is
// past the list's end. Without "loop" the list plays once: a held output keeps its last step, and the
// rises go on counting past it, so an unheld one is silent from its last step on. A reset only moves the
// next step: the step played last sounds on unless that one is past the end. A new list takes the next
// step modulo its length, and once a rise has been seen that step sounds at once, as in the library.
class SeqNode final : public CoreNode {
public:
    SeqNode(NodeId id, double sr, int bs) : CoreNode(id, sr, bs) { props.steps.publish(std::make_shared<std::vector<double>>()); }

    // Rendering thread.
    void process(Context const& ctx) override
    {
        if (takeReset()) {
            next = 0;
            current = -1;
            trigger = {};
            resetEdge = {};
        }
        if (ctx.numOutputChannels == 0)
            return;
        auto const* table = props.steps.acquire();
        double const* t = inputAt(ctx, 0);
        if (t == nullptr || table == nullptr || table->empty()) {
            clearOutputs(ctx);
            return;
        }
        auto const length = static_cast<std::int64_t>(table->size());
        // A new list sounds at once from the step the next rise would play, and that rise plays it again;
        // a count past its end wraps into it, even a count left by a list played once.
        if (table != playedTable) {
            next %= length;
            if (current >= 0)
                current = next;
            playedTable = table;
        }
        double const* resetIn = inputAt(ctx, 1);
        bool const holding = props.hold.load(std::memory_order_relaxed);
        bool const looping = props.loop.load(std::memory_order_relaxed);
        auto const offsetNow = props.offset.load(std::memory_order_relaxed);
        double* out = ctx.outputData[0];
        for (std::size_t i = 0; i < ctx.numSamples; ++i) {
            if (resetIn != nullptr && resetEdge.rose(resetIn[i]))
                next = offsetNow;
            if (trigger.rose(t[i])) {
                current = std::clamp<std::int64_t>(next, 0, length - 1);
                // Played once, the count goes on past the end; a loop wraps from the step played.
                next = looping ? current + 1 : next + 1;
                if (looping && next >= length)
                    next = 0;
            }
            double const value = current >= 0 ? (*table)[static_cast<std::size_t>(current)] : 0.0;
            if (holding)
                out[i] = value;
            else
                out[i] = next < length ? value * t[i] : 0.0;
        }
        clearOutputs(ctx, 1);
    }

protected:
    // Control thread.
    int applyProperty(std::string const& key, js::Value const& v) override { return props.apply(key, v); }

private:
    StepListProperties props;
    // Rendering thread.
    std::int64_t next = 0;     // the step the next rise plays; played once, it counts on past the end
    std::int64_t current = -1; // the step played last, -1 before the first rise
    std::vector<double> const* playedTable = nullptr; // the list played last, only compared
    TriggerRises trigger;
    TriggerRises resetEdge;
};

// "seq2" (t, reset) with "seq", "offset", "hold" and "loop": a step count that starts at 0, grows by
// one at each rise of t and returns to 0 at each rise of reset; the output is always the value of step
// count + "offset" of the newest list (with "hold"), or that value times the level of t (without), so
// the first step sounds before the first trigger and a change of offset or list is heard at once.
// Without "loop" a count past the list's end holds its last step.
class Seq2Node final : public CoreNode {
public:
    Seq2Node(NodeId id, double sr, int bs) : CoreNode(id, sr, bs) { props.steps.publish(std::make_shared<std::vector<double>>()); }

    // Rendering thread.
    void process(Context const& ctx) override
    {
        if (takeReset()) {
            count = 0;
            trigger = {};
            resetEdge = {};
        }
        if (ctx.numOutputChannels == 0)
            return;
        auto const* table = props.steps.acquire();
        double const* t = inputAt(ctx, 0);
        if (t == nullptr || table == nullptr || table->empty()) {
            clearOutputs(ctx);
            return;
        }
        double const* resetIn = inputAt(ctx, 1);
        bool const holding = props.hold.load(std::memory_order_relaxed);
        bool const looping = props.loop.load(std::memory_order_relaxed);
        auto const offsetNow = props.offset.load(std::memory_order_relaxed);
        auto const length = static_cast<std::int64_t>(table->size());
        double* out = ctx.outputData[0];
        for (std::size_t i = 0; i < ctx.numSamples; ++i) {
            // A trigger on the sample of a reset is part of that restart, not a step past it.
            bool const restart = resetIn != nullptr && resetEdge.rose(resetIn[i]);
            if (trigger.rose(t[i]) && !restart)
                ++count;
            if (restart)
                count = 0;
            auto idx = count + offsetNow;
            if (looping)
                idx = wrapIndex(idx, length);
            double value = 0.0;
            if (idx >= 0 && idx < length)
                value = (*table)[static_cast<std::size_t>(idx)];
            else if (holding && idx >= length)
                value = table->back();
            out[i] = holding ? value : value * t[i];
        }
        clearOutputs(ctx, 1);
    }

protected:
    // Control thread.
    int applyProperty(std::string const& key, js::Value const& v) override { return props.apply(key, v); }

private:
    StepListProperties props;
    // Rendering thread.
    std::int64_t count = 0;
    TriggerRises trigger;
    TriggerRises resetEdge;
};

// "sparseq" (t, reset) with "seq" [{value, tickTime}], "offset", "loop" [start, end] and "interpolate".
// Ticks count the rises of t from "offset" (the first rise is tick "offset"); at each rise the output
// becomes the value of the last step at or before that tick (0 before the first step) and holds; with
// "interpolate" 1 it is the value on the line from that step to the next one at the tick, and with a
// "tickInterval" (seconds) as well the output moves along that line between rises, as far as the next
// tick one interval after the rise and no further. With a loop a tick at or past end wraps back into
// [start, end); with "follow" a new loop that replaces another waits until the tick reaches the old one's
// end, and starts there at its own start (a reset to such a tick starts it at the next reading). Of two steps on one tick the first counts.
//
// As in the library, the line is the one found at the last rise (or at the start, or when the list or
// the loop changes), and the output is read again from it at the start of every block until the first
// rise, from the block after a reset until the next rise, and at the first block after any property
// changes. Such a reading wraps a tick at or past a loop's end into the loop and takes a tick before the
// line's first step as that step. Ticks count from the offset as it is now, so a new offset moves the
// tick with it; a rise on a tick that a lower offset moved below 0 reads tick 0.
class SparseSeqNode final : public CoreNode {
public:
    struct Loop {
        bool given = false;  // set as [start, end]
        bool on = false;  // given, from tick 0 on and not empty
        std::int64_t start = 0;
        std::int64_t end = 0;
    };

    struct Table {
        std::vector<TimedValue> steps;
        bool listed = false;  // a list was set
        Loop loop;
        bool following = false;
        bool interpolating = false;
        double tickSamples = 0.0;  // the tick interval in samples; 0 for none
        std::uint64_t stepsGeneration = 0;  // counts the lists set
        std::uint64_t loopGeneration = 0;  // counts the loops set
        std::uint64_t generation = 0;  // counts the properties set
    };

    SparseSeqNode(NodeId id, double sr, int bs) : CoreNode(id, sr, bs) { publish(); }

    // Rendering thread.
    void process(Context const& ctx) override
    {
        std::int64_t const nowOffset = offset.load(std::memory_order_relaxed);
        if (takeReset() || !started) {
            started = true;
            risen = false;
            tableSeen = kNoList;
            generationSeen = kNoList;
            loopSeen = kNoList;
            loop = {};
            loopWaits = false;
            tickOffset = nowOffset;
            // Before its first rise a sequence shows the tick before "offset" (tick 0 from offset 0) and
            // moves along as if it rose just before its first frame.
            tick = nowOffset - 1;
            trigger = {};
            resetEdge = {};
            sinceRise = 0;
        }
        if (ctx.numOutputChannels == 0)
            return;
        auto const* table = tables.acquire();
        double const* t = inputAt(ctx, 0);
        // Until its first list (an empty one counts) the library's sequence does not run: the rises and
        // resets before it are never seen.
        if (t == nullptr || table == nullptr || !table->listed) {
            clearOutputs(ctx);
            return;
        }
        bool const newLoop = table->loopGeneration != loopSeen;
        if (newLoop) {
            loopSeen = table->loopGeneration;
            // With "follow" a loop that replaces another starts when the tick reaches the old one's end,
            // and so never after one that never wraps (empty, reversed or from before tick 0).
            loopWaits = table->following && loop.given && table->loop.given;
            if (!loopWaits) {
                // A loop that replaces another first wraps the tick into the old one, which matters before
                // the first rise, while the tick can stand past the loop's end.
                if (loop.on && tick >= loop.end)
                    tick = wrapIntoLoop(loop, tick);
                loop = table->loop;
            }
        }
        if (loopWaits && !table->following) {
            // Following no more, the waiting loop starts at once.
            loop = table->loop;
            loopWaits = false;
        }
        bool changed = false;
        if (nowOffset != tickOffset) {
            // The moved tick is wrapped into the loop of the moment, so that a later loop wraps it no more.
            tick += nowOffset - tickOffset;
            if (loop.on && tick >= loop.end)
                tick = wrapIntoLoop(loop, tick);
            tickOffset = nowOffset;
            changed = true;
        }
        if (table->generation != generationSeen) {
            generationSeen = table->generation;
            changed = true;
        }
        bool const newList = table->stepsGeneration != tableSeen;
        if (newList || newLoop) {
            // As in the library, a list set later finds its step at the tick wrapped into the loop; the
            // first list and a new loop find it at the tick as it is.
            std::int64_t at = std::max<std::int64_t>(tick, 0);
            if (newList && tableSeen != kNoList && loop.on && at >= loop.end)
                at = wrapIntoLoop(loop, at);
            tableSeen = table->stepsGeneration;
            segment = lastAtOrBefore(table->steps, static_cast<double>(at));
            changed = true;
        }
        if (!risen || changed) {
            std::int64_t at = std::max<std::int64_t>(tick, 0);
            if (loop.on && at >= loop.end && loopWaits) {
                loop = table->loop;
                loopWaits = false;
                tick = loop.start;
                at = tick;
            } else if (loop.on && at >= loop.end) {
                at = wrapIntoLoop(loop, at);
            }
            shownTick = static_cast<double>(at);
            if (segment >= 0 && segment < static_cast<std::ptrdiff_t>(table->steps.size()))
                shownTick = std::max(shownTick, table->steps[static_cast<std::size_t>(segment)].time);
            value = segmentValue(*table, shownTick, table->interpolating);
        }
        double const* resetIn = inputAt(ctx, 1);
        double* out = ctx.outputData[0];
        for (std::size_t i = 0; i < ctx.numSamples; ++i) {
            // A reset alone shows nothing new: the rise after it plays the tick after "offset", and a rise
            // on the reset's own sample plays "offset" itself.
            bool const restart = resetIn != nullptr && resetEdge.rose(resetIn[i]);
            bool const rose = trigger.rose(t[i]);
            if (restart) {
                // Wrapped into the loop in force at once, as a new offset's tick is; while a loop waits
                // to follow it, the tick stays where it is, and the next reading starts that loop.
                tick = nowOffset;
                if (loop.on && tick >= loop.end && !loopWaits)
                    tick = wrapIntoLoop(loop, tick);
                // Read again from the next block, as before the first rise.
                if (!rose)
                    risen = false;
            } else if (rose) {
                ++tick;
            }
            if (rose) {
                if (loop.on && tick >= loop.end) {
                    if (loopWaits) {
                        loop = table->loop;
                        loopWaits = false;
                        tick = loop.start;
                    } else {
                        tick = wrapIntoLoop(loop, tick);
                    }
                }
                risen = true;
                // A tick that a lower offset took below 0 reads as tick 0.
                shownTick = static_cast<double>(std::max<std::int64_t>(tick, 0));
                segment = lastAtOrBefore(table->steps, shownTick);
                value = segmentValue(*table, shownTick, table->interpolating);
                sinceRise = 0;
            } else {
                ++sinceRise;
            }
            if (sinceRise > 0 && table->interpolating && table->tickSamples > 0.0) {
                double const along = std::min(1.0, static_cast<double>(sinceRise) / table->tickSamples);
                out[i] = segmentValue(*table, shownTick + along, true);
            } else {
                out[i] = value;
            }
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
            // Of two steps on one tick the first is kept, as the library keeps it.
            steps.erase(std::unique(steps.begin(), steps.end(),
                                    [](TimedValue const& a, TimedValue const& b) { return a.time == b.time; }),
                        steps.end());
            pending.steps = std::move(steps);
            pending.listed = true;
            ++pending.stepsGeneration;
            publish();
        } else if (key == "loop") {
            if (v.isBool() && !v.getBool()) {
                pending.loop = {};
            } else if (v.isArray()) {
                auto const& a = v.getArray();
                if (a.size() != 2 || !a[0].isNumber() || !a[1].isNumber())
                    return ReturnCode::InvalidPropertyType;
                auto const start = js::toIntegerSaturating<std::int64_t>(a[0].getNumber());
                auto const end = js::toIntegerSaturating<std::int64_t>(a[1].getNumber());
                // An empty or reversed loop, or one from before tick 0, is no loop, as the library takes it.
                pending.loop = {true, end > start && start >= 0, start, end};
            } else {
                return ReturnCode::InvalidPropertyType;
            }
            ++pending.loopGeneration;
            publish();
        } else if (key == "interpolate") {
            if (int rc = readInterpolate(v, pending.interpolating); rc != ReturnCode::Ok)
                return rc;
            publish();
        } else if (key == "follow") {
            if (int rc = readBool(v, pending.following); rc != ReturnCode::Ok)
                return rc;
            publish();
        } else if (key == "tickInterval") {
            // The library refuses a negative interval.
            double interval = 0.0;
            if (int rc = readNumber(v, interval); rc != ReturnCode::Ok)
                return rc;
            if (interval < 0.0)
                return ReturnCode::InvalidPropertyValue;
            pending.tickSamples = interval * sampleRate;
            publish();
        } else if (key == "offset") {
            double n = 0.0;
            if (int rc = readOffset(v, n); rc != ReturnCode::Ok)
                return rc;
            offset.store(js::toIntegerSaturating<std::int64_t>(n), std::memory_order_relaxed);
        }
        return ReturnCode::Ok;
    }

private:
    static std::int64_t wrapIntoLoop(Loop const& loop, std::int64_t at) noexcept
    {
        return loop.start + (at - loop.start) % (loop.end - loop.start);
    }

    // The value at a tick on the line of the segment found last (past its ends too); 0 before the first
    // step.
    double segmentValue(Table const& table, double at, bool interpolating) const noexcept
    {
        if (segment < 0 || segment >= static_cast<std::ptrdiff_t>(table.steps.size()))
            return 0.0;
        auto const& a = table.steps[static_cast<std::size_t>(segment)];
        if (!interpolating || segment + 1 == static_cast<std::ptrdiff_t>(table.steps.size()))
            return a.value;
        auto const& b = table.steps[static_cast<std::size_t>(segment + 1)];
        return a.value + (b.value - a.value) * ((at - a.time) / (b.time - a.time));
    }

    void publish()
    {
        ++pending.generation;
        tables.publish(std::make_shared<Table>(pending));
    }

    Table pending; // control thread: the table the next publish hands over
    LatestValue<Table> tables; // control thread publishes, rendering thread acquires
    std::atomic<std::int64_t> offset{0}; // control thread writes, rendering thread reads
    // Rendering thread.
    bool started = false;
    bool risen = false;  // since the start or the node's reset
    static constexpr std::uint64_t kNoList = ~std::uint64_t{0};
    std::uint64_t tableSeen = kNoList;  // the list the segment was found in, by its generation
    std::uint64_t generationSeen = kNoList;  // the properties last read, by their generation
    std::uint64_t loopSeen = kNoList;  // the loop last read, by its generation
    Loop loop;  // the loop in force
    bool loopWaits = false;  // the table's loop takes over at the end of the one in force
    std::int64_t tickOffset = 0;  // the offset the tick counts from
    std::int64_t tick = 0;
    double shownTick = 0.0;  // the tick whose value the output shows
    std::ptrdiff_t segment = -1;  // the step the output's line starts at
    double value = 0.0;
    std::int64_t sinceRise = 0;  // samples since the last rise
    TriggerRises trigger;
    TriggerRises resetEdge;
};

// "sparseq2" (time) with "seq" [{time, value}] and "interpolate": the value of the last step at or
// before the input time, in the input's own units (of two at one time, the first); 0 before the first
// step, the last value after the last, and for a NaN time what the last time that was a number gave (the
// last step when none was since the list was set).
// With "interpolate" 1 (or 1.5: its whole part counts) the output moves linearly between neighbouring
// steps (NaN for a NaN time between two).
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
        if (steps != seen) {
            // A new list forgets the step found in the old one. Each list is allocated while the one in
            // hand still lives, so a new list never has the old one's address.
            seen = steps;
            found = PTRDIFF_MAX;
        }
        bool const lerp = interpolate.load(std::memory_order_relaxed);
        double* out = ctx.outputData[0];
        auto const last = static_cast<std::ptrdiff_t>(steps->size()) - 1;
        for (std::size_t i = 0; i < ctx.numSamples; ++i) {
            // A NaN time finds no step: the one found last stays (the last step before any was found).
            if (!std::isnan(time[i]))
                found = lastAtOrBefore(*steps, time[i]);
            auto const k = std::min(found, last);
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
            // Of two steps at one time the first is kept, as the library keeps it; a line then runs to
            // the next time.
            steps->erase(std::unique(steps->begin(), steps->end(),
                                     [](TimedValue const& a, TimedValue const& b) { return a.time == b.time; }),
                         steps->end());
            tables.publish(std::move(steps));
        } else if (key == "interpolate") {
            bool flag = false;
            if (int rc = readInterpolate(v, flag); rc != ReturnCode::Ok)
                return rc;
            interpolate.store(flag, std::memory_order_relaxed);
        }
        return ReturnCode::Ok;
    }

private:
    LatestValue<std::vector<TimedValue>> tables; // control thread publishes, rendering thread acquires
    std::atomic<bool> interpolate{false}; // control thread writes, rendering thread reads
    std::ptrdiff_t found = PTRDIFF_MAX;   // rendering thread: the step of the last time that was a number
    std::vector<TimedValue> const* seen = nullptr; // rendering thread: the list `found` indexes
};

} // namespace

std::vector<NodeKind> sequencerKinds()
{
    return {
        {"seq", factoryOf<SeqNode>()},
        {"seq2", factoryOf<Seq2Node>()},
        {"sparseq", factoryOf<SparseSeqNode>()},
        {"sparseq2", factoryOf<SparseSeq2Node>()},
    };
}

} // namespace elem::nodes::core
