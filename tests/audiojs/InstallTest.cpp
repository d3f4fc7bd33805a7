// The "audio" installer: the global as the program finds it, the player's audio found through the runtime, and
// the scheduler that carries render results back to the JS thread.
#include <array>

#include "AudioRig.h"
#include "FakeRuntime.h"
#include "host/PlayerInstallers.h"
#include "jsaudio/PlayerEngineScheduler.h"
#include "media/PlayerAudio.h"
#include "media/PlayerAudioRecorder.h"
#include "media/PlayerMedia.h"

namespace tavrin::audiojs {
namespace {

using player::testing::eventually;
using player::testing::Gate;

// The cases run in order on one runtime, and the last three overwrite and then delete the global,
// so cases that need the real one must stay above them. The array given to JSON.stringify picks
// the descriptor's three flags and leaves its value out.
TEST(AudioInstall, TheGlobalIsReadableWritableAndDeletableButNotListed) {
  AudioRig rig;
  rig.start();
  expectCases(rig, {
      {"Object.keys(globalThis).includes('__tavrinAudioNative')", "false"},
      {"(() => { for (const k in globalThis) if (k === '__tavrinAudioNative') return 'listed'; return 'unlisted'; })()",
       "unlisted"},
      {"__tavrinAudioNative.version", "4"},
      {"JSON.stringify(Object.getOwnPropertyDescriptor(globalThis, '__tavrinAudioNative'), "
       "['configurable', 'enumerable', 'writable'])",
       "{\"configurable\":true,\"enumerable\":false,\"writable\":true}"},
      {"(globalThis.__tavrinAudioNative = 5, globalThis.__tavrinAudioNative)", "5"},
      {"delete globalThis.__tavrinAudioNative", "true"},
      {"typeof globalThis.__tavrinAudioNative", "undefined"},
  });
}

constexpr std::array<player::PlayerBindingInstaller, 1> kWithoutAudio = {{{"globals", &player::installPlayerGlobals}}};

// The first half starts a host with only the globals installer, so the lookup finds nothing. The
// second calls the audio installer directly on a bare runtime and watches the lookup follow
// ownership.
TEST(AudioInstall, ThePlayersAudioIsFoundOnlyWhileTheInstallerRanAndSomeoneHoldsIt) {
  HostConfig config;
  config.installers = kWithoutAudio;
  AudioRig without(1024, config);
  without.start();
  without.onJs([&] { EXPECT_EQ(player::findPlayerAudio(without.runtime()), nullptr); });

  JsThread thread(rigThreadOptions(16));
  std::unique_ptr<js::V8Runtime> runtime = js::V8Runtime::create(js::V8RuntimeConfig::hardened("audiojs", 64 << 20));
  const player::PlayerBindingContext context{.thread = thread};
  std::shared_ptr<void> handle = player::installEngineBinding(*runtime, context);
  std::shared_ptr<player::PlayerAudio> found = player::findPlayerAudio(*runtime);
  EXPECT_NE(found, nullptr);
  // Both owners have to go before the last lookup. A shared pointer still held here would keep the
  // audio findable and hide whether the runtime itself keeps it alive.
  found.reset();
  handle.reset();
  EXPECT_EQ(player::findPlayerAudio(*runtime), nullptr);
  thread.stop();
}

// The constants batch has a second root at -0.5 for channel 1, which a one-output engine does not
// have. Only the 0.25 root is heard, and the right side must be silence, not a copy of the left.
TEST(AudioInstall, TheRecorderHearsAMonoEngineOnTheLeftAndSilenceOnTheRight) {
  AudioRig rig;
  rig.start();
  rig.run("globalThis.mono = realtime(1); mono.applyInstructions(constants); mono.setPlaying(true);");
  std::shared_ptr<player::PlayerAudio> audio;
  rig.onJs([&] { audio = player::findPlayerAudio(rig.runtime()); });
  ASSERT_NE(audio, nullptr);
  player::PlayerAudioRecorder recorder;
  audio->setTap(&recorder);
  ASSERT_TRUE(recorder.arm(128));
  std::vector<float> left(128), right(128);
  float* outputs[2] = {left.data(), right.data()};
  // Up to eight blocks are offered for 128 recorded frames, because the recording need not fill
  // from the first block. Since all 128 left samples must be 0.25, the silent first frame of the
  // new root may not be among them.
  for (int i = 0; i < 8 && recorder.state() != player::PlayerAudioRecorder::kDone; ++i)
    audio->process(nullptr, 0, outputs, 2, 128);
  // The recorder is a local that is destroyed before audio and the rig, so it is detached while it
  // still exists.
  audio->setTap(nullptr);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(recorder.finished(bytes));
  std::vector<double> planes(256);
  // The recording is planar doubles: indices 0 to 127 are the left side, 128 to 255 the right.
  // Both 0.25 and 0 are exact in float and double, so plain equality holds.
  std::memcpy(planes.data(), bytes.data(), bytes.size());
  EXPECT_EQ(std::vector<double>(planes.begin(), planes.begin() + 128), std::vector<double>(128, 0.25));
  EXPECT_EQ(std::vector<double>(planes.begin() + 128, planes.end()), std::vector<double>(128, 0.0));
}

// A JS thread whose queue holds one task, a runner over a stand-in runtime, and a log of diagnostics.
struct SchedulerRig {
  SchedulerRig() {
    thread.setRunner([this](const player::RuntimeTask& task) { task(runtime); });
  }
  // Stopping here, before any member is destroyed, matters because thread is declared first and
  // would otherwise outlive the runtime, gate and log that its tasks use.
  ~SchedulerRig() { thread.stop(); }
  // Holds the JS thread and fills its queue behind it.
  void fill() {
    ASSERT_TRUE(gate.hold(thread));
    // post() returns false once the queue is full, which ends the loop. The thread has to be held
    // first, or it would empty the queue as fast as this fills it.
    while (thread.post([] {})) {
    }
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex);
    return diagnostics;
  }
  player::DiagnosticFunction diagnostic() {
    // The function captures this, so the rig must outlive its use. The lock is needed because
    // warnings and log() may come from different threads.
    return [this](std::string_view level, std::string_view message) {
      std::lock_guard lock(mutex);
      diagnostics.push_back(std::string(level) + ": " + std::string(message));
    };
  }

  JsThread thread{rigThreadOptions(1)};
  player::testing::FakeRuntime runtime;
  Gate gate;
  std::mutex mutex;
  std::vector<std::string> diagnostics;
};

TEST(AudioInstall, AFullQueueWarnsOnceAndKeepsTheCallForLaterACutLinkDropsItSilently) {
  const std::string warn = std::string("warn: ") + player::kEngineCallRefused;
  struct Case {
    const char* name;
    bool withDiagnostic;
    bool cut;
  };
  for (const Case c : {Case{"full queue", true, false}, Case{"full queue, no diagnostic", false, false},
                       Case{"cut link", true, true}}) {
    SCOPED_TRACE(c.name);
    SchedulerRig rig;
    auto scheduler = std::make_shared<player::PlayerEngineScheduler>(
        rig.thread.scheduler(), c.withDiagnostic ? rig.diagnostic() : player::DiagnosticFunction{});
    // This pass after each task is what offers parked calls again; without it a refused call would
    // stay parked.
    rig.thread.setAfterTask([scheduler] { scheduler->handOverParked(); });
    if (c.cut) {
      rig.thread.stop();
    } else {
      rig.fill();
    }
    std::atomic<bool> ran{false};
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> tokenSeen = token;
    // The token is moved in, leaving the closure as its only owner, so an expired weak pointer
    // proves that the closure itself was destroyed.
    scheduler->invokeAsync([&ran, token = std::move(token)](jsi::Runtime&) { ran = true; });
    if (c.cut) {
      EXPECT_TRUE(tokenSeen.expired()) << "dropped at once, on the calling thread";
      EXPECT_EQ(scheduler->parkedCount(), 0u);
      EXPECT_TRUE(rig.log().empty());
      continue;
    }
    EXPECT_EQ(scheduler->parkedCount(), 1u);
    EXPECT_EQ(rig.log(), c.withDiagnostic ? std::vector<std::string>{warn} : std::vector<std::string>{});
    // Opening the gate lets the queue drain, and the after-task pass then hands the parked call
    // over.
    rig.gate.open();
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
    EXPECT_EQ(scheduler->parkedCount(), 0u);
    EXPECT_EQ(rig.log().size(), c.withDiagnostic ? 1u : 0u) << "a call kept and offered again warns no more";
  }
}

}  // namespace
}  // namespace tavrin::audiojs
