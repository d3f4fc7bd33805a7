// The operator kinds played by an engine core: the operation compiled into each kind gives the scalar
// operation's bits for every binding of its operands, b's block buffer follows its value and the block
// length, and the layout, program and missing-child messages are reported once.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "KernelEngine.h"
#include "kernels/Operators.h"
#include "ops/PureOps.h"

namespace tavrin::testing {
namespace {

constexpr double kOperatorNaN = std::numeric_limits<double>::quiet_NaN();

// Noise with special values sprinkled in, so comparisons, zero divisors and NaN paths are all taken.
std::vector<double> operandSignal(std::size_t n, std::uint32_t seed) {
  auto v = whiteNoise(n, seed);
  const double specials[] = {0.0, -0.0, 1.0, kOperatorNaN, -2.0, 3.0, 0.5, 1.0 + 0x1p-52, -8.0};
  for (std::size_t i = 0; i < n; i += 5) v[i] = specials[(i / 5 + seed) % std::size(specials)];
  for (std::size_t i = 3; i < n; i += 7) v[i] *= 8.0;
  return v;
}

// The engine mixes its roots into zeroed outputs: 0 + y.
bool sameOutput(double expected, double actual) {
  const double mixed = 0.0 + expected;
  return std::isnan(mixed) ? std::isnan(actual) : std::bit_cast<std::uint64_t>(mixed) == std::bit_cast<std::uint64_t>(actual);
}

struct Binding {
  const char* name;
  std::vector<double> layout;
  bool aFromProgram, bFromProgram;
};

TEST(OperatorKinds, EveryKindAndBindingGivesTheScalarOperationsBits) {
  const std::vector<Binding> bindings = {
      {"two children", {0, 1}, false, false},
      {"b from a program", {0, -1}, false, true},
      {"a from a program", {-1, 0}, true, false},
      {"both from programs", {-1, -1}, true, true},
  };
  const double programA = -2.0, programB = 0.5;
  const std::size_t n = 3 * KernelEngine::kBlock;
  const auto x = operandSignal(n, 11), y = operandSignal(n, 29);
  for (const auto& row : kernels::kOperatorKinds) {
    for (const auto& binding : bindings) {
      SCOPED_TRACE(std::string(row.kind) + ", " + binding.name);
      std::vector<Prop> props = {{"layout", numbers(binding.layout)}};
      if (binding.aFromProgram) props.push_back({"a", numbers({0, programA})});
      if (binding.bFromProgram) props.push_back({"b", numbers({0, programB})});
      const std::size_t childCount = 2 - std::size_t(binding.aFromProgram) - std::size_t(binding.bFromProgram);
      KernelEngine k(childCount);
      ASSERT_EQ(k.build(std::string(row.kind).c_str(), props), 0);
      std::vector<std::vector<double>> signals;
      if (!binding.aFromProgram) signals.push_back(x);
      if (!binding.bFromProgram) signals.push_back(y);
      const auto out = k.play(signals, n);
      for (std::size_t i = 0; i < n; ++i) {
        const double a = binding.aFromProgram ? programA : x[i];
        const double b = binding.bFromProgram ? programB : y[i];
        ASSERT_TRUE(sameOutput(applyPureOp(row.opcode, a, b, 48000.0), out[i])) << "sample " << i;
      }
      EXPECT_TRUE(k.drain().empty());
    }
  }
}

struct OutputCase {
  const char* name;
  const char* kind;
  std::vector<Prop> props;
  std::vector<std::vector<double>> children;
  std::vector<double> expected;  // the first samples of the first block
};

TEST(OperatorKinds, OperandsFromChildrenAndPrograms) {
  const std::vector<OutputCase> cases = {
      {"mul by a program's 0.5 halves the child", "tavrin.mul",
       {{"layout", numbers({0, -1})}, {"b", numbers({0, 0.5})}}, {{2, -4, 1}}, {1, -2, 0.5}},
      {"sub with a from a program is 1 - x", "tavrin.sub", {{"layout", numbers({-1, 0})}, {"a", numbers({0, 1})}},
       {{0.25, 3, -1}}, {0.75, -2, 2}},
      {"sub with b from a program is x - 1", "tavrin.sub", {{"layout", numbers({0, -1})}, {"b", numbers({0, 1})}},
       {{0.25, 3, -1}}, {-0.75, 2, -2}},
      {"div by a child that is 0 at some samples", "tavrin.div", {{"layout", numbers({0, 1})}},
       {{1, 2, 3, 4}, {2, 0, -0.0, 4}}, {0.5, 0, 0, 1}},
      // a's program reads program input 0, which is the child after the one signal child.
      {"a's program reads the child after the signal children", "tavrin.sub",
       {{"layout", numbers({-1, 0})}, {"a", numbers({1, 0})}}, {{1, 2, 3}, {10, 20, 30}}, {9, 8, 7}},
      {"an unneeded b program is neither needed nor reported", "tavrin.add",
       {{"layout", numbers({0, 1})}, {"b", numbers({7, 0})}}, {{1, 2}, {3, 4}}, {4, 6}},
  };
  for (const auto& c : cases) {
    KernelEngine k(c.children.size());
    ASSERT_EQ(k.build(c.kind, c.props), 0) << c.name;
    const auto out = k.play(c.children, KernelEngine::kBlock);
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(out[i], c.expected[i]) << c.name << " sample " << i;
    EXPECT_TRUE(k.drain().empty()) << c.name;
  }
}

struct ReportCase {
  const char* name;
  std::vector<Prop> props;
  std::size_t children;
  std::string message;
};

// Each configuration plays silence (or plays, when it reports nothing) and reports its message once
// over several blocks and drains.
TEST(OperatorKinds, ConfigurationMessagesAreReportedOnce) {
  const std::string order = "layout must number the signal children in input order";
  const std::string bind = "layout must bind every input";
  const std::vector<ReportCase> cases = {
      {"no properties", {}, 2, "layout is missing"},
      {"layout [1, 0]", {{"layout", numbers({1, 0})}}, 2, order},
      {"layout [0, 0]", {{"layout", numbers({0, 0})}}, 2, order},
      {"layout [0.5, -1]", {{"layout", numbers({0.5, -1})}, {"b", numbers({0, 1})}}, 2, order},
      {"layout [0]", {{"layout", numbers({0})}}, 2, bind},
      {"layout [0, 1, -1]", {{"layout", numbers({0, 1, -1})}}, 2, bind},
      {"layout that is not numbers", {{"layout", js::Value("0,1")}}, 2, bind},
      {"a bound to its program without one", {{"layout", numbers({-1, 0})}, {"b", numbers({9})}}, 2,
       "a slot program is missing"},
      {"a program of 513 numbers", {{"layout", numbers({-1, 0})}, {"a", numbers(std::vector<double>(513, 0.0))}}, 2,
       "a slot program must be an array of at most 512 numbers"},
      {"a's program reads a second child that is not there", {{"layout", numbers({-1, 0})}, {"a", numbers({1, 0})}},
       1, "the node lacks a child its layout or a slot program reads"},
      {"a valid layout and programs in one batch", {{"layout", numbers({-1, -1})}, {"a", numbers({0, 1})},
       {"b", numbers({0, 2})}}, 0, ""},
      {"an unknown key is accepted silently", {{"layout", numbers({0, 1})}, {"gain", numbers({0, 2})}}, 2, ""},
  };
  for (const auto& c : cases) {
    KernelEngine k(c.children);
    ASSERT_EQ(k.build("tavrin.add", c.props), 0) << c.name;
    std::vector<std::vector<double>> ones(c.children, std::vector<double>(KernelEngine::kBlock, 1.0));
    Reports all;
    std::vector<double> out;
    for (int block = 0; block < 4; ++block) {
      out = k.play(ones, KernelEngine::kBlock);
      const auto reports = k.drain();
      all.insert(all.end(), reports.begin(), reports.end());
    }
    if (c.message.empty()) {
      EXPECT_TRUE(all.empty()) << c.name << ": " << all.front().first;
      EXPECT_NE(out[0], 0.0) << c.name;
    } else {
      ASSERT_EQ(all.size(), 1u) << c.name;
      EXPECT_EQ(all[0].first, c.message) << c.name;
      EXPECT_EQ(all[0].second, "tavrin.kernel") << c.name;
      EXPECT_TRUE(allZero(out)) << c.name;
    }
  }
}

TEST(OperatorKinds, AnUnknownKeyChangesNothing) {
  const auto x = operandSignal(KernelEngine::kBlock, 5);
  KernelEngine plain(1), withGain(1);
  ASSERT_EQ(plain.build("tavrin.mul", {{"layout", numbers({0, -1})}, {"b", numbers({0, 0.5})}}), 0);
  ASSERT_EQ(withGain.build("tavrin.mul", {{"layout", numbers({0, -1})}, {"b", numbers({0, 0.5})}}), 0);
  ASSERT_EQ(withGain.set({{"gain", js::Value(3.0)}}), 0);
  const auto a = plain.play({x}, KernelEngine::kBlock), b = withGain.play({x}, KernelEngine::kBlock);
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(sameOutput(a[i], b[i])) << i;
  EXPECT_TRUE(withGain.drain().empty());
}

// With both operands from programs b reaches the kernel through a block buffer: it must follow b's value
// from block to block and cover a block longer than the one it was last filled for.
TEST(OperatorKinds, BothProgramsRefillBsBufferOnANewValueAndALongerBlock) {
  // b reads the first sample of the node's one child, so its value changes with the child.
  KernelEngine k(1);
  ASSERT_EQ(k.build("tavrin.add", {{"layout", numbers({-1, -1})}, {"a", numbers({0, 2})}, {"b", numbers({1, 0})}}), 0);
  double* child = k.engine.core.channelPointers[0];
  struct Step {
    double childValue;
    int samples;
  };
  const Step steps[] = {{3, 128}, {4, 128}, {4, 16}, {4, 128}, {-1, 16}, {-1, 128}, {5, 1}, {5, 128}};
  for (const auto& step : steps) {
    std::fill_n(child, KernelEngine::kBlock, step.childValue);
    k.engine.render(step.samples);
    for (int i = 0; i < step.samples; ++i) {
      ASSERT_EQ(k.engine.out(0, std::size_t(i)), 2 + step.childValue)
          << "child " << step.childValue << " block of " << step.samples << ", sample " << i;
    }
  }
  // A new record starts with an empty fill record.
  ASSERT_EQ(k.set({{"a", numbers({0, 10})}}), 0);
  std::fill_n(child, KernelEngine::kBlock, 5.0);
  k.engine.render(128);
  for (std::size_t i = 0; i < 128; ++i) ASSERT_EQ(k.engine.out(0, i), 15.0) << i;
  EXPECT_TRUE(k.drain().empty());
}

TEST(OperatorKinds, ReplacedProgramTakesEffectFromTheNextBlock) {
  KernelEngine k(0);
  ASSERT_EQ(k.build("tavrin.add", {{"layout", numbers({-1, -1})}, {"a", numbers({0, 2})}, {"b", numbers({0, 3})}}), 0);
  for (double v : k.play({}, KernelEngine::kBlock)) ASSERT_EQ(v, 5.0);
  ASSERT_EQ(k.set({{"b", numbers({0, 4})}}), 0);
  for (double v : k.play({}, KernelEngine::kBlock)) ASSERT_EQ(v, 6.0);
  // A broken program silences the node and is reported; mending it brings the sound back.
  ASSERT_EQ(k.set({{"b", numbers({2, 2})}}), 0);
  EXPECT_TRUE(allZero(k.play({}, KernelEngine::kBlock)));
  EXPECT_EQ(k.drain(), (Reports{{"stack underflow", "tavrin.kernel"}}));
  ASSERT_EQ(k.set({{"b", numbers({0, 1})}}), 0);
  for (double v : k.play({}, KernelEngine::kBlock)) ASSERT_EQ(v, 3.0);
  EXPECT_TRUE(k.drain().empty());
}

}  // namespace
}  // namespace tavrin::testing
