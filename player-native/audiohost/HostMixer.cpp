/*
 * Runs a fixed number of engine slots and sums their output into the host's buffers. Control calls
 * create, retire and release slots and leave settings in atomics, which render picks up on the
 * audio thread. A render call of any length is cut into pieces, and each slot's input and output
 * FIFOs adapt the piece length to the whole blocks an engine renders. Engines add to a shared bus,
 * which render then scales and writes out. After a retirement, a slot's engine and buffers are
 * freed once the gate shows that no render can still be using them.
 */
#include "audiohost/HostMixer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "audiohost/FloatEnvironment.h"
#include "audiohost/SampleTime.h"

namespace tavrin::host {

namespace {

std::int64_t monotonicNanos() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// FIFO channels are rings of 256 frames: a run of frames is at most two contiguous pieces.
void copyIntoRing(double* ring, std::uint64_t at, double const* src, std::uint64_t frames) noexcept
{
    // at may lie past the end, since callers pass readIndex plus count. For 128 frames at 448, at
    // becomes 192: 64 frames go to the end of the ring and 64 to its start. frames must not exceed
    // the ring's length.
    at %= HostMixer::kFifoFrames;
    auto const first = std::min(frames, HostMixer::kFifoFrames - at);
    std::copy_n(src, first, ring + at);
    std::copy_n(src + first, frames - first, ring);
}

void copyFromRing(double const* ring, std::uint64_t at, double* dst, std::uint64_t frames) noexcept
{
    at %= HostMixer::kFifoFrames;
    auto const first = std::min(frames, HostMixer::kFifoFrames - at);
    std::copy_n(ring + at, first, dst);
    std::copy_n(ring, frames - first, dst + first);
}

} // namespace

HostMixer::HostMixer() : bus(kBusChannels * kPieceFrames, 0.0) {}

// Live slots are released here without asking the gate, so no render may be running or start any
// more.
HostMixer::~HostMixer()
{
    for (auto& slot : slots)
        if (slot.state.load(std::memory_order_relaxed) != Free)
            release(slot);
}

// Free slots hold a null engine, so without the early return a null argument would match one of
// them. A retired slot is still found until it is released.
HostMixer::Slot* HostMixer::slotOf(EngineHost const* engine) noexcept
{
    // Compared, never dereferenced: the caller's engine may already be released.
    if (engine == nullptr)
        return nullptr;
    for (auto& slot : slots)
        if (slot.engine.get() == engine)
            return &slot;
    return nullptr;
}

HostMixer::Slot const* HostMixer::slotOf(EngineHost const* engine) const noexcept
{
    return const_cast<HostMixer*>(this)->slotOf(engine);
}

EngineHost* HostMixer::createEngine(double sampleRate, std::uint64_t inputs, std::uint64_t outputs)
{
    // Retired slots whose render has finished are freed first, so they can be reused at once.
    collect();
    Slot* free = nullptr;
    std::uint32_t index = 0;
    for (std::uint32_t i = 0; i < kSlots && free == nullptr; ++i)
        if (slots[i].state.load(std::memory_order_relaxed) == Free) {
            free = &slots[i];
            index = i;
        }
    if (free == nullptr || inputs > kMaxInputs || outputs > kMaxOutputs)
        return nullptr;

    // Everything that allocates is built in locals before the slot is touched, so an exception
    // leaves the slot free.
    auto engine = std::make_unique<EngineHost>(index, sampleRate, inputs, outputs, &gate);
    auto outputFifo = std::make_unique<SlotFifo>(outputs, 0);
    // One block of silence waits in the input: the engine's input latency.
    auto inputFifo = std::make_unique<SlotFifo>(inputs, static_cast<std::uint32_t>(kPieceFrames));
    // One buffer holds the input blocks and then the output blocks. Moving the vector into the
    // slot keeps its storage, so the pointers taken here stay valid.
    std::vector<double> blockBuffer((inputs + outputs) * kPieceFrames, 0.0);
    std::vector<double*> inputBlocks, outputBlocks;
    for (std::uint64_t i = 0; i < inputs; ++i)
        inputBlocks.push_back(blockBuffer.data() + i * kPieceFrames);
    for (std::uint64_t j = 0; j < outputs; ++j)
        outputBlocks.push_back(blockBuffer.data() + (inputs + j) * kPieceFrames);

    auto& slot = *free;
    slot.engine = std::move(engine);
    slot.outputFifo = std::move(outputFifo);
    slot.inputFifo = std::move(inputFifo);
    slot.blockBuffer = std::move(blockBuffer);
    slot.inputBlocks = std::move(inputBlocks);
    slot.outputBlocks = std::move(outputBlocks);
    // A fresh generation makes a dispose request left over from the slot's previous engine match
    // nothing.
    slot.generation = ++lastGeneration;
    slot.state.store(Live, std::memory_order_relaxed);
    slot.playing.store(false, std::memory_order_relaxed);
    // Bit 0 stands for the device input and bit k for host source k.
    slot.sourceMask.store(engineInputDefault ? 1u : 0u, std::memory_order_relaxed);
    slot.tapOn.store(false, std::memory_order_relaxed);
    slot.gainTarget.store(1.0, std::memory_order_relaxed);
    slot.gainRampFrames.store(0, std::memory_order_relaxed);
    slot.gainRequests.store(0, std::memory_order_relaxed);
    slot.moveClockPending = false;
    slot.currentGain = 1.0;
    slot.rampEnd = 1.0;
    slot.rampStep = 0.0;
    slot.rampRemaining = 0;
    slot.gainRequestsSeen = 0;
    // Must come last: render loads active with acquire, and so sees all the fields set above.
    slot.active.store(true, std::memory_order_release);
    return slot.engine.get();
}

void HostMixer::retire(Slot& slot) noexcept
{
    slot.playing.store(false, std::memory_order_relaxed);
    // active is cleared before the gate is read. In the other order, a render could enter after
    // the reading, still find the slot active, and go unnoticed by collect.
    slot.active.exchange(false, std::memory_order_seq_cst);
    slot.retiredAt = gate.value();
    slot.state.store(Retired, std::memory_order_relaxed);
}

// The caller must know that no render uses the slot. The gain, mask and clock fields keep their
// old values until createEngine resets them.
void HostMixer::release(Slot& slot) noexcept
{
    slot.engine.reset();
    slot.outputFifo.reset();
    slot.inputFifo.reset();
    slot.blockBuffer = {};
    slot.inputBlocks = {};
    slot.outputBlocks = {};
    slot.state.store(Free, std::memory_order_relaxed);
}

void HostMixer::collect()
{
    for (auto& slot : slots) {
        auto const state = slot.state.load(std::memory_order_relaxed);
        // A request counts only if it names the generation now in the slot, so a late one cannot
        // dispose of a successor.
        if (state == Live && slot.disposeRequest.load(std::memory_order_acquire) == slot.generation)
            retire(slot);
        // An even gate value at retirement means no render was inside, so the slot is freed at
        // once. An odd one, say 7, means one was, and the slot waits until the value is no longer
        // 7.
        if (slot.state.load(std::memory_order_relaxed) == Retired &&
            (gate.value() != slot.retiredAt || (slot.retiredAt & 1) == 0))
            release(slot);
    }
}

void HostMixer::disposeEngine(EngineHost const* engine)
{
    // A slot already retired is left alone, because retiring it again would take a new gate value
    // and could prolong the wait.
    if (auto* slot = slotOf(engine); slot != nullptr && slot->state.load(std::memory_order_relaxed) == Live)
        retire(*slot);
    collect();
}

// Only leaves a note in the slot. The engine is retired by the next collect, which createEngine
// and disposeEngine run.
void HostMixer::requestDispose(std::uint32_t slotIndex, std::uint64_t generation) noexcept
{
    if (slotIndex < kSlots)
        slots[slotIndex].disposeRequest.store(generation, std::memory_order_release);
}

std::uint64_t HostMixer::getGeneration(EngineHost const* engine) const noexcept
{
    auto const* slot = slotOf(engine);
    return slot != nullptr ? slot->generation : 0;
}

// Retired slots count too until they are released, since they still hold an engine.
std::uint64_t HostMixer::countEngines() const noexcept
{
    std::uint64_t n = 0;
    for (auto const& slot : slots)
        n += slot.state.load(std::memory_order_relaxed) != Free ? 1 : 0;
    return n;
}

void HostMixer::setPlaying(EngineHost const* engine, bool on) noexcept
{
    if (auto* slot = slotOf(engine))
        slot->playing.store(on, std::memory_order_relaxed);
}

void HostMixer::setEngineGain(EngineHost const* engine, double gain, std::uint64_t rampFrames) noexcept
{
    auto* slot = slotOf(engine);
    if (slot == nullptr)
        return;
    // Target and ramp length are stored before the counter is raised with release, so a renderer
    // that sees the new count sees values at least that recent. Of several requests between two
    // pieces, the last one takes effect.
    slot->gainTarget.store(gain, std::memory_order_relaxed);
    slot->gainRampFrames.store(std::min(rampFrames, kMaxRampFrames), std::memory_order_relaxed);
    slot->gainRequests.fetch_add(1, std::memory_order_release);
}

bool HostMixer::setEngineSourceEnabled(EngineHost const* engine, std::int32_t source, bool on) noexcept
{
    auto* slot = slotOf(engine);
    // Source 0, the device input, needs no opening. A closed source is refused for switching off
    // as well as on.
    if (slot == nullptr || source < 0 || source > HostInputSources::kSources ||
        (source >= 1 && !inputSources.isOpen(source)))
        return false;
    auto const bit = 1u << static_cast<std::uint32_t>(source);
    if (on)
        slot->sourceMask.fetch_or(bit, std::memory_order_relaxed);
    else
        slot->sourceMask.fetch_and(~bit, std::memory_order_relaxed);
    return true;
}

void HostMixer::setEngineInputEnabled(EngineHost const* engine, bool on) noexcept
{
    setEngineSourceEnabled(engine, 0, on);
}

void HostMixer::setEngineOutputTap(EngineHost const* engine, bool on) noexcept
{
    if (auto* slot = slotOf(engine))
        slot->tapOn.store(on, std::memory_order_relaxed);
}

std::uint32_t HostMixer::outputFifoCount(std::uint32_t index) const noexcept
{
    auto const& slot = slots[index];
    return slot.outputFifo ? slot.outputFifo->count : 0;
}

// Kept in plain members, so this must not run at the same time as render. The next render uses the
// value and then clears the pending flag.
void HostMixer::setTransport(HostTransport const& t) noexcept
{
    transport = t;
    transportPending = true;
}

void HostMixer::setPresentationTime(std::int64_t nanoseconds) noexcept
{
    presentationTime = nanoseconds;
    presentationGiven = true;
}

std::int64_t HostMixer::nextSampleTime() noexcept
{
    // Inside the gate: a slot seen active keeps its engine and buffers until this has left.
    gate.enter();
    std::int64_t best = -1;
    bool any = false;
    for (auto const& slot : slots) {
        if (!slot.active.load(std::memory_order_acquire) || !slot.playing.load(std::memory_order_relaxed))
            continue;
        // Frames waiting in the output FIFO are rendered but not yet heard: with the engine's
        // clock at 1,280 and 64 frames waiting, the next sample heard is 1,216. The earliest over
        // all playing slots wins, and -1 is returned when there are none.
        auto const t = saturatingSub(slot.engine->nextSampleClock(), slot.outputFifo->count);
        best = any ? std::min(best, t) : t;
        any = true;
    }
    gate.leave();
    return best;
}

void HostMixer::render(float const* const* inputs, std::uint64_t inChannels, float* const* outputs,
                       std::uint64_t outChannels, std::uint64_t frames) noexcept
{
    gate.enter();
    auto const t0 = monotonicNanos();
    FloatEnvironmentGuard environment;
    if (environment.corrected())
        counters.environmentCorrections.fetch_add(1, std::memory_order_relaxed);

    // Without a presentation time for this call, blocks are timed from the moment render began.
    auto const timeBase = presentationGiven ? presentationTime : t0;
    auto const gain = outputGain.load(std::memory_order_relaxed);
    // Clearing bit 0 mutes the device input for every engine while leaving the host sources as
    // they are.
    std::uint32_t const modifier = hostInputEnabled.load(std::memory_order_relaxed) ? ~0u : ~1u;
    if (outputs == nullptr)
        outChannels = 0;

    // Decided once per call, so a slot switched on or off midway does not start or stop between
    // two pieces.
    std::array<bool, kSlots> taking{};
    std::array<std::uint32_t, kSlots> masks{};
    for (std::uint32_t i = 0; i < kSlots; ++i) {
        auto& slot = slots[i];
        taking[i] = slot.active.load(std::memory_order_acquire) && slot.playing.load(std::memory_order_relaxed);
        if (!taking[i])
            continue;
        masks[i] = slot.sourceMask.load(std::memory_order_relaxed) & modifier;
        // A move left unused, because the FIFO covered the whole previous call, is dropped and
        // judged afresh.
        slot.moveClockPending = false;
        if (transportPending && transport.playing) {
            auto const heard = saturatingSub(slot.engine->nextSampleClock(), slot.outputFifo->count);
            // A distance too large to hold saturates, and so counts as a jump.
            auto const distance = saturatingSub(transport.samplePosition, heard);
            // Smaller differences between the host's position and the sample about to be heard are
            // tolerated, so the engine's clock runs on without a jump.
            slot.moveClockPending = distance > kMoveThreshold || distance < -kMoveThreshold;
        }
    }

    auto const busChannels = std::min(outChannels, kBusChannels);
    float peak = 0.0f;
    std::array<float const*, kMaxInputs> slotInputs{};
    for (std::uint64_t offset = 0; offset < frames; offset += kPieceFrames) {
        auto const n = std::min(kPieceFrames, frames - offset);
        // Engines add to the bus, so it must be zeroed before each piece.
        for (std::uint64_t c = 0; c < busChannels; ++c)
            std::fill_n(bus.data() + c * kPieceFrames, n, 0.0);
        inputSources.readPiece(n);

        for (std::uint32_t i = 0; i < kSlots; ++i) {
            if (!taking[i])
                continue;
            for (std::uint64_t c = 0; c < kMaxInputs; ++c) {
                auto const source = inputSources.routes[c];
                float const* p = nullptr;
                // Device buffers span the whole call and need the offset; source buffers hold just
                // this piece and do not. A null pointer stands for silence.
                if ((masks[i] >> source) & 1u) {
                    if (source >= 1)
                        p = inputSources.routeBuffers[c];
                    else if (inputs != nullptr && c < inChannels && inputs[c] != nullptr)
                        p = inputs[c] + offset;
                }
                slotInputs[c] = p;
            }
            renderSlot(slots[i], slotInputs.data(), offset, n, busChannels, timeBase);
        }

        for (std::uint64_t c = 0; c < outChannels; ++c) {
            float* out = outputs[c];
            if (out == nullptr)
                continue;
            // Channels beyond the bus are written as silence, so the host never gets stale samples
            // there.
            if (c >= kBusChannels) {
                std::fill_n(out + offset, n, 0.0f);
                continue;
            }
            double const* b = bus.data() + c * kPieceFrames;
            for (std::uint64_t k = 0; k < n; ++k) {
                auto const v = static_cast<float>(b[k] * gain);
                out[offset + k] = v;
                if (std::fabs(v) > peak)
                    peak = std::fabs(v);
            }
        }
    }

    auto seen = outputPeak.load(std::memory_order_relaxed);
    // Raises the stored peak but never lowers it. A failed exchange reloads seen, so the loop ends
    // once another value is at least as high.
    while (peak > seen && !outputPeak.compare_exchange_weak(seen, peak, std::memory_order_relaxed)) {
    }

    trace = RenderTrace{timeBase, frames, inChannels, inputs != nullptr};
    // Transport and presentation time hold for one call only. They are cleared after the last
    // piece, because each block rendered in the call reads them.
    transportPending = false;
    presentationGiven = false;
    counters.renderFrames.fetch_add(frames, std::memory_order_relaxed);
    counters.renderNanoseconds.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, monotonicNanos() - t0)),
                                         std::memory_order_relaxed);
    gate.leave();
}

void HostMixer::renderSlot(Slot& slot, float const* const* inputs, std::uint64_t offset, std::uint64_t n,
                           std::uint64_t busChannels, std::int64_t timeBase) noexcept
{
    auto& engine = *slot.engine;
    auto& in = *slot.inputFifo;
    auto& out = *slot.outputFifo;
    auto* observer = probe.load(std::memory_order_acquire);

    // Input: what fits of the piece goes behind what waits.
    auto const m = std::min<std::uint64_t>(kFifoFrames - in.count, n);
    for (std::uint64_t i = 0; i < in.channels; ++i) {
        double* ch = in.channel(i);
        float const* src = i < kMaxInputs ? inputs[i] : nullptr;
        for (std::uint64_t k = 0; k < m; ++k)
            ch[(in.readIndex + in.count + k) % kFifoFrames] = src != nullptr ? static_cast<double>(src[k]) : 0.0;
    }
    // Between pieces the two FIFOs together hold exactly one block: the input starts with one,
    // each piece adds n to the input and takes n from the output, and a rendered block moves a
    // block's worth across. So the piece fits, and whenever output runs short a whole input block
    // is waiting.
    in.count += static_cast<std::uint32_t>(m);

    // One block is enough, since a piece is never longer than a block. With 64-frame pieces and
    // 128-frame blocks, every second piece renders.
    if (out.count < n) {
        // Distance from the start of the call to the new block's first sample, as waiting frames
        // are heard first. At offset 128 with 40 waiting, e is 168: a host position of 48,000
        // gives clock 48,168, and at 48 kHz the block is timed 3.5 ms after timeBase.
        auto const e = static_cast<std::int64_t>(out.count + offset);
        if (slot.moveClockPending) {
            engine.moveClock(saturatingAdd(transport.samplePosition, e));
            slot.moveClockPending = false;
        }
        if (transportPending && transport.valid) {
            auto musical = saturatingSub(transport.samplePosition, transport.musicalOrigin);
            // While the transport stands still, each block gets the same musical position.
            if (transport.playing)
                musical = saturatingAdd(musical, e);
            engine.setMusicalTime(musical);
        }
        for (std::uint64_t i = 0; i < in.channels; ++i)
            copyFromRing(in.channel(i), in.readIndex, slot.inputBlocks[i], kPieceFrames);
        in.readIndex = static_cast<std::uint32_t>((in.readIndex + kPieceFrames) % kFifoFrames);
        in.count -= static_cast<std::uint32_t>(kPieceFrames);
        if (observer != nullptr) {
            observer->beforeBlock(engine);
            observer->heardBlock(engine, slot.inputBlocks.data());
        }
        auto const blockTime =
            engine.sampleRate > 0.0 ? timeBase + static_cast<std::int64_t>(static_cast<double>(e) * 1e9 / engine.sampleRate)
                                    : timeBase;
        engine.renderBlock(slot.inputBlocks.data(), blockTime);
        if (out.count <= kPieceFrames) {
            auto const* engineOut = engine.outputBuffers();
            for (std::uint64_t j = 0; j < out.channels; ++j)
                copyIntoRing(out.channel(j), out.readIndex + out.count, engineOut[j], kPieceFrames);
            out.count += static_cast<std::uint32_t>(kPieceFrames);
        }
        // The tap gets the whole block as rendered, before the slot's gain and the output gain.
        if (slot.tapOn.load(std::memory_order_relaxed))
            outputTap.deliver(engine.slotIndex, engine.outputBuffers(), engine.outputs, blockTime);
    }

    auto const r = std::min<std::uint64_t>(out.count, n);
    for (std::uint64_t j = 0; j < out.channels; ++j)
        copyFromRing(out.channel(j), out.readIndex, slot.outputBlocks[j], r);
    out.readIndex = static_cast<std::uint32_t>((out.readIndex + r) % kFifoFrames);
    out.count -= static_cast<std::uint32_t>(r);
    // The probe sees the frames just read, still without gain.
    if (observer != nullptr)
        observer->afterRead(engine, slot.outputBlocks.data(), n);

    if (slot.gainRequests.load(std::memory_order_acquire) != slot.gainRequestsSeen) {
        // A new request starts from the current gain, even in the middle of a ramp, so the level
        // does not jump unless the ramp length is 0.
        slot.gainRequestsSeen = slot.gainRequests.load(std::memory_order_acquire);
        slot.rampEnd = slot.gainTarget.load(std::memory_order_relaxed);
        slot.rampRemaining = slot.gainRampFrames.load(std::memory_order_relaxed);
        if (slot.rampRemaining > 0) {
            slot.rampStep = (slot.rampEnd - slot.currentGain) / static_cast<double>(slot.rampRemaining);
        } else {
            slot.rampStep = 0.0;
            slot.currentGain = slot.rampEnd;
        }
    }
    // Engine outputs that have no bus channel are rendered and read from the FIFO but not mixed.
    auto const mixed = std::min(engine.outputs, busChannels);
    if (slot.rampRemaining == 0 && slot.currentGain == 1.0) {
        for (std::uint64_t c = 0; c < mixed; ++c) {
            double* b = bus.data() + c * kPieceFrames;
            double const* src = slot.outputBlocks[c];
            for (std::uint64_t k = 0; k < n; ++k)
                b[k] += src[k];
        }
        return;
    }
    // Gains are worked out once per frame and shared by all channels; stepping the ramp inside the
    // channel loop would advance it once per channel.
    std::array<double, kPieceFrames> gains;
    for (std::uint64_t k = 0; k < n; ++k) {
        if (slot.rampRemaining > 0) {
            --slot.rampRemaining;
            // From 1.0 to 0.0 over 4 frames the step is -0.25 and the gains are 0.75, 0.5, 0.25
            // and 0.0. The last frame takes rampEnd itself, so rounding cannot build up, and a
            // ramp back to 1.0 reaches the plain sum above again.
            slot.currentGain = slot.rampRemaining == 0 ? slot.rampEnd : slot.currentGain + slot.rampStep;
        }
        gains[k] = slot.currentGain;
    }
    for (std::uint64_t c = 0; c < mixed; ++c) {
        double* b = bus.data() + c * kPieceFrames;
        double const* src = slot.outputBlocks[c];
        for (std::uint64_t k = 0; k < n; ++k)
            b[k] += src[k] * gains[k];
    }
}

} // namespace tavrin::host
