// The region and feedback nodes driven block by block as the runtime drives them: reports, silence on
// refusal, tiles, the loop's per-sample states, output channels and the hand-over of programs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ops/PureOps.h"
#include "region/ProgramNode.h"

namespace tavrin::region {
namespace {

namespace js = elem::js;

// Builds programs as flat arrays of numbers, hands them to a node as its program property and
// compares the rendered samples and error messages with worked-out values. NodeRig ties the steps
// together: setting a property decodes at once, render plays one block as the audio side would,
// and drain runs processEvents. Draining does more than collect messages, since it also moves a
// staged program into the queue and destroys programs the audio side has let go. The order of set,
// render and drain is therefore part of what the tests check.
constexpr double kNodeRate = 48000.0;
constexpr int kNodeBlock = 128;

js::Value numberArray(const std::vector<double>& words) {
  js::Array array;
  for (double w : words) array.emplace_back(w);
  return js::Value(std::move(array));
}

// Header + sections of a region (tile, scalars, vectors, inputs, output) or a loop.
std::vector<double> regionWords(double tile, double vectors, double inputs, double output,
                                const std::vector<std::vector<double>>& scalars, const std::vector<double>& run) {
  // Each scalar program is stored behind its own length, so {{0, 3}} becomes 2, 0, 3 and the init
  // section counts three words, not one program.
  std::vector<double> init;
  for (const auto& p : scalars) {
    init.push_back(static_cast<double>(p.size()));
    init.insert(init.end(), p.begin(), p.end());
  }
  // The counts tell where each section ends, so they have to match what is appended below, in the
  // same order. The 0 is the length of the kernel section, which these programs leave out.
  // constantRegion(3) gives 1, 16, 1, 1, 0, 3, 4, 0, 0, then 2, 0, 3, then 64, 0, 1, 0.
  std::vector<double> w = {1, tile, static_cast<double>(scalars.size()), vectors, inputs,
                           static_cast<double>(init.size()), static_cast<double>(run.size()), 0, output};
  w.insert(w.end(), init.begin(), init.end());
  w.insert(w.end(), run.begin(), run.end());
  return w;
}

std::vector<double> loopWords(double vectors, double inputs, const std::vector<std::vector<double>>& scalars,
                              const std::vector<double>& run, const std::vector<double>& states,
                              const std::vector<double>& outputs) {
  std::vector<double> init;
  for (const auto& p : scalars) {
    init.push_back(static_cast<double>(p.size()));
    init.insert(init.end(), p.begin(), p.end());
  }
  // A loop has two more header words than a region. The ninth is the number of states and is
  // filled from outputs.size(), so callers have to pass one output register for each state. states
  // holds a register and a start value per state, which makes the last three words 2, 4, 2 for two
  // counters.
  std::vector<double> w = {2, 1, static_cast<double>(scalars.size()), vectors, inputs,
                           static_cast<double>(init.size()), static_cast<double>(run.size()), 0,
                           static_cast<double>(outputs.size()), static_cast<double>(states.size()),
                           static_cast<double>(outputs.size())};
  for (const std::vector<double>* part : std::initializer_list<const std::vector<double>*>{&init, &run, &states, &outputs}) w.insert(w.end(), part->begin(), part->end());
  return w;
}

// A constant region: r0 = fill(s0) with s0 = value.
std::vector<double> constantRegion(double value) { return regionWords(16, 1, 0, 0, {{0, value}}, {64, 0, 1, 0}); }

// One-pole lowpass y += a * (x - y) as a loop: r1 = in0 - r0, r2 = r1 * s0, r3 = r0 + r2, state r0 <- r3.
std::vector<double> onePoleLoop(double a, double start = 0.0) {
  // An arithmetic instruction is an operation, a target register and operand pairs of kind and
  // index, where kind 0 is a vector register, 1 a scalar and 2 an input. So 3, 1, 2, 0, 0, 0 reads
  // r1 = in0 - r0. The last argument names r3 both as the output and as the source of the next
  // state.
  return loopWords(4, 1, {{0, a}}, {3, 1, 2, 0, 0, 0, 4, 2, 0, 1, 1, 0, 2, 3, 0, 0, 0, 2}, {0, start}, {3});
}

// The registry has to be declared before the node, because members are initialised in declaration
// order and the node's initialiser passes the registry on. reports gathers source and message over
// the rig's whole life, while drain returns only the messages of its own call.
template <class Node>
struct NodeRig {
  std::shared_ptr<StateRegistry> registry = std::make_shared<StateRegistry>();
  Node node{1, kNodeRate, kNodeBlock, registry};
  elem::SharedResourceMap resources;
  std::vector<std::pair<std::string, std::string>> reports;

  void program(const std::vector<double>& words) { node.setProperty("program", numberArray(words), resources); }
  void set(const std::string& key, js::Value value) { node.setProperty(key, value, resources); }

  // One block of n samples; returns the output channels.
  std::vector<std::vector<double>> render(const std::vector<std::vector<double>>& inputs, std::size_t n,
                                          std::size_t channels = 1) {
    // The -7 marks samples the node leaves unwritten, so a check for silence passes only if the
    // node really wrote zeros.
    std::vector<std::vector<double>> out(channels, std::vector<double>(n, -7.0));
    std::vector<const double*> in;
    for (const auto& i : inputs) in.push_back(i.data());
    std::vector<double*> outs;
    for (auto& o : out) outs.push_back(o.data());
    elem::BlockContext<double> ctx;
    ctx.inputData = in.data();
    ctx.numInputChannels = in.size();
    ctx.outputData = outs.data();
    ctx.numOutputChannels = outs.size();
    ctx.numSamples = n;
    node.process(ctx);
    registry->advanceBlockEpoch();
    return out;
  }

  std::vector<std::string> drain() {
    std::vector<std::string> messages;
    typename elem::GraphNode<double>::EventHandler handler = [&](std::string const& name, js::Value const& value) {
      EXPECT_EQ(name, "error");
      messages.push_back(value.getObject().at("message").getString());
      reports.emplace_back(value.getObject().at("source").getString(), messages.back());
    };
    node.processEvents(handler);
    return messages;
  }
};

using Strings = std::vector<std::string>;

std::vector<double> ramp(std::size_t n, double from, double step) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = from + step * static_cast<double>(i);
  return v;
}

bool allZero(const std::vector<double>& v) {
  for (double x : v) {
    if (x != 0.0) return false;
  }
  return true;
}

TEST(ProgramNodes, ReportsOnceAndSilencesOnEveryRefusal) {
  NodeRig<RegionNode<double>> rig;
  EXPECT_EQ(rig.drain(), Strings{"the program is missing"});
  EXPECT_EQ(rig.drain(), Strings{});
  EXPECT_TRUE(allZero(rig.render({}, 128)[0]));

  struct Row {
    const char* name;
    js::Value program;
    std::string message;
  };
  // A single string among the numbers is enough to refuse the whole array.
  js::Array withText = {js::Value(1.0), js::Value(std::string("16"))};
  const Row rows[] = {
      {"65,537 numbers", numberArray(std::vector<double>(65537, 1.0)), std::string(kProgramNotNumbers)},
      {"a string inside", js::Value(withText), std::string(kProgramNotNumbers)},
      {"not an array", js::Value(3.0), std::string(kProgramNotNumbers)},
      {"a loop in a region node", numberArray(onePoleLoop(0.5)), std::string(kRegionGotLoop)},
      {"decoder refusal", numberArray({1, 17, 0, 1, 0, 0, 0, 0, 0}), "the tile must be 1, 16, 32, 64 or 128"},
  };
  for (const Row& row : rows) {
    // Each row starts from a sounding program, so the zeros that follow can only come from the
    // refusal. The bad value is rendered before any drain, which shows that silence does not wait
    // for processEvents.
    rig.program(constantRegion(3));
    EXPECT_EQ(rig.render({}, 128)[0], std::vector<double>(128, 3.0)) << row.name;
    EXPECT_EQ(rig.drain(), Strings{}) << row.name;
    rig.set("program", row.program);
    EXPECT_TRUE(allZero(rig.render({}, 128)[0])) << row.name << ": the previous program kept playing";
    EXPECT_EQ(rig.drain(), Strings{row.message}) << row.name;
    EXPECT_EQ(rig.drain(), Strings{}) << row.name;
  }
  // The same error again after the node played in between is reported again, once the empty message was seen.
  rig.program(constantRegion(1));
  rig.render({}, 128);
  EXPECT_EQ(rig.drain(), Strings{});
  rig.set("program", js::Value(3.0));
  EXPECT_EQ(rig.drain(), Strings{std::string(kProgramNotNumbers)});
  for (const auto& [source, message] : rig.reports) EXPECT_EQ(source, "tavrin.region") << message;

  NodeRig<FeedbackNode<double>> loop;
  loop.program(constantRegion(2));
  EXPECT_EQ(loop.drain(), Strings{std::string(kFeedbackGotRegion)});
  EXPECT_EQ(loop.reports.at(0).first, "tavrin.feedback");
}

TEST(ProgramNodes, ResourcesDecodeAgainAndOnlyTheFinalStateIsReported) {
  NodeRig<RegionNode<double>> rig;
  // r0 = table(input 0) with its table named by file 0; kind 21 is the table kernel.
  std::vector<double> words = {1, 16, 0, 1, 1, 0, 5, 7, 0, 65, 0, 0, 2, 0, 21, 0, 1, 0, 1, 0, 0};
  rig.resources.add("t.wav", std::make_shared<elem::AudioBufferResource>(
                                 std::vector<std::vector<float>>{std::vector<float>{0.5f, 0.25f}}));
  // The program is set before its resources, so for a moment it names a file the list does not
  // hold. Setting the list decodes the same words again, and as nothing is drained in between, the
  // first failure is not reported.
  rig.program(words);
  rig.set("resources", js::Value(js::Array{js::Value(std::string("t.wav"))}));
  EXPECT_EQ(rig.drain(), Strings{});
  ASSERT_NE(rig.node.currentProgram(), nullptr);
  // A refused list takes the current program away at once, although the program words themselves
  // have not changed.
  rig.set("resources", js::Value(js::Array{js::Value(2.0)}));
  EXPECT_EQ(rig.node.currentProgram(), nullptr);
  // This is the second refused list without a drain in between, so only its own reason comes out
  // and the one before it is lost.
  rig.set("resources", js::Value(js::Array{}));
  EXPECT_EQ(rig.drain(), Strings{"a kernel names a file past the program's resources"});
  rig.set("resources", js::Value(js::Array{js::Value(2.0)}));
  EXPECT_EQ(rig.drain(), Strings{"a resource must be a key, or an array of a key and a start"});
  rig.set("resources", js::Value(js::Array{js::Value(js::Array{js::Value(std::string("t.wav")), js::Value(0.5)})}));
  EXPECT_EQ(rig.drain(), Strings{"a resource must start at a whole frame of at least zero"});
  rig.set("resources", js::Value(std::string("t.wav")));
  EXPECT_EQ(rig.drain(), Strings{"resources must be an array of keys"});
}

TEST(ProgramNodes, MissingInputSilencesUntilItReturns) {
  NodeRig<RegionNode<double>> rig;
  rig.program(regionWords(16, 1, 2, 0, {}, {2, 0, 2, 0, 2, 1}));  // r0 = in0 + in1
  EXPECT_EQ(rig.drain(), Strings{});
  const auto a = ramp(128, 1, 1), b = ramp(128, 0.5, 0);
  // The program reads two inputs and gets one, so the whole block is silent rather than a partial
  // sum. With both, the first sample is 1 + 0.5 = 1.5 and each later one is 1 higher.
  EXPECT_TRUE(allZero(rig.render({a}, 128)[0]));
  EXPECT_EQ(rig.drain(), Strings{std::string(kInputMissing)});
  EXPECT_EQ(rig.render({a, b}, 128)[0], ramp(128, 1.5, 1));
  EXPECT_EQ(rig.drain(), Strings{});
  rig.render({a}, 128);
  EXPECT_EQ(rig.drain(), Strings{std::string(kInputMissing)});
}

// r0 = in0 * s0, r1 = sin(r0), r2 = r1 + in1 (the output), with s0 read from input 1's first sample.
TEST(ProgramNodes, RegionEqualsItsFormulaAtEveryTileAndBlockLength) {
  for (double tile : {1.0, 16.0, 32.0, 64.0, 128.0}) {
    // 100 is not a multiple of the tiles above 1, so the last tile is cut short: at tile 16 there
    // are six full runs and one of 4 samples. A block of 0 has no first sample for s0 to read,
    // hence the guard on n below.
    for (std::size_t n : {128u, 100u, 1u, 0u}) {
      NodeRig<RegionNode<double>> rig;
      // The scalar program 1, 1, 0, 3, 4, 2 works in postfix order: input 1, the constant 3, then
      // their product. Input 1 rises along the block, so a scalar taken from any later sample
      // would show; here s0 = 0.25 * 3 = 0.75.
      rig.program(regionWords(tile, 3, 2, 2, {{1, 1, 0, 3, 4, 2}},
                              {4, 0, 2, 0, 1, 0, 25, 1, 0, 0, 2, 2, 0, 1, 2, 1}));
      const auto x = ramp(n, -1, 0.013), y = ramp(n, 0.25, 0.5);
      const auto out = rig.render({x, y}, n)[0];
      const double s0 = n ? y[0] * 3.0 : 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double expect = applyPureOp(2, applyPureOp(25, applyPureOp(4, x[i], s0, kNodeRate), 0, kNodeRate), y[i],
                                          kNodeRate);
        ASSERT_EQ(out[i], expect) << "tile " << tile << " n " << n << " sample " << i;
      }
    }
  }
}

TEST(ProgramNodes, LoopIsAOnePoleAndCleansItsStates) {
  NodeRig<FeedbackNode<double>> rig;
  const double a = 0.125;
  rig.program(onePoleLoop(a, 0.5));
  EXPECT_EQ(rig.drain(), Strings{});
  std::vector<double> x = ramp(128, 1, -0.01);
  x[10] = std::numeric_limits<double>::quiet_NaN();
  x[20] = std::numeric_limits<double>::infinity();
  std::vector<double> expect;
  double y = 0.5;
  for (int block = 0; block < 2; ++block) {
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double next = y + (x[i] - y) * a;
      expect.push_back(next);
      // The output keeps the value as computed, but the state for the next sample becomes 0 when
      // it is not finite. One NaN therefore costs one sample: sample 10 is NaN and sample 11 is
      // already x[11] * a.
      y = std::isfinite(next) ? next : 0.0;
    }
  }
  std::vector<double> out = rig.render({x}, 128)[0];
  const auto second = rig.render({x}, 128)[0];
  out.insert(out.end(), second.begin(), second.end());
  for (std::size_t i = 0; i < out.size(); ++i) {
    // NaN does not compare equal to itself, so these samples need their own check.
    if (std::isnan(expect[i])) {
      EXPECT_TRUE(std::isnan(out[i])) << i;
    } else {
      EXPECT_EQ(out[i], expect[i]) << i;
    }
  }
  EXPECT_TRUE(std::isnan(out[10]));
  EXPECT_EQ(out[20], std::numeric_limits<double>::infinity());
  EXPECT_EQ(out[21], x[21] * a);  // the state restarted from 0

  // A subnormal output becomes 0 in the output and in the state.
  NodeRig<FeedbackNode<double>> tiny;
  tiny.program(onePoleLoop(1.0));
  // This lies below the smallest normal double, about 2.2e-308. With a = 1 the loop passes its
  // input through, so only the flush can turn the first sample into 0.
  const double sub = 1e-310;
  const auto o = tiny.render({{sub, 0.0, 1.0}}, 3)[0];
  EXPECT_EQ(o, (std::vector<double>{0.0, 0.0, 1.0}));
}

TEST(ProgramNodes, LoopWritesOneChannelPerStateAndZerosTheRest) {
  // Two counters: r0 += 1, r1 += 2.
  const auto words = loopWords(4, 0, {{0, 1}, {0, 2}}, {2, 2, 0, 0, 1, 0, 2, 3, 0, 1, 1, 1}, {0, 0, 1, 0}, {2, 3});
  NodeRig<FeedbackNode<double>> rig;
  rig.program(words);
  // Four channels for two states: the spare ones have to be written with zeros, or the rig's
  // marker would still be in them.
  const auto four = rig.render({}, 3, 4);
  EXPECT_EQ(four[0], (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(four[1], (std::vector<double>{2, 4, 6}));
  EXPECT_TRUE(allZero(four[2]));
  EXPECT_TRUE(allZero(four[3]));
  // One channel for two states: the second has nowhere to go, and the first goes on from 3 to 4
  // and 5.
  const auto one = rig.render({}, 2, 1);
  EXPECT_EQ(one[0], (std::vector<double>{4, 5}));  // both states went on
}

TEST(ProgramNodes, QuickProgramsWaitAtMostFourAndTheNewestWins) {
  NodeRig<RegionNode<double>> rig;
  // Nothing empties the queue between these calls, so programs 1 to 4 fill it and 5 stays staged.
  for (int k = 1; k <= 5; ++k) rig.program(constantRegion(k));
  EXPECT_EQ(rig.node.queuedPrograms(), 4u);
  EXPECT_TRUE(rig.node.hasPendingProgram());
  // One block takes everything that is queued and plays only the newest, so 1 to 3 are never
  // heard.
  EXPECT_EQ(rig.render({}, 4)[0], std::vector<double>(4, 4.0));
  rig.drain();
  EXPECT_FALSE(rig.node.hasPendingProgram());
  EXPECT_EQ(rig.render({}, 4)[0], std::vector<double>(4, 5.0));
  rig.drain();
  EXPECT_EQ(rig.node.retainedPrograms(), 1u);  // the ones the audio thread let go died here

  // A newer decode replaces the staged one before it is flushed.
  for (int k = 6; k <= 11; ++k) rig.program(constantRegion(k));
  EXPECT_EQ(rig.node.queuedPrograms(), 4u);
  rig.render({}, 1);
  rig.drain();
  EXPECT_EQ(rig.render({}, 4)[0], std::vector<double>(4, 11.0));
}

TEST(ProgramNodes, ResetWithoutAProgramDoesNothing) {
  NodeRig<FeedbackNode<double>> rig;
  rig.node.reset();
  EXPECT_TRUE(allZero(rig.render({}, 8)[0]));
  rig.program(onePoleLoop(0.5, 1.0));
  // With a = 0.5 and silent input the start state 1 gives 1 + (0 - 1) * 0.5 = 0.5, then 0.25.
  const auto out = rig.render({{0.0, 0.0}}, 2)[0];
  EXPECT_EQ(out, (std::vector<double>{0.5, 0.25}));  // the state was not touched by the old request
}

}  // namespace
}  // namespace tavrin::region
