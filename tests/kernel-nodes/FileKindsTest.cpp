// The sample, table and window kinds played by an engine core: file properties resolved in the engine's
// shared resources by key, their messages as "error" events, the sample player's modes, the table read
// by phase, the window's timeline and fixed layout, and a derived wavetable read back through a node.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "KernelEngine.h"
#include "kernels/derive/WavetablePyramid.h"

namespace tavrin::testing {
namespace {

constexpr double kTwoPi = 6.283185307179586;

std::vector<float> ramp(std::size_t n, float from = 0.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
  return v;
}

// A trigger that rises at sample 1 and falls at sample 3.
std::vector<double> pulse(std::size_t n) {
  std::vector<double> t(n, 0.0);
  t[1] = t[2] = 1.0;
  return t;
}

// Trigger rising at sample 1 and staying up.
std::vector<double> held(std::size_t n) {
  std::vector<double> t(n, 1.0);
  t[0] = 0.0;
  return t;
}

std::vector<double> constant(std::size_t n, double v) { return std::vector<double>(n, v); }

// A sample node reading "s" (1000 samples of 1), with trigger on input 0 and rate 1 on input 1.
struct SamplePlayer : KernelEngine {
  explicit SamplePlayer(std::vector<Prop> props, std::vector<float> samples = std::vector<float>(1000, 1.0f))
      : KernelEngine(2) {
    engine.core.addSharedResource("s", samples);
    props.insert(props.begin(), {"layout", numbers({0, 1})});
    EXPECT_EQ(build("tavrin.sample", props), 0);
  }
  std::vector<double> play(std::vector<double> trigger, double rate = 1.0) {
    const std::size_t n = trigger.size();
    return KernelEngine::play({std::move(trigger), constant(n, rate)}, n);
  }
};

TEST(FileKinds, SampleInTriggerModePlaysToTheEndThroughAFall) {
  SamplePlayer p({{"path", js::Value("s")}});
  const auto y = p.play(pulse(1100));
  EXPECT_EQ(y[1], 0.0) << "a voice starts from gain 0";
  for (std::size_t i = 2; i < 1001; ++i) ASSERT_GT(y[i], y[i - 1]) << i;
  for (std::size_t i = 1002; i < 1100; ++i) ASSERT_EQ(y[i], 0.0) << i;
  EXPECT_EQ(p.drain(), Reports{});
}

TEST(FileKinds, SampleInGateModeFadesOutAfterTheFall) {
  SamplePlayer p({{"path", js::Value("s")}, {"mode", js::Value("gate")}});
  const auto y = p.play(pulse(900));
  EXPECT_GT(y[3], y[2]);
  for (std::size_t i = 4; i < 900; ++i) ASSERT_LT(y[i], y[i - 1]) << i;
}

TEST(FileKinds, SampleInLoopModeCyclesOverSamples100To899) {
  SamplePlayer p({{"path", js::Value("s")}, {"mode", js::Value("loop")}, {"startOffset", js::Value(100.0)},
                  {"stopOffset", js::Value(100.0)}},
                 ramp(1000));
  const auto y = p.play(held(30000));
  // Sample 1 starts at 100; by now the gain has settled within 2^-15 of 1.
  for (std::size_t i = 28000; i < 30000; ++i) {
    ASSERT_EQ(std::lround(y[i]), 100 + static_cast<long>((i - 1) % 800)) << i;
  }
  // The same node in trigger mode stops at sample 899 for good.
  ASSERT_EQ(p.set({{"mode", js::Value("trigger")}}), 0);
  const auto stopped = p.play(constant(2000, 1.0));
  EXPECT_EQ(stopped[1999], 0.0);
}

TEST(FileKinds, SampleModeNamesAndMessages) {
  SamplePlayer p({{"path", js::Value("s")}, {"mode", js::Value("gate")}, {"mode", js::Value("Loop")}});
  EXPECT_EQ(p.drain(), Reports{}) << "an unknown mode name is ignored";
  const auto y = p.play(pulse(100));
  EXPECT_LT(y[99], y[50]) << "still gate: the fall fades out";
  ASSERT_EQ(p.set({{"mode", js::Value(2.0)}}), 0);
  p.play({0});
  EXPECT_EQ(p.drain(), (Reports{{"mode must be a string", "tavrin.kernel"}}));
  ASSERT_EQ(p.set({{"startOffset", js::Value(-1.0)}}), 0);
  p.play({0});
  // The first kernel property error by key: "mode" before "startOffset".
  EXPECT_EQ(p.drain(), Reports{});
  ASSERT_EQ(p.set({{"mode", js::Value("loop")}}), 0);
  p.play({0});
  EXPECT_EQ(p.drain(), (Reports{{"startOffset must be a number of at least zero", "tavrin.kernel"}}));
}

// The engine resets the nodes of a root that fell silent: the sample's voices fade out from there on.
TEST(FileKinds, SampleResetFadesItsVoicesOut) {
  SamplePlayer p({{"path", js::Value("s")}});
  p.play(held(256));
  ASSERT_EQ(p.engine.apply({op::set(1, "fadeOutMs", 0.0), op::activate({}), op::commit()}), 0);
  p.play(constant(256, 1.0));
  ASSERT_EQ(p.engine.apply({op::activate({1}), op::commit()}), 0);
  const auto y = p.play(constant(256, 1.0));  // no new rise
  EXPECT_GT(y[128], 0.0);
  for (std::size_t i = 129; i < 256; ++i) ASSERT_LT(y[i], y[i - 1]) << i;
}

TEST(FileKinds, StopOffsetPastTheEndSilencesTheSample) {
  SamplePlayer p({{"path", js::Value("s")}, {"stopOffset", js::Value(1001.0)}});
  EXPECT_EQ(p.play(held(300)), constant(300, 0.0));
}

// The node's file property: a key found in the engine's resources, an absent key, a refused value.
TEST(FileKinds, PathResolvesInTheEnginesResourcesWhenItIsSet) {
  SamplePlayer p({{"path", js::Value("later")}});
  EXPECT_EQ(p.play(held(200)), constant(200, 0.0));
  EXPECT_EQ(p.drain(), (Reports{{"no shared resource is held at the key later", "tavrin.kernel"}}));

  ASSERT_TRUE(p.engine.core.addSharedResource("later", std::vector<float>(1000, 1.0f)).ok);
  EXPECT_EQ(p.play(held(200)), constant(200, 0.0)) << "the node looked the key up when its path was set";
  ASSERT_EQ(p.set({{"path", js::Value("later")}}), 0);
  EXPECT_GT(p.play(held(200))[199], 0.0);
  EXPECT_EQ(p.drain(), Reports{}) << "the error cleared without an event";

  ASSERT_EQ(p.set({{"path", js::Value(5.0)}}), 0);
  EXPECT_GT(p.play(constant(200, 1.0))[199], 0.0) << "a refused path keeps the resource playing";
  EXPECT_EQ(p.drain(), (Reports{{"path must be a key", "tavrin.kernel"}}));
  EXPECT_EQ(p.engine.core.runtime->nodes.at(2).node->getProperties().at("path").getNumber(), 5.0);

  ASSERT_EQ(p.set({{"path", js::Value("gone")}}), 0);
  p.play({0});
  EXPECT_EQ(p.drain(), (Reports{{"no shared resource is held at the key gone", "tavrin.kernel"}}));
  ASSERT_EQ(p.set({{"path", js::Value("later")}}), 0);
  p.play({0});
  EXPECT_EQ(p.drain(), Reports{});
  ASSERT_EQ(p.set({{"path", js::Value("gone")}}), 0);
  p.play({0});
  EXPECT_EQ(p.drain(), (Reports{{"no shared resource is held at the key gone", "tavrin.kernel"}}))
      << "an error that cleared and came back is reported again";
}

// A resource the host removes from the engine stays with the node that holds it.
TEST(FileKinds, ANodeKeepsItsResourceAfterTheHostPrunesIt) {
  SamplePlayer p({{"path", js::Value("s")}});
  p.play(held(128));
  p.engine.core.runtime->resources.erase("s");
  const auto y = p.play(constant(256, 1.0));
  EXPECT_GT(y[255], y[0]);
}

TEST(FileKinds, TableReadsByPhase) {
  struct Case {
    const char* name;
    std::vector<float> table;
    std::vector<double> phase;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {"three samples", {0, 10, 20}, {0, 0.25, 0.5, 1, 1.5, -1}, {0, 5, 10, 20, 20, 0}},
      {"one sample", {7}, {0, 0.3, 1, 2}, {7, 7, 7, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KernelEngine k(1);
    ASSERT_TRUE(k.engine.core.addSharedResource("t", c.table).ok);
    ASSERT_EQ(k.build("tavrin.table", {{"layout", numbers({0})}, {"path", js::Value("t")}}), 0);
    EXPECT_EQ(k.play({c.phase}, c.phase.size()), c.expected);
    EXPECT_EQ(k.drain(), Reports{});
  }
}

TEST(FileKinds, TableWithoutAResourceIsSilent) {
  KernelEngine k(1);
  ASSERT_EQ(k.build("tavrin.table", {{"layout", numbers({0})}, {"path", js::Value("none")}}), 0);
  EXPECT_EQ(k.play({{0.5, 1}}, 2), (std::vector<double>{0, 0}));
  EXPECT_EQ(k.drain(), (Reports{{"no shared resource is held at the key none", "tavrin.kernel"}}));
}

// The window's resource "w" holds 100..109; position on input 0, fallback -1 on input 1.
struct WindowCase {
  const char* name;
  js::Value window;
  std::vector<double> position;
  std::vector<double> expected;
  Reports reports;
};

TEST(FileKinds, WindowTimeline) {
  const std::vector<double> positions = {1000, 1001, 1005, 1009, 999.5, 1010, 1003.7, -5};
  const std::vector<WindowCase> cases = {
      {"placed at 1000", js::Value(js::Array{"w", 1000.0}), positions, {100, 101, 105, 109, -1, -1, 103, -1}, {}},
      {"a key alone starts at 0", js::Value("w"), {0, 9, 10, -0.5}, {100, 109, -1, -1}, {}},
      {"a fractional start", js::Value(js::Array{"w", 1.5}), positions, constant(8, -1),
       {{"window must start at a whole frame of at least zero", "tavrin.window"}}},
      {"a negative start", js::Value(js::Array{"w", -1.0}), positions, constant(8, -1),
       {{"window must start at a whole frame of at least zero", "tavrin.window"}}},
      {"a number", js::Value(5.0), positions, constant(8, -1),
       {{"window must be a key, or an array of a key and a start", "tavrin.window"}}},
      {"an absent key", js::Value(js::Array{"x", 1000.0}), positions, constant(8, -1),
       {{"no shared resource is held at the key x", "tavrin.window"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KernelEngine k(2);
    ASSERT_TRUE(k.engine.core.addSharedResource("w", ramp(10, 100.0f)).ok);
    ASSERT_EQ(k.build("tavrin.window", {{"window", c.window}}), 0);
    EXPECT_EQ(k.play({c.position, constant(c.position.size(), -1.0)}, c.position.size()), c.expected);
    EXPECT_EQ(k.drain(), c.reports);
  }
}

TEST(FileKinds, ARefusedWindowDropsTheResourceAndANewStartMovesIt) {
  KernelEngine k(2);
  ASSERT_TRUE(k.engine.core.addSharedResource("w", ramp(10, 100.0f)).ok);
  ASSERT_EQ(k.build("tavrin.window", {{"window", js::Value(js::Array{"w", 0.0})}}), 0);
  const std::vector<std::vector<double>> inputs = {{2, 12}, {-1, -1}};
  EXPECT_EQ(k.play(inputs, 2), (std::vector<double>{102, -1}));
  ASSERT_EQ(k.set({{"window", js::Value(js::Array{"w", 10.0})}}), 0);
  EXPECT_EQ(k.play(inputs, 2), (std::vector<double>{-1, 102}));
  ASSERT_EQ(k.set({{"window", js::Value(js::Array{"w", 0.5})}}), 0);
  EXPECT_EQ(k.play(inputs, 2), (std::vector<double>{-1, -1}));
}

// The window binds its inputs to its children in order: fewer children read zeros, none gives silence,
// and "layout" or an input's name is refused without stopping it.
TEST(FileKinds, WindowChildrenAndRefusedProperties) {
  struct Case {
    const char* name;
    std::size_t children;
    std::vector<Prop> props;
    std::vector<double> expected;  // positions 3, 20 with fallback -1
    Reports reports;
  };
  const std::string notAProp = " is not a prop of a node whose children bind its inputs in order";
  const std::vector<Case> cases = {
      {"both children", 2, {}, {103, -1}, {}},
      {"no fallback child", 1, {}, {103, 0}, {}},
      {"no child", 0, {}, {0, 0}, {}},
      {"layout", 2, {{"layout", numbers({-1, 0})}}, {103, -1}, {{"layout" + notAProp, "tavrin.window"}}},
      {"a program for position", 2, {{"position", numbers({0, 5})}}, {103, -1},
       {{"position" + notAProp, "tavrin.window"}}},
      {"fallback first by key", 2, {{"position", numbers({0, 5})}, {"fallback", numbers({0, 5})}}, {103, -1},
       {{"fallback" + notAProp, "tavrin.window"}}},
      {"identities are ordinary", 2, {{"identities", numbers({1})}}, {103, -1}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KernelEngine k(c.children);
    ASSERT_TRUE(k.engine.core.addSharedResource("w", ramp(10, 100.0f)).ok);
    auto props = c.props;
    props.push_back({"window", js::Value("w")});
    ASSERT_EQ(k.build("tavrin.window", props), 0);
    EXPECT_EQ(k.play({{3, 20}, {-1, -1}}, 2), c.expected);
    EXPECT_EQ(k.drain(), c.reports);
    k.play({}, 1);
    EXPECT_EQ(k.drain(), Reports{});
  }
}

// A pyramid derived from one sine cycle per frame, stored as a resource and read back level by level
// through a window node: every level holds one cycle, and the frame holds 4094 samples.
TEST(FileKinds, DerivedWavetableReadThroughAWindow) {
  const std::size_t frames = 2;
  derive::Channel sine(frames * 2048);
  for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = static_cast<float>(std::sin(kTwoPi * double(i % 2048) / 2048.0));
  const auto derived = derive::deriveResource("wavetable", {double(frames)}, {sine});
  ASSERT_TRUE(derived.ok) << derived.text;
  ASSERT_EQ(derived.channels.size(), 1u);
  ASSERT_EQ(derived.channels[0].size(), frames * 4094);

  KernelEngine k(2);
  ASSERT_TRUE(k.engine.core.addSharedResource("wt", derived.channels[0]).ok);
  ASSERT_EQ(k.build("tavrin.window", {{"window", js::Value(js::Array{"wt", 0.0})}}), 0);
  std::vector<double> positions;
  std::vector<double> expected;
  for (std::size_t f = 0; f < frames; ++f) {
    std::size_t offset = f * 4094;
    for (std::size_t size = 2048; size >= 2; size /= 2) {
      for (std::size_t n = 0; n < size; ++n) {
        positions.push_back(double(offset + n));
        expected.push_back(std::sin(kTwoPi * double(n) / double(size)));
      }
      offset += size;
    }
  }
  positions.push_back(double(frames * 4094));  // past the pyramid: the fallback
  expected.push_back(-7.0);
  const auto y = k.play({positions, constant(positions.size(), -7.0)}, positions.size());
  for (std::size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], expected[i], 2e-5) << "position " << positions[i];
}

}  // namespace
}  // namespace tavrin::testing
