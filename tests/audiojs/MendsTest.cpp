// Render results that meet a full queue, runtimes that go while a render runs, and many runtimes in a row.
#include <future>

#include "AudioRig.h"
#include "jsaudio/PlayerEngineScheduler.h"
#include "media/PlayerAudio.h"
#include "media/PlayerMedia.h"

namespace tavrin::audiojs {
namespace {

using player::testing::eventually;
using player::testing::Gate;

// Holds a render's worker until opened.
struct WorkerGate {
  std::promise<void> go;
  // Declared after go because its initializer takes the future from it.
  std::shared_future<void> opened = go.get_future().share();
  std::function<void()> probe() {
    // The probe carries its own copy of the shared future, so it stays valid on a worker that
    // outlives this struct. If the gate is destroyed unopened, the broken promise makes the future
    // ready and the wait ends.
    return [opened = opened] { opened.wait(); };
  }
};

// The order sets up the collision: the worker is held before rendering, then the JS thread is held
// and its queue of 8 filled, and only then may the worker finish. The diagnostic proves that the
// result was refused, so the JS thread is released after it, not before. Two blocks make 256
// frames, so c[1][255] is the last sample.
TEST(AudioMends, ARenderResultMeetingAFullQueueIsDeliveredOnceTheQueueDrains) {
  AudioRig rig(8);
  rig.start();
  rig.run("globalThis.r = offline(); r.applyInstructions(constants); globalThis.log = [];");
  WorkerGate worker;
  rig.onJs([&] { rig.bindingOf("r")->setWorkerProbe(worker.probe()); });
  rig.run("r.renderOffline(2, new Float64Array(0)).then((c) => log.push(c.length, c[0][1], c[1][255]));");

  Gate js;
  ASSERT_TRUE(js.hold(rig.thread));
  while (rig.thread.post([] {})) {
  }
  worker.go.set_value();
  ASSERT_TRUE(rig.waitForDiagnostics(1));
  js.open();
  ASSERT_TRUE(eventually([&] { return rig.text("log.length") == "3"; }));
  EXPECT_EQ(rig.text("log.join()"), "2,0.25,-0.5");
  EXPECT_EQ(rig.diagnosticsNow(), std::vector<std::string>{std::string("warn: ") + player::kEngineCallRefused});
  rig.onJs([&] { EXPECT_EQ(binding::pendingSettlements(rig.runtime()), 0u); });
}

TEST(AudioMends, ARuntimeThatGoesWhileARenderRunsReleasesItsSettlementsFirst) {
  // Whether a new runtime has started on the same thread when the old render's result arrives.
  for (const bool restartFirst : {false, true}) {
    SCOPED_TRACE(restartFirst ? "result arrives in a restarted runtime" : "result arrives with no runtime");
    AudioRig rig;
    rig.start();
    rig.run("globalThis.r = offline(); r.applyInstructions(constants); globalThis.log = [];");
    WorkerGate worker;
    std::weak_ptr<binding::EngineBinding> weak;
    rig.onJs([&] {
      // Only a weak pointer is kept, so the test itself does not prolong the binding's life.
      weak = rig.bindingOf("r");
      weak.lock()->setWorkerProbe(worker.probe());
    });
    // The program keeps nothing but the Promise's reactions.
    rig.run("r.renderOffline(4, new Float64Array(0)).then((c) => log.push('resolved')); r = null;");
    rig.onJs([&] { EXPECT_EQ(binding::pendingSettlements(rig.runtime()), 1u); });
    // The host stops with one settlement pending and the worker still held, so the result can
    // arrive only after the old runtime is gone.
    rig.onJs([&] { rig.host->stop(); });
    EXPECT_FALSE(weak.expired()) << "the worker holds the binding";
    if (restartFirst) rig.start();
    worker.go.set_value();
    // Each try sends empty tasks through the JS thread, so a result waiting there gets its turn
    // and its after-task pass before the binding is checked.
    ASSERT_TRUE(eventually([&] {
      rig.onJs([] {});
      return weak.expired();
    }));
    if (!restartFirst) rig.start();
    // Both variants have a new runtime by now. Its prelude defines no log, so the name could exist
    // only if the old program's state had survived.
    EXPECT_EQ(rig.text("typeof log"), "undefined") << "nothing of the old program reached the new one";
    rig.run("globalThis.n = offline(); n.applyInstructions(constants); globalThis.got = '';"
            "n.renderOffline(1, new Float64Array(0)).then((c) => { got = String(c[1][1]); });");
    ASSERT_TRUE(eventually([&] { return rig.text("got") != ""; }));
    EXPECT_EQ(rig.text("got"), "-0.5");
    EXPECT_TRUE(rig.failuresNow().empty());
  }
}

// Renders the runtime's audio as a device would, until stopped.
class DeviceLoop {
 public:
  // The thread starts in the initializer list and reads audio_ and stop_ at once, so thread_ must
  // stay the last member declared.
  explicit DeviceLoop(std::shared_ptr<player::PlayerAudio> audio) : audio_(std::move(audio)), thread_([this] {
    std::vector<float> left(128), right(128);
    float* outputs[2] = {left.data(), right.data()};
    while (!stop_) {
      audio_->process(nullptr, 0, outputs, 2, 128);
      std::this_thread::yield();
    }
  }) {}
  // The flag is set before the join, or the loop would never end; the join keeps the members alive
  // until the last process() call returns.
  ~DeviceLoop() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::shared_ptr<player::PlayerAudio> audio_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Each cycle leaves a 64-block render, 8192 frames, unawaited when the host stops. Two weak
// pointers a cycle, to the offline engine and the first live one, make 200 that must all expire.
TEST(AudioMends, AHundredRuntimesStartAndStopWithLiveEnginesAndRenders) {
  AudioRig rig;
  std::vector<std::weak_ptr<binding::EngineBinding>> bindings;
  for (int cycle = 0; cycle < 100; ++cycle) {
    rig.start();
    rig.run(R"(
      globalThis.live = [realtime(), realtime()];
      for (const e of live) { e.applyInstructions(constants); e.setPlaying(true); }
      globalThis.off = offline();
      off.applyInstructions(constants);
      off.renderOffline(64, new Float64Array(0));
      off.renderOffline;
    )");
    std::shared_ptr<player::PlayerAudio> audio;
    rig.onJs([&] {
      audio = player::findPlayerAudio(rig.runtime());
      bindings.push_back(rig.bindingOf("off"));
      bindings.push_back(rig.runtime().global().getPropertyAsObject(rig.runtime(), "live")
                             .asArray(rig.runtime()).getValueAtIndex(rig.runtime(), 0).asObject(rig.runtime())
                             .getHostObject<binding::EngineHostObject>(rig.runtime())->binding());
    });
    ASSERT_NE(audio, nullptr);
    {
      // The inner scope keeps the device calling process() while engines are disposed and the host
      // stops; it is joined only afterwards. The shared pointer keeps the audio alive meanwhile.
      DeviceLoop device(audio);
      if (cycle % 2 == 1) rig.run("live[1].dispose(); live[0].setGain(0.5, 128);");
      rig.onJs([&] { rig.host->stop(); });
    }
    // Dropped before the next start, so that no cycle's audio is held by the test into the next
    // one.
    audio.reset();
  }
  // Workers of renders cut short finish on their own; their results meet no runtime.
  ASSERT_TRUE(eventually([&] {
    rig.onJs([] {});
    for (const auto& weak : bindings)
      if (!weak.expired()) return false;
    return true;
  }));
  EXPECT_TRUE(rig.failuresNow().empty());
}

}  // namespace
}  // namespace tavrin::audiojs
