// "tavrin.static": outputs the value of a slot program, computed once per block. Programs are read and
// validated on the control thread and handed to the rendering thread whole, through a ring.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "elem/GraphNode.h"
#include "elem/HandOver.h"
#include "elem/PooledHandOver.h"
#include "elem/Value.h"
#include "engine/OperationNodes.h"
#include "kernels/ReportOnce.h"
#include "ops/ReadNumbers.h"
#include "ops/SlotProgram.h"

namespace tavrin {

inline constexpr std::string_view kStaticNodeKind = "tavrin.static";
inline constexpr std::string_view kStaticProgramMissing = "program is missing";
inline constexpr std::string_view kStaticProgramNotNumbers = "program must be an array of at most 512 numbers";
inline constexpr std::string_view kStaticInputMissing = "program reads an input the node does not have";

template <typename FloatType>
class StaticNode : public elem::GraphNode<FloatType> {
public:
    using ProgramPtr = std::shared_ptr<SlotProgram>;
    using EventHandler = typename elem::GraphNode<FloatType>::EventHandler;

    static constexpr std::size_t kHandoverSlots = 16;
    // Programs waiting for the rendering thread; a newer one waits as pending beyond these.
    static constexpr std::size_t kMaxWaitingPrograms = 8;

    StaticNode(elem::NodeId id, double sampleRate, int blockSize)
        : elem::GraphNode<FloatType>(id, sampleRate, blockSize)
    {
    }

    // Control thread. Always accepted: a problem with the program is reported as an "error" event.
    int setProperty(std::string const& key, elem::js::Value const& value) override
    {
        if (key == "program")
            setProgram(value);
        return elem::GraphNode<FloatType>::setProperty(key, value);
    }
    using elem::GraphNode<FloatType>::setProperty;

    // Rendering thread.
    void process(elem::BlockContext<FloatType> const& ctx) override
    {
        SlotProgram const* active = programs.adopt();
        if (ctx.numOutputChannels == 0)
            return;
        if (!active) {
            inputsMissing.store(false, std::memory_order_release);
            elem::zeroOutputs(ctx);
            return;
        }
        bool const missing = active->inputs > ctx.numInputChannels;
        inputsMissing.store(missing, std::memory_order_release);
        if (missing || ctx.numSamples == 0) {
            elem::zeroOutputs(ctx);
            return;
        }
        auto const value = static_cast<FloatType>(
            evaluateSlotProgram(*active, ctx.inputData, this->sampleRate, threadSlotRegisters()));
        FloatType* out = ctx.outputData[0];
        for (std::size_t i = 0; i < ctx.numSamples; ++i)
            out[i] = value;
        elem::zeroOutputs(ctx, 1);
    }

    // Control thread: reports each message once, when it arises.
    void processEvents(EventHandler& handler) override
    {
        flushPendingProgram();
        std::string current;
        if (!errorText.empty())
            current = errorText;
        else if (inputsMissing.load(std::memory_order_acquire))
            current = kStaticInputMissing;
        kernels::reportOnce(handler, kStaticNodeKind, current, lastReported);
    }

    // Control thread: queues the pending program unless 8 already wait; a later flush retries.
    void flushPendingProgram() { programs.flush(); }

private:
    // Control thread. An invalid program replaces the running one with none, so the node falls silent
    // rather than keep playing a configuration the program has abandoned.
    void setProgram(elem::js::Value const& value)
    {
        ProgramPtr program = programs.prepare();
        std::string error;
        if (readNumbers(value, program->code, kSlotProgramMaxNumbers))
            error = validateSlotProgram(*program);
        else
            error = std::string(kStaticProgramNotNumbers);
        errorText = std::move(error);
        programs.publish(errorText.empty() ? std::move(program) : nullptr);
    }

    elem::PooledHandOver<SlotProgram> programs{1, kHandoverSlots, kMaxWaitingPrograms};
    std::string errorText{kStaticProgramMissing};                          // control thread only
    std::string lastReported;                                              // control thread only
    std::atomic<bool> inputsMissing{false};  // written by the rendering thread, read by the control thread
};

} // namespace tavrin
