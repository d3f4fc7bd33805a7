// Bindings used from the control thread while another thread renders their engine: offline workers and a
// test thread that plays the device of a mixer.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BindingRig.h"

namespace tavrin::bindingtest {
namespace {

// Works one binding from the test's thread while another thread renders its engine, either an
// offline worker or a test thread that plays a mixer's device. Offline, startOfflineRender puts
// the binding in a state that refuses control calls, and the worker's callback does not end it:
// finishOfflineRender does. In real time, control calls run beside render, and a disposed slot
// goes away through repeated calls of collect. What the other threads report crosses over in
// atomics, which waitFor polls.
constexpr const char* kRenderingMessage =
    "the engine is rendering offline, and takes no other call until its render resolves";

// Gives up after 60 seconds, so a callback that does not come fails the test instead of hanging
// it.
bool waitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(BindingThreads, ControlCallsAreRefusedWhileAWorkerRenders) {
  auto b = offlineBinding(2);
  const P none = P::float64({});
  for (int round = 0; round < 8; ++round) {
    std::atomic<int> calls{0};
    std::atomic<std::size_t> frames{0};
    b->startOfflineRender(arg(P::num(256)), arg(none), [&](binding::OfflineResult result) {
      // Stored before calls is raised, so a thread that reads 1 from calls also finds the frame
      // count in place.
      frames.store(result.channels.empty() ? 0 : result.channels[0].size());
      calls.fetch_add(1);
    });
    // Refused while the worker runs and after it has called back, until the result is taken over.
    int refused = 0;
    // The body runs at least once, so the refusals are checked even when the worker has finished
    // before the first pass.
    do {
      for (auto call : std::vector<std::function<void()>>{
               [&] { b->clock(); }, [&] { b->drainEvents(); },
               [&] { b->scheduleParamEvents(arg(P::float64({0, 0, 1})), arg(P::undefined())); },
               [&] { b->setCurrentTime(arg(P::num(0))); }, [&] { b->dispose(); }}) {
        EXPECT_EQ(refusal(call), kRenderingMessage);
        ++refused;
      }
    } while (calls.load() == 0);
    EXPECT_GT(refused, 0);
    ASSERT_TRUE(waitFor([&] { return calls.load() == 1; }));
    EXPECT_EQ(frames.load(), 256u * 128u);
    b->finishOfflineRender();
    // The clock reads the start of the last block rendered: 32768 - 128 = 32640 after the first
    // round, 65536 - 128 = 65408 after the second.
    EXPECT_EQ(b->clock().sampleTime, (round + 1) * 256 * 128 - 128);
  }
}

TEST(BindingThreads, TheLastReferenceMayGoOnTheWorker) {
  for (int round = 0; round < 16; ++round) {
    auto b = offlineBinding(1);
    std::weak_ptr<EngineBinding> watch = b;
    std::atomic<bool> called{false};
    b->startOfflineRender(arg(P::num(8)), arg(P::float64({})), [&](binding::OfflineResult) { called = true; });
    b.reset();
    // Both conditions are needed, as the callback may run while the worker still holds the
    // binding.
    ASSERT_TRUE(waitFor([&] { return called.load() && watch.expired(); })) << round;
  }
}

TEST(BindingThreads, ARealtimeSlotIsControlledWhileATestThreadPlaysTheDevice) {
  RealtimeRig rig;
  std::atomic<bool> stop{false};
  std::thread device([&] {
    std::vector<float> left(256), right(256);
    float* outputs[] = {left.data(), right.data()};
    while (!stop.load()) rig.mixer->render(nullptr, 0, outputs, 2, 256);
  });
  auto& b = *rig.binding;
  const P batch = P::array({P::array({P::num(0), P::num(1), P::str("root")}),
                            P::array({P::num(0), P::num(2), P::str("const")}),
                            P::array({P::num(2), P::num(1), P::num(2), P::num(0)}),
                            P::array({P::num(4), P::array({P::num(1)})}), P::array({P::num(5)})});
  EXPECT_TRUE(b.applyInstructions(arg(batch)).success);
  b.setPlaying(arg(P::boolean(true)));
  for (int k = 0; k < 200; ++k) {
    b.setGain(arg(P::num((k % 10) / 10.0)), arg(P::num(64)));
    b.setOutputTap(arg(P::boolean(k % 2 == 0)));
    b.scheduleParamEvents(arg(P::float64({static_cast<double>(k * 128), 0, 1})), arg(P::undefined()));
    b.drainEvents();
    b.clock();
    b.stats();
  }
  b.gc();
  b.dispose();
  // The slot is freed once a later collection sees that the device has left the render it was in.
  EXPECT_TRUE(waitFor([&] {
    rig.mixer->collect();
    return rig.mixer->countEngines() == 0;
  }));
  stop = true;
  // The thread uses rig and stop by reference, so it must end before they go out of scope. The
  // checks above are EXPECTs because an early return would destroy a joinable std::thread, which
  // terminates the process.
  device.join();
}

}  // namespace
}  // namespace tavrin::bindingtest
