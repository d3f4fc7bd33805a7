// The script host: how guarded calls fail and what survives, installer order and release, the packed
// script checks, the after-task pass and the destruction order.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "HostHarness.h"
#include "host_program.pack.h"
#include "host/PlayerBindings.h"
#include "host/PlayerInstallers.h"
#include "tavrin/js/ScriptPack.h"
#include "tavrin/js/V8Runtime.h"
#include "views/PlayerAccessibility.h"

namespace tavrin::player {
namespace {

using testing::evaluate;
using testing::HostHarness;

// The timeout cases compare the whole message with this text, final full stop included, so a
// change of wording in the engine or the host shows up here.
constexpr const char* kTimedOut = "Javascript execution has timed out.";
// Sent back for calls made while no runtime can take them. Unlike the other failures it is only
// returned, never passed to the failure callback in the tests below.
constexpr const char* kStopped = "the runtime stopped after a failure and has not restarted";

// Long enough that starting the host and ordinary scripts finish on a loaded machine under ASan; the endless
// cases pay it once each.
HostConfig quick(uint32_t timeLimitMs = 1000, uint64_t heapLimit = 64ull << 20) {
  HostConfig config;
  config.timeLimitMs = timeLimitMs;
  // Given in bytes: the default 64ull << 20 is 67,108,864, and the 16ull << 20 of the
  // out-of-memory tests is 16,777,216.
  config.heapLimit = heapLimit;
  return config;
}

// Giving rfind the start position 0 lets it match at index 0 alone, so this is a prefix test that
// does not scan the rest of the text. A text shorter than the prefix answers false.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// ---- the failure kinds ----

struct FailureCase {
  const char* title;
  // Gets the host as well as the runtime, so that a case can enter a second guarded call from
  // inside the first.
  std::function<void(ScriptHost&, jsi::Runtime&)> body;
  HostFailureKind kind;
  // A predicate instead of a fixed string, because the message of a JavaScript error goes on with
  // a stack after its first line, while timeouts and native exceptions can be compared whole.
  std::function<bool(const std::string&)> message;
};

class GuardedCallFails : public ::testing::TestWithParam<FailureCase> {};

// Each case runs its body in one guarded call and checks three things: the returned failure, the
// single copy that reached the callback, and that the same runtime still works. An empty
// HostResult means success, which is why the set-up steps use ASSERT_FALSE.
TEST_P(GuardedCallFails, WithItsKindReportedOnceAndTheRuntimeGoesOn) {
  const FailureCase& c = GetParam();
  HostHarness h(quick());
  ASSERT_FALSE(h.start());
  // A mark in the global object. A runtime created anew would not have it, so reading it back
  // after the failure shows that the old one survived.
  ASSERT_FALSE(h.run("globalThis.before = 'kept'"));
  HostResult result;
  h.onJs([&] { result = h.host->run([&](jsi::Runtime& rt) { c.body(*h.host, rt); }); });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind, c.kind);
  EXPECT_TRUE(c.message(result->message)) << result->message;
  // Exactly one, also for the nested cases, where the failure passes through two guarded calls on
  // its way out.
  ASSERT_EQ(h.failures.size(), 1u);
  EXPECT_EQ(h.failures[0].kind, c.kind);
  EXPECT_EQ(h.failures[0].message, result->message);
  // The same runtime takes the next task.
  EXPECT_TRUE(h.host->running());
  EXPECT_EQ(h.text("before + ' ' + (6 * 7)"), "kept 42");
  EXPECT_EQ(h.host->stats().starts, 1u);
}

// The title of each case becomes part of the test's name, so titles must be unique and hold only
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Kinds, GuardedCallFails,
    ::testing::Values(
        FailureCase{"endlessLoop", [](ScriptHost&, jsi::Runtime& rt) { evaluate(rt, "for (;;) {}"); },
                    HostFailureKind::timeout, [](const std::string& m) { return m == kTimedOut; }},
        FailureCase{"endlessMicrotask",
                    [](ScriptHost&, jsi::Runtime& rt) { evaluate(rt, "Promise.resolve().then(() => { for (;;) {} })"); },
                    HostFailureKind::timeout, [](const std::string& m) { return m == kTimedOut; }},
        FailureCase{"endlessLoopInNestedCall",
                    [](ScriptHost& host, jsi::Runtime&) {
                      // The inner result is not looked at: the expected timeout has to come out of
                      // the outer call, although the loop ran in the inner one.
                      host.run([](jsi::Runtime& rt) { evaluate(rt, "while (true) {}"); });
                    },
                    HostFailureKind::timeout, [](const std::string& m) { return m == kTimedOut; }},
        FailureCase{"thrownError",
                    [](ScriptHost&, jsi::Runtime& rt) {
                      evaluate(rt, "function deep() { throw new Error('boom'); }\ndeep();");
                    },
                    HostFailureKind::error,
                    [](const std::string& m) {
                      return startsWith(m, "boom\n") && m.find("deep") != std::string::npos &&
                             m.find("test.js:1") != std::string::npos;
                    }},
        FailureCase{"errorInNestedCall",
                    [](ScriptHost& host, jsi::Runtime&) {
                      // A failure in a nested call does not come back as a HostResult. It is
                      // thrown on through the outer body, so the line after this one must not be
                      // reached.
                      host.run([](jsi::Runtime& rt) { evaluate(rt, "throw new RangeError('inner')"); });
                      ADD_FAILURE() << "the outer call went on after the inner one threw";
                    },
                    HostFailureKind::error, [](const std::string& m) { return startsWith(m, "inner\n"); }},
        FailureCase{"nativeException",
                    [](ScriptHost&, jsi::Runtime&) { throw std::runtime_error("native trouble"); },
                    HostFailureKind::native, [](const std::string& m) { return m == "native trouble"; }},
        FailureCase{"conversionInNativeCode",
                    [](ScriptHost&, jsi::Runtime& rt) { evaluate(rt, "'text'").asNumber(); },
                    HostFailureKind::native, [](const std::string& m) { return m.find("expected a number") != std::string::npos; }}),
    [](const auto& info) { return std::string(info.param.title); });

// An error in a microtask belongs to no caller: run returns success and the failure arrives
// through the callback and the error count alone. The log must read a,c, which shows that the
// queue went on past the throwing entry.
TEST(ScriptHostMicrotasks, AThrowingMicrotaskIsReportedTheRestRunAndTheCallSucceeds) {
  HostHarness h(quick());
  ASSERT_FALSE(h.start());
  EXPECT_FALSE(h.run("globalThis.log = [];"
                     "queueMicrotask(() => log.push('a'));"
                     "queueMicrotask(() => { throw new TypeError('bad task'); });"
                     "queueMicrotask(() => log.push('c'));"));
  ASSERT_EQ(h.failures.size(), 1u);
  EXPECT_EQ(h.failures[0].kind, HostFailureKind::error);
  EXPECT_TRUE(startsWith(h.failures[0].message, "bad task\n")) << h.failures[0].message;
  EXPECT_EQ(h.text("log.join(',')"), "a,c");
  EXPECT_EQ(h.host->stats().errors, 1u);
}

// A call that throws leaves its microtasks in the queue. The next call first runs its own body,
// which still sees ran as 0, and the queue is emptied after that, so the call after it reads 1.
TEST(ScriptHostMicrotasks, MicrotasksOfACallThatThrewRunAfterTheNextCallsOwnWork) {
  HostHarness h(quick());
  ASSERT_FALSE(h.start());
  HostResult thrown = h.run("globalThis.ran = 0; queueMicrotask(() => { ran = 1; }); throw new Error('x');");
  ASSERT_TRUE(thrown);
  std::string seenInside;
  h.onJs([&] {
    // The value is read inside the body, before this call's microtasks run. Reading it through a
    // later call would already give 1 and hide the order.
    EXPECT_FALSE(h.host->run([&](jsi::Runtime& rt) { seenInside = evaluate(rt, "String(ran)").getString(rt).utf8(rt); }));
  });
  EXPECT_EQ(seenInside, "0");
  EXPECT_EQ(h.text("ran"), "1");
}

TEST(ScriptHostMicrotasks, QueueMicrotaskRefusesWhatIsNotAFunction) {
  HostHarness h(quick());
  ASSERT_FALSE(h.start());
  // The script catches the error itself and returns its class and text, so the refusal is checked
  // as JavaScript sees it and no guarded call fails.
  EXPECT_EQ(h.text("(() => { try { queueMicrotask(5); } catch (e) { return e.constructor.name + ': ' + e.message; } })()"),
            "TypeError: queueMicrotask expects a function as its first argument");
}

// ---- out of memory ----

TEST(ScriptHostOutOfMemory, StopsTheRuntimeUntilTheAfterTaskPassDestroysItThenANewStartWorks) {
  // The heap is small and the time limit long so that memory runs out first. Each array of the
  // script holds 1000 doubles, about 8,000 bytes, so roughly 2,100 of them fill the 16 MiB; a
  // short limit could end the loop as a timeout on a slow machine.
  HostHarness h(quick(5000, 16ull << 20));
  ASSERT_FALSE(h.start());
  // The owner's hook restarts a runtime that is gone, as the player does.
  bool runtimeGoneInOwnerHook = false;
  // Starts out as a failure, so the later check for an empty result passes only if the hook really
  // ran and its start succeeded.
  HostResult restarted = HostFailure{};
  h.onJs([&] {
    h.host->setOwnerAfterTask([&] {
      // The hook runs after each unit of work, the one that sets it included, so it has to do
      // nothing while the runtime is up.
      if (h.host->running()) return;
      // Taken before the restart: a null pointer here shows that the after-task pass destroys the
      // dead runtime before it calls the owner's hook.
      runtimeGoneInOwnerHook = h.host->runtime() == nullptr;
      restarted = h.host->start();
    });
  });
  HostResult oom;
  HostResult afterwards;
  bool runningAfterwards = true;
  // Both calls share one unit of work, so no after-task pass comes between them. The second one
  // therefore meets a stopped runtime that is not yet replaced.
  h.onJs([&] {
    oom = h.host->run([](jsi::Runtime& rt) { evaluate(rt, "const a = []; for (;;) a.push(new Array(1000).fill(1.5));"); });
    afterwards = h.host->run([](jsi::Runtime& rt) { evaluate(rt, "1"); });
    // Has to be read inside the unit. Once the unit has ended the hook has started a new runtime,
    // and running() would answer true.
    runningAfterwards = h.host->running();
  });
  ASSERT_TRUE(oom);
  EXPECT_EQ(oom->kind, HostFailureKind::outOfMemory);
  ASSERT_TRUE(afterwards);
  EXPECT_EQ(afterwards->kind, HostFailureKind::stopped);
  EXPECT_EQ(afterwards->message, kStopped);
  EXPECT_FALSE(runningAfterwards);
  // Only the out-of-memory failure reached the callback; "stopped" is only returned.
  ASSERT_EQ(h.failures.size(), 1u);
  EXPECT_EQ(h.failures[0].kind, HostFailureKind::outOfMemory);
  EXPECT_TRUE(runtimeGoneInOwnerHook);
  EXPECT_FALSE(restarted);
  EXPECT_EQ(h.text("[1, 2].length"), "2");
  const HostStats stats = h.host->stats();
  // The first start and the one made by the owner's hook.
  EXPECT_EQ(stats.starts, 2u);
  EXPECT_EQ(stats.outOfMemories, 1u);
  EXPECT_TRUE(stats.running);
  // The hook refers to locals that are destroyed before h, since h was declared first. It is
  // removed here so that no later unit calls it with dangling references.
  h.onJs([&] { h.host->setOwnerAfterTask({}); });
}

// The body catches everything and returns normally, yet run must still report outOfMemory: the
// host cannot rely on an exception reaching it to learn that the heap is exhausted.
TEST(ScriptHostOutOfMemory, ANativeCallThatSwallowsItStillEndsTheRuntime) {
  HostHarness h(quick(5000, 16ull << 20));
  ASSERT_FALSE(h.start());
  HostResult result;
  h.onJs([&] {
    result = h.host->run([](jsi::Runtime& rt) {
      try {
        evaluate(rt, "const a = []; for (;;) a.push(new Array(1000).fill(1.5));");
      } catch (...) {
      }
    });
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind, HostFailureKind::outOfMemory);
  EXPECT_EQ(h.host->runtime(), nullptr);  // the after-task pass of that unit destroyed it
}

// ---- start, stop and the installer table ----

struct InstallLog {
  std::vector<std::string> events;
};
// The installers in these tables are plain functions and lambdas without captures, so they and the
// states they return reach the log through this pointer. It must be set whenever one of them runs
// or is released.
InstallLog* gLog = nullptr;

struct Recorded {
  explicit Recorded(std::string name) : name(std::move(name)) {}
  // Writes through gLog, so a state has to be released before the fixture clears the pointer.
  ~Recorded() { gLog->events.push_back("release " + name); }
  std::string name;
};

// Each N gives a separate function, so one body can fill many table rows and still log which row
// was called.
template <int N>
std::shared_ptr<void> recordingInstaller(jsi::Runtime&, const PlayerBindingContext&) {
  gLog->events.push_back("install " + std::to_string(N));
  // Thrown after the install entry is logged but before a state exists, so the log holds "install
  // 3" and no "release 3".
  if (N == 3) throw std::runtime_error("the third installer failed");
  return std::make_shared<Recorded>(std::to_string(N));
}

class InstallerTable : public ::testing::Test {
 protected:
  void SetUp() override { gLog = &log; }
  // Runs after the test body has returned and its local harness is gone, so the states of that
  // harness have already written their release entries.
  void TearDown() override { gLog = nullptr; }
  InstallLog log;
};

TEST_F(InstallerTable, AFailingThirdInstallerReleasesTheFirstTwoAndFailsTheStart) {
  static const std::array<PlayerBindingInstaller, 9> table = {{
      {"1", &recordingInstaller<1>}, {"2", &recordingInstaller<2>}, {"3", &recordingInstaller<3>},
      {"4", &recordingInstaller<4>}, {"5", &recordingInstaller<5>}, {"6", &recordingInstaller<6>},
      {"7", &recordingInstaller<7>}, {"8", &recordingInstaller<8>}, {"9", &recordingInstaller<9>},
  }};
  HostConfig config = quick();
  config.installers = table;
  HostHarness h(config);
  HostResult result = h.start();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind, HostFailureKind::native);
  EXPECT_EQ(result->message, "the third installer failed");
  // Rows 4 to 9 are not called once row 3 has thrown, and the two states already made are released
  // in the order of installation, not in reverse.
  EXPECT_EQ(log.events, (std::vector<std::string>{"install 1", "install 2", "install 3", "release 1", "release 2"}));
  EXPECT_EQ(h.host->runtime(), nullptr);
  ASSERT_EQ(h.failures.size(), 1u);
  // A start that fails in an installer still counts as a start.
  EXPECT_EQ(h.host->stats().starts, 1u);
}

TEST_F(InstallerTable, StatesLiveAsLongAsTheRuntimeAndAreReleasedFirstOneFirst) {
  static const std::array<PlayerBindingInstaller, 3> table = {{
      {"1", &recordingInstaller<1>}, {"empty", [](jsi::Runtime&, const PlayerBindingContext&) -> std::shared_ptr<void> {
         gLog->events.push_back("install empty");
         return nullptr;
       }},
      {"2", &recordingInstaller<2>},
  }};
  HostConfig config = quick();
  config.installers = table;
  HostHarness h(config);
  ASSERT_FALSE(h.start());
  ASSERT_FALSE(h.start());  // a running host does nothing
  // Three entries after two calls of start: the second call ran no installer again.
  EXPECT_EQ(log.events, (std::vector<std::string>{"install 1", "install empty", "install 2"}));
  h.onJs([&] { h.host->stop(); });
  // Three installs and two releases. The row that returned a null state has nothing to release and
  // adds no entry.
  EXPECT_EQ(log.events.size(), 5u);
  EXPECT_EQ(log.events[3], "release 1");
  EXPECT_EQ(log.events[4], "release 2");
  h.onJs([&] { h.host->stop(); });  // nothing to stop
  HostResult stopped = h.run("1");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->kind, HostFailureKind::stopped);
  // The refused call returned "stopped", but the callback heard nothing of it.
  EXPECT_TRUE(h.failures.empty());
}

// Calls installPlayerBindings directly on a bare runtime, without a host. The returned list keeps
// one slot per row, so index 4 still belongs to row "e" although rows "a", "c" and the one without
// an installer gave null.
TEST(InstallPlayerBindings, AnEmptyStateOrARowWithoutAnInstallerStillTakesItsPlace) {
  auto runtime = js::V8Runtime::create(js::V8RuntimeConfig::hardened("test", 64ull << 20));
  JsThread thread(testing::virtualTime());
  PlayerBindingContext context{.thread = thread};
  static const std::array<PlayerBindingInstaller, 5> table = {{
      {"a", [](jsi::Runtime&, const PlayerBindingContext&) -> std::shared_ptr<void> { return nullptr; }},
      {"b", [](jsi::Runtime&, const PlayerBindingContext&) -> std::shared_ptr<void> { return std::make_shared<int>(2); }},
      {"c", [](jsi::Runtime&, const PlayerBindingContext&) -> std::shared_ptr<void> { return nullptr; }},
      {"no installer", nullptr},
      {"e", [](jsi::Runtime&, const PlayerBindingContext&) -> std::shared_ptr<void> { return std::make_shared<int>(5); }},
  }};
  const auto states = installPlayerBindings(*runtime, context, table);
  ASSERT_EQ(states.size(), 5u);
  EXPECT_EQ(states[0], nullptr);
  // The list holds shared_ptr<void>, so the type is lost. The cast is valid only because row "b"
  // made an int.
  EXPECT_EQ(*std::static_pointer_cast<int>(states[1]), 2);
  EXPECT_EQ(states[2], nullptr);
  EXPECT_EQ(states[3], nullptr);
  EXPECT_EQ(*std::static_pointer_cast<int>(states[4]), 5);
}

TEST(BuiltInInstallers, RunInTheirFixedOrderAndEachDefinesItsGlobal) {
  std::vector<std::string_view> names;
  for (const auto& row : playerBindingInstallers()) names.push_back(row.name);
  // The order is part of what is tested: adding, removing or moving a row in the built-in table
  // must be matched here.
  EXPECT_EQ(names, (std::vector<std::string_view>{"globals", "webgpu", "skia", "yoga", "audio", "accessibility",
                                                  "video", "export", "liveSources"}));
  HostHarness h(quick());
  ASSERT_FALSE(h.start());
  // The video global is defined and has its open function even where available is false, so a
  // script can ask before it uses it.
  EXPECT_EQ(h.text("[typeof __tavrinVideo.open, __tavrinVideo.available, typeof __tavrinLiveSources.take].join(',')"),
            "function,false,function");
  EXPECT_EQ(h.text("[typeof setTimeout, typeof console.log, typeof TextDecoder, typeof navigator.gpu,"
                   " typeof __tavrinCanvases.create, typeof GPUBufferUsage].join(',')"),
            "function,function,function,object,function,object");
  // Built bindings are there; a node left to the teardown is the binding's to free.
  EXPECT_EQ(h.text("(globalThis.leftNode = __tavrinYoga.Node.create(), typeof leftNode.calculateLayout)"), "function");
  EXPECT_EQ(h.text("typeof __tavrinAudioNative.createEngine"), "function");
  EXPECT_EQ(h.text("typeof __tavrinExport.writePng"), "function");
  EXPECT_EQ(h.text("typeof __tavrinAccessibility.update"), "function");
}

TEST(BuiltInInstallers, TheAccessibilityBindingWritesThePlayersTreeAfterARestartToo) {
  HostConfig config = quick();
  config.accessibility = std::make_shared<PlayerAccessibility>();
  // A second owner, taken before the configuration is moved into the harness. The tree lives
  // outside the runtime, so the test can read it after the runtime is destroyed and built again.
  const std::shared_ptr<PlayerAccessibility> tree = config.accessibility;
  HostHarness h(std::move(config));
  const std::string update =
      "__tavrinAccessibility.update({root: 1, focus: 1, scale: 1, nodes: [{id: 1, key: 'k', role: 'pane',"
      " bounds: [0, 0, 1, 1], children: [], actions: []}]})";
  ASSERT_FALSE(h.start());
  ASSERT_FALSE(h.run(update));
  EXPECT_EQ(tree->revision(), 1u);
  h.onJs([&] { h.host->destroyRuntime(); });
  ASSERT_FALSE(h.start());
  ASSERT_FALSE(h.run(update + "; __tavrinAccessibility.update({root: 1, focus: 1, scale: 2, nodes: []})"));
  // Three updates have been sent by now, two of them with the same tree, and the revision stands
  // at 2. The scale of 2 comes from the last one.
  EXPECT_EQ(tree->revision(), 2u);
  EXPECT_EQ(tree->scale(), 2.0);
}

// What the installers see: one context per start, built from the host's configuration and thread.
PlayerBindingContext* gSeen = nullptr;
int gFramesSeen = 0;

TEST(BindingContext, CarriesTheThreadTheQueueTheConfigurationAndWorkingHooks) {
  static const std::array<PlayerBindingInstaller, 1> table = {{
      {"probe", [](jsi::Runtime&, const PlayerBindingContext& context) -> std::shared_ptr<void> {
         // The installer's argument is a reference, so the context is copied to the heap to be
         // used after the call. The test takes ownership of the copy in a unique_ptr further down.
         gSeen = new PlayerBindingContext(context);
         return nullptr;
       }},
  }};
  HostConfig config = quick();
  config.installers = table;
  config.useTestAdapter = true;
  config.frameFenceMode = 2;
  int presented = 0;
  config.present = [&presented](jsi::Runtime&, const jsi::Value&) {
    ++presented;
    // The answer matters as much as the count: getting skipped back through the context shows that
    // the hook's result is passed on.
    return PresentResult::skipped;
  };
  HostHarness h(config);
  ASSERT_FALSE(h.start());
  ASSERT_NE(gSeen, nullptr);
  std::unique_ptr<PlayerBindingContext> seen(gSeen);
  gSeen = nullptr;
  // Compares addresses: the context has to refer to the harness's own thread, not to another one
  // with the same settings.
  EXPECT_EQ(&seen->thread, &h.thread);
  EXPECT_EQ(seen->scheduler, h.thread.scheduler());
  EXPECT_EQ(seen->releases, h.host->releases());
  EXPECT_TRUE(seen->useTestAdapter);
  EXPECT_EQ(seen->frameFenceMode, 2);
  h.onJs([&] {
    seen->diagnostic("warn", "from a binding");
    EXPECT_EQ(seen->present(*h.host->runtime(), jsi::Value()), PresentResult::skipped);
    // Set long after the context was copied, and the copy's frame call still reaches it. The frame
    // hook therefore has to look up the current callback when it is called, not when the context
    // is built.
    h.host->setBeforeFrame([](jsi::Runtime&, double t) { gFramesSeen += int(t); });
    seen->frame(*h.host->runtime(), 5);
  });
  EXPECT_EQ(presented, 1);
  EXPECT_EQ(gFramesSeen, 5);
  ASSERT_EQ(h.diagnostics.size(), 1u);
  EXPECT_EQ(h.diagnostics[0].level, "warn");
  EXPECT_EQ(h.diagnostics[0].message, "from a binding");

  // An after-task hook runs after every unit of work, until its runtime is destroyed. The count is read on
  // the JS thread, where the hook writes it.
  int hookRuns = 0;
  // The count is read inside a unit, before the pass that follows this same unit. Each call thus
  // sees the passes up to the previous unit and then causes another: with one hook run per unit,
  // the first call gives 1 and the second gives 2.
  auto runsNow = [&] {
    int runs = 0;
    h.onJs([&] { runs = hookRuns; });
    return runs;
  };
  h.onJs([&] { seen->addAfterTask([&hookRuns] { ++hookRuns; }); });
  const int first = runsNow();
  EXPECT_GT(first, 0);
  EXPECT_GT(runsNow(), first);
  h.onJs([&] { h.host->stop(); });
  // Stopping has removed the hook together with its runtime, so from here on the count must stand
  // still.
  const int atStop = runsNow();
  ASSERT_FALSE(h.start());
  // A hook handed in through the old runtime's context does not attach to the new one.
  h.onJs([&] { seen->addAfterTask([&hookRuns] { hookRuns += 100; }); });
  // The late hook would add 100 per pass, so even a single run of it, or of the old hook, would
  // break this equality.
  EXPECT_EQ(runsNow(), atStop);
}

// ---- packed scripts ----

std::vector<uint8_t> packedProgram() {
  // Returns a new copy each time, so that the damaged cases can change bytes without affecting
  // other tests.
  auto bytes = tavrin::packed::host_program();
  return {bytes.begin(), bytes.end()};
}

struct ContainerCase {
  const char* title;
  std::function<std::vector<uint8_t>()> bytes;
  std::string message;  // after the source name
};

class PackedScriptRefused : public ::testing::TestWithParam<ContainerCase> {};

TEST_P(PackedScriptRefused, AsBytecodeWithTheSourceNameAndTheRuntimeGoesOn) {
  const ContainerCase& c = GetParam();
  HostHarness h(quick());
  ASSERT_FALSE(h.start());
  HostResult result;
  h.onJs([&] { result = h.host->loadScript(c.bytes(), "prog.js"); });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind, HostFailureKind::bytecode);
  // Only the start is compared, since some messages end in a colon followed by further detail that
  // the cases do not fix.
  EXPECT_TRUE(startsWith(result->message, "prog.js" + c.message)) << result->message;
  ASSERT_EQ(h.failures.size(), 1u);
  EXPECT_TRUE(h.host->running());
  // The packed program sets loaded when it runs, so undefined shows that none of it took effect.
  // With typeof the missing name gives a string instead of a ReferenceError.
  EXPECT_EQ(h.text("typeof loaded"), "undefined");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PackedScriptRefused,
    ::testing::Values(
        ContainerCase{"elevenBytes", [] { return std::vector<uint8_t>(11, 'T'); }, " is not a script container"},
        ContainerCase{"noMagic", [] { return std::vector<uint8_t>(200, 0x42); }, " is not a script container"},
        ContainerCase{"otherVersion",
                      [] {
                        auto p = packedProgram();
                        // Byte 8 lies in the version field of the container, as the expected
                        // "version 2" shows. The rest stays intact, so the version is what gets
                        // reported.
                        p[8] = 2;
                        return p;
                      },
                      " is script container version 2, but this player reads version 1: pack it again with this "
                      "build's tavrin_script_pack"},
        ContainerCase{"damaged",
                      [] {
                        auto p = packedProgram();
                        // Flips the lowest bit of the fourth byte after the header. The header
                        // itself is unchanged, so the damage has to be found from the content.
                        p[sizeof(js::ScriptPackHeader) + 3] ^= 1;
                        return p;
                      },
                      " is not a valid script container: "},
        ContainerCase{"otherEngine",
                      [] {
                        auto p = packedProgram();
                        // Six bytes are the five characters of "9.9.9" and the closing zero, so
                        // nothing of the old engine text is read after it.
                        std::memcpy(p.data() + offsetof(js::ScriptPackHeader, engine), "9.9.9", 6);
                        return p;
                      },
                      " is not a valid script container: "}),
    [](const auto& info) { return std::string(info.param.title); });

TEST(PackedScript, AMissingFileOrOneThatIsNotRegularIsRefusedWithoutWaiting) {
  HostHarness h(quick());
  ASSERT_FALSE(h.start());
  const std::string folder = ::testing::TempDir();
  // A FIFO without a writer would block a plain open and read forever.
  const std::string fifo = folder + "/program-fifo-" + std::to_string(::getpid());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    const char* said;
  } cases[] = {
      {"/nonexistent/player.js", " cannot be read"},
      {folder, " is not a regular file, so it cannot hold a script container"},
      {fifo, " is not a regular file, so it cannot hold a script container"},
      {"/dev/zero", " is not a regular file, so it cannot hold a script container"},
  };
  for (const auto& c : cases) {
    HostResult result;
    h.onJs([&] { result = h.host->loadScript(c.path); });
    ASSERT_TRUE(result) << c.path;
    EXPECT_EQ(result->kind, HostFailureKind::bytecode);
    EXPECT_EQ(result->message, c.path + c.said);
  }
  ::unlink(fifo.c_str());
  // Four cases, each reported once, and the runtime is still up after them.
  EXPECT_EQ(h.failures.size(), std::size(cases));
  EXPECT_TRUE(h.host->running());
}

TEST(PackedScript, RunsFromBytesAndFromAFile) {
  HostHarness h(quick());
  ASSERT_FALSE(h.start());
  HostResult fromBytes;
  h.onJs([&] { fromBytes = h.host->loadScript(packedProgram(), "host-program.js"); });
  EXPECT_FALSE(fromBytes) << fromBytes->message;
  EXPECT_EQ(h.text("loaded"), "host program 2,4,6");

  const std::string path = ::testing::TempDir() + "/host-program.tvpack";
  {
    // Binary mode keeps the bytes unchanged, and the enclosing block closes the stream, so the
    // file is complete before the host opens it.
    std::ofstream out(path, std::ios::binary);
    const auto bytes = packedProgram();
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  // Without this the check after the file load would also pass on the value left by the load from
  // bytes.
  ASSERT_FALSE(h.run("delete globalThis.loaded"));
  HostResult fromFile;
  h.onJs([&] { fromFile = h.host->loadScript(path); });
  EXPECT_FALSE(fromFile) << fromFile->message;
  EXPECT_EQ(h.text("loaded"), "host program 2,4,6");
  std::filesystem::remove(path);
  EXPECT_TRUE(h.failures.empty());
}

// The host is never started. The container itself is good, so the answer is "stopped" and not
// "bytecode", and the callback is not told.
TEST(PackedScript, AGoodContainerWithoutARuntimeAnswersStopped) {
  HostHarness h(quick());
  HostResult result;
  h.onJs([&] { result = h.host->loadScript(packedProgram(), "host-program.js"); });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind, HostFailureKind::stopped);
  EXPECT_TRUE(h.failures.empty());
}

// ---- the after-task pass and destruction ----

struct ReleaseProbe {
  explicit ReleaseProbe(std::vector<std::string>& log, jsi::Runtime* runtime) : log(log), runtime(runtime) {}
  ~ReleaseProbe() {
    // A state's destructor may still use the runtime.
    const bool usable = runtime && runtime->global().getProperty(*runtime, "marker").isString();
    log.push_back(usable ? "state released, runtime usable" : "state released");
  }
  std::vector<std::string>& log;
  // Not owned. It stays valid for the destructor only because of the release order that the test
  // below checks.
  jsi::Runtime* runtime;
};

std::vector<std::string>* gOrder = nullptr;

struct Tracked : jsi::NativeState {
  ~Tracked() override { gOrder->push_back("native object released"); }
};

TEST(ScriptHostDestruction, ReleasesStatesWhileTheRuntimeLivesDropsTimersAndReleasesWhatJavaScriptHeld) {
  std::vector<std::string> order;
  gOrder = &order;
  // The globals row is needed for setTimeout, which the script below calls.
  static const std::array<PlayerBindingInstaller, 2> table = {{
      {"globals", &installPlayerGlobals},
      {"probe", [](jsi::Runtime& rt, const PlayerBindingContext& context) -> std::shared_ptr<void> {
         // A JavaScript-visible native object whose last reference is handed to the release queue.
         auto tracked = queueRelease(std::make_shared<Tracked>(), context.releases);
         jsi::Object holder(rt);
         // The local reference ends with the installer, so from then on the object held by
         // JavaScript keeps Tracked alive, and destroying the runtime is what lets it go.
         holder.setNativeState(rt, tracked);
         rt.global().setProperty(rt, "holder", holder);
         rt.global().setProperty(rt, "marker", jsi::String::createFromAscii(rt, "here"));
         context.addAfterTask([] { gOrder->push_back("after-task hook"); });
         return std::make_shared<ReleaseProbe>(*gOrder, &rt);
       }},
  }};
  HostConfig config = quick();
  config.installers = table;
  HostHarness h(config);
  ASSERT_FALSE(h.start());
  ASSERT_FALSE(h.run("globalThis.fired = false; setTimeout(() => { fired = true; }, 5);"));
  uint64_t releasedBefore = 0;
  h.onJs([&] {
    // Drops what the hook wrote after earlier units, so the list holds just what stop itself
    // causes.
    order.clear();
    releasedBefore = h.host->releases()->released();
    h.host->stop();
    // Written in the same unit, straight after stop returns. Its last place in the list shows that
    // a stop outside a guarded call finishes the destruction before it returns.
    order.push_back("stopped");
  });
  EXPECT_EQ(order, (std::vector<std::string>{"state released, runtime usable", "native object released", "stopped"}));
  // The one extra release is Tracked, which went through the queue and not through a plain delete.
  EXPECT_EQ(h.host->releases()->released(), releasedBefore + 1);
  // The timer of the destroyed runtime never runs, and its binding's hook is gone.
  h.advance(50);
  EXPECT_EQ(order.back(), "stopped");
  EXPECT_EQ(h.thread.stats().timers, 0u);
  // The runtime was stopped above, so no hook or Tracked object is left to write through the
  // pointer when the harness goes.
  gOrder = nullptr;
}

TEST(ScriptHostAfterTask, BindingHooksThenReleasesThenTheOwnersHook) {
  std::vector<std::string> order;
  gOrder = &order;
  static const std::array<PlayerBindingInstaller, 1> table = {{
      {"probe", [](jsi::Runtime&, const PlayerBindingContext& context) -> std::shared_ptr<void> {
         context.addAfterTask([] { gOrder->push_back("binding hook"); });
         auto releases = context.releases;
         // Hands over a release while the hooks are running. It must still be carried out in the
         // same pass, after the binding hooks and before the owner's hook.
         context.addAfterTask([releases] {
           releases->handOver([] { gOrder->push_back("release"); });
         });
         return nullptr;
       }},
  }};
  HostConfig config = quick();
  config.installers = table;
  HostHarness h(config);
  ASSERT_FALSE(h.start());
  h.onJs([&] {
    h.host->setOwnerAfterTask([] { gOrder->push_back("owner hook"); });
    // Clearing in the same unit that sets the owner's hook makes the pass after this unit the
    // first one recorded, with all three kinds in it.
    order.clear();
  });
  // Read on the JS thread: the hooks keep writing after every unit.
  std::vector<std::string> seen;
  h.onJs([&] { seen = order; });
  // More than three entries are allowed, as further passes may have run, so only the first three
  // are compared.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
            (std::vector<std::string>{"binding hook", "release", "owner hook"}));
  h.onJs([&] {
    h.host->setOwnerAfterTask({});
    h.host->stop();
  });
}

TEST(ScriptHostDestruction, AStopAskedForInsideAGuardedCallWaitsForTheEndOfTheUnit) {
  HostHarness h(quick());
  ASSERT_FALSE(h.start());
  HostResult inside;
  HostResult next;
  bool runtimeDuringUnit = false;
  h.onJs([&] {
    // JavaScript frames are on the stack while the host function runs: the runtime must not die under them.
    inside = h.host->run([&](jsi::Runtime& rt) {
      rt.global().setProperty(rt, "stopHost",
                              jsi::Function::createFromHostFunction(
                                  rt, jsi::PropNameID::forAscii(rt, "stopHost"), 0,
                                  [&](jsi::Runtime&, const jsi::Value&, const jsi::Value*, size_t) {
                                    // Called from a script within a guarded call, so stop can only
                                    // mark the runtime. The script goes on, gets 7 back and stores
                                    // 7 * 6 = 42, and the call succeeds.
                                    h.host->stop();
                                    return jsi::Value(7);
                                  }));
      evaluate(rt, "globalThis.answer = stopHost() * 6");
    });
    // Still the same unit: the runtime exists but takes no more work, so this call is refused
    // while the pointer read after it is not null.
    next = h.host->run([](jsi::Runtime& rt) { evaluate(rt, "1"); });
    runtimeDuringUnit = h.host->runtime() != nullptr;
  });
  EXPECT_FALSE(inside);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, HostFailureKind::stopped);
  EXPECT_TRUE(runtimeDuringUnit);
  EXPECT_EQ(h.host->runtime(), nullptr);
  EXPECT_TRUE(h.failures.empty());
  ASSERT_FALSE(h.start());
  // The value 42 was stored in the destroyed runtime, so the new one must not know the name.
  EXPECT_EQ(h.text("typeof answer"), "undefined");
}

// Tasks queued through the scheduler have no caller to return a failure to, so the callback is the
// only place it shows. The text call is queued behind both tasks, so its answer also shows that
// the second ran after the first had thrown.
TEST(ScriptHostAfterTask, RuntimeTasksFromOtherThreadsRunUnderTheGuard) {
  HostHarness h(quick());
  ASSERT_FALSE(h.start());
  auto scheduler = h.thread.scheduler();
  ASSERT_TRUE(scheduler->invokeAsync([](jsi::Runtime& rt) { evaluate(rt, "throw new Error('from elsewhere')"); }));
  ASSERT_TRUE(scheduler->invokeAsync([](jsi::Runtime& rt) { evaluate(rt, "globalThis.after = 'ran'"); }));
  EXPECT_EQ(h.text("after"), "ran");
  ASSERT_EQ(h.failures.size(), 1u);
  EXPECT_TRUE(startsWith(h.failures[0].message, "from elsewhere\n"));
}

TEST(HostFailureKinds, HaveTheirNames) {
  // Fixes the number of each kind as well as its name, so reordering the enumerators fails here.
  // The values 6 and -1 match no kind and must fall back to "native".
  const std::array<std::pair<int, std::string_view>, 8> table = {{{0, "outOfMemory"},
                                                                   {1, "timeout"},
                                                                   {2, "error"},
                                                                   {3, "native"},
                                                                   {4, "stopped"},
                                                                   {5, "bytecode"},
                                                                   {6, "native"},
                                                                   {-1, "native"}}};
  for (const auto& [value, name] : table) EXPECT_EQ(toString(static_cast<HostFailureKind>(value)), name) << value;
}

}  // namespace
}  // namespace tavrin::player
