// Many runtimes started and destroyed on one host: everything the program, the globals and the bindings
// made is released each time (the suite runs under ASan and LSan).
#include <gtest/gtest.h>

#include <atomic>
#include <array>

#include "HostHarness.h"
#include "host/PlayerBindings.h"

namespace tavrin::player {
namespace {

using testing::evaluate;
using testing::HostHarness;

std::atomic<int> gLiveStates{0};

struct CountedState : jsi::NativeState {
  CountedState() { ++gLiveStates; }
  ~CountedState() override { --gLiveStates; }
};

// The built-in table plus a binding that leaves a native object with the program and queued releases behind.
std::shared_ptr<void> installLeftovers(jsi::Runtime& rt, const PlayerBindingContext& context) {
  jsi::Object holder(rt);
  holder.setNativeState(rt, queueRelease(std::make_shared<CountedState>(), context.releases));
  rt.global().setProperty(rt, "holder", holder);
  context.addAfterTask([] {});
  return std::make_shared<CountedState>();
}

TEST(RuntimeCycles, AHundredStartsAndStopsLeaveNothingBehind) {
  std::vector<PlayerBindingInstaller> table(playerBindingInstallers().begin(), playerBindingInstallers().end());
  table.push_back({"leftovers", &installLeftovers});
  HostConfig config;
  config.timeLimitMs = 5000;
  config.installers = table;
  HostHarness h(config);
  for (int cycle = 0; cycle < 100; ++cycle) {
    h.onJs([&] {
      ASSERT_FALSE(h.host->start());
      ASSERT_FALSE(h.host->run([](jsi::Runtime& rt) {
        evaluate(rt,
                 "setTimeout(() => {}, 50); setInterval(() => {}, 10); requestAnimationFrame(() => {});"
                 "queueMicrotask(() => {}); console.log(new TextDecoder().decode(new TextEncoder().encode('cycle')));"
                 "globalThis.kept = structuredClone({ a: [1, 2], b: new Uint8Array(4) });"
                 // The drawing binding's font set, a laid-out paragraph and a decoded image (a red 1 x 1 PNG).
                 "__tavrinSkia.addFont(new Uint8Array(32));"
                 "__tavrinSkia.measureParagraph('{\"runs\":[{\"text\":\"cycle\"}]}', 50);"
                 "__tavrinSkia.addImage('dot', new Uint8Array([137,80,78,71,13,10,26,10,0,0,0,13,73,72,68,82,0,0,0,1,"
                 "0,0,0,1,8,6,0,0,0,31,21,196,137,0,0,0,13,73,68,65,84,120,156,99,248,207,192,240,31,0,5,0,1,255,137,"
                 "153,61,29,0,0,0,0,73,69,78,68,174,66,96,130]));"
                 "if (__tavrinSkia.cacheStats().images.entries !== 1) throw new Error('the image was not kept');");
      }));
      h.host->stop();
    });
  }
  EXPECT_EQ(gLiveStates.load(), 0);
  EXPECT_EQ(h.host->stats().starts, 100u);
  EXPECT_EQ(h.thread.stats().timers, 0u);
  EXPECT_TRUE(h.failures.empty());
}

}  // namespace
}  // namespace tavrin::player
