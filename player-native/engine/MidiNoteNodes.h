// The MIDI note kinds: they read MIDI events from their input list and either pass, allocate or shift
// them on as events, or unpack one channel's notes into frequency and gate signals.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <tavrin/math.h>

#include "elem/BlockEvents.h"
#include "elem/GraphNode.h"
#include "engine/OperationNodes.h"
#include "elem/ReturnCode.h"
#include "elem/Value.h"

namespace elem {

namespace midi {

inline constexpr std::uint8_t kNoteOff = 0x80;
inline constexpr std::uint8_t kNoteOn = 0x90;
inline constexpr std::int32_t kMaxVoices = 16;
inline constexpr std::int32_t kHighestNote = 127;

inline std::uint8_t kindOf(std::uint8_t status) noexcept { return status & 0xF0; }
inline std::uint8_t channelOf(std::uint8_t status) noexcept { return status & 0x0F; }

inline bool isNoteOn(MidiEvent const& e) noexcept { return kindOf(e.status) == kNoteOn && e.data2 != 0; }

// A note-on with velocity 0 releases its note like a note-off.
inline bool isNoteOff(MidiEvent const& e) noexcept
{
    return kindOf(e.status) == kNoteOff || (kindOf(e.status) == kNoteOn && e.data2 == 0);
}

// "voices": 1 to 16, truncated toward zero; NaN gives 1.
inline std::int32_t voiceCountFrom(double n) noexcept
{
    if (std::isnan(n))
        return 1;
    return static_cast<std::int32_t>(std::clamp(n, 1.0, static_cast<double>(kMaxVoices)));
}

// "channel": below 0 (and NaN) give 0; a channel that no status can carry follows nothing.
inline std::int32_t channelFrom(double n) noexcept
{
    if (!(n > 0.0))
        return 0;
    return js::toIntegerSaturating<std::int32_t>(n);
}

// Hz of a MIDI note, computed in single precision as the synthesizers that the program mirrors do.
inline double noteFrequency(std::uint8_t note) noexcept
{
    float const exponent = (static_cast<float>(note) - 69.0f) * 0.0833333358f;
    float const ratio = static_cast<float>(tavrin_exp2(static_cast<double>(exponent)));
    return static_cast<double>(ratio * 440.0f);
}

} // namespace midi

// "midinotein": passes every MIDI event of its input list on.
template <typename FloatType>
class MidiNoteInNode : public GraphNode<FloatType> {
public:
    using GraphNode<FloatType>::GraphNode;
    using GraphNode<FloatType>::setProperty;

    // Rendering thread.
    void process(BlockContext<FloatType> const& ctx) override
    {
        zeroOutputs(ctx);  // MIDI nodes write events only
        if (ctx.inputEvents == nullptr || ctx.outputEvents == nullptr)
            return;
        ctx.inputEvents->template processEventsOfType<MidiEvent>(
            [&](std::uint64_t offset, MidiEvent const& e) { ctx.outputEvents->push(offset, e); });
    }
};

// "midinoteallocate": spreads notes from every channel over up to 16 voices and writes the voice number
// into the channel nibble. A new note takes the free voice idle longest and steals the voice whose last
// change is oldest when none is free.
template <typename FloatType>
class MidiNoteAllocateNode : public GraphNode<FloatType> {
public:
    struct Voice {
        std::int32_t note = -1;  // -1: free
        std::int64_t time = 0;   // the node's sample time of the voice's last note-on or note-off
    };

    using GraphNode<FloatType>::GraphNode;

    // Control thread.
    int setProperty(std::string const& key, js::Value const& value) override
    {
        if (key == "voices") {
            if (!value.isNumber())
                return ReturnCode::InvalidPropertyType;
            voiceCount.exchange(midi::voiceCountFrom(value.getNumber()));
        }
        return GraphNode<FloatType>::setProperty(key, value);
    }
    using GraphNode<FloatType>::setProperty;

    // Rendering thread.
    void process(BlockContext<FloatType> const& ctx) override
    {
        zeroOutputs(ctx);  // MIDI nodes write events only
        if (ctx.inputEvents != nullptr && ctx.outputEvents != nullptr) {
            auto const count = static_cast<std::size_t>(voiceCount.load(std::memory_order_relaxed));
            ctx.inputEvents->template processEventsOfType<MidiEvent>([&](std::uint64_t offset, MidiEvent const& e) {
                auto const time = clock + static_cast<std::int64_t>(offset);
                if (midi::isNoteOn(e))
                    noteOn(offset, time, e, count, *ctx.outputEvents);
                else if (midi::isNoteOff(e))
                    noteOff(offset, time, e, *ctx.outputEvents);
            });
        }
        clock += static_cast<std::int64_t>(ctx.numSamples);
    }

private:
    void noteOn(std::uint64_t offset, std::int64_t time, MidiEvent const& e, std::size_t count, BlockEvents& out) noexcept
    {
        std::size_t chosen = count;
        // Free voices first, then any: the oldest time wins, the lowest number on a tie.
        for (bool freeOnly : {true, false}) {
            for (std::size_t v = 0; v < count; ++v) {
                if (freeOnly && voices[v].note != -1)
                    continue;
                if (chosen == count || voices[v].time < voices[chosen].time)
                    chosen = v;
            }
            if (chosen != count)
                break;
        }
        out.push(offset, MidiEvent{static_cast<std::uint8_t>(midi::kNoteOn | chosen), e.data1, e.data2});
        voices[chosen] = {static_cast<std::int32_t>(e.data1), time};
    }

    // Every voice is searched, so notes held on voices above a lowered count still end.
    void noteOff(std::uint64_t offset, std::int64_t time, MidiEvent const& e, BlockEvents& out) noexcept
    {
        for (std::size_t v = 0; v < voices.size(); ++v) {
            if (voices[v].note != static_cast<std::int32_t>(e.data1))
                continue;
            out.push(offset, MidiEvent{static_cast<std::uint8_t>(midi::kindOf(e.status) | v), e.data1, e.data2});
            voices[v] = {-1, time};
            return;
        }
    }

    std::atomic<std::int32_t> voiceCount{midi::kMaxVoices};
    std::array<Voice, midi::kMaxVoices> voices{};  // rendering thread only
    std::int64_t clock = 0;                        // rendering thread only
};

// "midinoteunpack": the notes of one channel (or of all, until "channel" is set) as a frequency signal on
// output 0 and a gate signal on output 1, each holding the last note event at or before every sample.
template <typename FloatType>
class MidiNoteUnpackNode : public GraphNode<FloatType> {
public:
    using GraphNode<FloatType>::GraphNode;

    // Control thread.
    int setProperty(std::string const& key, js::Value const& value) override
    {
        if (key == "channel") {
            if (!value.isNumber())
                return ReturnCode::InvalidPropertyType;
            channel.exchange(midi::channelFrom(value.getNumber()));
        }
        return GraphNode<FloatType>::setProperty(key, value);
    }
    using GraphNode<FloatType>::setProperty;

    // Rendering thread.
    void process(BlockContext<FloatType> const& ctx) override
    {
        auto const n = ctx.numSamples;
        auto const followed = channel.load(std::memory_order_relaxed);
        std::size_t last = 0;
        if (ctx.inputEvents != nullptr) {
            ctx.inputEvents->template processEventsOfType<MidiEvent>([&](std::uint64_t offset, MidiEvent const& e) {
                auto const kind = midi::kindOf(e.status);
                if (offset >= n || (kind != midi::kNoteOff && kind != midi::kNoteOn))
                    return;
                if (followed >= 0 && midi::channelOf(e.status) != followed)
                    return;
                fill(ctx, last, n);
                frequency = midi::noteFrequency(e.data1);
                gate = midi::isNoteOn(e) ? static_cast<double>(e.data2) / 127.0 : 0.0;
                last = static_cast<std::size_t>(offset);
            });
        }
        fill(ctx, last, n);
        zeroOutputs(ctx, 2);
    }

private:
    void fill(BlockContext<FloatType> const& ctx, std::size_t from, std::size_t to) const noexcept
    {
        if (ctx.numOutputChannels > 0)
            std::fill(ctx.outputData[0] + from, ctx.outputData[0] + to, static_cast<FloatType>(frequency));
        if (ctx.numOutputChannels > 1)
            std::fill(ctx.outputData[1] + from, ctx.outputData[1] + to, static_cast<FloatType>(gate));
    }

    std::atomic<std::int32_t> channel{-1};  // -1: every channel
    double frequency = 0.0;                 // rendering thread only
    double gate = 0.0;                      // rendering thread only
};

// "midinoteshift": transposes every MIDI message's first data byte by "steps", kept within 0 to 127.
template <typename FloatType>
class MidiNoteShiftNode : public GraphNode<FloatType> {
public:
    using GraphNode<FloatType>::GraphNode;

    // Control thread.
    int setProperty(std::string const& key, js::Value const& value) override
    {
        if (key == "steps") {
            if (!value.isNumber())
                return ReturnCode::InvalidPropertyType;
            steps.exchange(js::toIntegerSaturating<std::int32_t>(value.getNumber()));
        }
        return GraphNode<FloatType>::setProperty(key, value);
    }
    using GraphNode<FloatType>::setProperty;

    // Rendering thread.
    void process(BlockContext<FloatType> const& ctx) override
    {
        zeroOutputs(ctx);  // MIDI nodes write events only
        if (ctx.inputEvents == nullptr || ctx.outputEvents == nullptr)
            return;
        auto const shift = static_cast<std::int64_t>(steps.load(std::memory_order_relaxed));
        ctx.inputEvents->template processEventsOfType<MidiEvent>([&](std::uint64_t offset, MidiEvent const& e) {
            auto const moved = std::clamp<std::int64_t>(e.data1 + shift, 0, midi::kHighestNote);
            ctx.outputEvents->push(offset, MidiEvent{e.status, static_cast<std::uint8_t>(moved), e.data2});
        });
    }

private:
    std::atomic<std::int32_t> steps{0};
};

} // namespace elem
