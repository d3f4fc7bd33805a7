// The control thread reconfigures a kernel node while a real audio thread renders it: snapshots, their
// block buffers and state slots cross only through the ring and the pool (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <memory>
#include <thread>
#include <vector>

#include "NodeRig.h"
#include "kernels/Kernels.h"

namespace tavrin::testing {
namespace {

using kernels::Envelope;

TEST(KernelNodeHandOver, ReconfiguringWhileTheAudioThreadRenders) {
  auto registry = std::make_shared<StateRegistry>();
  NodeRig<Envelope> rig(registry);
  rig.withChildren(2, 0.75);
  rig.set("layout", numbers({-1, -1, 0})).set("release", numbers({0, 0.99}));

  std::atomic<bool> stop{false};
  std::atomic<int> blocks{0};
  std::thread audio([&] {
    std::vector<const double*> inputs = {rig.children[0].data(), rig.children[1].data()};
    std::vector<double> out(128);
    double* outputs[] = {out.data()};
    elem::BlockContext<double> ctx;
    ctx.inputData = inputs.data();
    ctx.numInputChannels = inputs.size();
    ctx.outputData = outputs;
    ctx.numOutputChannels = 1;
    while (!stop.load()) {
      registry->advanceBlockEpoch();
      ctx.numSamples = 64 + std::size_t(blocks.load() % 65);  // refills buffers of varying lengths
      rig.node->process(ctx);
      blocks.fetch_add(1);
    }
  });

  for (int i = 0; i < 3000; ++i) {
    switch (i % 5) {
      case 0: rig.set("attack", numbers({0, 0.5 + 0.0001 * i})); break;
      case 1: rig.set("layout", numbers({-1, 0, 1})); break;  // release from the second child
      case 2: rig.set("identities", numbers({double(i % 7)})); break;
      case 3: rig.set("attack", numbers({1, 0})); break;  // reads program child 0 (the node's second child)
      case 4: rig.set("layout", numbers({-1, -1, 0})).set("attack", numbers({0, 1, 9, 0})); break;  // invalid
    }
    rig.drain();
    if (i % 30 == 0) {  // make sure the audio thread takes part all along
      const int before = blocks.load();
      while (blocks.load() == before) std::this_thread::yield();
    }
  }
  rig.set("attack", numbers({0, 0.5}));
  while (rig.node->hasPendingSnapshot()) rig.drain();
  const int seen = blocks.load();
  while (blocks.load() < seen + 2) std::this_thread::yield();
  stop.store(true);
  audio.join();

  // The audio thread ended on the last configuration: attack 0.5, release 0.99, x = 0.75.
  Envelope::State state = rig.node->kernelState();
  const double attack = 0.5, release = 0.99;
  const double expected = kernels::flush((state.value - 0.75) * (state.value < 0.75 ? attack : release) + 0.75);
  EXPECT_EQ(rig.render()[0], expected);
  EXPECT_LE(rig.node->pooledSnapshots(), 16u);
}

}  // namespace
}  // namespace tavrin::testing
