// Runs of "tavrin.svf" nodes rendered as one chain against the same graph of plain kernel nodes rendered
// one by one: outputs and every node's state must be the same bits, block after block, through taps,
// edits, mode changes, nodes that cannot join a run, short blocks and inputs that make the states flush.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "NodeRig.h"
#include "engine/Runtime.h"
#include "kernels/Filters.h"
#include "kernels/KernelKinds.h"

namespace tavrin::testing {
namespace {

using kernels::Svf;

constexpr int kBlock = 128;
constexpr double kRate = 48000.0;

// "test.source": noise, then noise with NaN, infinities and huge values, then subnormal noise, then
// silence, block after block; the same sequence in every runtime.
class SourceNode : public elem::GraphNode<double> {
 public:
  using GraphNode::GraphNode;
  void process(const elem::BlockContext<double>& ctx) override {
    const std::size_t pattern = block_++ % 5;
    double* out = ctx.outputData[0];
    for (std::size_t i = 0; i < ctx.numSamples; ++i) {
      seed_ = seed_ * 1664525u + 1013904223u;
      const double noise = double(seed_ >> 8) / double(1u << 24) - 0.5;
      out[i] = pattern == 3 ? noise * 1e-310 : pattern == 4 ? 0.0 : noise;
    }
    if (pattern == 2) {
      const double specials[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(), 1e308, -1e308};
      for (std::size_t k = 0; k < std::size(specials); ++k) {
        const std::size_t at = (5 + 23 * k) % std::max<std::size_t>(ctx.numSamples, 1);
        if (at < ctx.numSamples) out[at] = specials[k];
      }
    }
  }

 private:
  std::uint32_t seed_ = 777;
  std::size_t block_ = 0;
};

struct Stage {
  const char* mode;
  double fc;
  double q;
};

// A property set on a stage before a block.
struct Edit {
  std::size_t block;
  std::size_t stage;
  const char* key;
  js::Value value;
};

struct ChainCase {
  const char* name;
  std::vector<Stage> stages;
  std::vector<std::size_t> taps;  // stages a root of their own also plays
  std::vector<Edit> edits;
  bool identities = false;        // each stage's state in slots; stages 1 and 2 share one identity
  std::vector<std::size_t> sizes = {kBlock};  // samples of each block, round and round
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

js::Value entry(std::initializer_list<js::Value> v) { return js::Value(js::Array(v)); }

double stageId(std::size_t j) { return 10 + double(j); }

struct ChainRuntime {
  std::shared_ptr<StateRegistry> registry = std::make_shared<StateRegistry>();
  elem::Runtime<double> runtime{kRate, kBlock};
  std::size_t channels;
  std::vector<std::vector<double>> outputs;
  std::vector<double*> pointers;

  ChainRuntime(const ChainCase& c, bool chained) : channels(1 + c.taps.size()) {
    registerKernelKinds(runtime, registry);
    runtime.factories.try_emplace("test.source", [](elem::NodeId id, double sr, int bs) {
      return std::make_shared<SourceNode>(id, sr, bs);
    });
    if (!chained) {
      // The same kernel node, without the chain interface: every node renders alone.
      runtime.factories.insert_or_assign("tavrin.svf", [r = registry](elem::NodeId id, double sr, int bs) {
        return std::make_shared<KernelNode<Svf>>(id, sr, bs, r);
      });
    }
    outputs.assign(channels, std::vector<double>(kBlock));
    for (auto& o : outputs) pointers.push_back(o.data());

    std::vector<js::Value> batch = {entry({0, 1, "root"}), entry({3, 1, "fadeInMs", 0.0}),
                                    entry({0, 2, "test.source"})};
    double child = 2;
    for (std::size_t j = 0; j < c.stages.size(); ++j) {
      const double id = stageId(j);
      batch.push_back(entry({0, id, "tavrin.svf"}));
      batch.push_back(entry({3, id, "mode", c.stages[j].mode}));
      batch.push_back(entry({3, id, "layout", numbers({-1, -1, 0})}));
      batch.push_back(entry({3, id, "fc", numbers({0, c.stages[j].fc})}));
      batch.push_back(entry({3, id, "q", numbers({0, c.stages[j].q})}));
      if (c.identities) {
        const double identity = j == 2 ? 1.0 : double(j);
        batch.push_back(entry({3, id, "identities", numbers({2 * identity, 2 * identity + 1})}));
      }
      batch.push_back(entry({2, id, child, 0}));
      child = id;
    }
    batch.push_back(entry({2, 1, child, 0}));
    js::Array roots{1.0};
    for (std::size_t k = 0; k < c.taps.size(); ++k) {
      const double root = 1000 + double(k);
      batch.push_back(entry({0, root, "root"}));
      batch.push_back(entry({3, root, "fadeInMs", 0.0}));
      batch.push_back(entry({3, root, "channel", double(k + 1)}));
      batch.push_back(entry({2, root, stageId(c.taps[k]), 0}));
      roots.emplace_back(root);
    }
    batch.push_back(entry({4, js::Value(std::move(roots))}));
    batch.push_back(entry({5}));
    EXPECT_EQ(runtime.applyInstructions(batch), 0);
  }

  void edit(const Edit& e) {
    EXPECT_EQ(runtime.applyInstructions({entry({3, stageId(e.stage), e.key, e.value})}), 0) << e.key;
  }

  void render(std::size_t n) {
    registry->advanceBlockEpoch();
    elem::BlockContext<double> ctx;
    ctx.outputData = pointers.data();
    ctx.numOutputChannels = channels;
    ctx.numSamples = n;
    ctx.active = true;
    runtime.process(ctx);
  }

  const Svf::State& state(std::size_t j) const {
    return dynamic_cast<const KernelNode<Svf>&>(*runtime.nodes.at(static_cast<elem::NodeId>(stageId(j))).node)
        .kernelState();
  }

  // Ops the rendering thread runs, against nodes it renders.
  std::pair<std::size_t, std::size_t> opsAndNodes() const {
    std::size_t ops = 0, nodes = 0;
    for (const auto& root : runtime.getPublishedSequence()->rootSequences) {
      ops += root.ops.size();
      nodes += root.nodeList.size();
    }
    return {ops, nodes};
  }
};

bool sameBits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Outputs are not flushed, so a NaN input reaches them; which NaN an operation passes on when both of its
// operands are NaN depends on their order, which the compiler may swap in either render.
bool sameOutput(double a, double b) { return sameBits(a, b) || (std::isnan(a) && std::isnan(b)); }

std::vector<Stage> manyStages(std::size_t count, const char* mode) {
  std::vector<Stage> stages;
  for (std::size_t j = 0; j < count; ++j) {
    stages.push_back({mode, 200.0 + double(j % 50) * 300.0, 0.5 + double(j % 7) * 0.4});
  }
  return stages;
}

std::vector<Stage> mixedModes(std::size_t count) {
  const char* modes[] = {"lowpass", "lowpass", "bandpass", "highpass", "highpass", "highpass", "notch", "allpass"};
  auto stages = manyStages(count, "lowpass");
  for (std::size_t j = 0; j < count; ++j) stages[j].mode = modes[(j / 3) % std::size(modes)];
  return stages;
}

std::vector<ChainCase> cases() {
  std::vector<ChainCase> list;
  list.push_back({"one", manyStages(1, "lowpass"), {}, {}});
  list.push_back({"two", manyStages(2, "lowpass"), {}, {}});
  list.push_back({"three", manyStages(3, "bandpass"), {}, {}});
  // Past one wavefront's worth of filters, and odd.
  list.push_back({"many", manyStages(301, "lowpass"), {}, {}});
  for (const char* mode : {"bandpass", "highpass", "notch", "allpass"}) {
    list.push_back({mode, manyStages(9, mode), {}, {}});
  }
  list.push_back({"mixedModes", mixedModes(40), {}, {}});
  list.push_back({"tapInTheMiddle", manyStages(12, "lowpass"), {5}, {}});
  list.push_back({"tapsAtBothEnds", manyStages(12, "highpass"), {0, 10}, {}});
  list.push_back({"shortBlocks", manyStages(7, "lowpass"), {}, {}, false, {37, 1, 128, 2, 127}});
  list.push_back({"identities", manyStages(6, "lowpass"), {}, {}, true});
  {
    ChainCase c{"edits", manyStages(20, "lowpass"), {}, {}};
    c.edits = {
        {2, 1, "fc", numbers({0, 5000.0})},
        {2, 3, "q", numbers({0, 4.0})},
        {3, 10, "mode", js::Value("highpass")},  // splits the run
        {4, 0, "mode", js::Value("notch")},
        {5, 10, "mode", js::Value("lowpass")},
        // A configuration that cannot run: the node goes silent in the middle of the chain.
        {6, 7, "layout", numbers({0, -1, -1})},
        {8, 7, "layout", numbers({-1, -1, 0})},
        // x from a slot program: the node reads no child, so renders alone between two runs.
        {9, 13, "x", numbers({0, 0.25})},
        {9, 13, "layout", numbers({-1, -1, -1})},
        {11, 13, "layout", numbers({-1, -1, 0})},
        {12, 19, "fc", numbers({0, 90000.0})},
    };
    list.push_back(std::move(c));
  }
  {
    ChainCase c{"identitiesChanging", manyStages(8, "bandpass"), {3}, {}, true};
    c.edits = {
        {3, 4, "identities", numbers({50, 51})},
        {4, 5, "identities", numbers({50, 51})},
        {6, 4, "identities", numbers({8, 9})},
    };
    list.push_back(std::move(c));
  }
  return list;
}

class SvfChainRender : public ::testing::TestWithParam<ChainCase> {};

TEST_P(SvfChainRender, GivesTheBitsOfNodesRenderedOneByOne) {
  const ChainCase& c = GetParam();
  ChainRuntime chained(c, true);
  ChainRuntime alone(c, false);
  constexpr std::size_t kBlocks = 16;
  for (std::size_t b = 0; b < kBlocks; ++b) {
    for (const auto& e : c.edits) {
      if (e.block != b) continue;
      chained.edit(e);
      alone.edit(e);
    }
    const std::size_t n = c.sizes[b % c.sizes.size()];
    chained.render(n);
    alone.render(n);
    for (std::size_t ch = 0; ch < chained.channels; ++ch) {
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(sameOutput(chained.outputs[ch][i], alone.outputs[ch][i]))
            << "block " << b << " channel " << ch << " sample " << i << ": " << chained.outputs[ch][i] << " against "
            << alone.outputs[ch][i];
      }
    }
    for (std::size_t j = 0; j < c.stages.size(); ++j) {
      ASSERT_TRUE(sameBits(chained.state(j).ic1eq, alone.state(j).ic1eq) &&
                  sameBits(chained.state(j).ic2eq, alone.state(j).ic2eq))
          << "block " << b << " stage " << j;
    }
  }
  // Not two identical renders: a run of two or more nodes took one op.
  const auto [ops, nodes] = chained.opsAndNodes();
  const auto [aloneOps, aloneNodes] = alone.opsAndNodes();
  EXPECT_EQ(aloneOps, aloneNodes);
  EXPECT_EQ(nodes, aloneNodes);
  if (c.stages.size() >= 2) {
    EXPECT_LT(ops, nodes);
  } else {
    EXPECT_EQ(ops, nodes);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SvfChainRender, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin::testing
