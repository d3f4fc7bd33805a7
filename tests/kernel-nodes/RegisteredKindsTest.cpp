// Kernel and operator kinds registered in the graph runtime: names, first registration winning, the
// shared state registry, and nodes rendered through real render sequences giving the kernels' bits.
#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KernelHarness.h"
#include "NodeRig.h"
#include "RenderHarness.h"
#include "kernels/Operators.h"
#include "kernels/RegisterKernels.h"

namespace tavrin::testing {
namespace {

using namespace tavrin::kernels;
using fixtures::RenderHarness;
namespace op = fixtures::op;

// "test.samples": plays the blocks it was given, one per rendered block, round and round.
class SamplesNode : public elem::GraphNode<double> {
 public:
  using GraphNode::GraphNode;
  // Control thread, before the node is first rendered.
  std::vector<std::vector<double>> blocks;
  // Audio thread.
  void process(const elem::BlockContext<double>& ctx) override {
    const auto& block = blocks[next_++ % blocks.size()];
    for (std::size_t i = 0; i < ctx.numSamples; ++i) ctx.outputData[0][i] = block[i];
  }

 private:
  std::size_t next_ = 0;
};

struct KernelRuntime {
  std::shared_ptr<StateRegistry> registry = std::make_shared<StateRegistry>();
  RenderHarness h{2};

  KernelRuntime() {
    registerKernelKinds(h.runtime, registry);
    registerOperatorKinds(h.runtime, registry);
    h.runtime.factories.try_emplace("test.samples", [](elem::NodeId id, double sr, int bs) {
      return std::make_shared<SamplesNode>(id, sr, bs);
    });
  }

  // As the engine core does it: the epoch moves before every block.
  void render() {
    registry->advanceBlockEpoch();
    h.render();
  }

  void addSamples(double id, std::vector<std::vector<double>> blocks, std::vector<js::Value>& batch) {
    batch.push_back(op::create(id, "test.samples"));
    pendingSamples.push_back({id, std::move(blocks)});
  }

  // New roots without children, at full gain after one rendered block: a new root's first frame is
  // silent, and a kernel's first sample is what these tests compare.
  int soundingRoots(const std::vector<std::pair<double, double>>& roots) {
    std::vector<js::Value> batch;
    std::vector<double> ids;
    for (const auto& [id, channel] : roots) {
      batch.insert(batch.end(), {op::create(id, "root"), op::set(id, "channel", channel), op::set(id, "fadeInMs", 0.0),
                                 op::set(id, "fadeOutMs", 0.0)});
      ids.push_back(id);
    }
    batch.insert(batch.end(), {op::activate(ids), op::commit()});
    if (const int code = apply(batch); code != 0) return code;
    render();
    return 0;
  }

  int apply(const std::vector<js::Value>& batch) {
    const int result = h.apply(batch);
    for (auto& [id, blocks] : pendingSamples) h.node<SamplesNode>(static_cast<elem::NodeId>(id))->blocks = blocks;
    pendingSamples.clear();
    return result;
  }

  std::vector<std::pair<double, std::vector<std::vector<double>>>> pendingSamples;
};

std::vector<std::vector<double>> noiseBlocks(std::uint32_t seed, bool unipolar, int count = 4) {
  std::vector<std::vector<double>> blocks;
  for (int b = 0; b < count; ++b) blocks.push_back(whiteNoise(128, seed + 977u * std::uint32_t(b), unipolar));
  return blocks;
}

TEST(RegisteredKinds, RuntimeKnowsEveryKernelAndOperatorKind) {
  KernelRuntime k;
  const std::vector<std::string> kinds = {
      "tavrin.svf",     "tavrin.svfshelf", "tavrin.sphasor", "tavrin.mm1p",   "tavrin.pole",   "tavrin.env",
      "tavrin.delay",   "tavrin.accum",    "tavrin.maxhold", "tavrin.counter", "tavrin.latch", "tavrin.z",
      "tavrin.mod1",    "tavrin.smooth",   "tavrin.pink",    "tavrin.gainclip", "tavrin.noise", "tavrin.adsr",
      "tavrin.skcompress", "tavrin.sample", "tavrin.table",  "tavrin.window", "tavrin.add",    "tavrin.sub",
      "tavrin.mul",     "tavrin.div",      "tavrin.mod",     "tavrin.min",    "tavrin.max",    "tavrin.le",
      "tavrin.leq",     "tavrin.ge",       "tavrin.geq",     "tavrin.eq",     "tavrin.and",    "tavrin.or",
      "tavrin.pow"};
  for (const auto& kind : kinds) EXPECT_EQ(k.h.runtime.factories.count(kind), 1u) << kind;
  auto node = k.h.runtime.factories.at("tavrin.skcompress")(3, 48000.0, 128);
  EXPECT_NE(std::dynamic_pointer_cast<KernelNode<SoftKneeCompressor>>(node), nullptr);
  auto window = k.h.runtime.factories.at("tavrin.window")(5, 48000.0, 128);
  EXPECT_NE(std::dynamic_pointer_cast<KernelNode<Window>>(window), nullptr);
  auto pow = k.h.runtime.factories.at("tavrin.pow")(4, 48000.0, 128);
  EXPECT_NE(std::dynamic_pointer_cast<KernelNode<ScalarOperand<30>>>(pow), nullptr);
}

TEST(RegisteredKinds, FirstRegistrationOfANameWins) {
  KernelRuntime k;
  registerKernel<Pink>(k.h.runtime, k.registry, "tavrin.svf");
  registerKernel<Pink>(k.h.runtime, k.registry, "root");
  EXPECT_NE(std::dynamic_pointer_cast<KernelNode<Svf>>(k.h.runtime.factories.at("tavrin.svf")(1, 48000.0, 128)),
            nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<elem::RootNode<double>>(k.h.runtime.factories.at("root")(2, 48000.0, 128)),
            nullptr);
}

TEST(RegisteredKinds, FactoriesKeepTheRegistryAliveUntilTheyAreGone) {
  auto registry = std::make_shared<StateRegistry>();
  std::weak_ptr<StateRegistry> watch = registry;
  auto runtime = std::make_unique<elem::Runtime<double>>(48000.0, 128);
  registerKernelKinds(*runtime, registry);
  registerOperatorKinds(*runtime, registry);
  auto node = runtime->factories.at("tavrin.pole")(1, 48000.0, 128);
  registry.reset();
  runtime.reset();
  EXPECT_FALSE(watch.expired());  // the node still holds it
  node.reset();
  EXPECT_TRUE(watch.expired());
}

// Renders `blocks` blocks of a kernel node whose inputs are programs (a value) or children (noise)
// through the graph runtime, and compares every sample with the kernel run directly.
template <Kernel K>
void expectKernelBits(const std::string& kind, const std::vector<std::optional<double>>& feeds,
                      const char* modeName = nullptr, typename K::ModeSnapshot mode = {}) {
  SCOPED_TRACE(kind);
  KernelRuntime k;
  kernels::testing::Harness<K> reference;
  reference.mode = mode;
  ASSERT_EQ(k.soundingRoots({{1, 0}}), 0);
  std::vector<js::Value> batch = {op::create(2, kind.c_str())};
  js::Array layout;
  std::vector<std::vector<std::vector<double>>> childBlocks;
  for (std::size_t i = 0; i < feeds.size(); ++i) {
    if (feeds[i]) {
      layout.emplace_back(-1.0);
      batch.push_back(op::set(2, std::string(K::kInputNames[i]).c_str(), numbers({0, *feeds[i]})));
      reference.feed(i, *feeds[i]);
    } else {
      layout.emplace_back(double(childBlocks.size()));
      const double id = 10 + double(childBlocks.size());
      childBlocks.push_back(noiseBlocks(100u + std::uint32_t(i), i % 2 == 0));
      k.addSamples(id, childBlocks.back(), batch);
      batch.push_back(op::append(2, id));
    }
  }
  batch.push_back(op::set(2, "layout", js::Value(layout)));
  if (modeName != nullptr) batch.push_back(op::set(2, "mode", modeName));
  batch.insert(batch.end(), {op::append(1, 2), op::activate({1}), op::commit()});
  ASSERT_EQ(k.apply(batch), 0);

  for (int block = 0; block < 6; ++block) {
    std::size_t c = 0;
    for (std::size_t i = 0; i < feeds.size(); ++i) {
      if (!feeds[i]) reference.bind(i, childBlocks[c++][std::size_t(block) % 4]);
    }
    const auto expected = reference.block(128);
    k.render();
    for (std::size_t s = 0; s < 128; ++s) {
      // The engine mixes roots into zeroed outputs: 0 + y.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(k.h.out(0, s)), std::bit_cast<std::uint64_t>(0.0 + expected[s]))
          << "block " << block << " sample " << s;
    }
  }
  ErrorLog log;
  k.h.runtime.processQueuedEvents(log.handler);
  EXPECT_TRUE(log.messages.empty()) << log.messages.front();
}

TEST(RegisteredKinds, NodesThroughTheGraphRuntimeGiveTheKernelsBits) {
  using O = std::optional<double>;
  expectKernelBits<Svf>("tavrin.svf", {O(1500.0), O(2.0), {}}, "lowpass", {Svf::Mode::lowpass});
  expectKernelBits<Svf>("tavrin.svf", {O(700.0), O(0.5), {}}, "allpass", {Svf::Mode::allpass});
  expectKernelBits<SvfShelf>("tavrin.svfshelf", {O(800.0), O(1.0), O(6.0), {}}, "bell", {SvfShelf::Mode::bell});
  expectKernelBits<MultiMode1p>("tavrin.mm1p", {{}, {}}, "highpass", {MultiMode1p::Mode::highpass});
  expectKernelBits<MultiMode1p>("tavrin.mm1p", {O(0.3), {}}, "allpass", {MultiMode1p::Mode::allpass});
  expectKernelBits<OnePole>("tavrin.pole", {O(0.9), {}});
  expectKernelBits<OnePole>("tavrin.pole", {{}, {}});
  expectKernelBits<Envelope>("tavrin.env", {O(0.9), O(0.999), {}});
  expectKernelBits<Envelope>("tavrin.env", {O(0.9), {}, {}});
  expectKernelBits<Smooth>("tavrin.smooth", {{}, {}});
  expectKernelBits<Pink>("tavrin.pink", {{}});
  expectKernelBits<GainClip>("tavrin.gainclip", {O(3.0), {}});
  expectKernelBits<Noise>("tavrin.noise", {O(0.3)});
  expectKernelBits<Noise>("tavrin.noise", {{}});
  expectKernelBits<Adsr>("tavrin.adsr", {O(0.01), O(0.1), O(0.5), O(0.2), O(0.0), {}});
  expectKernelBits<Adsr>("tavrin.adsr", {{}, O(0.1), O(0.5), O(0.2), O(0.0), {}});
  expectKernelBits<SoftKneeCompressor>(
      "tavrin.skcompress", {O(0.9), O(0.999), {}, O(-30.0), O(-20.0), O(10.0), O(0.25), O(0.5), O(-25.0), O(0.0)});
  expectKernelBits<SyncPhasor>("tavrin.sphasor", {O(440.0), {}});
  expectKernelBits<SyncPhasor>("tavrin.sphasor", {{}, O(0.0)});
  expectKernelBits<Accum>("tavrin.accum", {{}, {}});
  expectKernelBits<Counter>("tavrin.counter", {{}});
  expectKernelBits<Latch>("tavrin.latch", {{}, {}});
  expectKernelBits<MaxHold>("tavrin.maxhold", {{}, O(0.0)});
  expectKernelBits<MaxHold>("tavrin.maxhold", {{}, {}});
  expectKernelBits<Mod1>("tavrin.mod1", {{}});
  expectKernelBits<SingleSampleDelay>("tavrin.z", {{}});
  expectKernelBits<ScalarOperand<4>>("tavrin.mul", {{}, O(0.5)});
  expectKernelBits<ScalarOperand<3>>("tavrin.sub", {O(1.0), {}});
  expectKernelBits<ScalarOperand<5>>("tavrin.div", {{}, {}});
  expectKernelBits<ScalarOperand<30>>("tavrin.pow", {{}, O(3.0)});
}

TEST(RegisteredKinds, OperatorWithBothOperandsFromPrograms) {
  KernelRuntime k;
  ASSERT_EQ(k.apply({op::create(1, "root"), op::set(1, "channel", 0.0), op::set(1, "fadeInMs", 0.0),
                     op::create(2, "tavrin.add"),
                     op::set(2, "layout", numbers({-1, -1})), op::set(2, "a", numbers({0, 2})),
                     op::set(2, "b", numbers({0, 3})), op::append(1, 2), op::activate({1}), op::commit()}),
            0);
  k.render();
  EXPECT_EQ(k.h.out(0, 0), 0.0) << "a new root's first frame is silent";
  for (std::size_t s = 1; s < 128; ++s) ASSERT_EQ(k.h.out(0, s), 5.0);
  ASSERT_EQ(k.apply({op::set(2, "b", numbers({0, 4}))}), 0);
  k.render();
  for (std::size_t s = 0; s < 128; ++s) ASSERT_EQ(k.h.out(0, s), 6.0);
}

TEST(RegisteredKinds, OperatorComparisonsAndZeroDivisor) {
  struct Case {
    const char* kind;
    double a, b, expected;
  };
  const std::vector<Case> cases = {
      {"tavrin.le", 1, 1, 0},  {"tavrin.leq", 1, 1, 1},  {"tavrin.ge", 2, 1, 1},  {"tavrin.geq", 1, 2, 0},
      {"tavrin.div", 1, 0, 0}, {"tavrin.pow", -8, 1.0 / 3.0, 0}, {"tavrin.and", 1, 2, 0}, {"tavrin.or", 0, 1, 1},
      {"tavrin.min", 2, -1, -1}, {"tavrin.mod", 7, 4, 3}, {"tavrin.eq", 1, 1, 1},
  };
  for (const auto& c : cases) {
    KernelRuntime k;
    ASSERT_EQ(k.apply({op::create(1, "root"), op::set(1, "channel", 0.0), op::set(1, "fadeInMs", 0.0),
                       op::create(2, c.kind),
                       op::set(2, "layout", numbers({0, -1})), op::set(2, "b", numbers({0, c.b})),
                       op::create(3, "fixture.const"), op::set(3, "value", c.a), op::append(2, 3), op::append(1, 2),
                       op::activate({1}), op::commit()}),
              0);
    k.render();
    EXPECT_EQ(k.h.out(0, 1), c.expected) << c.kind;  // after the new root's silent first frame
    EXPECT_EQ(k.h.out(0, 127), c.expected) << c.kind;
  }
}

// A rebuilt graph's node that names its predecessor's identities continues where it stopped, even
// while the predecessor still renders under its fading root.
TEST(RegisteredKinds, StateCarriesAcrossNodeReplacementThroughIdentities) {
  KernelRuntime k;
  const auto blocks = noiseBlocks(7, false);
  auto svf = [](double id) {
    return std::vector<js::Value>{op::create(id, "tavrin.svf"),
                                  op::set(id, "identities", numbers({100, 101})),
                                  op::set(id, "layout", numbers({-1, -1, 0})),
                                  op::set(id, "fc", numbers({0, 900})),
                                  op::set(id, "q", numbers({0, 3}))};
  };
  // Both roots sound before their nodes join them: the new node's first sample is compared too.
  ASSERT_EQ(k.soundingRoots({{1, 0}, {4, 1}}), 0);
  std::vector<js::Value> first;
  k.addSamples(10, blocks, first);
  for (auto& e : svf(2)) first.push_back(e);
  first.insert(first.end(), {op::append(2, 10), op::append(1, 2), op::activate({1, 4}), op::commit()});
  ASSERT_EQ(k.apply(first), 0);

  kernels::testing::Harness<Svf> reference;
  reference.feed(0, 900.0).feed(1, 3.0);
  auto expectBlock = [&](std::size_t channel, int block) {
    reference.bind(2, blocks[std::size_t(block) % 4]);
    const auto expected = reference.block(128);
    for (std::size_t s = 0; s < 128; ++s) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(k.h.out(channel, s)), std::bit_cast<std::uint64_t>(0.0 + expected[s]))
          << "block " << block << " sample " << s;
    }
  };
  for (int b = 0; b < 3; ++b) {
    k.render();
    expectBlock(0, b);
  }

  std::vector<js::Value> rebuild;
  for (auto& e : svf(3)) rebuild.push_back(e);
  rebuild.insert(rebuild.end(), {op::append(3, 10), op::append(4, 3), op::activate({4}), op::commit()});
  ASSERT_EQ(k.apply(rebuild), 0);
  for (int b = 3; b < 6; ++b) {
    k.render();
    expectBlock(1, b);
  }
  // Once the old root has faded and been collected, the new node carries on alone.
  ASSERT_EQ(k.apply({op::activate({4}), op::commit()}), 0);
  k.render();
  expectBlock(1, 6);
  k.h.runtime.gc();
  EXPECT_EQ(k.h.runtime.nodes.count(2), 0u);
  k.render();
  expectBlock(1, 7);
}

TEST(RegisteredKinds, KernelsOfDifferentKindsShareASlotByIdentity) {
  KernelRuntime k;
  ASSERT_EQ(k.apply({op::create(1, "root"), op::set(1, "channel", 0.0), op::create(2, "tavrin.pole"),
                     op::set(2, "layout", numbers({-1, -1})),
                     op::set(2, "p", numbers({0, 0.5})), op::set(2, "x", numbers({0, 1})),
                     op::set(2, "identities", numbers({55})), op::append(1, 2), op::activate({1}), op::commit()}),
            0);
  k.render();
  const double stored = k.h.node<KernelNode<OnePole>>(2)->kernelState().y;
  // A smoother naming the same identity starts from the pole's state: value = 1 * stored + 0 * x.
  ASSERT_EQ(k.apply({op::create(5, "root"), op::set(5, "channel", 1.0), op::set(5, "fadeInMs", 0.0),
                     op::create(6, "tavrin.smooth"), op::set(6, "layout", numbers({-1, -1})),
                     op::set(6, "p", numbers({0, 1})), op::set(6, "x", numbers({0, 0})),
                     op::set(6, "identities", numbers({55})), op::append(5, 6), op::activate({1, 5}), op::commit()}),
            0);
  k.render();
  EXPECT_EQ(k.h.out(1, 1), stored);  // after the new root's silent first frame
}

TEST(RegisteredKinds, ErrorsReachTheRuntimesEventDrain) {
  KernelRuntime k;
  ASSERT_EQ(k.apply({op::create(1, "root"), op::set(1, "channel", 0.0), op::create(2, "tavrin.gainclip"),
                     op::set(2, "layout", numbers({0})),
                     op::append(1, 2), op::activate({1}), op::commit()}),
            0);
  k.render();
  ErrorLog log;
  k.h.runtime.processQueuedEvents(log.handler);
  EXPECT_EQ(log.messages, std::vector<std::string>{"layout must bind every input"});
  EXPECT_EQ(log.sources, std::vector<std::string>{"tavrin.kernel"});
  k.h.runtime.processQueuedEvents(log.handler);
  EXPECT_EQ(log.messages.size(), 1u);
}

}  // namespace
}  // namespace tavrin::testing
