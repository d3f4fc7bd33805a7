// The engine-level behaviour the script host builds on: the time limit, the heap limit, the hardened
// configuration, microtasks and the program's own global scope.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "RuntimeFixture.h"

namespace tavrin::js::testing {
namespace {

// Checks what happens when a script runs too long, uses too much memory or tries to make code from
// text, and whether the runtime can still be used afterwards. A time limit is armed and disarmed
// around a call by the native side and ends the script with a JSError, after which the same
// runtime goes on. Running out of heap is final for that runtime, and a new one has to be made.
// Promise reactions run only when the native side drains the microtasks, so the tests can look at
// the state before and after that step.
constexpr const char* kForever = "for (;;) {}";

// Runs the body under a limit of 100 ms and returns the message of the JSError that ended it, or
// an empty text if it finished in time. The limit is disarmed after the error is caught, so the
// next script starts without it.
std::string timeoutOf(V8Runtime& rt, const std::function<void()>& body) {
  rt.watchTimeLimit(100);
  std::string message;
  try {
    body();
  } catch (const jsi::JSError& e) {
    message = e.getMessage();
  }
  rt.unwatchTimeLimit();
  return message;
}

TEST(TimeLimit, InterruptsALoopAndTheSameRuntimeRunsTheNextTask) {
  auto rt = makeRuntime();
  EXPECT_EQ(timeoutOf(*rt, [&] { run(*rt, kForever); }), kTimeoutMessage);
  // An ordinary script on the same runtime: 0 + 1 + ... + 999 = 999 * 1000 / 2 = 499500.
  EXPECT_EQ(run(*rt, "let s = 0; for (let i = 0; i < 1000; i++) s += i; s").getNumber(), 499500);
  // Twice: nothing of the first interruption lingers.
  EXPECT_EQ(timeoutOf(*rt, [&] { run(*rt, kForever); }), kTimeoutMessage);
  EXPECT_EQ(run(*rt, "'still here'").getString(*rt).utf8(*rt), "still here");
}

TEST(TimeLimit, InterruptsLoopsBelowHostFunctionsAndIsReportedOnceAtTheTop) {
  auto rt = makeRuntime();
  // Counts how often the host function sees the interruption pass through. The lambda holds it by
  // reference, so it has to live as long as `nest` may be called.
  int innerTimeouts = 0;
  rt->global().setProperty(*rt, "nest",
                           jsi::Function::createFromHostFunction(
                               *rt, jsi::PropNameID::forAscii(*rt, "nest"), 1,
                               [&](jsi::Runtime& rt, const jsi::Value&, const jsi::Value* args, size_t) {
                                 // The interruption reaches native code as an ordinary JSError
                                 // from the inner call. It is counted and thrown on, so the limit
                                 // still ends the outer script.
                                 try {
                                   return args[0].getObject(rt).getFunction(rt).call(rt);
                                 } catch (const jsi::JSError&) {
                                   ++innerTimeouts;
                                   throw;
                                 }
                               }));
  // JavaScript cannot catch the interruption on its way out.
  EXPECT_EQ(timeoutOf(*rt, [&] { run(*rt, "try { nest(() => { for (;;) {} }); } catch (e) {} 'caught'"); }),
            kTimeoutMessage);
  EXPECT_EQ(innerTimeouts, 1);
  // The host function that was interrupted can be called again and returns its callback's value.
  EXPECT_EQ(run(*rt, "nest(() => 7)").getNumber(), 7);
}

TEST(TimeLimit, InterruptsAMicrotaskAndDropsTheRestOfTheQueue) {
  auto rt = makeRuntime();
  // Two reactions are queued and neither runs yet. The first loops forever, so the second can set
  // `after` only if the queue outlives the interruption.
  run(*rt, "globalThis.after = 0; Promise.resolve().then(() => { for (;;) {} }); Promise.resolve().then(() => { after = 1; });");
  EXPECT_EQ(timeoutOf(*rt, [&] { rt->drainMicrotasks(); }), kTimeoutMessage);
  // A drain without a limit now finishes normally, and `after` stays 0: the second reaction was
  // dropped, not postponed.
  EXPECT_TRUE(rt->drainMicrotasks());
  EXPECT_EQ(run(*rt, "after").getNumber(), 0);
}

// A loop of host calls, each some 20 ms of native work and nothing in JavaScript between them: V8 looks at the
// interruption only now and then in a loop's own code, so the limit has to end it at the host calls.
TEST(TimeLimit, EndsALoopOfHostCallsAtTheFirstCallPastIt) {
  auto rt = makeRuntime();
  int calls = 0;
  // The three functions share one body and one counter. They differ only in name and in the number
  // of arguments the loops below pass them.
  for (const char* name : {"work", "work2", "work0"}) {
    rt->global().setProperty(*rt, name,
                             jsi::Function::createFromHostFunction(
                                 *rt, jsi::PropNameID::forAscii(*rt, name), 1,
                                 [&](jsi::Runtime&, const jsi::Value&, const jsi::Value*, size_t) {
                                   ++calls;
                                   // Spins on the steady clock instead of sleeping, so each call
                                   // is 20 ms of busy native work.
                                   const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
                                   while (std::chrono::steady_clock::now() < until) {
                                   }
                                   return jsi::Value(1);
                                 }));
  }
  // One argument, two, none: each count of arguments takes its own way in.
  for (const char* loop : {"for (let i = 0; i < 100; i++) work(i);", "for (let i = 0; i < 100; i++) work2(i, i);",
                           "for (let i = 0; i < 100; i++) work0();"}) {
    SCOPED_TRACE(loop);
    // Starts the count anew, so each loop is judged alone. Without a limit, its 100 calls would
    // take about 2 s.
    calls = 0;
    EXPECT_EQ(timeoutOf(*rt, [&] { run(*rt, loop); }), kTimeoutMessage);
    // 100 ms of a limit is five calls; one more may be under way as it passes.
    EXPECT_LE(calls, 7);
  }
  EXPECT_EQ(run(*rt, "work(0) + 1").getNumber(), 2);
}

TEST(TimeLimit, ALimitThatPassesWhileNothingRunsDoesNotHitTheNextCall) {
  auto rt = makeRuntime();
  // The limit of 1 ms passes during the 20 ms sleep, with no script there to interrupt. An
  // interruption left pending after the disarm would hit the long loop that follows.
  rt->watchTimeLimit(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  rt->unwatchTimeLimit();
  EXPECT_EQ(run(*rt, "let t = 0; for (let i = 0; i < 100000; i++) t += 1; t").getNumber(), 100000);
}

// Native waits inside a hold (as the player's GPU set-up and read-backs) take 400 ms against a limit of 200:
// they do not count, and the script's own time before and after them still does. A wait outside one spends
// the limit, and the next check in the script's own code is interrupted.
TEST(TimeLimit, NativeWaitsInsideAHoldDoNotCountTheScriptsOwnTimeStillDoes) {
  auto rt = makeRuntime();
  // Builds a wait that takes the given number of holds before sleeping and releases as many after
  // it. Two holds show that they nest: the limit may count again only after the last release. With
  // none, the wait is charged to the script.
  auto holding = [&](int holds) {
    return jsi::Function::createFromHostFunction(
        *rt, jsi::PropNameID::forAscii(*rt, "wait"), 1,
        [holds, v8 = rt.get()](jsi::Runtime&, const jsi::Value&, const jsi::Value* args, size_t) {
          for (int i = 0; i < holds; ++i) v8->holdTimeLimit();
          std::this_thread::sleep_for(std::chrono::milliseconds(int(args[0].getNumber())));
          for (int i = 0; i < holds; ++i) v8->releaseTimeLimit();
          return jsi::Value::undefined();
        });
  };
  rt->global().setProperty(*rt, "wait", holding(1));
  rt->global().setProperty(*rt, "waitNested", holding(2));
  rt->global().setProperty(*rt, "waitUnheld", holding(0));
  // `busy` spends the script's own time: it loops in JavaScript until the clock has moved on by
  // the given milliseconds.
  run(*rt, "globalThis.busy = (ms) => { const end = Date.now() + ms; while (Date.now() < end) {} };");
  // Each row is a script and the message expected under a limit of 200 ms, empty when it must
  // finish. Three held waits of 150 ms add up to 450 ms and still pass, as only the last 10 ms
  // count. In the last row neither `busy(150)` is over the limit alone, but together they make 300
  // ms, so time spent before a hold must be remembered after it.
  const struct {
    const char* script;
    const char* message;
  } cases[] = {
      {"wait(400); busy(10)", ""},
      {"wait(150); wait(150); wait(150); busy(10)", ""},
      {"waitNested(400); busy(10)", ""},
      {"waitUnheld(400); busy(10)", kTimeoutMessage},
      {"wait(400); for (;;) {}", kTimeoutMessage},
      {"busy(150); wait(400); busy(150)", kTimeoutMessage},
  };
  for (const auto& c : cases) {
    // Armed for each row, so no row inherits time spent by the one before.
    rt->watchTimeLimit(200);
    std::string message;
    try {
      run(*rt, c.script);
    } catch (const jsi::JSError& e) {
      message = e.getMessage();
    }
    rt->unwatchTimeLimit();
    EXPECT_EQ(message, c.message) << c.script;
  }
}

// Context switches of this process's watchdog threads so far; -1 without one.
long watchdogSwitches() {
  // Stays -1 until a thread with the right name is found, which tells "no watchdog" apart from "a
  // watchdog that never switched".
  long total = -1;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "js-watchdog") continue;
    // Lifts -1 to 0 at the first match, so the counts are not one short. For further matches it
    // changes nothing, and their counts are added up.
    total = std::max(total, 0L);
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      // Both prefixes are tested because a line beginning with "nonvoluntary" does not begin with
      // "voluntary".
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        // The number follows the colon after white space, which `stol` skips.
        total += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

// A player arms the limit for every call, many a frame: the watchdog sleeps through calls that end in time,
// and still wakes for a limit shorter than the one it sleeps towards.
TEST(TimeLimit, CallsThatEndInTimeLeaveTheWatchdogAsleepAndAShorterLimitStillStops) {
  auto rt = makeRuntime();
  // Arms and disarms once before the first reading, so the watchdog thread is there to be counted
  // and its start is not charged to the loop.
  rt->watchTimeLimit(10'000);
  rt->unwatchTimeLimit();
  const long before = watchdogSwitches();
  ASSERT_GE(before, 0) << "no watchdog thread";
  for (int i = 0; i < 1000; ++i) {
    rt->watchTimeLimit(10'000);
    run(*rt, "1 + 1");
    rt->unwatchTimeLimit();
  }
  // Waking the watchdog for each call would cost about a thousand switches. The bound of 50 leaves
  // room for a few stray ones.
  EXPECT_LT(watchdogSwitches() - before, 50);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(timeoutOf(*rt, [&] { run(*rt, kForever); }), kTimeoutMessage);
  // Stopped at its own 100 ms, long before the 10 s the watchdog was sleeping towards.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(HeapLimit, OutOfMemoryEndsOnlyThatRuntime) {
  auto rt = makeRuntime(16ull << 20);
  // The arrays stay reachable through `a`, so collecting garbage cannot help. Each holds 1000
  // doubles, about 8000 bytes, so some 2100 of them fill the 16 MiB.
  EXPECT_THROW(run(*rt, "const a = []; for (;;) a.push(new Array(1000).fill(1.5));"), OutOfMemoryError);
  EXPECT_TRUE(rt->outOfMemory());
  // Every later call answers the same way without running anything.
  EXPECT_THROW(run(*rt, "1"), OutOfMemoryError);
  EXPECT_THROW(rt->drainMicrotasks(), OutOfMemoryError);
  // The exhausted runtime is destroyed before the next is made, which also shows that it can still
  // be taken down after running out.
  rt.reset();

  auto fresh = makeRuntime(16ull << 20);
  // 0 + 1 + ... + 999999 = 999999 * 1000000 / 2 = 499999500000, worked out under the same 16 MiB
  // limit.
  EXPECT_EQ(run(*fresh, "let s = 0; for (let i = 0; i < 1e6; i++) s += i; s").getNumber(), 499999500000);
  EXPECT_FALSE(fresh->outOfMemory());
}

TEST(HeapLimit, OneAllocationFarPastTheLimitEndsTheRuntimeNotTheProcess) {
  auto rt = makeRuntime(16ull << 20);
  // Twenty million doubles need about 160 MB in one piece, over nine times the limit, so the heap
  // does not creep up to it as in the test above.
  EXPECT_THROW(run(*rt, "new Array(2e7).fill(1.5).length"), OutOfMemoryError);
  EXPECT_THROW(run(*rt, "1"), OutOfMemoryError);
}

TEST(HeapLimit, ArrayBuffersPastTheLimitFailAsRangeErrors) {
  auto rt = makeRuntime(16ull << 20);
  // Asking for 64 MiB of buffer under a limit of 16 MiB gives an error the script can catch.
  // Unlike a full heap, this does not end the runtime: the small buffer below is still made.
  EXPECT_TRUE(run(*rt, "(() => { try { new ArrayBuffer(64 * 1024 * 1024); return false; } catch (e) { return e instanceof RangeError; } })()").getBool());
  EXPECT_EQ(run(*rt, "new ArrayBuffer(1024).byteLength").getNumber(), 1024);
}

// One way of making code from text. The title becomes part of the test's name, so it may hold only
// letters, digits and underscores.
struct HardenedCase {
  const char* title;
  const char* code;
};

class Hardened : public ::testing::TestWithParam<HardenedCase> {};

TEST_P(Hardened, RefusesCodeFromStrings) {
  auto rt = makeRuntime();
  try {
    run(*rt, GetParam().code);
    // Reached only if the code ran. FAIL records the failure and returns from the test.
    FAIL() << "expected a refusal";
  } catch (const jsi::JSError& e) {
    // Looks for one word of the message, so the rest of the engine's wording may change.
    EXPECT_NE(e.getMessage().find("disallowed"), std::string::npos) << e.getMessage();
  }
}

// Direct and indirect `eval` and two function constructors are separate routes into the engine.
// The async constructor has no global name and is reached through a function's `constructor`.
INSTANTIATE_TEST_SUITE_P(Cases, Hardened,
                         ::testing::Values(HardenedCase{"eval", "eval('1 + 1')"},
                                           HardenedCase{"indirectEval", "(0, eval)('1 + 1')"},
                                           HardenedCase{"functionConstructor", "new Function('return 1')()"},
                                           HardenedCase{"asyncFunctionConstructor",
                                                        "(async function () {}).constructor('return 1')"}),
                         [](const auto& info) { return std::string(info.param.title); });

TEST(Hardened, WebAssemblyCompilationIsRefused) {
  auto rt = makeRuntime();
  // Only a CompileError counts as the refusal. Another kind of error returns false and fails the
  // test.
  EXPECT_TRUE(run(*rt,
                  "(() => { try { new WebAssembly.Module(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0])); return false; }"
                  " catch (e) { return e instanceof WebAssembly.CompileError; } })()")
                  .getBool());
}

TEST(ProgramScope, SeesNoneOfNodesGlobalsEvenAfterAnAddonLoaded) {
  auto rt = makeRuntime();
  // Yields the names found on the global object, joined by commas, so a failure shows which ones
  // leaked.
  constexpr const char* kNodeGlobals =
      "['require', 'process', 'Buffer', 'global', 'module', 'exports', 'setImmediate', 'setTimeout', '__dirname']"
      ".filter(n => n in globalThis).join(',')";
  EXPECT_EQ(run(*rt, kNodeGlobals).getString(*rt).utf8(*rt), "");
  // No file exists at this path, so the load must fail with a JSError. The same check is then
  // repeated, because the attempt itself must not leave Node's names behind.
  EXPECT_THROW(rt->loadNativeAddon("/nonexistent/addon.node"), jsi::JSError);
  EXPECT_EQ(run(*rt, kNodeGlobals).getString(*rt).utf8(*rt), "");
}

TEST(Microtasks, APromiseSettlesWhenTheQueueDrains) {
  auto rt = makeRuntime();
  // The reaction to an already resolved promise is only queued. Evaluating a script does not run
  // it, so the next line still reads "pending".
  run(*rt, "globalThis.state = 'pending'; Promise.resolve(5).then(v => { state = 'fulfilled ' + v; });");
  EXPECT_EQ(run(*rt, "state").getString(*rt).utf8(*rt), "pending");
  EXPECT_TRUE(rt->drainMicrotasks());
  EXPECT_EQ(run(*rt, "state").getString(*rt).utf8(*rt), "fulfilled 5");
}

TEST(Microtasks, AThrowingMicrotaskIsReportedAndTheOthersStillRun) {
  auto rt = makeRuntime();
  run(*rt, "globalThis.log = [];");
  rt->queueMicrotask(run(*rt, "() => log.push('a')").getObject(*rt).getFunction(*rt));
  rt->queueMicrotask(run(*rt, "() => { throw new TypeError('bad task'); }").getObject(*rt).getFunction(*rt));
  rt->queueMicrotask(run(*rt, "() => log.push('c')").getObject(*rt).getFunction(*rt));
  std::vector<std::string> errors;
  // A drain that throws has not reported the queue as finished, so it is called again until it
  // returns true. The bound of five keeps a queue that never empties from hanging the test.
  for (int i = 0; i < 5; ++i) {
    try {
      if (rt->drainMicrotasks()) break;
    } catch (const jsi::JSError& e) {
      errors.push_back(e.getMessage());
    }
  }
  // The error is reported exactly once, and the tasks queued before and after it have both run.
  EXPECT_EQ(errors, std::vector<std::string>{"bad task"});
  EXPECT_EQ(run(*rt, "log.join(',')").getString(*rt).utf8(*rt), "a,c");
}

TEST(Errors, JavaScriptErrorsCarryMessageAndStack) {
  auto rt = makeRuntime();
  try {
    rt->evaluateJavaScript(std::make_shared<jsi::StringBuffer>("function deep() { throw new Error('boom'); }\ndeep();"),
                           "program.js");
    FAIL();
  } catch (const jsi::JSError& e) {
    EXPECT_EQ(e.getMessage(), "boom");
    EXPECT_NE(e.getStack().find("deep"), std::string::npos);
    EXPECT_NE(e.getStack().find("program.js:1"), std::string::npos);
  }
}

TEST(RuntimeData, IsKeptPerRuntimeAndReleasedWithIt) {
  const jsi::UUID key{0x3d1c3a52, 0x5f2e, 0x4b7e, 0x9a31, 0x6d2f0c8b1e47};
  auto data = std::make_shared<int>(7);
  std::weak_ptr<int> watch = data;
  {
    auto rt = makeRuntime();
    auto other = makeRuntime();
    rt->setRuntimeData(key, data);
    // Gives up the test's own reference, so the runtime's is the last strong one and `watch` shows
    // when it is let go.
    data.reset();
    EXPECT_EQ(*std::static_pointer_cast<int>(rt->getRuntimeData(key)), 7);
    // The same key finds nothing in the second runtime: the data belongs to one runtime, not to
    // the process.
    EXPECT_EQ(other->getRuntimeData(key), nullptr);
  }
  EXPECT_TRUE(watch.expired());
}

TEST(Promises, AreReadWithoutRunningAnything) {
  auto rt = makeRuntime();
  // `later` is the promise returned by `then`, so it stays pending until its callback has run, and
  // `ran` shows whether that has happened.
  run(*rt, "globalThis.ran = false; globalThis.later = Promise.resolve(1).then(() => { ran = true; return 2; });");
  struct Row {
    const char* code;
    PromiseState state;
    const char* result;
  } rows[] = {
      {"later", PromiseState::pending, nullptr},
      {"Promise.resolve(5)", PromiseState::fulfilled, "5"},
      {"Promise.reject(new Error('no'))", PromiseState::rejected, "Error: no"},
      {"({ then() {} })", PromiseState::notAPromise, nullptr},
  };
  for (const Row& row : rows) {
    PromiseOutcome outcome = rt->inspectPromise(run(*rt, row.code));
    EXPECT_EQ(outcome.state, row.state) << row.code;
    if (row.result) {
      // The script's own `String` turns any result into text, so a number and an Error can be
      // compared in one way: 5 gives "5" and the error gives "Error: no".
      jsi::Function toText = run(*rt, "String").asObject(*rt).asFunction(*rt);
      EXPECT_EQ(toText.call(*rt, outcome.result).getString(*rt).utf8(*rt), row.result) << row.code;
    }
  }
  EXPECT_FALSE(run(*rt, "ran").getBool());
  rt->pumpEventLoop(false);
  EXPECT_FALSE(run(*rt, "ran").getBool()) << "the Node loop runs no program microtask";
  // This drain runs the callback, and only now does `later` read as fulfilled.
  rt->drainMicrotasks();
  EXPECT_EQ(rt->inspectPromise(run(*rt, "later")).state, PromiseState::fulfilled);
}

}  // namespace
}  // namespace tavrin::js::testing
