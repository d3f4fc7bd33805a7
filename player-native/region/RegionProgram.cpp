/*
 * Turns a flat array of numbers into a runnable RegionProgram, or into the message of the first
 * check that fails. The header fixes the section bounds; the scalar programs, loop states, kernel
 * entries and instructions are then read in that order, because instructions need the kernels'
 * input counts and the set of state registers. A table of registers written so far runs through
 * the walk and refuses reads that come too early. Kernels are configured after the sections have
 * passed, and the result is handed out as the last step.
 */
#include "region/RegionProgram.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "ops/PureOps.h"
#include "tavrin/math.h"

namespace tavrin::region {
namespace {

// Messages of the decoder's checks. An empty string means success, so none of these may be empty.
constexpr const char* kTooLong = "the program is longer than the limit";
constexpr const char* kShorterThanHeader = "the program is shorter than its header";
constexpr const char* kUnknownVersion = "the program's format version is unknown";
constexpr const char* kLoopTile = "a feedback loop's tile must be 1";
constexpr const char* kRegionTile = "the tile must be 1, 16, 32, 64 or 128";
constexpr const char* kCountRange = "a register or input count is out of range";
constexpr const char* kSections = "the section lengths do not add up to the program";
constexpr const char* kStateCount = "a feedback loop must carry between 1 and 16 states";
constexpr const char* kStateSections = "the state and outputs sections must hold one entry per state";
constexpr const char* kRegistersArena = "the vector registers exceed the arena limit";
constexpr const char* kInitOverrun = "a scalar program overruns the init section";
constexpr const char* kScalarInput = "a scalar program reads an input the region lacks";
constexpr const char* kInitCount = "the init section must hold one program per scalar register";
constexpr const char* kStateRegister = "each state must hold a register of its own";
constexpr const char* kStateValue = "a state's initial value must be zero or a finite normal number";
constexpr const char* kEntryOverrun = "a kernel entry overruns the kernels section";
constexpr const char* kTooManyKernels = "the program has more kernels than the limit";
constexpr const char* kUnknownKind = "a kernel's kind is unknown";
constexpr const char* kLoopIdentities = "a feedback loop's kernels carry no state across rebuilds";
constexpr const char* kFilePastResources = "a kernel names a file past the program's resources";
constexpr const char* kOutputCount = "a kernel must name one register for each of its outputs";
constexpr const char* kOutputRange = "a kernel's output register is out of range";
constexpr const char* kOutputsOwn = "a kernel's outputs must be registers of their own";
constexpr const char* kDelayInRegion = "a delay line runs in a region only inside a feedback loop";
constexpr const char* kDelayLength = "a delay line inside a feedback loop holds at most 8192 samples";
constexpr const char* kDelayTotal = "the loop's delay lines hold more than the state limit";
constexpr const char* kTooManyInstructions = "the program has more instructions than the limit";
constexpr const char* kInstructionOverrun = "an instruction overruns the run section";
constexpr const char* kDestinationRange = "an instruction's destination is out of range";
constexpr const char* kWritesState = "an instruction must not write a state register";
constexpr const char* kNoKernel = "a kernel instruction names no kernel";
constexpr const char* kFirstOutput = "a kernel instruction must write its kernel's first output";
constexpr const char* kReadsOwnOutput = "a kernel must not write the register it reads";
constexpr const char* kUnknownOpcode = "an instruction's opcode is unknown";
constexpr const char* kNeedsVector = "a pure instruction needs a vector operand";
constexpr const char* kBuffersArena = "the region's buffers exceed the arena limit";
constexpr const char* kRunOnce = "every kernel must run in exactly one instruction";
constexpr const char* kLoopOutput = "each output must be a vector register the program writes";
constexpr const char* kRegionOutput = "the output must be a vector register the program writes";
constexpr const char* kVectorWhereScalar = "a kernel reads a vector where it takes a scalar";
constexpr const char* kOperandTag = "an operand tag must be vector, scalar or input";
constexpr const char* kOperandRange = "an operand register is out of range";
constexpr const char* kReadBeforeWrite = "a vector register is read before it is written";

// A region's nine words end with its output register. A loop has its state count in that place and
// adds two more section lengths.
constexpr std::size_t kRegionHeader = 9;
constexpr std::size_t kLoopHeader = 11;
// These two kinds must match the rows of SampleDelay and VariableDelay in the factory's table.
constexpr std::int32_t kSampleDelayKind = 18;
constexpr std::int32_t kVariableDelayKind = 19;

// NaN and the infinities fail: every comparison with NaN is false, and floor(inf) lies outside any range.
bool wholeIn(double x, double low, double high) noexcept {
  // 3.5 fails because its floor is 3, while -0.0 passes as zero. A range whose high is below its
  // low admits nothing, which callers use for empty lists.
  return x >= low && x <= high && tavrin_floor(x) == x;
}

// Only for values already checked: converting a negative or too large double to an unsigned
// integer is undefined.
std::uint64_t whole(double x) noexcept { return static_cast<std::uint64_t>(x); }

// Reads one count and its numbers; pos moves past them.
bool readList(const std::vector<double>& words, std::uint64_t& pos, std::uint64_t end, double maxCount,
              std::uint64_t& first, std::uint64_t& count) noexcept {
  // The bound is tested first so that words[pos] is readable. With pos 10, end 13 and a count of
  // 2, first becomes 11 and pos 13.
  if (pos >= end || !wholeIn(words[pos], 0.0, maxCount)) return false;
  count = whole(words[pos]);
  first = pos + 1;
  // Comparing with the words left avoids a sum; first is at most end here, so the subtraction
  // cannot wrap.
  if (count > end - first) return false;
  pos = first + count;
  return true;
}

}  // namespace

// Sizes a line as the number of doubles times 8. The 0 for a bad length is no error signal to a
// caller summing sizes, so the decoder checks the length beforehand.
std::uint64_t delayLineBytes(std::int32_t kind, double length) noexcept {
  if (!wholeIn(length, 0.0, kDelayLineMaxSamples)) return 0;
  const std::uint64_t samples = whole(length);
  if (kind != kSampleDelayKind) return 8 * samples;
  // The ring is the smallest power of two strictly above the length: 4 samples need 8 places or 64
  // bytes, 8192 need 16384 places or 131072 bytes, and 0 still takes one place.
  std::uint64_t ring = 1;
  while (ring <= samples) ring <<= 1;
  return 8 * ring;
}

// An entry is its kind word followed by four counted lists: props, files, outputs and identities.
// The shortest one is five words, a kind and four zero counts.
bool readKernelEntry(const std::vector<double>& words, std::uint64_t pos, std::uint64_t end, KernelEntry& entry) {
  if (end > words.size() || pos >= end) return false;
  // Filled locally and copied at the end, so a failed read leaves the caller's entry as it was.
  KernelEntry read;
  read.kind = pos;
  std::uint64_t at = pos + 1;
  if (!readList(words, at, end, 16.0, read.props, read.propCount)) return false;
  // The limit of 16 files matches the fixed array of file pointers the decoder fills before
  // configuring a kernel.
  if (!readList(words, at, end, 16.0, read.files, read.fileCount)) return false;
  // At most two outputs, since the program keeps each kernel's output registers as a pair.
  if (!readList(words, at, end, 2.0, read.outputs, read.outputCount)) return false;
  if (!readList(words, at, end, 16.0, read.identities, read.identityCount)) return false;
  read.end = at;
  entry = read;
  return true;
}

// Checks the tag, then the index against the count that belongs to that tag, then, for vectors,
// the write order. The caller must have made sure that both words exist and that written has
// vectorCount entries.
std::string readOperand(const std::vector<double>& words, std::uint64_t pos, const RegionProgram& program,
                        std::uint64_t vectorCount, const std::vector<bool>& written, RegionOperand& operand) {
  const double tag = words[pos];
  std::uint64_t count = 0;
  std::int32_t tagNumber = 0;
  if (tag == 0.0) {
    tagNumber = kOperandVector;
    count = vectorCount;
  } else if (tag == 1.0) {
    tagNumber = kOperandScalar;
    count = program.scalarPrograms.size();
  } else if (tag == 2.0) {
    tagNumber = kOperandInput;
    count = program.inputCount;
  } else {
    return kOperandTag;
  }
  const double index = words[pos + 1];
  // The zero test must come first: count is unsigned, and count - 1 would wrap to a huge range.
  if (count == 0 || !wholeIn(index, 0.0, static_cast<double>(count - 1))) return kOperandRange;
  const std::uint64_t at = whole(index);
  // Scalars and inputs are not made by instructions, so only vector registers have an order to
  // respect.
  if (tagNumber == kOperandVector && !written[at]) return kReadBeforeWrite;
  operand.tag = tagNumber;
  operand.index = at;
  return {};
}

// Every early return leaves out alone, because the program is built in a local pointer. The
// registry is passed on only in the configure loop at the end, so a program with malformed
// sections never reaches it.
std::string decodeRegionProgram(const std::vector<double>& words, double sampleRate, StateRegistry& registry,
                                const std::vector<ProgramFile>& files, std::shared_ptr<RegionProgram>& out,
                                const RegionKernelFactory& factory) {
  const std::uint64_t n = words.size();

  // Header.
  if (n > kProgramMaxWords) return kTooLong;
  // Nine words are enough to read words 0 to 8; the loop's longer header is tested once the
  // version is known.
  if (n <= 8) return kShorterThanHeader;
  if (words[0] != 1.0 && words[0] != 2.0) return kUnknownVersion;
  const bool loop = words[0] == 2.0;
  const std::uint64_t header = loop ? kLoopHeader : kRegionHeader;
  if (n < header) return kShorterThanHeader;
  const double tileWord = words[1];
  if (loop) {
    if (tileWord != 1.0) return kLoopTile;
  } else if (tileWord != 1.0 && tileWord != 16.0 && tileWord != 32.0 && tileWord != 64.0 && tileWord != 128.0) {
    return kRegionTile;
  }
  // At least one vector register is required, so vectorCount - 1 in the later range checks cannot
  // wrap.
  if (!wholeIn(words[2], 0.0, 1024.0) || !wholeIn(words[3], 1.0, 4096.0) || !wholeIn(words[4], 0.0, 1024.0)) {
    return kCountRange;
  }
  const double limit = static_cast<double>(n);
  // Word 8 is left out: it is the output register of a region or the state count of a loop, not a
  // length.
  std::vector<std::size_t> lengthWords = {5, 6, 7};
  if (loop) lengthWords.insert(lengthWords.end(), {9, 10});
  std::uint64_t total = header;
  for (std::size_t w : lengthWords) {
    // Bounding each length by the whole program keeps the sum far from overflow.
    if (!wholeIn(words[w], 0.0, limit)) return kSections;
    total += whole(words[w]);
  }
  // The sum must be exact. A region with one copy instruction and empty init and kernels sections
  // is 9 + 4 = 13 words.
  if (total != n) return kSections;
  std::uint64_t stateCount = 0;
  if (loop) {
    if (!wholeIn(words[8], 1.0, 16.0)) return kStateCount;
    // Each state takes a register and a value in the states section and one register in the
    // outputs section: 3 states need lengths 6 and 3.
    if (words[9] != 2.0 * words[8] || words[10] != words[8]) return kStateSections;
    stateCount = whole(words[8]);
  }
  const std::uint64_t tile = whole(tileWord);
  const std::uint64_t vectorCount = whole(words[3]);
  // Eight bytes per sample: at tile 128, 1024 registers fill the limit exactly and 1025 are
  // refused.
  if (tile * vectorCount * 8 > kArenaLimitBytes) return kRegistersArena;

  auto program = std::make_shared<RegionProgram>();
  program->tile = tile;
  program->inputCount = whole(words[4]);
  program->feedback = loop;
  const std::uint64_t scalarCount = whole(words[2]);

  // Sections lie in the order init, run, kernels, and for loops also states and outputs.
  const std::uint64_t initEnd = header + whole(words[5]);
  const std::uint64_t runEnd = initEnd + whole(words[6]);
  const std::uint64_t kernelsEnd = runEnd + whole(words[7]);
  const std::uint64_t statesEnd = loop ? kernelsEnd + whole(words[9]) : kernelsEnd;

  // Init section.
  for (std::uint64_t pos = header; pos < initEnd;) {
    const double length = words[pos];
    // The length word itself is taken off, so the code that follows must end within the section.
    if (!wholeIn(length, 0.0, static_cast<double>(initEnd - pos - 1))) return kInitOverrun;
    SlotProgram scalar;
    const std::uint64_t first = pos + 1;
    scalar.code.assign(words.begin() + static_cast<std::ptrdiff_t>(first),
                       words.begin() + static_cast<std::ptrdiff_t>(first + whole(length)));
    std::string error = validateSlotProgram(scalar);
    if (!error.empty()) return error;
    if (scalar.inputs > program->inputCount) return kScalarInput;
    program->scalarPrograms.push_back(std::move(scalar));
    pos = first + whole(length);
  }
  // Later operand checks take the size of scalarPrograms as the scalar count, so it must agree
  // with the header.
  if (program->scalarPrograms.size() != scalarCount) return kInitCount;
  program->scalarValues.assign(scalarCount, 0.0);

  std::vector<bool> written(vectorCount, false);
  std::vector<bool> states(vectorCount, false);
  std::vector<double> initialStates;

  // State section.
  for (std::uint64_t s = 0; s < stateCount; ++s) {
    const double reg = words[kernelsEnd + 2 * s];
    const double value = words[kernelsEnd + 2 * s + 1];
    // The range test precedes the lookup, which would otherwise index past the table; the lookup
    // then refuses a register named twice.
    if (!wholeIn(reg, 0.0, static_cast<double>(vectorCount - 1)) || states[whole(reg)]) return kStateRegister;
    // Either zero passes; a subnormal such as 1e-310, an infinity or NaN does not.
    if (value != 0.0 && std::fpclassify(value) != FP_NORMAL) return kStateValue;
    states[whole(reg)] = true;
    // States hold a value before the first instruction, so the program may read them right away.
    written[whole(reg)] = true;
    program->stateRegisters.push_back(whole(reg));
    initialStates.push_back(value);
  }

  // Kernels section.
  std::vector<KernelEntry> entries;
  std::uint64_t delayBytes = 0;
  for (std::uint64_t pos = runEnd; pos < kernelsEnd;) {
    KernelEntry entry;
    if (!readKernelEntry(words, pos, kernelsEnd, entry)) return kEntryOverrun;
    if (program->kernels.size() >= kProgramMaxKernels) return kTooManyKernels;
    const double kindWord = words[entry.kind];
    // The range makes the cast below valid; which of these kinds exist is left to the factory.
    if (!wholeIn(kindWord, 0.0, 255.0)) return kUnknownKind;
    const auto kind = static_cast<std::int32_t>(kindWord);
    // Calling an empty std::function would throw, so without a factory each kind counts as
    // unknown.
    std::unique_ptr<RegionKernel> kernel = factory ? factory(kind) : nullptr;
    if (!kernel) return kUnknownKind;
    if (loop && entry.identityCount != 0) return kLoopIdentities;
    if (entry.fileCount != kernel->files()) return std::string(kKernelFilesCount);
    for (std::uint64_t f = 0; f < entry.fileCount; ++f) {
      // The empty test keeps files.size() - 1 from wrapping.
      if (files.empty() || !wholeIn(words[entry.files + f], 0.0, static_cast<double>(files.size() - 1))) {
        return kFilePastResources;
      }
    }
    if (entry.outputCount != kernel->outputs()) return kOutputCount;
    std::pair<std::uint64_t, std::uint64_t> outputs{0, 0};
    for (std::uint64_t o = 0; o < entry.outputCount; ++o) {
      const double reg = words[entry.outputs + o];
      if (!wholeIn(reg, 0.0, static_cast<double>(vectorCount - 1))) return kOutputRange;
      if (o == 0) {
        outputs.first = whole(reg);
      } else {
        if (whole(reg) == outputs.first) return kOutputsOwn;
        outputs.second = whole(reg);
      }
    }
    if (kind == kSampleDelayKind || kind == kVariableDelayKind) {
      if (!loop) return kDelayInRegion;
      // Must precede the size sum, as a bad length would count as 0 bytes there.
      if (entry.propCount != 1 || !wholeIn(words[entry.props], 0.0, kDelayLineMaxSamples)) return kDelayLength;
      delayBytes += delayLineBytes(kind, words[entry.props]);
      // Eight sample delays of 8192 samples reach the limit exactly; a further delay line with any
      // size is refused.
      if (delayBytes > kDelayLinesLimitBytes) return kDelayTotal;
    }
    // entries, kernels and kernelOutputs grow together, so one index serves all three.
    entries.push_back(entry);
    program->kernels.push_back(std::move(kernel));
    program->kernelOutputs.push_back(outputs);
    pos = entry.end;
  }

  // Run section.
  const std::size_t instructionLimit = loop ? kLoopMaxInstructions : kRegionMaxInstructions;
  // How often each kernel is run, and by which instruction. The latter is meaningful only once the
  // count is known to be 1.
  std::vector<std::uint64_t> runCounts(program->kernels.size(), 0);
  std::vector<std::uint64_t> runBy(program->kernels.size(), 0);
  for (std::uint64_t pos = initEnd; pos < runEnd;) {
    if (program->instructions.size() >= instructionLimit) return kTooManyInstructions;
    const std::uint64_t left = runEnd - pos;
    if (left < 2) return kInstructionOverrun;
    const double destWord = words[pos + 1];
    if (!wholeIn(destWord, 0.0, static_cast<double>(vectorCount - 1))) return kDestinationRange;
    RegionInstruction instruction;
    instruction.destination = whole(destWord);
    // With no instruction writing them, state registers keep one value throughout a pass, whether
    // read early or late.
    if (states[instruction.destination]) return kWritesState;
    const double opcode = words[pos];
    std::uint64_t length = 0;
    if (opcode == static_cast<double>(kOpcodeKernel)) {
      const auto kernelCount = static_cast<double>(program->kernels.size());
      // Without kernels the upper bound is -1, so no index can pass.
      if (left < 3 || !wholeIn(words[pos + 2], 0.0, kernelCount - 1.0)) return kNoKernel;
      const std::uint64_t k = whole(words[pos + 2]);
      RegionKernel& kernel = *program->kernels[k];
      const std::uint64_t inputs = kernel.inputs();
      // Opcode, destination and kernel index, then a tag and index per input: a kernel with 3
      // inputs takes 9 words.
      length = 3 + 2 * inputs;
      if (left < length) return kInstructionOverrun;
      const auto& outputs = program->kernelOutputs[k];
      const bool twoOutputs = entries[k].outputCount == 2;
      // The destination repeats what the kernel entry already says; the two must agree because the
      // common code below marks only the destination as written.
      if (outputs.first != instruction.destination) return kFirstOutput;
      if (twoOutputs && states[outputs.second]) return kWritesState;
      instruction.opcode = kOpcodeKernel;
      instruction.kernel = k;
      // Operands of all kernel runs share one flat list; the instruction keeps just its starting
      // place.
      instruction.firstOperand = program->kernelOperands.size();
      for (std::uint64_t i = 0; i < inputs; ++i) {
        RegionOperand operand;
        std::string error = readOperand(words, pos + 3 + 2 * i, *program, vectorCount, written, operand);
        if (!error.empty()) return error;
        // The written check alone would let this through when an earlier instruction had already
        // filled the register.
        if (operand.tag == kOperandVector &&
            (operand.index == outputs.first || (twoOutputs && operand.index == outputs.second))) {
          return kReadsOwnOutput;
        }
        program->kernelOperands.push_back(operand);
      }
      // Marked after the operands are read, so the kernel cannot count its own second output as
      // available input.
      if (twoOutputs) written[outputs.second] = true;
      runCounts[k] += 1;
      runBy[k] = program->instructions.size();
    } else if (opcode == static_cast<double>(kOpcodeCopy)) {
      length = 4;
      if (left < length) return kInstructionOverrun;
      instruction.opcode = kOpcodeCopy;
      std::string error = readOperand(words, pos + 2, *program, vectorCount, written, instruction.a);
      if (!error.empty()) return error;
      // Unlike the pure operations, a copy accepts a scalar as its only operand. An input counts
      // as a vector.
      instruction.shape = instruction.a.tag == kOperandScalar ? Shape::Scalar : Shape::Vector;
    } else {
      if (!wholeIn(opcode, 0.0, 63.0)) return kUnknownOpcode;
      const auto op = static_cast<std::int32_t>(opcode);
      const std::int32_t arity = pureOpArity(op);
      if (arity == 0) return kUnknownOpcode;
      const bool two = arity >= 2;
      length = two ? 6 : 4;
      if (left < length) return kInstructionOverrun;
      instruction.opcode = op;
      std::string error = readOperand(words, pos + 2, *program, vectorCount, written, instruction.a);
      // The second operand is read only if the first was accepted, so the first failure is the one
      // reported.
      if (error.empty() && two) error = readOperand(words, pos + 4, *program, vectorCount, written, instruction.b);
      if (!error.empty()) return error;
      const bool scalarA = instruction.a.tag == kOperandScalar;
      const bool scalarB = two && instruction.b.tag == kOperandScalar;
      // The shapes below have no case without a vector: a scalar alone or two scalars are refused,
      // and region inputs count as vectors.
      if (scalarA && (!two || scalarB)) return kNeedsVector;
      if (!two) {
        instruction.shape = Shape::Vector;
      } else if (scalarA) {
        instruction.shape = Shape::ScalarVector;
      } else if (scalarB) {
        instruction.shape = Shape::VectorScalar;
      } else {
        instruction.shape = Shape::VectorVector;
      }
    }
    // Comes after the operand checks: a pure instruction may overwrite a register it reads, but
    // only one that was filled earlier.
    written[instruction.destination] = true;
    program->instructions.push_back(instruction);
    pos += length;
  }

  // After the run section.
  const auto scalarOperands = static_cast<std::uint64_t>(
      std::count_if(program->kernelOperands.begin(), program->kernelOperands.end(),
                    [](const RegionOperand& operand) { return operand.tag == kOperandScalar; }));
  // Each scalar kernel operand is charged a full tile, whether or not its adapter allocates a
  // buffer. At tile 128, 1000 registers leave room for 24 such operands.
  if ((scalarOperands + vectorCount) * tile * 8 > kArenaLimitBytes) return kBuffersArena;
  for (std::uint64_t count : runCounts) {
    // Zero runs would leave runBy pointing at instruction 0 by default, and a second run would
    // advance the kernel's state twice.
    if (count != 1) return kRunOnce;
  }
  if (loop) {
    for (std::uint64_t s = 0; s < stateCount; ++s) {
      const double reg = words[statesEnd + s];
      // State registers count as written, so a loop may name one as an output.
      if (!wholeIn(reg, 0.0, static_cast<double>(vectorCount - 1)) || !written[whole(reg)]) return kLoopOutput;
      program->loopOutputs.push_back(whole(reg));
    }
  } else {
    if (!wholeIn(words[8], 0.0, static_cast<double>(vectorCount - 1)) || !written[whole(words[8])]) {
      return kRegionOutput;
    }
    program->outputRegister = whole(words[8]);
  }

  std::size_t widest = 0;
  for (std::size_t k = 0; k < program->kernels.size(); ++k) {
    RegionKernel& kernel = *program->kernels[k];
    const KernelEntry& entry = entries[k];
    // The masks come from the operands of the one instruction that runs this kernel.
    const RegionInstruction& runner = program->instructions[runBy[k]];
    std::uint32_t scalarMask = 0;
    std::uint32_t constantMask = 0;
    for (std::size_t j = 0; j < kernel.inputs(); ++j) {
      const RegionOperand& operand = program->kernelOperands[runner.firstOperand + j];
      if (operand.tag != kOperandScalar) continue;
      // Bit j stands for input j. With a vector, a scalar and a scalar whose program reads no
      // inputs, scalarMask is 6 and constantMask 4.
      scalarMask |= 1u << j;
      if (program->scalarPrograms[operand.index].inputs == 0) constantMask |= 1u << j;
    }
    // Leaves the required bits that are not scalar. Svf requires 3, so a mask of 6 leaves bit 0
    // and is refused.
    if ((kernel.requiredSlots() & ~scalarMask) != 0) return kVectorWhereScalar;
    std::array<const ProgramFile*, 16> named{};
    for (std::uint64_t f = 0; f < entry.fileCount; ++f) named[f] = &files[whole(words[entry.files + f])];
    // The config points into the caller's arrays and the local named array, so a kernel must take
    // what it needs during configure.
    KernelConfig config;
    // An empty list may start just past the last word, where indexing would be out of range, hence
    // null.
    config.props = entry.propCount ? &words[entry.props] : nullptr;
    config.propCount = entry.propCount;
    config.files = named.data();
    config.fileCount = entry.fileCount;
    config.identities = entry.identityCount ? &words[entry.identities] : nullptr;
    config.identityCount = entry.identityCount;
    std::string error = kernel.configure(config, scalarMask, tile, sampleRate, registry);
    if (!error.empty()) return error;
    program->constantMasks.push_back(constantMask);
    program->kernelOutputCounts.push_back(kernel.outputs());
    widest = std::max(widest, kernel.inputs());
  }

  // One scratch row, as wide as the kernel with the most inputs, is sized here for all kernels.
  program->kernelScalars.assign(widest, 0.0);
  program->kernelInputPointers.assign(widest, nullptr);
  // Register r occupies tile samples starting at r * tile.
  program->registerArena.assign(vectorCount * tile, 0.0);
  program->nextStates.assign(stateCount, 0.0);
  for (std::uint64_t s = 0; s < stateCount; ++s) {
    // Only loops have states and their tile is 1, so this single sample fills the whole register.
    program->registerArena[program->stateRegisters[s] * tile] = initialStates[s];
  }
  out = std::move(program);
  return {};
}

}  // namespace tavrin::region
