// The rendering thread allocates and frees nothing while kernel nodes run, adopt new configurations,
// go silent on bad ones and come back, and hand state over through identities.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "NodeRig.h"
#include "RenderHarness.h"
#include "kernels/KernelKinds.h"

namespace tavrin::testing {
namespace {

namespace op = fixtures::op;

TEST(KernelNodeRendering, RenderingThreadAllocatesNothing) {
  auto registry = std::make_shared<StateRegistry>();
  fixtures::RenderHarness h(2);
  registerKernelKinds(h.runtime, registry);
  registerOperatorKinds(h.runtime, registry);

  // root 1 <- mul 2 <- svf 3 <- pink 4 <- noise 5 <- phasor 6 <- const 7; adsr 8 and compressor 9 on root 10;
  // root 20 <- svf 12 <- svf 13 <- phasor 6, a chain.
  std::vector<js::Value> batch = {
      op::create(1, "root"), op::create(10, "root"), op::set(10, "channel", 1.0),
      op::create(7, "fixture.const"), op::set(7, "value", 440.0), op::create(6, "fixture.phasor"), op::append(6, 7),
      op::create(5, "tavrin.noise"), op::set(5, "layout", numbers({0})), op::append(5, 6),
      op::create(4, "tavrin.pink"), op::set(4, "layout", numbers({0})), op::set(4, "identities", numbers({1, 2, 3})),
      op::append(4, 5),
      op::create(3, "tavrin.svf"), op::set(3, "layout", numbers({-1, -1, 0})), op::set(3, "fc", numbers({1, 0})),
      op::set(3, "q", numbers({0, 1})), op::set(3, "identities", numbers({4, 5})), op::append(3, 4),
      op::append(3, 7),
      op::create(2, "tavrin.mul"), op::set(2, "layout", numbers({0, -1})), op::set(2, "b", numbers({0, 0.5})),
      op::append(2, 3), op::append(1, 2),
      op::create(8, "tavrin.adsr"), op::set(8, "layout", numbers({-1, 0, -1, -1, -1, 1})),
      op::set(8, "attack", numbers({0, 0.01})), op::set(8, "sustain", numbers({0, 0.5})),
      op::set(8, "release", numbers({0, 0.1})), op::set(8, "zero", numbers({0, 0})), op::append(8, 6),
      op::append(8, 6),
      op::create(9, "tavrin.skcompress"), op::set(9, "layout", numbers({-1, -1, 0, -1, -1, -1, -1, -1, -1, -1})),
      op::append(9, 8), op::append(10, 9),
      op::create(20, "root"), op::create(12, "tavrin.svf"), op::set(12, "layout", numbers({-1, -1, 0})),
      op::set(12, "fc", numbers({0, 800})), op::set(12, "q", numbers({0, 1})), op::create(13, "tavrin.svf"),
      op::set(13, "layout", numbers({-1, -1, 0})), op::set(13, "fc", numbers({0, 300})),
      op::set(13, "q", numbers({0, 2})), op::append(13, 6), op::append(12, 13), op::append(20, 12),
      op::activate({1, 10, 20}), op::commit()};
  const char* compressor[] = {"attack", "release", "lower", "upper", "kneeWidth", "halfRatio", "adjustedRatio",
                              "threshold", "zero"};
  for (const char* key : compressor) batch.insert(batch.end() - 2, op::set(9, key, numbers({0, 0.5})));
  ASSERT_EQ(h.apply(batch), 0);

  // Control-thread changes between blocks: new programs (new coefficients, refilled buffers), a bad
  // program that silences a node, its repair, a node taking over the svf's identities, and a chain whose
  // nodes change mode and stop reading the one before.
  const std::vector<std::vector<js::Value>> changes = {
      {op::set(3, "q", numbers({0, 2}))},
      {op::set(2, "b", numbers({0, 1, 9, 0}))},
      {op::set(2, "b", numbers({0, 0.25}))},
      {op::set(3, "mode", "highpass"), op::set(8, "sustain", numbers({0, 0.7}))},
      {op::create(11, "tavrin.svf"), op::set(11, "layout", numbers({-1, -1, 0})), op::set(11, "fc", numbers({0, 500})),
       op::set(11, "q", numbers({0, 1})), op::set(11, "identities", numbers({4, 5})), op::append(11, 4),
       op::append(1, 11), op::activate({1, 10, 20}), op::commit()},
      {op::set(5, "layout", numbers({-1})), op::set(5, "x", numbers({0, 0.25}))},
      {op::set(12, "mode", "bandpass"), op::set(13, "identities", numbers({6, 7}))},
      {op::set(12, "x", numbers({0, 0.5})), op::set(12, "layout", numbers({-1, -1, -1}))},
  };

  ErrorLog log;
  std::vector<tavrin::testing::AllocationCounts> counts;
  std::thread audio;
  auto renderOnAudioThread = [&](int blocks) {
    audio = std::thread([&, blocks] {
      tavrin::testing::AllocationScope scope;
      for (int b = 0; b < blocks; ++b) {
        registry->advanceBlockEpoch();
        h.render();
      }
      counts.push_back(scope.counts());
    });
    audio.join();
  };
  // Every round runs on a fresh thread, so the first use of a thread's slot-program registers counts too.
  renderOnAudioThread(1);
  for (const auto& change : changes) {
    ASSERT_EQ(h.apply(change), 0);
    h.runtime.processQueuedEvents(log.handler);
    renderOnAudioThread(3);
    h.runtime.processQueuedEvents(log.handler);
  }
  for (std::size_t i = 0; i < counts.size(); ++i) {
    EXPECT_EQ(counts[i], (tavrin::testing::AllocationCounts{0, 0})) << "render round " << i;
  }
  EXPECT_EQ(log.messages, std::vector<std::string>{"stack underflow"});
}

}  // namespace
}  // namespace tavrin::testing
