// The nodes that run region programs: "tavrin.region" runs a region tile by tile, "tavrin.feedback" a
// feedback loop sample by sample. Programs are decoded on the control thread, handed to the audio thread
// through a single-writer single-reader queue, and kept in a retained list until only that list holds
// them, so the audio thread never frees one.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "elem/GraphNode.h"
#include "elem/SharedResource.h"
#include "elem/SingleWriterSingleReaderQueue.h"
#include "kernels/KernelFiles.h"
#include "kernels/ReportOnce.h"
#include "ops/ReadNumbers.h"
#include "ops/SlotProgram.h"
#include "region/RegionProgram.h"
#include "region/TileRunners.h"
#include "state/StateRegistry.h"

namespace tavrin::region {

inline constexpr std::string_view kRegionSource = "tavrin.region";
inline constexpr std::string_view kFeedbackSource = "tavrin.feedback";
inline constexpr std::string_view kProgramMissing = "the program is missing";
inline constexpr std::string_view kProgramNotNumbers = "a program must be an array of at most 65536 numbers";
inline constexpr std::string_view kResourcesNotKeys = "resources must be an array of keys";
inline constexpr std::string_view kRegionGotLoop = "a region's program must not be a feedback loop";
inline constexpr std::string_view kFeedbackGotRegion = "a feedback node's program must be a feedback loop";
inline constexpr std::string_view kInputMissing = "the node lacks an input its program reads";
inline constexpr std::size_t kMaxResources = 4096;
inline constexpr std::size_t kProgramQueueSlots = 8;
inline constexpr std::size_t kMaxWaitingPrograms = 3;  // a flush pushes while at most this many wait

// Control thread: the node's file list from a "resources" value; empty on success, else the message and an
// empty list.
std::string readResources(const elem::js::Value& value, elem::SharedResourceMap& resources,
                          std::vector<ProgramFile>& files);

template <typename FloatType, bool Feedback>
class ProgramNode : public elem::GraphNode<FloatType> {
  static_assert(std::is_same_v<FloatType, double>, "programs run on double buffers");

 public:
  static constexpr std::string_view kSource = Feedback ? kFeedbackSource : kRegionSource;

  ProgramNode(elem::NodeId id, double sampleRate, int blockSize, std::shared_ptr<StateRegistry> registry)
      : elem::GraphNode<FloatType>(id, sampleRate, blockSize), registry_(std::move(registry)) {}

  // Control thread. Never refuses: problems reach the host as "error" events.
  int setProperty(const std::string& key, const elem::js::Value& value) override {
    if (key == "program") {
      programGiven_ = true;
      programRead_ = readNumbers(value, numbers_, kProgramMaxWords);
      decode();
      return elem::ReturnCode::Ok;
    }
    return elem::GraphNode<FloatType>::setProperty(key, value);
  }

  // Control thread: the form the runtime calls; "resources" needs the engine's resource map.
  int setProperty(const std::string& key, const elem::js::Value& value, elem::SharedResourceMap& resources) override {
    if (key == "resources") {
      resourcesError_ = readResources(value, resources, files_);
      decode();
      elem::GraphNode<FloatType>::setProperty(key, value);
      return elem::ReturnCode::Ok;
    }
    return setProperty(key, value);
  }

  // Control thread, while the audio thread may render.
  void processEvents(typename elem::GraphNode<FloatType>::EventHandler& handler) override {
    flushPending();
    reclaim();
    std::string message = error_;
    if (message.empty() && inputMissing_.load(std::memory_order_relaxed)) message = kInputMissing;
    kernels::reportOnce(handler, kSource, message, lastReported_);
    if (current_) {
      for (auto& kernel : current_->kernels) {
        if (const KernelReport* report = kernel->report()) {
          kernels::reportOnce(handler, kSource, *report->message, *report->lastReported);
        }
      }
    }
  }

  // Any thread: the audio thread acts on it at its next block.
  void reset() override { resetRequested_.exchange(true, std::memory_order_acq_rel); }

  // Control thread, for tests: programs waiting in the queue, whether one is staged, programs retained.
  std::size_t queuedPrograms() const noexcept { return queue_.size(); }
  bool hasPendingProgram() const noexcept { return pending_; }
  std::size_t retainedPrograms() const noexcept { return retained_.size(); }
  const std::shared_ptr<RegionProgram>& currentProgram() const noexcept { return current_; }

 protected:
  // Audio thread, at the start of every block: the program to run, or null for a silent block.
  RegionProgram* acquire(const elem::BlockContext<FloatType>& ctx) noexcept {
    std::shared_ptr<RegionProgram> popped;
    while (queue_.pop(popped)) active_ = std::move(popped);  // the retained list keeps the last reference
    const bool resetNow = resetRequested_.exchange(false, std::memory_order_acq_rel);
    RegionProgram* program = active_.get();
    if (resetNow && program) {
      for (auto& kernel : program->kernels) kernel->release();
    }
    if (!program) {
      setInputMissing(false);
      return nullptr;
    }
    const bool missing = program->inputCount > ctx.numInputChannels;
    setInputMissing(missing);
    if (missing || ctx.numSamples == 0) return nullptr;
    return program;
  }

  // Audio thread: scalar registers from the block's first input samples, then each kernel's begin.
  void beginBlock(RegionProgram& program, const elem::BlockContext<FloatType>& ctx, std::uint64_t& tick) noexcept {
    SlotRegisters& registers = threadSlotRegisters();
    for (std::size_t r = 0; r < program.scalarPrograms.size(); ++r) {
      program.scalarValues[r] = evaluateSlotProgram(program.scalarPrograms[r], ctx.inputData, this->sampleRate, registers);
    }
    tick = registry_->blockEpoch();
    for (const RegionInstruction& instruction : program.instructions) {
      if (instruction.opcode != kOpcodeKernel) continue;
      RegionKernel& kernel = *program.kernels[instruction.kernel];
      const std::size_t inputs = kernel.inputs();
      for (std::size_t j = 0; j < inputs; ++j) {
        const RegionOperand& operand = program.kernelOperands[instruction.firstOperand + j];
        program.kernelScalars[j] = operand.tag == kOperandScalar ? program.scalarValues[operand.index] : 0.0;
      }
      kernel.begin(program.kernelScalars.data(), program.constantMasks[instruction.kernel], tick);
    }
  }

  // Audio thread: every instruction once over `frames` samples. registerAt(r) gives vector register r's
  // buffer, inputAt(i) input i's.
  template <class RegisterAt, class InputAt>
  void runInstructions(RegionProgram& program, std::size_t frames, RegisterAt registerAt, InputAt inputAt) noexcept {
    auto bufferOf = [&](const RegionOperand& operand) -> const double* {
      if (operand.tag == kOperandVector) return registerAt(operand.index);
      if (operand.tag == kOperandInput) return inputAt(operand.index);
      return nullptr;
    };
    for (const RegionInstruction& instruction : program.instructions) {
      double* out = registerAt(instruction.destination);
      if (instruction.opcode == kOpcodeKernel) {
        RegionKernel& kernel = *program.kernels[instruction.kernel];
        const std::size_t inputs = kernel.inputs();
        for (std::size_t j = 0; j < inputs; ++j) {
          program.kernelInputPointers[j] = bufferOf(program.kernelOperands[instruction.firstOperand + j]);
        }
        double* outputs[2] = {out, nullptr};
        if (program.kernelOutputCounts[instruction.kernel] == 2) {
          outputs[1] = registerAt(program.kernelOutputs[instruction.kernel].second);
        }
        kernel.run(program.kernelInputPointers.data(), outputs, frames);
      } else if (instruction.opcode == kOpcodeCopy) {
        if (instruction.shape == Shape::Scalar) {
          std::fill_n(out, frames, program.scalarValues[instruction.a.index]);
        } else {
          const double* source = bufferOf(instruction.a);
          if (source != out) std::copy_n(source, frames, out);
        }
      } else {
        TileArgs args;
        args.out = out;
        args.vectorA = bufferOf(instruction.a);
        args.vectorB = bufferOf(instruction.b);
        args.scalarA = instruction.a.tag == kOperandScalar ? program.scalarValues[instruction.a.index] : 0.0;
        args.scalarB = instruction.b.tag == kOperandScalar ? program.scalarValues[instruction.b.index] : 0.0;
        args.frames = frames;
        args.sampleRate = this->sampleRate;
        pureTable[static_cast<std::size_t>(instruction.opcode) * kShapeCount +
                  static_cast<std::size_t>(instruction.shape)](args);
      }
    }
  }

  // Audio thread: after the block's last tile or sample.
  static void endBlock(RegionProgram& program, std::uint64_t tick) noexcept {
    for (auto& kernel : program.kernels) kernel->end(tick);
  }

 private:
  void decode() {
    if (!programGiven_) return;
    std::shared_ptr<RegionProgram> program;
    if (!programRead_) {
      error_ = kProgramNotNumbers;
    } else if (!resourcesError_.empty()) {
      error_ = resourcesError_;
    } else {
      error_ = decodeRegionProgram(numbers_, this->sampleRate, *registry_, files_, program, &makeRegionKernel);
      if (error_.empty() && program->feedback != Feedback) error_ = Feedback ? kFeedbackGotRegion : kRegionGotLoop;
    }
    if (!error_.empty()) program.reset();
    reclaim();
    if (program) retained_.push_back(program);
    current_ = program;
    staged_ = std::move(program);
    pending_ = true;
    flushPending();
  }

  void flushPending() {
    if (!pending_ || queue_.size() > kMaxWaitingPrograms) return;
    if (!queue_.push(staged_)) return;
    staged_.reset();
    pending_ = false;
  }

  // Programs only the retained list holds die here, on the control thread, with their kernels.
  void reclaim() {
    std::erase_if(retained_, [](const std::shared_ptr<RegionProgram>& p) { return p.use_count() == 1; });
  }

  // Stores only on a change, so a steady node does not write the shared line.
  void setInputMissing(bool missing) noexcept {
    if (inputMissing_.load(std::memory_order_relaxed) != missing) inputMissing_.store(missing, std::memory_order_relaxed);
  }

  // Control thread only.
  std::vector<double> numbers_;
  std::vector<ProgramFile> files_;
  std::string resourcesError_;
  std::shared_ptr<RegionProgram> current_;
  bool programGiven_ = false;
  bool programRead_ = false;
  std::shared_ptr<RegionProgram> staged_;
  std::vector<std::shared_ptr<RegionProgram>> retained_;
  bool pending_ = false;
  std::string error_{kProgramMissing};
  std::string lastReported_;

  // Shared with every kernel node of the engine.
  std::shared_ptr<StateRegistry> registry_;
  // Written by the control thread, read by the audio thread.
  elem::SingleWriterSingleReaderQueue<std::shared_ptr<RegionProgram>> queue_{kProgramQueueSlots};
  std::atomic<bool> inputMissing_{false};
  std::atomic<bool> resetRequested_{false};

  // Audio thread only.
  std::shared_ptr<RegionProgram> active_;
};

template <typename FloatType = double>
class RegionNode final : public ProgramNode<FloatType, false> {
 public:
  using ProgramNode<FloatType, false>::ProgramNode;

  // Audio thread.
  void process(const elem::BlockContext<FloatType>& ctx) override {
    if (ctx.numOutputChannels == 0 || ctx.outputData == nullptr) {
      this->acquire(ctx);
      return;
    }
    FloatType* out = ctx.outputData[0];
    RegionProgram* program = this->acquire(ctx);
    if (!program) {
      std::fill_n(out, ctx.numSamples, FloatType(0));
      return;
    }
    std::uint64_t tick = 0;
    this->beginBlock(*program, ctx, tick);
    const std::size_t tile = program->tile;
    double* arena = program->registerArena.data();
    const std::uint64_t outputRegister = program->outputRegister;
    for (std::size_t start = 0; start < ctx.numSamples; start += tile) {
      const std::size_t frames = std::min(tile, ctx.numSamples - start);
      this->runInstructions(
          *program, frames,
          [&](std::uint64_t r) -> double* { return r == outputRegister ? out + start : arena + r * tile; },
          [&](std::uint64_t i) -> const double* { return ctx.inputData[i] + start; });
    }
    this->endBlock(*program, tick);
  }
};

template <typename FloatType = double>
class FeedbackNode final : public ProgramNode<FloatType, true> {
 public:
  using ProgramNode<FloatType, true>::ProgramNode;

  // Audio thread.
  void process(const elem::BlockContext<FloatType>& ctx) override {
    RegionProgram* program = this->acquire(ctx);
    const std::size_t n = ctx.numSamples;
    if (!program) {
      for (std::size_t c = 0; c < ctx.numOutputChannels; ++c) std::fill_n(ctx.outputData[c], n, FloatType(0));
      return;
    }
    std::uint64_t tick = 0;
    this->beginBlock(*program, ctx, tick);
    double* arena = program->registerArena.data();
    const std::size_t states = program->stateRegisters.size();
    const std::size_t written = std::min(states, ctx.numOutputChannels);
    for (std::size_t s = 0; s < n; ++s) {
      this->runInstructions(
          *program, 1, [&](std::uint64_t r) -> double* { return arena + r; },
          [&](std::uint64_t i) -> const double* { return ctx.inputData[i] + s; });
      for (std::size_t i = 0; i < states; ++i) {
        const double value = arena[program->loopOutputs[i]];
        // A loop must not carry NaN, an infinity or a subnormal into its next sample.
        const int kind = std::fpclassify(value);
        program->nextStates[i] = kind == FP_NORMAL || kind == FP_ZERO ? value : 0.0;
      }
      for (std::size_t i = 0; i < written; ++i) {
        const double value = arena[program->loopOutputs[i]];
        ctx.outputData[i][s] = std::fpclassify(value) == FP_SUBNORMAL ? 0.0 : value;
      }
      for (std::size_t i = 0; i < states; ++i) arena[program->stateRegisters[i]] = program->nextStates[i];
    }
    for (std::size_t c = written; c < ctx.numOutputChannels; ++c) std::fill_n(ctx.outputData[c], n, FloatType(0));
    this->endBlock(*program, tick);
  }
};

}  // namespace tavrin::region
