// The region program decoder: one small program per refusal, the limits at and past their edge, and what a
// program that decodes holds (shapes, kernel operands and masks, the config its kernels receive, states).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "region/RegionProgram.h"

namespace tavrin::region {
namespace {

// Program words are doubles, so NaN and infinity can stand wherever a count, an opcode or an
// initial value is expected. The cases below put them in those places.
constexpr double kWordNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kWordInf = std::numeric_limits<double>::infinity();

// Words of a program, assembled from its parts so that the header's lengths always match unless a case
// overrides them.
struct ProgramText {
  // The defaults describe a version 1 region. With four vector registers, r0 to r3 exist and
  // register 4 is the first one out of range in the cases below.
  double version = 1;
  double tile = 16;
  double scalars = 0;
  double vectors = 4;
  double inputs = 1;
  double output = 0;
  std::vector<std::vector<double>> init;  // scalar programs
  std::vector<double> run;
  // Whole entries laid end to end, each built by kernelEntry. A kernel instruction names its
  // kernel by its position in this list, counting from 0.
  std::vector<double> kernels;
  std::vector<double> states;   // register, initial value pairs
  std::vector<double> outputs;  // loop outputs
  double stateCount = -1;       // word 8 of a loop; -1: half of states' length

  // Flattens the scalar programs into the init section, where each is its length followed by its
  // numbers. For example {{0, 1}} becomes 2, 0, 1.
  std::vector<double> initNumbers() const {
    std::vector<double> w;
    for (const auto& p : init) {
      w.push_back(static_cast<double>(p.size()));
      w.insert(w.end(), p.begin(), p.end());
    }
    return w;
  }

  // Builds the header, then the sections in the order the header gives their lengths. Eight words
  // are common to both versions. Version 1 adds its output register for a 9-word header, while
  // version 2 adds the state count and two section lengths for an 11-word header. The indices that
  // cases overwrite by hand depend on this layout.
  std::vector<double> words() const {
    const std::vector<double> initWords = initNumbers();
    std::vector<double> w = {version,
                             tile,
                             scalars,
                             vectors,
                             inputs,
                             static_cast<double>(initWords.size()),
                             static_cast<double>(run.size()),
                             static_cast<double>(kernels.size())};
    if (version == 2) {
      w.push_back(stateCount >= 0 ? stateCount : static_cast<double>(states.size() / 2));
      w.push_back(static_cast<double>(states.size()));
      w.push_back(static_cast<double>(outputs.size()));
    } else {
      w.push_back(output);
    }
    // Nothing writes states and outputs lengths into a version 1 header, so a region must leave
    // both lists empty or its sections will not add up.
    for (const std::vector<double>* part : {&initWords, &run, &kernels, &states, &outputs}) w.insert(w.end(), part->begin(), part->end());
    return w;
  }
};

// Writes the kind and then four lists, each preceded by its count, so an empty list still takes
// one word. A two-input probe writing r1 is 100, 0, 0, 1, 1, 0: no props, no files, one output
// (register 1), no identities.
std::vector<double> kernelEntry(double kind, std::vector<double> props, std::vector<double> files,
                                std::vector<double> outputs, std::vector<double> identities = {}) {
  std::vector<double> w = {kind};
  for (const auto* list : {&props, &files, &outputs, &identities}) {
    w.push_back(static_cast<double>(list->size()));
    w.insert(w.end(), list->begin(), list->end());
  }
  return w;
}

void append(std::vector<double>& to, const std::vector<double>& words) { to.insert(to.end(), words.begin(), words.end()); }

// A kernel whose shape the test chooses; it records what configure received.
struct ProbeLog {
  std::vector<double> props;
  std::vector<std::string> fileKeys;
  std::vector<double> identities;
  std::uint32_t scalarMask = 0;
  std::size_t tile = 0;
  double sampleRate = 0;
  // Rises in the probe's constructor and falls in its destructor, so zero after a refusal means
  // that every probe built for that program was destroyed.
  int alive = 0;
};

// Running is a no-op because the tests look only at decoding: the shape the kernel reports, what
// configure is given, and how long the kernel lives. A log may be null, but one that is given must
// outlive the kernel, since the destructor writes to it.
class ProbeKernel final : public RegionKernel {
 public:
  ProbeKernel(ProbeLog* log, std::size_t inputs, std::size_t outputs, std::size_t files, std::uint32_t required)
      : log_(log), inputs_(inputs), outputs_(outputs), files_(files), required_(required) {
    if (log_) ++log_->alive;
  }
  ~ProbeKernel() override {
    if (log_) --log_->alive;
  }
  std::size_t inputs() const override { return inputs_; }
  std::size_t outputs() const override { return outputs_; }
  std::size_t files() const override { return files_; }
  // A mask with one bit per input, where a set bit marks an input that must be fed a scalar. The
  // value 1 therefore constrains input 0 alone.
  std::uint32_t requiredSlots() const override { return required_; }
  std::string configure(const KernelConfig& config, std::uint32_t scalarMask, std::size_t tile, double sampleRate,
                        StateRegistry&) override {
    // A single prop of -1 gives the tests a kernel that refuses at configure time. It returns
    // before the log is touched, so the log keeps the last configuration that succeeded.
    if (config.propCount == 1 && config.props[0] == -1.0) return "the probe refuses -1";
    if (log_) {
      // The values are copied out of the config's pointers, so the log can still be read after
      // configure returns. One log serves all probes of a decoder, and a later configure replaces
      // what an earlier one recorded.
      log_->props.assign(config.props, config.props + config.propCount);
      log_->fileKeys.clear();
      for (std::size_t i = 0; i < config.fileCount; ++i) log_->fileKeys.push_back(config.files[i]->key);
      log_->identities.assign(config.identities, config.identities + config.identityCount);
      log_->scalarMask = scalarMask;
      log_->tile = tile;
      log_->sampleRate = sampleRate;
    }
    // An empty string means the kernel accepted its configuration; other text becomes the
    // decoder's message unchanged.
    return {};
  }
  void begin(const double*, std::uint32_t, std::size_t) noexcept override {}
  void run(const double* const*, double* const*, std::size_t) noexcept override {}
  void end(std::size_t) noexcept override {}
  void reset() noexcept override {}
  void release() noexcept override {}
  const KernelReport* report() override { return nullptr; }

 private:
  ProbeLog* log_;
  std::size_t inputs_, outputs_, files_;
  std::uint32_t required_;
};

// Kinds 0..22 are the real adapters; 100..105 probes of chosen shapes.
constexpr double kProbe2In = 100;       // two inputs, one output
constexpr double kProbe2Out = 101;      // one input, two outputs
constexpr double kProbeFile = 102;      // one input, one file
constexpr double kProbeScalar = 103;    // one input that must be a scalar
constexpr double kProbe16In = 104;      // sixteen inputs

struct Decoder {
  ProbeLog log;
  StateRegistry registry;
  // Two resources, so a kernel's file indices 0 and 1 are in range and index 2 is the first that
  // is not.
  std::vector<ProgramFile> files = {{"a.wav", nullptr, 0.0}, {"b.wav", nullptr, 10.0}};
  // Declared last so that it is destroyed first: a held program's probes still decrement the log's
  // count when they go. Moving the log below this member would leave them writing to a destroyed
  // object.
  std::shared_ptr<RegionProgram> program;

  std::string decode(const std::vector<double>& words) {
    // Probe kinds start at 100, clear of the real ones, and report to this decoder's log. Other
    // kinds go to the real factory, including unknown ones such as 23, so that refusal is tested
    // against the real set of kinds.
    RegionKernelFactory factory = [this](std::int32_t kind) -> std::unique_ptr<RegionKernel> {
      switch (kind) {
        case 100: return std::make_unique<ProbeKernel>(&log, 2, 1, 0, 0);
        case 101: return std::make_unique<ProbeKernel>(&log, 1, 2, 0, 0);
        case 102: return std::make_unique<ProbeKernel>(&log, 1, 1, 1, 0);
        case 103: return std::make_unique<ProbeKernel>(&log, 1, 1, 0, 1);
        case 104: return std::make_unique<ProbeKernel>(&log, 16, 1, 0, 0);
        default: return makeRegionKernel(kind);
      }
    };
    return decodeRegionProgram(words, 48000.0, registry, files, program, factory);
  }
};

// copy input 0 into r0, output r0.
ProgramText validRegion() {
  ProgramText p;
  // An instruction is its opcode, its destination register and then operands of two words, a tag
  // and an index. Tag 0 is a vector register, 1 a scalar register and 2 an input, so this reads:
  // copy (64) into r0 from input 0.
  p.run = {64, 0, 2, 0};
  return p;
}

// One state on r0 fed back through r1 = r0 + input 0.
ProgramText validLoop() {
  ProgramText p;
  p.version = 2;
  p.tile = 1;
  // Opcode 2 adds its two operands. The instruction reads the state r0 but writes r1, because a
  // state register may not be written; the loop output r1 supplies the next value of the state.
  p.run = {2, 1, 0, 0, 2, 0};
  p.states = {0, 0.5};
  p.outputs = {1};
  return p;
}

// A program of exactly n words that decodes: one copy, the rest filled with constant scalar programs.
std::vector<double> regionOfLength(std::size_t n) {
  // Fills the space left after the 9 header words and the 4-word copy. A filler program takes 3 +
  // 4m words, length word included, and at most 511. For 65,536 words, 65,523 remain: 128 programs
  // of 511 leave 115, which one program of 114 numbers plus its length word uses up exactly.
  ProgramText p = validRegion();
  std::size_t left = n - 9 - p.run.size();
  while (left > 0) {
    // push 1, then (push 1, add 2) repeated: 2 + 4m numbers, plus the length word.
    const std::size_t numbers = std::min<std::size_t>(510, ((left - 1 - 2) / 4) * 4 + 2);
    std::vector<double> code = {0, 1};
    while (code.size() < numbers) append(code, {0, 1, 2, 2});
    p.init.push_back(code);
    left -= numbers + 1;
    if (left > 0 && left < 3) {  // too short for another program: grow this one instead
      ADD_FAILURE() << "filler cannot reach " << n;
      break;
    }
  }
  // The init section must hold one program per scalar register, so the register count follows the
  // number of fillers.
  p.scalars = static_cast<double>(p.init.size());
  return p.words();
}

struct RefusalCase {
  const char* name;
  std::vector<double> words;
  std::string message;  // empty: decodes
};

// Most cases take a valid region or loop and change one thing, so that a single rule decides the
// message. Where a program breaks several rules, the expected message also fixes which check comes
// first. Pairs on either side of a limit show that the last permitted value still decodes.
std::vector<RefusalCase> refusalCases() {
  std::vector<RefusalCase> cases;
  auto add = [&](const char* name, std::vector<double> words, std::string message) {
    cases.push_back({name, std::move(words), std::move(message)});
  };
  const std::string kShort = "the program is shorter than its header";
  const std::string kSections = "the section lengths do not add up to the program";
  const std::string kCounts = "a register or input count is out of range";
  const std::string kOverrun = "an instruction overruns the run section";
  const std::string kUnknownOp = "an instruction's opcode is unknown";
  const std::string kRange = "an operand register is out of range";
  const std::string kNeedsVector = "a pure instruction needs a vector operand";
  const std::string kEntry = "a kernel entry overruns the kernels section";
  const std::string kDelay = "a delay line inside a feedback loop holds at most 8192 samples";
  const std::string kOnce = "every kernel must run in exactly one instruction";
  const std::string kState = "an instruction must not write a state register";

  add("valid region", validRegion().words(), "");
  add("valid loop", validLoop().words(), "");

  // Header.
  add("65,536 words", regionOfLength(65536), "");
  {
    auto w = regionOfLength(65536);
    // The extra word also makes the section lengths wrong, so this case requires the total length
    // to be checked before the sections.
    w.push_back(0);
    add("65,537 words", w, "the program is longer than the limit");
  }
  add("empty", {}, kShort);
  add("8 words", {1, 16, 0, 1, 0, 0, 0, 0}, kShort);
  // Nine words would be a full header for version 1, but version 2 needs eleven. The length check
  // therefore has to depend on the first word.
  add("9 words starting with 2", {2, 1, 0, 1, 0, 0, 0, 0, 1}, kShort);
  add("10 words starting with 2", {2, 1, 0, 1, 0, 0, 0, 0, 1, 2}, kShort);
  {
    auto w = validRegion().words();
    w[0] = 3;
    add("version 3", w, "the program's format version is unknown");
  }
  {
    auto p = validLoop();
    p.tile = 16;
    add("loop with tile 16", p.words(), "a feedback loop's tile must be 1");
  }
  for (double tile : {0.0, 17.0, 256.0, std::nan("")}) {
    auto p = validRegion();
    p.tile = tile;
    add("region tile outside the list", p.words(), "the tile must be 1, 16, 32, 64 or 128");
  }
  // Words 2, 3 and 4 count the scalar registers, vector registers and inputs. A region may have no
  // scalars or inputs, but zero vector registers are refused, so the low value tried is 0 for word
  // 3 and -1 for the others.
  for (int word : {2, 3, 4}) {
    for (double value : {word == 3 ? 0.0 : -1.0, word == 3 ? 4097.0 : 1025.0, 1024.5, kWordInf}) {
      auto w = validRegion().words();
      w[static_cast<std::size_t>(word)] = value;
      add("count out of range", w, kCounts);
    }
  }
  {
    auto p = validRegion();
    // 1,024 registers x 128 samples x 8 bytes is 1,048,576 bytes, exactly 1 MiB, and decodes. One
    // more register adds 1,024 bytes and is refused, although 1,025 is within the range allowed
    // for the count itself.
    p.tile = 128;
    p.vectors = 1024;
    add("tile 128, 1,024 registers", p.words(), "");
    p.vectors = 1025;
    add("tile 128, 1,025 registers", p.words(), "the vector registers exceed the arena limit");
  }
  {
    auto w = validRegion().words();
    // The run length now says 3 while 4 words follow the header, which leaves one word belonging
    // to no section.
    w[6] -= 1;
    add("sections one word short", w, kSections);
    w = validRegion().words();
    w[5] = 0.5;
    add("section length not whole", w, kSections);
    w = validRegion().words();
    w[7] = 1e9;
    add("section length past the program", w, kSections);
    w = validLoop().words();
    w[10] = kWordNaN;
    add("loop outputs length NaN", w, kSections);
  }
  {
    auto p = validLoop();
    p.stateCount = 0;
    p.states = {};
    p.outputs = {};
    add("loop with no states", p.words(), "a feedback loop must carry between 1 and 16 states");
    p = validLoop();
    // The header length words match these lists, so the sections add up. Only the comparison with
    // the state count, one state against two outputs, can refuse the program.
    p.outputs = {1, 1};
    p.stateCount = 1;
    add("outputs section not one per state", p.words(), "the state and outputs sections must hold one entry per state");
  }

  // Init section.
  {
    auto p = validRegion();
    p.scalars = 1;
    p.init = {{0, 1}};
    auto w = p.words();
    // Word 9 is the first after the header and holds the scalar program's length. Only two numbers
    // follow it in the init section.
    w[9] = 5;  // announces more numbers than remain
    add("init length overruns", w, "a scalar program overruns the init section");
    p.scalars = 2;
    add("fewer programs than scalar registers", p.words(), "the init section must hold one program per scalar register");
    p.scalars = 1;
    p.init = {{0, 1, 0}};
    add("slot program message unchanged", p.words(), "program must hold (opcode, argument) pairs");
    p.inputs = 3;
    // In a scalar program opcode 1 reads the input named by its argument. With 3 inputs the
    // arguments 0 to 2 are in range.
    p.init = {{1, 3}};
    add("scalar program reads input 3 of 3", p.words(), "a scalar program reads an input the region lacks");
    p.init = {{1, 2}};
    add("scalar program reads input 2 of 3", p.words(), "");
  }

  // State section.
  {
    auto p = validLoop();
    // This is the smallest positive subnormal double: finite and not zero, but not normal either.
    // Negative zero, tried below, counts as zero and is accepted.
    p.states = {0, 5e-324};
    add("state 5e-324", p.words(), "a state's initial value must be zero or a finite normal number");
    for (double bad : {kWordNaN, kWordInf, -kWordInf}) {
      p.states = {0, bad};
      add("state not finite", p.words(), "a state's initial value must be zero or a finite normal number");
    }
    p.states = {0, -0.0};
    add("state -0.0", p.words(), "");
    p.states = {0, 1, 0, 2};
    // A second output keeps the list at one per state, so the shared register r0 is what gets
    // refused.
    p.outputs = {1, 1};
    add("two states on one register", p.words(), "each state must hold a register of its own");
    p.states = {4, 1};
    p.outputs = {1};
    add("state register out of range", p.words(), "each state must hold a register of its own");
  }

  // Operands.
  {
    auto p = validRegion();
    p.inputs = 3;
    p.run = {64, 0, 2, 3};
    add("input 3 of 3", p.words(), kRange);
    p.run = {64, 0, 2, 2};
    add("input 2 of 3", p.words(), "");
    p.run = {64, 0, 1, 0};
    add("tag 1 with no scalars", p.words(), kRange);
    p.run = {64, 0, 3, 0};
    add("tag 3", p.words(), "an operand tag must be vector, scalar or input");
    p.run = {64, 0, 0.5, 0};
    add("tag 0.5", p.words(), "an operand tag must be vector, scalar or input");
    // Here r1 is written, but only by the second instruction. Writes count in run order, so one
    // further down does not make an earlier read legal.
    p.run = {64, 0, 0, 1, 64, 1, 2, 0};
    add("read before a later write", p.words(), "a vector register is read before it is written");
    p.run = {64, 0, 0, 0};
    add("read own destination unwritten", p.words(), "a vector register is read before it is written");
    p.run = {64, 1, 2, 0, 64, 0, 0, 1};
    add("read after write", p.words(), "");
    auto loop = validLoop();
    // A state register holds its initial value from the start, so it counts as written before the
    // first instruction.
    loop.run = {64, 1, 0, 0};
    add("loop reads its state before any write", loop.words(), "");
  }

  // Instructions.
  for (double op : {42.0, 63.0, 1.0, 0.0, 64.5, -1.0, 66.0, kWordNaN}) {
    auto p = validRegion();
    // The run holds enough words for a two-operand instruction, so the refusal cannot come from a
    // lack of words.
    p.run = {op, 0, 2, 0, 2, 0};
    add("opcode unknown", p.words(), kUnknownOp);
  }
  {
    auto p = validRegion();
    p.scalars = 2;
    p.init = {{0, 1}, {0, 2}};
    // An input counts as a vector operand, which is why scalar with input passes further down
    // while two scalars do not. A copy is exempt from this rule and may take a scalar, filling its
    // destination.
    p.run = {2, 0, 1, 0, 1, 1};
    add("two scalar operands", p.words(), kNeedsVector);
    p.run = {16, 0, 1, 0};
    add("one scalar operand", p.words(), kNeedsVector);
    p.run = {2, 0, 1, 0, 2, 0};
    add("scalar then input", p.words(), "");
    p.run = {2, 0, 2, 0};
    add("two-operand op cut short", p.words(), kOverrun);
    p.run = {16, 0, 2};
    add("one-operand op cut short", p.words(), kOverrun);
    p.run = {64, 0, 2};
    add("copy cut short", p.words(), kOverrun);
    p.run = {64};
    add("one word left", p.words(), kOverrun);
    p.run = {64, 4, 2, 0};
    add("destination out of range", p.words(), "an instruction's destination is out of range");
    p.run = {64, 0.5, 2, 0};
    add("destination not whole", p.words(), "an instruction's destination is out of range");
    auto loop = validLoop();
    loop.run = {64, 0, 2, 0};
    add("write to a state", loop.words(), kState);
  }
  {
    auto p = validRegion();
    p.run.clear();
    // These take 16,384 words, far below the 65,536 limit on the program, so the next instruction
    // trips the instruction limit alone. A loop gets a smaller allowance of 1,024.
    for (int i = 0; i < 4096; ++i) append(p.run, {64, 0, 2, 0});
    add("4,096 instructions", p.words(), "");
    append(p.run, {64, 0, 2, 0});
    add("4,097th instruction", p.words(), "the program has more instructions than the limit");
    auto loop = validLoop();
    loop.run.clear();
    for (int i = 0; i < 1024; ++i) append(loop.run, {64, 1, 0, 0});
    add("loop of 1,024 instructions", loop.words(), "");
    append(loop.run, {64, 1, 0, 0});
    add("loop's 1,025th instruction", loop.words(), "the program has more instructions than the limit");
  }

  // Kernels.
  {
    auto p = validRegion();
    p.kernels = kernelEntry(18, {4}, {}, {1});
    // A kernel instruction is 65, the destination, the kernel index and then one operand for each
    // input. Here kernel 0 reads r0, which the copy has just written, into r1.
    p.run = {64, 0, 2, 0, 65, 1, 0, 0, 0};
    add("delay line in a region", p.words(), "a delay line runs in a region only inside a feedback loop");
    p.kernels = kernelEntry(19, {4}, {}, {1});
    add("variable delay in a region", p.words(), "a delay line runs in a region only inside a feedback loop");

    auto loop = validLoop();
    loop.vectors = 12;
    loop.kernels = kernelEntry(18, {8192}, {}, {2});
    loop.run = {65, 2, 0, 0, 0, 2, 1, 0, 0, 2, 0};
    add("loop delay of 8,192", loop.words(), "");
    loop.kernels = kernelEntry(18, {8193}, {}, {2});
    add("loop delay of 8,193", loop.words(), kDelay);
    loop.kernels = kernelEntry(18, {4, 5}, {}, {2});
    add("delay with two props", loop.words(), kDelay);
    loop.kernels = kernelEntry(19, {2.5}, {}, {2});
    add("delay length not whole", loop.words(), kDelay);

    // A line of 8,192 samples takes 131,072 bytes (see DelayLineBytes), so eight fill 1 MiB
    // exactly and a ninth goes over. Each line is within its own length limit, so only the sum can
    // refuse them.
    for (int lines : {8, 9}) {
      auto l = validLoop();
      l.vectors = 12;
      l.kernels.clear();
      l.run.clear();
      for (int k = 0; k < lines; ++k) {
        // Every line reads r0 and writes a register of its own from r2 upward. Nine lines reach
        // r10, which is why twelve registers are declared; r1 stays free for the loop's add.
        append(l.kernels, kernelEntry(18, {8192}, {}, {static_cast<double>(2 + k)}));
        append(l.run, {65, static_cast<double>(2 + k), static_cast<double>(k), 0, 0});
      }
      append(l.run, {2, 1, 0, 0, 2, 0});
      add(lines == 8 ? "eight lines of 8,192" : "nine lines of 8,192", l.words(),
          lines == 8 ? "" : "the loop's delay lines hold more than the state limit");
    }
  }
  {
    // r1 = probe(input 0, input 0), with the probe's entry varied.
    auto with = [](std::vector<double> entry, std::vector<double> run = {65, 1, 0, 2, 0, 2, 0, 64, 0, 0, 1}) {
      auto p = validRegion();
      p.kernels = std::move(entry);
      p.run = std::move(run);
      return p.words();
    };
    add("probe runs", with(kernelEntry(kProbe2In, {}, {}, {1})), "");
    auto entry = kernelEntry(kProbe2In, {}, {}, {1});
    entry.pop_back();
    entry.pop_back();  // output list and identity count gone
    entry.push_back(1);
    add("identity count missing", with(entry), kEntry);
    std::vector<double> props(17, 0.0);
    add("17 props", with(kernelEntry(kProbe2In, props, {}, {1})), kEntry);
    add("16 props", with(kernelEntry(kProbe2In, std::vector<double>(16, 0.0), {}, {1})), "");
    entry = kernelEntry(kProbe2In, {}, {}, {1});
    // Word 1 of an entry is the prop count. Only four words follow it, so five props cannot fit in
    // the section.
    entry[1] = 5;  // announces props that run past the section
    add("props past the section", with(entry), kEntry);
    entry = kernelEntry(kProbe2In, {}, {}, {1});
    entry[1] = 0.5;
    add("prop count not whole", with(entry), kEntry);
    add("outputs count 3", with(kernelEntry(kProbe2In, {}, {}, {1, 2, 3})), kEntry);
    add("kind 23", with(kernelEntry(23, {}, {}, {1})), "a kernel's kind is unknown");
    add("kind 255", with(kernelEntry(255, {}, {}, {1})), "a kernel's kind is unknown");
    add("kind 2.5", with(kernelEntry(2.5, {}, {}, {1})), "a kernel's kind is unknown");
    add("files missing", with(kernelEntry(kProbeFile, {}, {}, {1}), {65, 1, 0, 2, 0, 64, 0, 0, 1}),
        "a kernel must name every file it reads");
    add("a file past the resources", with(kernelEntry(kProbeFile, {}, {2}, {1}), {65, 1, 0, 2, 0, 64, 0, 0, 1}),
        "a kernel names a file past the program's resources");
    add("file index 1 of 2", with(kernelEntry(kProbeFile, {}, {1}, {1}), {65, 1, 0, 2, 0, 64, 0, 0, 1}), "");
    add("no output named", with(kernelEntry(kProbe2In, {}, {}, {})), "a kernel must name one register for each of its outputs");
    add("output register out of range", with(kernelEntry(kProbe2In, {}, {}, {4})), "a kernel's output register is out of range");
    add("second output equals first", with(kernelEntry(kProbe2Out, {}, {}, {1, 1}), {65, 1, 0, 2, 0, 64, 0, 0, 1}),
        "a kernel's outputs must be registers of their own");
    // Only the first output appears in the instruction, yet the copy may read r2 afterwards:
    // running a kernel marks all its outputs as written.
    add("two outputs, second read later", with(kernelEntry(kProbe2Out, {}, {}, {1, 2}), {65, 1, 0, 2, 0, 64, 0, 0, 2}), "");
    add("kernel index past the kernels", with(kernelEntry(kProbe2In, {}, {}, {1}), {65, 1, 1, 2, 0, 2, 0, 64, 0, 0, 1}),
        "a kernel instruction names no kernel");
    add("kernel instruction cut before its index", with(kernelEntry(kProbe2In, {}, {}, {1}), {65, 1}),
        "a kernel instruction names no kernel");
    add("kernel operands cut short", with(kernelEntry(kProbe2In, {}, {}, {1}), {65, 1, 0, 2, 0, 2}), kOverrun);
    add("kernel writes another register", with(kernelEntry(kProbe2In, {}, {}, {1}), {65, 2, 0, 2, 0, 2, 0, 64, 0, 0, 2}),
        "a kernel instruction must write its kernel's first output");
    // A copy writes r1 first, so reading it is legal in itself and the refusal comes from the
    // kernel using r1 as both operand and output. The next case does the same with a second
    // output, which the instruction does not name.
    add("kernel reads its output", with(kernelEntry(kProbe2In, {}, {}, {1}), {64, 1, 2, 0, 65, 1, 0, 2, 0, 0, 1, 64, 0, 0, 1}),
        "a kernel must not write the register it reads");
    add("kernel reads its second output",
        with(kernelEntry(kProbe2Out, {}, {}, {1, 2}), {64, 2, 2, 0, 65, 1, 0, 0, 2, 64, 0, 0, 1}),
        "a kernel must not write the register it reads");
    add("kernel never runs", with(kernelEntry(kProbe2In, {}, {}, {1}), {64, 0, 2, 0}), kOnce);
    add("kernel runs twice",
        with(kernelEntry(kProbe2In, {}, {}, {1}), {65, 1, 0, 2, 0, 2, 0, 65, 1, 0, 2, 0, 2, 0, 64, 0, 0, 1}), kOnce);
    // An input is a vector operand, and this probe demands a scalar in its first slot.
    add("required scalar fed a vector", with(kernelEntry(kProbeScalar, {}, {}, {1}), {65, 1, 0, 2, 0, 64, 0, 0, 1}),
        "a kernel reads a vector where it takes a scalar");
    add("configure's message unchanged", with(kernelEntry(kProbe2In, {-1}, {}, {1})), "the probe refuses -1");

    auto loop = validLoop();
    loop.vectors = 4;
    // The instruction's own destination is r2, which is allowed. The state r0 is named only in the
    // kernel's output list, so the rule against writing states has to cover that list as well.
    loop.kernels = kernelEntry(kProbe2Out, {}, {}, {2, 0});
    loop.run = {65, 2, 0, 2, 0, 2, 1, 0, 0, 2, 0};
    add("kernel's second output is a state", loop.words(), kState);
    loop.kernels = kernelEntry(kProbe2In, {}, {}, {2}, {7});
    loop.run = {65, 2, 0, 2, 0, 2, 0, 2, 1, 0, 0, 2, 0};
    add("loop kernel with identities", loop.words(), "a feedback loop's kernels carry no state across rebuilds");
  }
  {
    auto p = validRegion();
    p.run.clear();
    // None of these kernels is ever run, so the expected message also requires the kernel limit to
    // be checked before the rule that each one runs once.
    for (int k = 0; k < 257; ++k) {
      append(p.kernels, kernelEntry(kProbe2In, {}, {}, {1}));
    }
    p.run = {64, 0, 2, 0};
    add("257th kernel", p.words(), "the program has more kernels than the limit");
  }
  {
    // (scalar operands + registers) x tile x 8 over 1 MiB: 1,024 registers of 128 fill it already.
    auto p = validRegion();
    p.tile = 128;
    p.vectors = 1024;
    p.scalars = 1;
    p.init = {{0, 1}};
    p.kernels = kernelEntry(kProbe2In, {}, {}, {1});
    // A scalar fed to a kernel needs a buffer of one tile, giving (1 + 1,024) x 128 x 8 =
    // 1,049,600 bytes, 1,024 over the limit. The vector operands in the second run need no such
    // buffer.
    p.run = {65, 1, 0, 1, 0, 2, 0, 64, 0, 0, 1};
    add("one scalar operand past the arena", p.words(), "the region's buffers exceed the arena limit");
    p.run = {65, 1, 0, 2, 0, 2, 0, 64, 0, 0, 1};
    add("vector operands fit the arena", p.words(), "");
  }

  // Outputs.
  {
    auto p = validRegion();
    p.output = 1;
    add("region output unwritten", p.words(), "the output must be a vector register the program writes");
    p.output = 4;
    add("region output out of range", p.words(), "the output must be a vector register the program writes");
    auto loop = validLoop();
    // A state register has a value without being written by an instruction, so it may also serve
    // as the loop output.
    loop.outputs = {0};
    add("loop output is its state", loop.words(), "");
    loop.outputs = {2};
    add("loop output unwritten", loop.words(), "each output must be a vector register the program writes");
    loop.outputs = {-1};
    add("loop output out of range", loop.words(), "each output must be a vector register the program writes");
  }
  return cases;
}

TEST(RegionProgramDecoder, EachProgramGetsItsMessage) {
  for (const auto& c : refusalCases()) {
    // A new decoder for each case starts with no program, so a non-null one afterwards can only
    // come from this decode.
    Decoder decoder;
    const std::string message = decoder.decode(c.words);
    EXPECT_EQ(message, c.message) << c.name;
    EXPECT_EQ(decoder.program != nullptr, c.message.empty()) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(decoder.log.alive, 0) << c.name << ": kernels of a refused program outlive it";
    }
  }
}

TEST(RegionProgramDecoder, RefusalLeavesTheHeldProgramAndFreesItsKernels) {
  Decoder decoder;
  ASSERT_EQ(decoder.decode(validRegion().words()), "");
  const auto held = decoder.program;
  auto p = validRegion();
  // The first probe accepts its configuration and the second refuses, so decoding fails with
  // kernels already built. The program held from before contains no probes, so the count must fall
  // back to exactly zero.
  p.kernels = kernelEntry(kProbe2In, {}, {}, {1});
  append(p.kernels, kernelEntry(kProbe2In, {-1}, {}, {2}));
  p.run = {65, 1, 0, 2, 0, 2, 0, 65, 2, 1, 2, 0, 2, 0, 64, 0, 0, 1};
  EXPECT_EQ(decoder.decode(p.words()), "the probe refuses -1");
  EXPECT_EQ(decoder.program, held);
  EXPECT_EQ(decoder.log.alive, 0);
}

TEST(RegionProgramDecoder, DecodedRegionHoldsShapesOperandsAndMasks) {
  Decoder decoder;
  auto p = validRegion();
  p.tile = 32;
  p.vectors = 6;
  p.inputs = 2;
  p.scalars = 2;
  p.init = {{0, 0.25}, {1, 1}};  // r0 constant, r1 reads input 1
  p.kernels = kernelEntry(kProbe16In, {3, 4}, {}, {5}, {11, 12});
  // The entry order is deliberately the reverse of the run order: kernel 1 runs before kernel 0.
  // This shows that instructions keep the kernel index while operands are stored as the
  // instructions come.
  append(p.kernels, kernelEntry(kProbeFile, {}, {1}, {4}));
  p.run = {2, 0, 2, 0, 2, 1,   // r0 = in0 + in1       VectorVector
           4, 1, 0, 0, 1, 0,   // r1 = r0 * s0          VectorScalar
           5, 2, 1, 1, 0, 1,   // r2 = s1 / r1          ScalarVector
           16, 3, 2, 1,        // r3 = abs(in1)         Vector
           64, 3, 1, 1,        // r3 = s1               Scalar (fill)
           65, 4, 1, 0, 3};    // r4 = file probe(r3)
  append(p.run, {65, 5, 0});
  // Slots 0, 3, 6, 9, 12 and 15 take scalars, alternating between s0 and s1, and the other ten
  // read r2.
  for (int j = 0; j < 16; ++j) append(p.run, j % 3 == 0 ? std::vector<double>{1, static_cast<double>(j % 2)}
                                                        : std::vector<double>{0, 2});
  p.output = 5;
  ASSERT_EQ(decoder.decode(p.words()), "");
  const RegionProgram& program = *decoder.program;
  EXPECT_EQ(program.tile, 32u);
  EXPECT_EQ(program.inputCount, 2u);
  EXPECT_EQ(program.outputRegister, 5u);
  EXPECT_FALSE(program.feedback);
  ASSERT_EQ(program.instructions.size(), 7u);
  const Shape shapes[] = {Shape::VectorVector, Shape::VectorScalar, Shape::ScalarVector, Shape::Vector,
                          Shape::Scalar,       Shape::Vector,       Shape::Vector};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(program.instructions[i].shape, shapes[i]) << i;
  EXPECT_EQ(program.instructions[2].a.tag, kOperandScalar);
  EXPECT_EQ(program.instructions[2].a.index, 1u);
  EXPECT_EQ(program.instructions[2].b.index, 1u);
  EXPECT_EQ(program.instructions[5].kernel, 1u);
  // Operands lie in one shared list in run order. The file probe runs first and takes place 0, and
  // the sixteen-input probe takes places 1 to 16, for 17 in all.
  EXPECT_EQ(program.instructions[5].firstOperand, 0u);
  EXPECT_EQ(program.instructions[6].kernel, 0u);
  EXPECT_EQ(program.instructions[6].firstOperand, 1u);
  ASSERT_EQ(program.kernelOperands.size(), 17u);
  // Scalar operands at j = 0, 3, ..., 15; those on s0 (even j) are constant.
  std::uint32_t constantMask = 0;
  for (int j = 0; j < 16; j += 3) {
    // Of the scalar slots, 0, 6 and 12 read the constant s0, giving 1 + 64 + 4,096 = 4,161. Slots
    // 3, 9 and 15 read s1, which depends on an input, so they stay out of the mask.
    if (j % 2 == 0) constantMask |= 1u << j;
  }
  ASSERT_EQ(program.constantMasks.size(), 2u);
  EXPECT_EQ(program.constantMasks[0], constantMask);
  EXPECT_EQ(program.constantMasks[1], 0u);
  EXPECT_EQ(program.kernelOutputs[0].first, 5u);
  EXPECT_EQ(program.kernelOutputCounts, (std::vector<std::uint64_t>{1, 1}));
  // Sixteen is the input count of the widest kernel, not the 17 operands of both kernels together.
  EXPECT_EQ(program.kernelScalars.size(), 16u);
  EXPECT_EQ(program.kernelInputPointers.size(), 16u);
  EXPECT_EQ(program.registerArena.size(), 6u * 32u);
  // Decoding leaves the scalar registers at zero, even s0, whose program yields the constant 0.25.
  EXPECT_EQ(program.scalarValues, (std::vector<double>{0, 0}));
  // The last kernel configured is the file probe: its file is the second resource, its mask empty.
  EXPECT_EQ(decoder.log.fileKeys, (std::vector<std::string>{"b.wav"}));
  EXPECT_EQ(decoder.log.scalarMask, 0u);
  EXPECT_EQ(decoder.log.tile, 32u);
  EXPECT_EQ(decoder.log.sampleRate, 48000.0);
  EXPECT_EQ(decoder.log.alive, 2);
  decoder.program.reset();
  EXPECT_EQ(decoder.log.alive, 0);
}

TEST(RegionProgramDecoder, ProbeSeesPropsIdentitiesAndScalarMask) {
  Decoder decoder;
  auto p = validRegion();
  p.scalars = 1;
  p.init = {{1, 0}};
  p.kernels = kernelEntry(kProbe2In, {3, -0.5}, {}, {1}, {11, 12});
  // The second operand is scalar 0, so bit 1 of the scalar mask is set, which makes its value 2.
  p.run = {65, 1, 0, 2, 0, 1, 0, 64, 0, 0, 1};
  ASSERT_EQ(decoder.decode(p.words()), "");
  EXPECT_EQ(decoder.log.props, (std::vector<double>{3, -0.5}));
  EXPECT_EQ(decoder.log.identities, (std::vector<double>{11, 12}));
  EXPECT_EQ(decoder.log.scalarMask, 2u);
  EXPECT_EQ(decoder.program->constantMasks[0], 0u);  // the scalar reads an input
}

TEST(RegionProgramDecoder, LoopStartsFromItsStates) {
  Decoder decoder;
  auto p = validLoop();
  p.vectors = 5;
  // The states are listed as r3 and then r0, out of register order, to show that the decoder keeps
  // the program's order and does not sort them.
  p.states = {3, -0.0, 0, 2.5};
  p.outputs = {1, 3};
  p.run = {2, 1, 0, 0, 0, 3};
  ASSERT_EQ(decoder.decode(p.words()), "");
  const RegionProgram& program = *decoder.program;
  EXPECT_TRUE(program.feedback);
  EXPECT_EQ(program.tile, 1u);
  EXPECT_EQ(program.stateRegisters, (std::vector<std::uint64_t>{3, 0}));
  EXPECT_EQ(program.loopOutputs, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(program.nextStates.size(), 2u);
  ASSERT_EQ(program.registerArena.size(), 5u);
  // With a tile of 1 each register takes one sample, so a register's number is also its index in
  // the arena.
  EXPECT_EQ(program.registerArena[0], 2.5);
  // Negative zero compares equal to zero, so an equality check would not notice a lost sign.
  EXPECT_TRUE(std::signbit(program.registerArena[3]));
}

TEST(RegionProgramDecoder, ReadKernelEntryFindsItsLists) {
  // One kind followed by four counted lists: props 0.5 and 0.25, file 9, output 3, identities 4
  // and 5.
  const std::vector<double> words = {7, 2, 0.5, 0.25, 1, 9, 1, 3, 2, 4, 5};
  KernelEntry entry;
  ASSERT_TRUE(readKernelEntry(words, 0, words.size(), entry));
  // The entry stores positions in the words rather than the values there: the kind is found at
  // index 0, though its value is 7. The end is one past the last identity, where a following entry
  // would begin.
  EXPECT_EQ(entry.kind, 0u);
  EXPECT_EQ(entry.props, 2u);
  EXPECT_EQ(entry.propCount, 2u);
  EXPECT_EQ(entry.files, 5u);
  EXPECT_EQ(entry.fileCount, 1u);
  EXPECT_EQ(entry.outputs, 7u);
  EXPECT_EQ(entry.outputCount, 1u);
  EXPECT_EQ(entry.identities, 9u);
  EXPECT_EQ(entry.identityCount, 2u);
  EXPECT_EQ(entry.end, 11u);
  // The same entry inside a shorter section fails, whichever list is cut.
  for (std::uint64_t end = 1; end < words.size(); ++end) {
    EXPECT_FALSE(readKernelEntry(words, 0, end, entry)) << end;
  }
}

TEST(RegionProgramDecoder, DelayLineBytes) {
  struct Row {
    std::int32_t kind;
    double length;
    std::uint64_t bytes;
  };
  // Kind 18 takes 8 bytes for each sample of the smallest power of two that holds length + 1: 7
  // needs 8 samples or 64 bytes, 8 needs 16 or 128, and 8,192 needs 16,384 or 131,072. Kind 19
  // takes 8 bytes per sample with no rounding. A length that is negative, fractional, NaN or over
  // 8,192 gives 0, the same result as a kind 19 line of length 0.
  const Row rows[] = {{18, 0, 8},       {18, 7, 64},        {18, 8, 128},       {18, 8192, 131072},
                      {18, 8191, 65536}, {19, 8192, 65536},  {19, 0, 0},         {19, 3, 24},
                      {18, 8193, 0},    {18, -1, 0},        {18, 2.5, 0},       {19, kWordNaN, 0}};
  for (const Row& r : rows) EXPECT_EQ(delayLineBytes(r.kind, r.length), r.bytes) << r.kind << " " << r.length;
}

}  // namespace
}  // namespace tavrin::region
