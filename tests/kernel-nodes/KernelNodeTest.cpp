// The kernel node on its own: configuration checks and their messages, silence on a bad configuration,
// the once-per-message report, the snapshot ring, the coefficient cache and state carried by identities.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "NodeRig.h"
#include "kernels/Kernels.h"
#include "Bits.h"

namespace tavrin::testing {
namespace {

using kernels::Envelope;
using kernels::OnePole;
using kernels::Svf;

using ::tavrin::test::bitsOf;

// A lowpass Svf fed by programs for fc and q and by one child for x.
void configureSvf(NodeRig<Svf>& rig, double fc, double q = 0.707) {
  rig.set("mode", "lowpass").set("layout", numbers({-1, -1, 0})).set("fc", numbers({0, fc})).set("q", numbers({0, q}));
}

// The same blocks computed with the kernel itself.
struct SvfReference {
  Svf::State state{};
  std::vector<double> block(double fc, double q, const std::vector<double>& x, Svf::Mode mode = Svf::Mode::lowpass) {
    const double values[3] = {fc, q, 0.0};
    const auto coeffs = Svf::computeCoeffs({mode}, values, 0b011, 0b011, 48000.0);
    const double* inputs[3] = {nullptr, nullptr, x.data()};
    std::vector<double> out(x.size());
    Svf::run(state, coeffs, {mode}, inputs, out.data(), x.size());
    return out;
  }
};

TEST(KernelNodeErrors, NewNodeIsSilentAndReportsMissingLayoutOnce) {
  NodeRig<OnePole> rig;
  rig.withChildren(2);
  EXPECT_TRUE(allZero(rig.render()));
  EXPECT_EQ(rig.drain(), std::vector<std::string>{"layout is missing"});
  EXPECT_EQ(rig.log.sources, std::vector<std::string>{"tavrin.kernel"});
  for (int i = 0; i < 5; ++i) {
    rig.render();
    EXPECT_TRUE(rig.drain().empty());
  }
  EXPECT_TRUE(rig.log.other.empty());
}

struct LayoutCase {
  const char* name;
  js::Value layout;
  std::string message;  // what the first drain after it reports
};

TEST(KernelNodeErrors, LayoutOfATwoInputKernel) {
  const std::vector<LayoutCase> cases = {
      {"child before its predecessor", numbers({1, -1}), "layout must number the signal children in input order"},
      {"one child twice", numbers({0, 0}), "layout must number the signal children in input order"},
      {"fractional index", numbers({0.5, -1}), "layout must number the signal children in input order"},
      {"-1.5 is not a slot", numbers({-1.5, 0}), "layout must number the signal children in input order"},
      {"one entry too few", numbers({0}), "layout must bind every input"},
      {"one entry too many", numbers({0, 1, -1}), "layout must bind every input"},
      {"not an array", js::Value("0,1"), "layout must bind every input"},
      {"an element that is not a number", js::Value(js::Array{0.0, "1"}), "layout must bind every input"},
      {"a typed array", js::Value(js::Float32Array{0.0f, 1.0f}), "layout must bind every input"},
      {"program for p, child for x, no program yet", numbers({-1, 0}), "a slot program is missing"},
      {"two children", numbers({0, 1}), ""},
  };
  for (const auto& c : cases) {
    NodeRig<OnePole> rig;
    rig.set("layout", c.layout);
    const auto reported = rig.drain();
    if (c.message.empty()) {
      EXPECT_TRUE(reported.empty()) << c.name;
    } else {
      EXPECT_EQ(reported, std::vector<std::string>{c.message}) << c.name;
    }
  }
}

TEST(KernelNodeErrors, SvfCoefficientsMustComeFromSlots) {
  const std::vector<LayoutCase> cases = {
      {"fc from a child", numbers({0, -1, -1}), "layout must bind every coefficient input to a slot"},
      {"q from a child", numbers({-1, 0, -1}), "layout must bind every coefficient input to a slot"},
      {"x from a child", numbers({-1, -1, 0}), "a slot program is missing"},
      {"x from a program too", numbers({-1, -1, -1}), "a slot program is missing"},
  };
  for (const auto& c : cases) {
    NodeRig<Svf> rig;
    rig.set("layout", c.layout);
    EXPECT_EQ(rig.drain(), std::vector<std::string>{c.message}) << c.name;
  }
}

TEST(KernelNodeErrors, SlotProgramMessages) {
  std::vector<double> tooLong(513, 0.0);
  std::vector<double> longest;
  for (int i = 0; i < 255; ++i) longest.insert(longest.end(), {0, 1});
  longest.insert(longest.end(), {2, 255});  // 512 numbers: 255 constants summed
  const std::vector<LayoutCase> cases = {
      {"513 numbers", numbers(tooLong), "a slot program must be an array of at most 512 numbers"},
      {"a string", js::Value("0,1"), "a slot program must be an array of at most 512 numbers"},
      {"odd count", numbers({0, 1, 0}), "program must hold (opcode, argument) pairs"},
      {"unknown opcode", numbers({42, 0}), "unknown opcode"},
      {"empty", numbers({}), "program must leave exactly one value"},
      {"512 numbers", numbers(longest), ""},
  };
  for (const auto& c : cases) {
    NodeRig<OnePole> rig;
    rig.set("layout", numbers({-1, 0})).set("p", c.layout);
    const auto reported = rig.drain();
    if (c.message.empty()) {
      EXPECT_TRUE(reported.empty()) << c.name;
    } else {
      EXPECT_EQ(reported, std::vector<std::string>{c.message}) << c.name;
    }
  }
}

TEST(KernelNodeErrors, ProgramOfAChildFedInputIsNeitherNeededNorReported) {
  NodeRig<OnePole> rig;
  rig.set("layout", numbers({0, 1})).set("p", numbers({0, 1, 0}));
  EXPECT_TRUE(rig.drain().empty());
  rig.set("layout", numbers({-1, 0}));
  EXPECT_EQ(rig.drain(), std::vector<std::string>{"program must hold (opcode, argument) pairs"});
}

TEST(KernelNodeErrors, ValidConfigurationInOneBatchReportsNothing) {
  NodeRig<Svf> rig;
  configureSvf(rig, 1000.0);
  rig.withChildren(1);
  EXPECT_TRUE(rig.drain().empty());
  EXPECT_FALSE(allZero(rig.render()));
}

// The fault this guards against: a node that keeps playing its last good configuration after a bad
// one, or that reports the same problem on every drain.
TEST(KernelNodeSilence, BadConfigurationGoesSilentReportsOnceAndRecovers) {
  NodeRig<Svf> rig;
  configureSvf(rig, 1000.0);
  rig.withChildren(1, 0.5);
  EXPECT_FALSE(allZero(rig.render()));
  EXPECT_TRUE(rig.drain().empty());

  rig.set("fc", numbers({0, 1, 9, 0}));  // binary op on one value: stack underflow
  EXPECT_TRUE(allZero(rig.render()));
  EXPECT_EQ(rig.drain(), std::vector<std::string>{"stack underflow"});
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(allZero(rig.render()));
    EXPECT_TRUE(rig.drain().empty());
  }
  // Another wrong program with the same message: still silent, not reported again.
  rig.set("fc", numbers({16, 0}));
  EXPECT_TRUE(allZero(rig.render()));
  EXPECT_TRUE(rig.drain().empty());

  // Mended: runs again from the next block; the clearing itself sends nothing.
  rig.set("fc", numbers({0, 2000}));
  EXPECT_FALSE(allZero(rig.render()));
  EXPECT_TRUE(rig.drain().empty());

  // The same problem coming back is a new event.
  rig.set("fc", numbers({0, 1, 9, 0}));
  EXPECT_TRUE(allZero(rig.render()));
  EXPECT_EQ(rig.drain(), std::vector<std::string>{"stack underflow"});
  EXPECT_EQ(rig.log.messages.size(), 2u);
}

TEST(KernelNodeSilence, MissingProgramChildSilencesUntilItExists) {
  NodeRig<OnePole> rig;
  // p reads program input child 1 (the node's third child): one signal child plus two program children.
  rig.set("layout", numbers({-1, 0})).set("p", numbers({1, 1}));
  rig.withChildren(2, 0.5);
  EXPECT_TRUE(allZero(rig.render()));
  EXPECT_EQ(rig.drain(), std::vector<std::string>{"the node lacks a child its layout or a slot program reads"});
  rig.render();
  EXPECT_TRUE(rig.drain().empty());

  rig.withChildren(3, 0.5);
  const auto out = rig.render();
  EXPECT_EQ(out[0], 0.5);         // y = 0.5 * 0 + 0.5
  EXPECT_EQ(out[1], 0.5 * 0.5 + 0.5);
  EXPECT_TRUE(rig.drain().empty());  // cleared silently
}

TEST(KernelNodeErrors, ReportOrderPutsPropertyThenIdentitiesThenSlots) {
  NodeRig<Svf> rig;
  rig.set("mode", 3.0).set("identities", numbers({1}));
  EXPECT_EQ(rig.drain(), std::vector<std::string>{"mode must be a string"});
  rig.set("mode", "bandpass");
  EXPECT_EQ(rig.drain(), std::vector<std::string>{"identities must name every state component"});
  rig.set("identities", numbers({1, -1}));
  EXPECT_EQ(rig.drain(), std::vector<std::string>{"an identity must be a legacy node hash"});
  rig.set("identities", numbers({1, 2}));
  EXPECT_EQ(rig.drain(), std::vector<std::string>{"layout is missing"});
}

TEST(KernelNodeErrors, IdentityErrorDoesNotStopTheConfiguration) {
  NodeRig<Svf> rig;
  configureSvf(rig, 1000.0);
  rig.set("identities", numbers({1.5, 2}));
  rig.withChildren(1, 0.5);
  EXPECT_FALSE(allZero(rig.render()));
  EXPECT_EQ(rig.drain(), std::vector<std::string>{"an identity must be a legacy node hash"});
}

TEST(KernelNodeModes, ModeNamesNumbersAndUnknownNames) {
  const auto x = whiteNoise(128, 3);
  NodeRig<Svf> rig;
  configureSvf(rig, 3000.0);
  rig.children = {x};
  rig.set("mode", "highpass");
  SvfReference ref;
  EXPECT_EQ(bitsOf(rig.render()), bitsOf(ref.block(3000.0, 0.707, x, Svf::Mode::highpass)));

  rig.set("mode", "no such mode");  // accepted silently; the mode stays
  EXPECT_EQ(bitsOf(rig.render()), bitsOf(ref.block(3000.0, 0.707, x, Svf::Mode::highpass)));
  EXPECT_TRUE(rig.drain().empty());

  rig.set("mode", 2.0);  // refused, but only reported: the node keeps running its mode
  EXPECT_EQ(bitsOf(rig.render()), bitsOf(ref.block(3000.0, 0.707, x, Svf::Mode::highpass)));
  EXPECT_EQ(rig.drain(), std::vector<std::string>{"mode must be a string"});
  rig.set("mode", "notch");
  EXPECT_EQ(bitsOf(rig.render()), bitsOf(ref.block(3000.0, 0.707, x, Svf::Mode::notch)));
  EXPECT_TRUE(rig.drain().empty());
  EXPECT_EQ(rig.node->getProperties().at("mode").getString(), "notch");
}

TEST(KernelNodeRing, SvfQueuesSevenAndKeepsTheEighthPending) {
  NodeRig<Svf> rig;
  rig.set("layout", numbers({-1, -1, 0})).set("q", numbers({0, 0.707}));
  rig.withChildren(1);
  const auto x = whiteNoise(128, 11);
  rig.children = {x};
  // The first "fc" completes the configuration; seven more follow before the audio thread runs.
  for (int k = 1; k <= 8; ++k) rig.set("fc", numbers({0, 100.0 * k}));
  EXPECT_EQ(rig.node->queuedSnapshots(), 7u);
  EXPECT_TRUE(rig.node->hasPendingSnapshot());
  rig.drain();  // the ring is still full: the eighth waits
  EXPECT_EQ(rig.node->queuedSnapshots(), 7u);
  EXPECT_TRUE(rig.node->hasPendingSnapshot());

  SvfReference ref;
  EXPECT_EQ(bitsOf(rig.render()), bitsOf(ref.block(700.0, 0.707, x)));  // the newest queued
  EXPECT_EQ(rig.node->queuedSnapshots(), 0u);
  rig.drain();
  EXPECT_FALSE(rig.node->hasPendingSnapshot());
  EXPECT_EQ(rig.node->queuedSnapshots(), 1u);
  EXPECT_EQ(bitsOf(rig.render()), bitsOf(ref.block(800.0, 0.707, x)));
  // Snapshots come back to the pool instead of piling up.
  EXPECT_LE(rig.node->pooledSnapshots(), 10u);
}

TEST(KernelNodeRing, OnePoleQueuesSix) {
  NodeRig<OnePole> rig;
  rig.set("layout", numbers({-1, 0}));
  for (int k = 1; k <= 8; ++k) rig.set("p", numbers({0, 0.1 * k}));
  EXPECT_EQ(rig.node->queuedSnapshots(), 6u);
  EXPECT_TRUE(rig.node->hasPendingSnapshot());
}

TEST(KernelNodeCoefficients, RecomputedOnlyWhenTheirKeyChanges) {
  NodeRig<Svf> rig;
  configureSvf(rig, 1000.0);
  rig.withChildren(1, 0.5);
  for (int i = 0; i < 10; ++i) rig.render();
  EXPECT_EQ(rig.node->coefficientCache().recomputations(), 1u);
  rig.set("fc", numbers({0, 500, 0, 500, 2, 2}));  // a new program with the same value 1000
  for (int i = 0; i < 3; ++i) rig.render();
  EXPECT_EQ(rig.node->coefficientCache().recomputations(), 1u);
  rig.set("mode", "bandpass");
  rig.render();
  EXPECT_EQ(rig.node->coefficientCache().recomputations(), 2u);
  rig.set("q", numbers({0, 2}));
  rig.render();
  rig.render();
  EXPECT_EQ(rig.node->coefficientCache().recomputations(), 3u);
}

TEST(KernelNodeState, NodeBuiltWithTheSameIdentitiesContinuesTheState) {
  auto registry = std::make_shared<StateRegistry>();
  const auto x = whiteNoise(128, 5);
  SvfReference ref;

  auto first = std::make_unique<NodeRig<Svf>>(registry);
  configureSvf(*first, 1200.0);
  first->set("identities", numbers({41, 42}));
  first->children = {x};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bitsOf(first->render()), bitsOf(ref.block(1200.0, 0.707, x)));

  // The rebuilt graph's node names the same identities while the old one still holds its slots.
  NodeRig<Svf> second(registry);
  configureSvf(second, 1200.0);
  second.set("identities", numbers({41, 42}));
  second.children = {x};
  first.reset();
  EXPECT_EQ(bitsOf(second.render()), bitsOf(ref.block(1200.0, 0.707, x)));
  EXPECT_EQ(bitsOf(second.render()), bitsOf(ref.block(1200.0, 0.707, x)));

  // Without identities a new node starts from rest.
  NodeRig<Svf> fresh(registry);
  configureSvf(fresh, 1200.0);
  fresh.children = {x};
  SvfReference rest;
  EXPECT_EQ(bitsOf(fresh.render()), bitsOf(rest.block(1200.0, 0.707, x)));
}

TEST(KernelNodeState, NewIdentitiesAdoptTheStateStoredUnderThem) {
  auto registry = std::make_shared<StateRegistry>();
  NodeRig<OnePole> writer(registry);
  writer.set("layout", numbers({-1, 0})).set("p", numbers({0, 0.5})).set("identities", numbers({9}));
  writer.withChildren(1, 1.0);
  writer.render();  // y after 128 samples of y = 0.5y + 1: within rounding of 2
  const double stored = writer.node->kernelState().y;

  NodeRig<OnePole> reader(registry);
  reader.set("layout", numbers({-1, 0})).set("p", numbers({0, 0.0})).set("identities", numbers({3}));
  reader.withChildren(1, 0.0);
  EXPECT_EQ(reader.render()[0], 0.0);
  reader.set("p", numbers({0, 1.0})).set("identities", numbers({9}));
  EXPECT_EQ(reader.render()[0], stored);  // y = 1 * stored + 0
}

// The fault: a snapshot kept in the node's pool still holding the slot of an identity the node gave
// up, so that a later node naming that identity picked up long-stale state instead of starting afresh.
TEST(KernelNodeState, GivenUpIdentityIsReleasedOnceTheAudioThreadLetsGo) {
  auto registry = std::make_shared<StateRegistry>();
  NodeRig<OnePole> rig(registry);
  rig.set("layout", numbers({-1, 0})).set("p", numbers({0, 0.5})).set("identities", numbers({5}));
  rig.withChildren(1, 1.0);
  rig.render();
  std::weak_ptr<StateSlot> five = registry->acquire(5, 0);
  rig.set("identities", numbers({6}));
  EXPECT_FALSE(five.expired());  // the audio thread still runs the snapshot that names it
  rig.render();
  rig.drain();
  EXPECT_TRUE(five.expired());
  auto fresh = registry->acquire(5, 0);
  EXPECT_FALSE(fresh->valid);
  EXPECT_FALSE(fresh->publishedValid);
}

TEST(KernelNodeState, ZeroFrameBlockTouchesNothing) {
  auto registry = std::make_shared<StateRegistry>();
  NodeRig<OnePole> rig(registry);
  rig.set("layout", numbers({-1, 0})).set("p", numbers({0, 0.5})).set("identities", numbers({4}));
  rig.withChildren(1, 1.0);
  rig.render();
  const double y = rig.node->kernelState().y;
  rig.out.assign(rig.out.size(), -1.0);
  rig.render(0);
  EXPECT_EQ(rig.node->kernelState().y, y);
  EXPECT_EQ(rig.out[0], -1.0);
  auto slot = registry->acquire(4, 0);
  EXPECT_EQ(slot->published, y);
}

// A coefficient group with one member from a child reads the other member from a block buffer.
TEST(KernelNodeInputs, GroupMemberFromAChildGivesTheSameBitsAsTheKernel) {
  const auto x = whiteNoise(128, 21);
  std::vector<double> release(128);
  for (std::size_t i = 0; i < release.size(); ++i) release[i] = 0.99 + 0.00005 * double(i);
  NodeRig<Envelope> rig;
  rig.set("layout", numbers({-1, 0, 1})).set("attack", numbers({0, 0.9}));
  rig.children = {release, x};
  Envelope::State state{};
  std::vector<double> attack(128, 0.9), expected(128);
  const double* inputs[3] = {attack.data(), release.data(), x.data()};
  for (int block = 0; block < 3; ++block) {
    Envelope::tick<double, false>(state, {}, inputs, expected.data(), 128);
    EXPECT_EQ(bitsOf(rig.render()), bitsOf(expected));
  }
  // A shorter block after a longer one reuses the filled buffer.
  std::vector<double> shortExpected(64);
  Envelope::tick<double, false>(state, {}, inputs, shortExpected.data(), 64);
  EXPECT_EQ(bitsOf(rig.render(64)), bitsOf(shortExpected));
}

TEST(KernelNodeProperties, OtherKeysGoToThePropertyMap) {
  NodeRig<OnePole> rig;
  rig.set("gain", 2.0).set("key", "abc");
  EXPECT_EQ(rig.node->getProperties().at("gain").getNumber(), 2.0);
  EXPECT_EQ(rig.node->getProperties().count("layout"), 0u);
  EXPECT_EQ(rig.drain(), std::vector<std::string>{"layout is missing"});
}

}  // namespace
}  // namespace tavrin::testing
