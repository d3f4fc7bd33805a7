// The audio global: its functions, the checks of createEngine and the live input, the four realtime slots, the
// self-test, and functions that outlive the global's state.
#include <atomic>
#include <regex>
#include <thread>

#include "AudioRig.h"
#include "jsaudio/AudioNative.h"
#include "media/PlayerMedia.h"
#include "media/PlayerAudio.h"

namespace tavrin::audiojs {
namespace {

// Runs small scripts against the audio global inside an AudioRig and compares the text they
// return, so values and thrown errors are checked in the same way, mostly from tables of an
// expression and its expected text. Tests on engine slots spread their steps over several scripts,
// because a slot comes back only after a task has ended. Where audio has to be running, a separate
// thread renders it as a device would. The last test does without the rig and installs the global
// in a bare runtime, so that it decides itself who owns the global's state.
constexpr const char* kMakePrelude = R"(
  // Creates an engine from the defaults with some options replaced, disposes it, and tells what happened.
  globalThis.make = (changes) => outcome(() => {
    A.createEngine(Object.assign({ sampleRate: 48000, outputChannels: 2, inputChannels: 0, mode: 'offline' },
                                 changes)).dispose();
    return 'made';
  });
)";

TEST(AudioGlobal, ListsItsVersionAndTwelveFunctionsWithNamesAndLengths) {
  AudioRig rig;
  rig.start();
  // Object.keys gives names in the order they were added, so the joined text pins the order as
  // well as the set. The version is filtered out of the last case because a number has no name or
  // length.
  expectCases(rig, {
      {"typeof A.version + ' ' + A.version", "number 4"},
      {"Object.keys(A).join()",
       "version,selfTest,createEngine,setOutputGain,readOutputPeak,setHostInputEnabled,setEngineInputEnabled,"
       "setEngineSourceEnabled,setEngineOutputTap,startLiveInput,stopLiveInput,listLiveInputs,readLiveInputStats"},
      {"Object.keys(A).filter((k) => k !== 'version').map((k) => A[k].name + '/' + A[k].length).join()",
       "selfTest/0,createEngine/1,setOutputGain/1,readOutputPeak/0,setHostInputEnabled/1,setEngineInputEnabled/2,"
       "setEngineSourceEnabled/3,setEngineOutputTap/2,startLiveInput/1,stopLiveInput/0,listLiveInputs/0,"
       "readLiveInputStats/0"},
  });
}

TEST(AudioGlobal, CreateEngineChecksItsOptionsInOrderAndRefusesWithTheirMessages) {
  AudioRig rig;
  rig.start();
  // The prelude lays the changes over valid defaults, so a case shows only what it alters. It
  // disposes each engine at once, so the realtime cases don't use up the slots.
  rig.run(kMakePrelude);
  const std::string shape = "Error: createEngine takes { sampleRate, outputChannels, inputChannels, mode }";
  const std::string rate = "Error: createEngine: sampleRate is not a number above 0 and at most 192000";
  const std::string outputs = "Error: createEngine: outputChannels is not an integer from 1 to 64";
  const std::string inputs = "Error: createEngine: inputChannels is not an integer from 0 to 16";
  const std::string mode = "Error: createEngine: mode is not 'realtime' or 'offline'";
  // A wrong type and a wrong range give different messages: '48000' is "not a number", while
  // 192000.5 names the allowed range. A case with both a bad rate and a bad mode reports the rate,
  // which shows the order. An explicit undefined replaces the default, so it counts as a wrong
  // value. The accepted input channels go with realtime, since an offline engine takes none.
  // Unknown options are ignored.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"outcome(() => A.createEngine())", shape},
      {"outcome(() => A.createEngine([]))", shape},
      {"outcome(() => A.createEngine(new (class Options {})()))", shape},
      {"outcome(() => A.createEngine(null))", shape},
      {"make({})", "ok: made"},
      {"make({ sampleRate: 192000 })", "ok: made"},
      {"make({ sampleRate: 192000.5 })", rate},
      {"make({ sampleRate: 0 })", rate},
      {"make({ sampleRate: -48000 })", rate},
      {"make({ sampleRate: NaN })", rate},
      {"make({ sampleRate: '48000' })", "Error: createEngine: sampleRate is not a number"},
      {"make({ sampleRate: '48000', mode: 'neither' })", "Error: createEngine: sampleRate is not a number"},
      {"make({ outputChannels: 64 })", "ok: made"},
      {"make({ outputChannels: 65 })", outputs},
      {"make({ outputChannels: 2.5 })", outputs},
      {"make({ outputChannels: 0 })", outputs},
      {"make({ outputChannels: Infinity })", outputs},
      {"make({ outputChannels: '2' })", "Error: createEngine: outputChannels is not a number"},
      {"make({ inputChannels: 16, mode: 'realtime' })", "ok: made"},
      {"make({ inputChannels: 17, mode: 'realtime' })", inputs},
      {"make({ inputChannels: undefined })", "Error: createEngine: inputChannels is not a number"},
      {"make({ mode: 'Realtime' })", mode},
      {"make({ mode: undefined })", mode},
      {"make({ mode: 1 })", mode},
      {"make({ inputChannels: 1 })",
       "Error: createEngine: an offline engine takes no input channels, since an export never captures"},
      {"make({ extra: true })", "ok: made"},
  };
  // Expectations rather than assertions, so one wrong message doesn't hide the cases after it.
  for (const auto& [expression, expected] : cases) EXPECT_EQ(rig.text(expression), expected) << expression;
}

TEST(AudioGlobal, AFifthRealtimeEngineIsRefusedUntilADisposedOrDroppedOneIsReclaimedAfterATask) {
  AudioRig rig;
  rig.start();
  // Held in a global, so the collector can't free an engine before the test lets go of it.
  rig.run("globalThis.four = [realtime(), realtime(), realtime(), realtime()];");
  const std::string full = "Error: createEngine: the host already plays 4 engines";
  EXPECT_EQ(rig.text("outcome(() => realtime())"), full);
  // Offline engines take no slot.
  EXPECT_EQ(rig.text("outcome(() => [offline(), offline(), offline(), offline(), offline()].length)"), "ok: 5");

  // Disposing and creating again are separate scripts on purpose: the slot is given back after the
  // disposing task, not inside the dispose call.
  rig.run("four[0].dispose();");
  EXPECT_EQ(rig.text("outcome(() => { four[0] = realtime(); return 'made'; })"), "ok: made");
  // Full again after one new engine, so the dispose freed exactly one slot.
  EXPECT_EQ(rig.text("outcome(() => realtime())"), full);

  // Dropped by the program: the collector frees the binding, and the after-task pass frees its slot.
  rig.run("four[1] = null;");
  // The collection is asked for on the JS thread, where the runtime is used.
  rig.onJs([&] { rig.v8().collectGarbage(); });
  // Does nothing itself; it is run so that a task ends after the collection and the slot of the
  // collected engine is reclaimed.
  rig.run("0;");
  EXPECT_EQ(rig.text("outcome(() => { four[1] = realtime(); return 'made'; })"), "ok: made");
  EXPECT_EQ(rig.text("outcome(() => realtime())"), full);
}

TEST(AudioGlobal, GainsSwitchesAndEngineArgumentsAreChecked) {
  AudioRig rig;
  rig.start();
  rig.run("globalThis.r = realtime();");
  const std::string notEngine = ": the engine is not one createEngine made";
  // Values are not converted: the gain '1' and the switch 1 are refused. A gain only has to be
  // finite, so -1 passes. The call with engine 42 and source 0 is wrong twice and reports the
  // engine, so the engine is checked before the source; with a real engine the same source gets
  // its own message.
  expectCases(rig, {
      {"outcome(() => A.setOutputGain(Infinity))", "Error: setOutputGain: the gain is not a finite number"},
      {"outcome(() => A.setOutputGain(NaN))", "Error: setOutputGain: the gain is not a finite number"},
      {"outcome(() => A.setOutputGain('1'))", "Error: setOutputGain: the gain is not a finite number"},
      {"outcome(() => A.setOutputGain(-1))", "ok: undefined"},
      {"outcome(() => A.setHostInputEnabled(1))", "Error: setHostInputEnabled: enabled is not a boolean"},
      {"outcome(() => A.setHostInputEnabled(false))", "ok: undefined"},
      {"outcome(() => A.readOutputPeak())", "ok: 0"},
      {"outcome(() => A.setEngineInputEnabled({}, true))",
       "Error: setEngineInputEnabled: the engine is not one createEngine made"},
      {"outcome(() => A.setEngineSourceEnabled(42, 0, true))",
       "Error: setEngineSourceEnabled: the engine is not one createEngine made"},
      {"outcome(() => A.setEngineOutputTap(undefined, true))",
       "Error: setEngineOutputTap: the engine is not one createEngine made"},
      {"outcome(() => A.setEngineInputEnabled(r, true))", "ok: undefined"},
      {"outcome(() => A.setEngineSourceEnabled(r, 0, false))",
       "Error: setEngineSourceEnabled: takes a { kind, slot } source and a boolean"},
      {"outcome(() => A.setEngineSourceEnabled(r, { kind: 'microphone', slot: 3 }, false))", "ok: undefined"},
      {"outcome(() => A.setEngineOutputTap(r, true))", "ok: undefined"},
      {"outcome(() => A.setEngineOutputTap(offline(), true))",
       "Error: setEngineOutputTap: an offline engine has no output to tap"},
  });
}

TEST(AudioGlobal, LiveInputChecksItsOptionsAndWithoutAPlatformStaysOff) {
  AudioRig rig;
  rig.start();
  // The highest first channel depends on the count, as the range has to end within 16 channels:
  // two channels may start at 14 at most, one at 15. The device id is limited in UTF-8 bytes, not
  // characters: 257 letters of two bytes each are 514 bytes and are refused. It may be left out,
  // but null is not the same as leaving it out. "ok: false" means that the options passed and no
  // input started.
  expectCases(rig, {
      {"outcome(() => A.startLiveInput(5))", "Error: startLiveInput takes { first, count, deviceId? }"},
      {"outcome(() => A.startLiveInput({ count: 2, first: 15 }))",
       "Error: startLiveInput: first is not an integer from 0 to 14"},
      {"outcome(() => A.startLiveInput({ count: 1, first: 15 }))", "ok: false"},
      {"outcome(() => A.startLiveInput({ count: 3, first: 0 }))",
       "Error: startLiveInput: count is not an integer from 1 to 2"},
      {"outcome(() => A.startLiveInput({ count: '1', first: 0 }))",
       "Error: startLiveInput: count is not an integer from 1 to 2"},
      {"outcome(() => A.startLiveInput({ count: 1, first: 0 }))", "ok: false"},
      {"outcome(() => A.startLiveInput({ count: 1, first: 0, deviceId: 'x'.repeat(512) }))", "ok: false"},
      {"outcome(() => A.startLiveInput({ count: 1, first: 0, deviceId: 'x'.repeat(513) }))",
       "Error: startLiveInput: deviceId is not a string of at most 512 bytes"},
      {"outcome(() => A.startLiveInput({ count: 1, first: 0, deviceId: '\\u00e9'.repeat(257) }))",
       "Error: startLiveInput: deviceId is not a string of at most 512 bytes"},
      {"outcome(() => A.startLiveInput({ count: 1, first: 0, deviceId: null }))",
       "Error: startLiveInput: deviceId is not a string of at most 512 bytes"},
      {"outcome(() => A.stopLiveInput())", "ok: undefined"},
      {"JSON.stringify(A.listLiveInputs())", "[]"},
      {"JSON.stringify(A.readLiveInputStats())", "{\"frames\":0,\"lost\":false,\"overflows\":0,\"underflows\":0}"},
  });
}

// Renders the runtime's audio on a thread of its own, as a device would, until stopped.
class RenderingThread {
 public:
  explicit RenderingThread(std::shared_ptr<player::PlayerAudio> audio)
      : audio_(std::move(audio)), thread_([this] { loop(); }) {}
  // The loop uses the members, so it has to end before they go; destroying a thread that was not
  // joined would also end the process.
  ~RenderingThread() {
    stop_ = true;
    thread_.join();
  }
  uint64_t renders() const { return renders_; }
  float lastLeft() const { return lastLeft_; }

 private:
  // Renders stereo blocks of 256 frames with no input, pausing 1 ms between them so as not to
  // spin.
  void loop() {
    std::vector<float> left(256), right(256);
    float* outputs[2] = {left.data(), right.data()};
    while (!stop_) {
      audio_->process(nullptr, 0, outputs, 2, 256);
      // Stored before the count goes up, so a reader that sees a new count also sees the sample of
      // that block or a later one.
      lastLeft_ = left[255];
      ++renders_;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Shared ownership keeps the audio alive for as long as the thread may render it.
  std::shared_ptr<player::PlayerAudio> audio_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> renders_{0};
  std::atomic<float> lastLeft_{0};
  // Declared last because members are built in order: the loop starts at once and reads the stop
  // flag and the counters.
  std::thread thread_;
};

TEST(AudioGlobal, SelfTestAnswersOneFingerprintInEveryCallAndRuntimeWhileAnEnginePlays) {
  AudioRig first;
  first.start();
  first.run("globalThis.p = realtime(); p.applyInstructions(constants); p.setPlaying(true);");
  std::shared_ptr<player::PlayerAudio> audio;
  // Looked up on the JS thread, since it needs the runtime; the rendering itself then goes on
  // without it.
  first.onJs([&] { audio = player::findPlayerAudio(first.runtime()); });
  ASSERT_NE(audio, nullptr);
  // Declared after the first rig, so it is destroyed, and its thread joined, before that rig goes.
  RenderingThread device(audio);
  // Waits until the engine's output of 0.25 is really heard; otherwise the self-tests might run
  // before anything plays.
  ASSERT_TRUE(player::testing::eventually([&] { return device.lastLeft() == 0.25f; }));

  const std::string a = first.text("A.selfTest()");
  const std::string b = first.text("A.selfTest()");
  AudioRig second;
  second.start();
  const std::string c = second.text("A.selfTest()");
  // The form is checked too, because two equal error texts would pass the comparisons below.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{16}"))) << a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  // Waits for a block that ends after the self-tests, so the level compared below is not a stale
  // one: the playing engine still gives 0.25.
  const uint64_t before = device.renders();
  ASSERT_TRUE(player::testing::eventually([&] { return device.renders() > before; }));
  EXPECT_EQ(device.lastLeft(), 0.25f);
}

// Drops each task it is given. That is enough here, as the test only calls readOutputPeak, which
// answers directly.
class NoScheduler final : public binding::JsCallScheduler {
 public:
  void invokeAsync(binding::JsTask&&) override {}
};

TEST(AudioGlobal, FunctionsHoldTheGlobalsStateWeaklyAndSayWhenTheyOutlivedIt) {
  std::unique_ptr<js::V8Runtime> runtime = js::V8Runtime::create(js::V8RuntimeConfig::hardened("audiojs", 64 << 20));
  jsi::Runtime& rt = *runtime;
  // Keeps the bare function and deletes the global object, so the object can be collected while
  // the function is still callable.
  const std::string keepAndDrop = R"(
    globalThis.keep = __tavrinAudioNative.readOutputPeak;
    delete globalThis.__tavrinAudioNative;
  )";
  // Catches the error inside the script, so a working call and a refused one both come back as a
  // string.
  const std::string call = "(() => { try { return String(keep()); } catch (e) { return e.message; } })()";

  // Kept by an owner (the player's installer keeps it as long as the runtime): the function still works.
  std::shared_ptr<void> state;
  // The last argument receives an owning pointer to the state, which outlives the collected
  // object.
  binding::installAudioNative(rt, std::make_shared<NoScheduler>(), &state);
  AudioRig::evaluate(rt, keepAndDrop);
  runtime->collectGarbage();
  EXPECT_EQ(AudioRig::evaluate(rt, call).getString(rt).utf8(rt), "0");

  // Kept by nobody but the collected object.
  state.reset();
  // Installed anew because the script deleted the first global. No owner is passed this time, so
  // the state lives only as long as the object.
  binding::installAudioNative(rt, std::make_shared<NoScheduler>());
  // Also replaces the function kept from the first installation, so the call below tests the
  // second one.
  AudioRig::evaluate(rt, keepAndDrop);
  runtime->collectGarbage();
  AudioRig::evaluate(rt, "0");
  // The kept function doesn't hold the state itself: it finds it gone and throws an error that
  // names the function, instead of reading freed memory.
  EXPECT_EQ(AudioRig::evaluate(rt, call).getString(rt).utf8(rt),
            "__tavrinAudioNative.readOutputPeak outlived its player");
}

}  // namespace
}  // namespace tavrin::audiojs
