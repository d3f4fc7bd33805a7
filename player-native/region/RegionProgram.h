// Region programs: the decoded form of the flat number array a region or feedback node is handed, and the
// decoder that checks every word once on the control thread so the audio thread never checks again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ops/SlotProgram.h"
#include "region/RegionKernel.h"
#include "region/TileRunners.h"
#include "state/StateRegistry.h"

namespace tavrin::region {

inline constexpr std::size_t kProgramMaxWords = 65536;
inline constexpr std::size_t kProgramMaxKernels = 256;
inline constexpr std::size_t kRegionMaxInstructions = 4096;
inline constexpr std::size_t kLoopMaxInstructions = 1024;
inline constexpr std::uint64_t kArenaLimitBytes = 1048576;
inline constexpr std::uint64_t kDelayLinesLimitBytes = 1048576;
inline constexpr double kDelayLineMaxSamples = 8192.0;

inline constexpr std::int32_t kOperandVector = 0;
inline constexpr std::int32_t kOperandScalar = 1;
inline constexpr std::int32_t kOperandInput = 2;

inline constexpr std::int32_t kOpcodeCopy = 64;
inline constexpr std::int32_t kOpcodeKernel = 65;

struct RegionOperand {
  std::int32_t tag = kOperandVector;
  std::uint64_t index = 0;
};

struct RegionInstruction {
  std::int32_t opcode = 0;
  Shape shape = Shape::Vector;
  std::uint64_t destination = 0;
  RegionOperand a;
  RegionOperand b;
  std::uint64_t kernel = 0;        // kernel run: which kernel
  std::uint64_t firstOperand = 0;  // kernel run: where its operands start in kernelOperands
};

// Word positions of one kernel entry: for each list, the first number and the count.
struct KernelEntry {
  std::uint64_t kind = 0;
  std::uint64_t props = 0;
  std::uint64_t propCount = 0;
  std::uint64_t files = 0;
  std::uint64_t fileCount = 0;
  std::uint64_t outputs = 0;
  std::uint64_t outputCount = 0;
  std::uint64_t identities = 0;
  std::uint64_t identityCount = 0;
  std::uint64_t end = 0;  // just past the entry
};

// Built once by the decoder; afterwards only the scratch fields (scalar values, kernel scratch, arena,
// next states) change, on the audio thread. Owned through a shared pointer; owns its kernels.
struct RegionProgram {
  std::uint64_t tile = 0;
  std::uint64_t inputCount = 0;
  std::uint64_t outputRegister = 0;
  std::vector<SlotProgram> scalarPrograms;
  std::vector<double> scalarValues;
  std::vector<RegionInstruction> instructions;
  std::vector<RegionOperand> kernelOperands;
  std::vector<std::unique_ptr<RegionKernel>> kernels;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> kernelOutputs;
  std::vector<std::uint32_t> constantMasks;
  std::vector<std::uint64_t> kernelOutputCounts;
  std::vector<double> kernelScalars;
  std::vector<const double*> kernelInputPointers;
  std::vector<double> registerArena;
  bool feedback = false;
  std::vector<std::uint64_t> stateRegisters;
  std::vector<std::uint64_t> loopOutputs;
  std::vector<double> nextStates;
};

using RegionKernelFactory = std::function<std::unique_ptr<RegionKernel>(std::int32_t)>;

// Control thread. Empty on success, with out holding the new program; otherwise the first failing check's
// message and out untouched. Nothing is thrown for bad words.
std::string decodeRegionProgram(const std::vector<double>& words, double sampleRate, StateRegistry& registry,
                                const std::vector<ProgramFile>& files, std::shared_ptr<RegionProgram>& out,
                                const RegionKernelFactory& factory);

// True when the kernel entry whose kind word is at pos lies whole before end; fills entry.
bool readKernelEntry(const std::vector<double>& words, std::uint64_t pos, std::uint64_t end, KernelEntry& entry);

// The operand at pos and pos + 1; empty when acceptable. written: the vector registers written so far
// (states included).
std::string readOperand(const std::vector<double>& words, std::uint64_t pos, const RegionProgram& program,
                        std::uint64_t vectorCount, const std::vector<bool>& written, RegionOperand& operand);

// Bytes a delay line of this kind and length holds; 0 for a length not whole in 0..8192.
std::uint64_t delayLineBytes(std::int32_t kind, double length) noexcept;

}  // namespace tavrin::region
