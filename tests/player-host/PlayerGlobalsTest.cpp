// The player globals: timers, animation frames, performance.now, the rate-limited console, typedError, and
// the prelude's text coding, structuredClone and base64. Time is the JS thread's virtual time.
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "HostHarness.h"
#include "host/MicrotaskQueue.h"
#include "host/PlayerInstallers.h"
#include "host/TextHelpers.h"
#include "host/TypedError.h"
#include "tavrin/js/V8Runtime.h"

namespace tavrin::player {
namespace {

using testing::evaluate;
using testing::HostHarness;

// The heap limit is a shift by 20 bits, so 64 becomes 67,108,864 bytes, or 64 MiB. The time limit
// covers the host's start as well as later script, so a test that lowers it must leave room for
// both.
HostConfig globalsConfig() {
  HostConfig config;
  config.timeLimitMs = 2000;
  config.heapLimit = 64ull << 20;
  return config;
}

// ---- timers ----

struct DelayCase {
  // Becomes the last part of the test's name through the name generator, so it must be unique in
  // the list and hold just letters, digits or underscores, as GoogleTest requires.
  const char* title;
  // Begins with its own comma because it is pasted straight after the callback. An empty string
  // therefore leaves the argument out altogether, which is a different case from passing 0.
  const char* delayArguments;  // what follows the callback in the call
  // Virtual milliseconds after the start. The test sets the timer before it moves the clock, so
  // this is both the delay as the host reads it and the time the callback sees.
  double firesAt;
};

class TimerDelay : public ::testing::TestWithParam<DelayCase> {};

TEST_P(TimerDelay, IsWholeMillisecondsWithBadValuesReadAsOne) {
  HostHarness h(globalsConfig());
  ASSERT_FALSE(h.start());
  // The callback records its own time instead of a flag, so a late firing shows as well as a
  // missing one. For the fraction case the call becomes setTimeout(() =>
  // firedAt.push(performance.now()), 2.9).
  ASSERT_FALSE(h.run(std::string("globalThis.firedAt = []; setTimeout(() => firedAt.push(performance.now())") +
                     GetParam().delayArguments + ");"));
  // Stopping half a millisecond short brackets the firing time from both sides. With a delay of
  // 2.9 the clock stands at 1.5 with nothing fired, then reaches 2 and the callback runs, which
  // shows that the delay is cut down and not rounded to 3.
  h.advance(GetParam().firesAt - 0.5);
  EXPECT_EQ(h.text("firedAt.length"), "0");
  h.advance(0.5);
  // join() turns the recorded time into text, so the expected double needs the same form:
  // to_string gives 5.000000, and formatNumber strips the zeros and the dot to leave 5. A second
  // firing would add a comma and fail the comparison.
  EXPECT_EQ(h.text("firedAt.join(',')"), testing::formatNumber(GetParam().firesAt));
}

// The largest delay taken as given is 2147483647, the top of a signed 32-bit integer. A delay of
// 3e9 lies beyond it and falls back to 1 instead of being clamped to the maximum. A numeric string
// is converted first, so '5' waits 5 ms, while 'soon' converts to NaN and gives 1.
INSTANTIATE_TEST_SUITE_P(Delays, TimerDelay,
                         ::testing::Values(DelayCase{"none", "", 1}, DelayCase{"zero", ", 0", 1},
                                           DelayCase{"fraction", ", 2.9", 2}, DelayCase{"numericString", ", '5'", 5},
                                           DelayCase{"beyondRange", ", 3e9", 1}, DelayCase{"negative", ", -4", 1},
                                           DelayCase{"notANumber", ", 'soon'", 1},
                                           DelayCase{"largest", ", 2147483647", 2147483647}),
                         [](const auto& info) { return std::string(info.param.title); });

TEST(Timers, RefuseACallbackThatIsNotAFunction) {
  HostHarness h(globalsConfig());
  ASSERT_FALSE(h.start());
  for (const char* name : {"setTimeout", "setInterval", "requestAnimationFrame"}) {
    // text() wraps its argument in String(...), which takes an expression and not a statement, so
    // the try block sits in a function called on the spot. Browsers accept a string of code for
    // the two timer functions; here it is refused with a TypeError.
    EXPECT_EQ(h.text(std::string("(() => { try { ") + name + "('code()', 5); return 'accepted'; } catch (e) {"
                     " return (e instanceof TypeError) + ' ' + e.message; } })()"),
              std::string("true ") + name + " expects a function as its first argument");
  }
}

TEST(Timers, PassExtraArgumentsClearEitherKindAndIgnoreBadIds) {
  HostHarness h(globalsConfig());
  ASSERT_FALSE(h.start());
  // Timeouts and intervals share one set of ids, so each clear function is tried on the other
  // kind. The bad ids are cleared while the first and last timeouts are still pending: an id
  // wrongly matched to one of them would show as a missing entry, and a throw would make run()
  // return a failure.
  ASSERT_FALSE(h.run("globalThis.got = [];"
                     "setTimeout((a, b) => got.push(a + b), 10, 'x', 7);"
                     "const t = setTimeout(() => got.push('cleared timeout ran'), 10);"
                     "clearInterval(t);"
                     "const i = setInterval(() => got.push('cleared interval ran'), 10);"
                     "clearTimeout(i);"
                     "setTimeout(() => got.push('kept'), 10);"
                     "for (const bad of [undefined, 0, -1, NaN, Infinity, 'x', 2 ** 53]) { clearTimeout(bad); clearInterval(bad); }"));
  h.advance(10);
  // Both remaining timers are due at 10 ms and run in the order they were set. The extra arguments
  // 'x' and 7 reach the callback with their types kept, so a + b joins them to x7.
  EXPECT_EQ(h.text("got.join(',')"), "x7,kept");
}

TEST(Timers, AnIntervalThatThrowsIsReportedEachTimeAndKeepsFiring) {
  HostHarness h(globalsConfig());
  ASSERT_FALSE(h.start());
  ASSERT_FALSE(h.run("globalThis.ticks = 0; setInterval(() => { ticks++; throw new Error('tick ' + ticks); }, 10);"));
  // With a period of 10 ms, firings fall at 10, 20 and 30, and the next would be at 40, so 35
  // gives exactly three.
  h.advance(35);
  EXPECT_EQ(h.text("ticks"), "3");
  // A fatal assertion, because the lines below index the third entry and would read past the end
  // of a shorter vector.
  ASSERT_EQ(h.failures.size(), 3u);
  EXPECT_EQ(h.failures[2].kind, HostFailureKind::error);
  // The message goes on after the newline, so just the first seven characters are compared. The
  // number 3 in them shows that this report belongs to the third firing.
  EXPECT_EQ(h.failures[2].message.substr(0, 7), "tick 3\n");
}

TEST(Timers, PerformanceNowIsTheThreadsTime) {
  HostHarness h(globalsConfig());
  ASSERT_FALSE(h.start());
  // Half a millisecond is kept here, unlike in timer delays, which are cut to whole milliseconds.
  h.advance(1234.5);
  EXPECT_EQ(h.text("performance.now()"), "1234.5");
}

// ---- animation frames ----

TEST(AnimationFrames, RunInRequestOrderWithTheFrameTimeAndAThrowingOneDoesNotStopTheOthers) {
  HostHarness h(globalsConfig());
  ASSERT_FALSE(h.start());
  // The throwing callback stands in the middle, so the entry from the third shows that the frame
  // went on, and the second's own entry shows that it ran up to its throw.
  ASSERT_FALSE(h.run("globalThis.seen = [];"
                     "requestAnimationFrame((t) => seen.push('a' + t));"
                     "requestAnimationFrame((t) => { seen.push('b' + t); throw new TypeError('bad frame'); });"
                     "requestAnimationFrame((t) => seen.push('c' + t));"));
  h.frame(16);
  EXPECT_EQ(h.text("seen.join(',')"), "a16,b16,c16");
  // An exception in a frame callback arrives as an error-level diagnostic and leaves the failure
  // list empty. An interval callback that throws is reported the other way, through the failure
  // list.
  ASSERT_EQ(h.diagnostics.size(), 1u);
  EXPECT_EQ(h.diagnostics[0].level, "error");
  EXPECT_EQ(h.diagnostics[0].message.substr(0, 10), "bad frame\n");
  EXPECT_TRUE(h.failures.empty());
}

TEST(AnimationFrames, RequestsMadeInAFrameWaitForTheNextAndCancelledOnesNeverRun) {
  HostHarness h(globalsConfig());
  ASSERT_FALSE(h.start());
  // The first callback reads `later` when the frame runs, after the assignment further down has
  // been made. It thus cancels a callback of the same frame that is already due but has not yet
  // had its turn, while `gone` is cancelled before any frame starts.
  ASSERT_FALSE(h.run("globalThis.seen = [];"
                     "let later;"
                     "requestAnimationFrame((t) => { seen.push('first ' + t); cancelAnimationFrame(later);"
                     "  requestAnimationFrame((u) => seen.push('next ' + u)); });"
                     "later = requestAnimationFrame(() => seen.push('cancelled'));"
                     "const gone = requestAnimationFrame(() => seen.push('cancelled before'));"
                     "cancelAnimationFrame(gone); cancelAnimationFrame(-1); cancelAnimationFrame('x');"));
  // Had the nested request joined the running frame, its entry would appear here as next 16. It
  // appears in the second frame instead, with that frame's time of 33.
  h.frame(16);
  EXPECT_EQ(h.text("seen.join(',')"), "first 16");
  h.frame(33);
  EXPECT_EQ(h.text("seen.join(',')"), "first 16,next 33");
}

TEST(AnimationFrames, MicrotasksOfACallbackRunBeforeTheNextCallback) {
  HostHarness h(globalsConfig());
  ASSERT_FALSE(h.start());
  // The promise is resolved before 'one' is pushed, yet its reaction waits until the callback
  // returns. Microtasks are drained between callbacks and not just at the end of the frame, which
  // would give one,two,micro.
  ASSERT_FALSE(h.run("globalThis.seen = [];"
                     "requestAnimationFrame(() => { Promise.resolve().then(() => seen.push('micro')); seen.push('one'); });"
                     "requestAnimationFrame(() => seen.push('two'));"));
  h.frame(16);
  EXPECT_EQ(h.text("seen.join(',')"), "one,micro,two");
}

TEST(AnimationFrames, ATimeOutAbandonsTheFrameAndIsReportedOnce) {
  HostConfig config = globalsConfig();
  // The start must fit in the limit too, which a loaded machine needs room for.
  config.timeLimitMs = 1000;
  HostHarness h(config);
  ASSERT_FALSE(h.start());
  // The first callback does not return by itself, so the frame ends only when the time limit stops
  // it. The second request is there to show what becomes of the callbacks that had not had their
  // turn.
  ASSERT_FALSE(h.run("globalThis.seen = [];"
                     "requestAnimationFrame(() => { for (;;) {} });"
                     "requestAnimationFrame(() => seen.push('after'));"));
  h.frame(16);
  ASSERT_EQ(h.failures.size(), 1u);
  // A timeout counts as a failure of the host's guarded work, unlike an ordinary exception in a
  // frame callback, which becomes a diagnostic.
  EXPECT_EQ(h.failures[0].kind, HostFailureKind::timeout);
  EXPECT_TRUE(h.diagnostics.empty());
  // The second callback did not run in the abandoned frame but is not lost: it runs in the next
  // one. The looping callback is not tried again, or it would have held up that frame too.
  EXPECT_EQ(h.text("seen.join(',')"), "");
  h.frame(33);
  EXPECT_EQ(h.text("seen.join(',')"), "after");
}

TEST(AnimationFrames, ThePlayersFrameCallbackRunsFirst) {
  HostHarness h(globalsConfig());
  ASSERT_FALSE(h.start());
  // The hook is set on the JS thread, where frames run. Its script pushes to `seen`, which does
  // not exist yet, so the array has to be created before the first frame.
  h.onJs([&] {
    h.host->setBeforeFrame([](jsi::Runtime& rt, double t) {
      evaluate(rt, "seen.push('player " + std::to_string(int(t)) + "')");
    });
  });
  ASSERT_FALSE(h.run("globalThis.seen = []; requestAnimationFrame((t) => seen.push('callback ' + t));"));
  h.frame(16);
  EXPECT_EQ(h.text("seen.join(',')"), "player 16,callback 16");
}

// ---- console ----

TEST(Console, PassesAHundredLinesASecondAndTellsHowManyWereDropped) {
  HostHarness h(globalsConfig());
  ASSERT_FALSE(h.start());
  // Virtual time stands still while the loop runs, so all 150 lines fall into the same second
  // however slow the machine is: 100 pass and 50 are dropped.
  ASSERT_FALSE(h.run("for (let i = 0; i < 150; i++) console.log('line', i);"));
  ASSERT_EQ(h.diagnostics.size(), 100u);
  EXPECT_EQ(h.diagnostics[0].level, "log");
  EXPECT_EQ(h.diagnostics[0].message, "line 0");
  EXPECT_EQ(h.diagnostics[99].message, "line 99");
  // The drop is told only when a line arrives in a later second.
  h.advance(999);
  EXPECT_EQ(h.diagnostics.size(), 100u);
  h.advance(1);
  ASSERT_FALSE(h.run("console.error('next second')"));
  // The 100 lines from before, then the notice, then the new line. The notice comes ahead of the
  // line that triggered it, so the gap is told at the place where it happened.
  ASSERT_EQ(h.diagnostics.size(), 102u);
  EXPECT_EQ(h.diagnostics[100].level, "warn");
  EXPECT_EQ(h.diagnostics[100].message, "console: 50 lines over the limit of 100 a second were dropped");
  EXPECT_EQ(h.diagnostics[101].level, "error");
  EXPECT_EQ(h.diagnostics[101].message, "next second");
  // A new second starts a new count, told once.
  ASSERT_FALSE(h.run("console.warn('same second')"));
  // One more entry and not two: the dropped count was cleared when it was told, so a later line in
  // the same second brings no second notice.
  ASSERT_EQ(h.diagnostics.size(), 103u);
  EXPECT_EQ(h.diagnostics[102].message, "same second");
}

TEST(Console, FormatsLikeABrowserConsole) {
  HostHarness h(globalsConfig());
  ASSERT_FALSE(h.start());
  // The format string uses up 'x' and 42, and %% prints one percent sign; the object left over is
  // appended after a blank. The passing assertion at the end writes nothing, so the calls here
  // make four diagnostics.
  ASSERT_FALSE(h.run("console.log('%s is %d%%', 'x', 42, { a: [1, 'b'], m: new Map([[1, 2]]) });"
                     "const loop = { name: 'loop' }; loop.self = loop; console.info(loop);"
                     "console.debug(-0, 5n, undefined, null, Symbol('s'), function named() {});"
                     "console.assert(1 === 2, 'not equal');"
                     "console.assert(true, 'never shown');"));
  ASSERT_EQ(h.diagnostics.size(), 4u);
  EXPECT_EQ(h.diagnostics[0].message, "x is 42% { a: [ 1, \"b\" ], m: Map(1) { 1 => 2 } }");
  EXPECT_EQ(h.diagnostics[1].level, "info");
  // The object refers to itself, so the formatter has to notice an object it is already inside;
  // following the reference would not end.
  EXPECT_EQ(h.diagnostics[1].message, "{ name: \"loop\", self: [Circular] }");
  EXPECT_EQ(h.diagnostics[2].level, "debug");
  // These values would lose detail through String(): -0 would read as 0 and 5n as 5. A symbol is
  // also written without the TypeError that joining it to a string would raise.
  EXPECT_EQ(h.diagnostics[2].message, "-0 5n undefined null Symbol(s) [Function: named]");
  EXPECT_EQ(h.diagnostics[3].level, "error");
  EXPECT_EQ(h.diagnostics[3].message, "Assertion failed: not equal");
}

TEST(Globals, AreHiddenFromEnumerationWithTheirAritiesAndThePreludeFunctionIsGone) {
  HostHarness h(globalsConfig());
  ASSERT_FALSE(h.start());
  // The helper is gone from the global object once the prelude has run.
  EXPECT_EQ(h.text("typeof __tavrinPlayerPrelude"), "undefined");
  // Object.keys lists only enumerable properties, so a count of 0 means that a script looping over
  // the global object does not meet these names, though they can still be called.
  EXPECT_EQ(h.text("Object.keys(globalThis).filter((k) => /setTimeout|console|TextEncoder|performance/.test(k)).length"),
            "0");
  // A function's length tells how many arguments it declares. The timer setters declare just the
  // callback, and the clear functions report 0, while cancelAnimationFrame declares its id.
  EXPECT_EQ(h.text("[setTimeout.length, setInterval.length, clearTimeout.length, clearInterval.length,"
                   " requestAnimationFrame.length, cancelAnimationFrame.length, performance.now.length].join(',')"),
            "1,1,0,0,1,1,0");
}

// ---- typedError ----

struct TypedErrorCase {
  const char* title;
  const char* text;
  const char* shown;  // constructor name, a bar, the message
};

class TypedErrors : public ::testing::TestWithParam<TypedErrorCase> {};

TEST_P(TypedErrors, ChooseTheClassOnlyFromAKnownNameBeforeTheFirstSeparator) {
  HostHarness h(globalsConfig());
  ASSERT_FALSE(h.start());
  std::string shown;
  // `shown` is captured by reference, which is sound because onJs() waits for the work to end. If
  // the guarded call fails, `shown` stays empty and matches none of the expected texts.
  h.onJs([&] {
    h.host->run([&](jsi::Runtime& rt) {
      rt.global().setProperty(
          rt, "raise",
          jsi::Function::createFromHostFunction(
              rt, jsi::PropNameID::forAscii(rt, "raise"), 0,
              [text = std::string(GetParam().text)](jsi::Runtime& r, const jsi::Value&, const jsi::Value*, size_t) -> jsi::Value {
                // The C++ exception crosses the JSI boundary and becomes a JavaScript one, so the
                // script's catch block can read its constructor and message. The lambda owns a
                // copy of the text, since the runtime decides how long the function lives.
                throw typedError(r, text);
              }));
      shown = evaluate(rt, "(() => { try { raise(); } catch (e) { return e.constructor.name + '|' + e.message; } })()")
                  .getString(rt)
                  .utf8(rt);
    });
  });
  EXPECT_EQ(shown, GetParam().shown);
}

// The separator is a colon followed by a blank, and only the first one counts: "TypeError: key:
// value" loses its first part and keeps "key: value". When the part before it is not a known error
// name, the class is Error and the text stays whole, so no information is lost.
INSTANTIATE_TEST_SUITE_P(
    Texts, TypedErrors,
    ::testing::Values(TypedErrorCase{"rangeError", "RangeError: the size is too large", "RangeError|the size is too large"},
                      TypedErrorCase{"typeError", "TypeError: expected a number", "TypeError|expected a number"},
                      TypedErrorCase{"syntaxError", "SyntaxError: unexpected end", "SyntaxError|unexpected end"},
                      TypedErrorCase{"plainError", "Error: went wrong", "Error|went wrong"},
                      TypedErrorCase{"otherName", "InvalidStateError: the device is lost",
                                     "Error|InvalidStateError: the device is lost"},
                      TypedErrorCase{"noSeparator", "nothing to split", "Error|nothing to split"},
                      TypedErrorCase{"leadingSeparator", ": starts with a blank name", "Error|: starts with a blank name"},
                      TypedErrorCase{"innerSeparatorKept", "TypeError: key: value", "TypeError|key: value"},
                      TypedErrorCase{"knownNameLater", "Device: TypeError: lost", "Error|Device: TypeError: lost"},
                      TypedErrorCase{"colonWithoutBlank", "TypeError:tight", "Error|TypeError:tight"}),
    [](const auto& info) { return std::string(info.param.title); });

// ---- installing on a bare runtime ----

class BareRuntime : public ::testing::Test {
 protected:
  // Unlike the harness, these tests use the runtime directly on the test's own thread, with no
  // host around it. That lets them install the globals step by step and let go of them while the
  // runtime lives on.
  std::unique_ptr<js::V8Runtime> runtime = js::V8Runtime::create(js::V8RuntimeConfig::hardened("test", 64ull << 20));
  JsThread thread{testing::virtualTime()};
  // Initialised from `thread`, so it must be declared after it. Members are destroyed in reverse
  // order: the context, then the thread, then the runtime.
  PlayerBindingContext context{.thread = thread};
  // Clears the thread's frame task before any member is destroyed, so no task left by an
  // installation remains while they go.
  ~BareRuntime() override { thread.setFrameTask({}); }
};

TEST_F(BareRuntime, GlobalsNeedTheMicrotaskQueue) {
  try {
    // The bare runtime has no queueMicrotask until defineQueueMicrotask() adds it, so the first
    // attempt stops at that check. The same runtime is then used again, which needs the failed
    // attempt to leave it fit for another.
    installPlayerGlobals(*runtime, context);
    FAIL() << "installed without queueMicrotask";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The engine does not define queueMicrotask; the runtime needs its microtask queue on");
  }
  defineQueueMicrotask(*runtime);
  // With the first requirement now met, removing WeakRef lets the second attempt reach the other
  // check. The message names the missing global, so the two cases can be told apart.
  evaluate(*runtime, "delete globalThis.WeakRef");
  try {
    installPlayerGlobals(*runtime, context);
    FAIL() << "installed without WeakRef";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The engine does not define WeakRef; the runtime needs its microtask queue on");
  }
}

TEST_F(BareRuntime, HostFunctionsOutlivingTheirStateSayTheGlobalsWereTornDown) {
  defineQueueMicrotask(*runtime);
  // The returned pointer holds the state that the installed functions work on, so the caller must
  // keep it for as long as scripts may use them.
  std::shared_ptr<void> state = installPlayerGlobals(*runtime, context);
  EXPECT_EQ(evaluate(*runtime, "typeof console.log + typeof TextEncoder + typeof atob").getString(*runtime).utf8(*runtime),
            "functionfunctionfunction");
  // The functions are still on the global object and can still be called after this. They have to
  // notice that their state is gone and throw, instead of reaching into freed memory.
  state.reset();
  for (const char* call : {"setTimeout(() => {})", "clearTimeout(1)", "performance.now()", "console.log('x')",
                           "new TextEncoder().encode('x')"}) {
    try {
      evaluate(*runtime, call);
      // Records the failure without leaving the test, so the remaining calls are still tried.
      ADD_FAILURE() << call << " still worked";
    } catch (const jsi::JSError& e) {
      EXPECT_EQ(e.getMessage(), "The player's globals were torn down") << call;
    }
  }
}

// The byte-range reader behind the text helpers.
struct RangeCase {
  const char* title;
  // In order: the buffer, the byte offset, the byte length, and whether malformed input is fatal.
  // The name b stands for the eight-byte buffer that the test's script creates.
  const char* args;  // the helper's arguments, in JavaScript
  const char* result;  // the decoded text, or the error's message
};

// BareRuntime already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class Utf8DecodeHelper : public BareRuntime, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(Utf8DecodeHelper, DecodesOnlyATruncatedRangeInsideItsBufferAndRefusesTheRest) {
  // The helper is bound directly, without installing the globals, so ranges that the prelude's own
  // decoder might not pass can be tried.
  runtime->global().setProperty(*runtime, "decode",
                                jsi::Function::createFromHostFunction(
                                    *runtime, jsi::PropNameID::forAscii(*runtime, "decode"), 4,
                                    [](jsi::Runtime& rt, const jsi::Value&, const jsi::Value* args, size_t count) {
                                      return utf8Decode(rt, args, count);
                                    }));
  // Bytes 2 and 3, c3 a9, are the two halves of one character, so a range can take it whole or
  // split it. String() turns a null result into the text null, which tells a fatal refusal apart
  // from a thrown error's message.
  const std::string code = std::string("(() => { const b = new Uint8Array([0x41, 0x42, 0xc3, 0xa9, 0x45, 0x46, 0x47, 0x48]).buffer;"
                                       " try { return String(decode(") + GetParam().args +
                           ")); } catch (e) { return e.message; } })()";
  EXPECT_EQ(evaluate(*runtime, code).getString(*runtime).utf8(*runtime), GetParam().result);
}

// Offset 8 with length 0 is the empty range at the end and is allowed, while length 1 would end at
// 9, past the 8 bytes. Fractions are cut before the check, so 2.7 and 2.2 both become 2 and select
// the two-byte character. The expected text for the whole buffer is written as two literals
// because the E after \xa9 would otherwise be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Ranges, Utf8DecodeHelper,
    ::testing::Values(RangeCase{"whole", "b, 0, 8, true", "AB\xc3\xa9" "EFGH"},
                      RangeCase{"inside", "b, 2, 2, false", "\xc3\xa9"},
                      RangeCase{"emptyAtTheEnd", "b, 8, 0, false", ""},
                      RangeCase{"oneBeyondTheEnd", "b, 8, 1, false", "The view lies outside its buffer"},
                      RangeCase{"negativeOffset", "b, -1, 1, false", "The view lies outside its buffer"},
                      RangeCase{"notANumberLength", "b, 0, NaN, false", "The view lies outside its buffer"},
                      RangeCase{"fractionsTruncate", "b, 2.7, 2.2, false", "\xc3\xa9"},
                      RangeCase{"splitCharacterFatal", "b, 2, 1, true", "null"},
                      RangeCase{"splitCharacter", "b, 2, 1, false", "\xef\xbf\xbd"},
                      RangeCase{"typedArrayIsNotABuffer", "new Uint8Array(b), 0, 1, false",
                                "The view is not over an ArrayBuffer"},
                      RangeCase{"plainObject", "{}, 0, 0, false", "The view is not over an ArrayBuffer"}),
    [](const auto& info) { return std::string(info.param.title); });

TEST_F(BareRuntime, TextHelpersRefuseArgumentsOfTheWrongType) {
  defineQueueMicrotask(*runtime);
  std::shared_ptr<void> state = installPlayerGlobals(*runtime, context);
  runtime->global().setProperty(*runtime, "decode",
                                jsi::Function::createFromHostFunction(
                                    *runtime, jsi::PropNameID::forAscii(*runtime, "decode"), 4,
                                    [](jsi::Runtime& rt, const jsi::Value&, const jsi::Value* args, size_t count) {
                                      return utf8Decode(rt, args, count);
                                    }));
  // Each call breaks one argument: a number for the buffer, a string for the offset, a missing
  // flag, and a number for the flag. Nothing is converted, so '0' is refused here although a timer
  // accepts '5' as a delay.
  for (const char* call : {"decode(5, 0, 0, false)", "decode(new ArrayBuffer(1), '0', 0, false)",
                           "decode(new ArrayBuffer(1), 0, 0)", "decode(new ArrayBuffer(1), 0, 0, 1)"}) {
    EXPECT_THROW(evaluate(*runtime, call), jsi::JSError) << call;
  }
}

// ---- the prelude's globals ----

struct PreludeCase {
  const char* title;
  // Evaluated inside String(...), so it must be a single expression; cases that need statements
  // wrap them in a function called on the spot.
  const char* expression;
  const char* expected;
};

class Prelude : public ::testing::TestWithParam<PreludeCase> {};

TEST_P(Prelude, BuildsItsGlobalsOnTheHelpers) {
  HostHarness h(globalsConfig());
  ASSERT_FALSE(h.start());
  // If the expression throws, text() returns the failure's kind and message in angle brackets, so
  // the mismatch shows the cause.
  EXPECT_EQ(h.text(GetParam().expression), GetParam().expected);
}

// Escape() makes undecodable input visible: c3 28 gives %uFFFD%28, because the bad lead byte is
// replaced and 28 is read again as a character. In the streamed case e2 and 82 are held back until
// ac completes the character U+20AC, but e0 80 can begin no character, so both bytes are replaced
// at once. encodeInto counts UTF-16 units read and bytes written: U+1F600 needs 4 bytes, so room
// for 3 gives 0/0 and room for 4 gives 2/4.
INSTANTIATE_TEST_SUITE_P(
    Globals, Prelude,
    ::testing::Values(
        PreludeCase{"encodeOneToFourBytes", "Array.from(new TextEncoder().encode('A\\u00e9\\u20ac\\u{1F600}')).join(' ')",
                    "65 195 169 226 130 172 240 159 152 128"},
        PreludeCase{"encodeLoneSurrogate", "Array.from(new TextEncoder().encode('\\ud800A')).join(' ')", "239 191 189 65"},
        PreludeCase{"encodeEmpty", "new TextEncoder().encode().length", "0"},
        PreludeCase{"encodeIntoNeverSplitsAPair",
                    "[3, 4].map((n) => { const r = new TextEncoder().encodeInto('\\u{1F600}', new Uint8Array(n));"
                    " return r.read + '/' + r.written; }).join(' ')",
                    "0/0 2/4"},
        PreludeCase{"encodeIntoAnOffsetView",
                    "(() => { const all = new Uint8Array(6); const r = new TextEncoder().encodeInto('hi', all.subarray(2, 4));"
                    " return r.written + ':' + all.join(','); })()",
                    "2:0,0,104,105,0,0"},
        PreludeCase{"decodeReplacesAndRereadsTheBadByte",
                    "escape(new TextDecoder().decode(new Uint8Array([0xc3, 0x28])))", "%uFFFD%28"},
        PreludeCase{"decodeFatalThrows",
                    "(() => { try { new TextDecoder('utf-8', { fatal: true }).decode(new Uint8Array([0xc3, 0x28])); }"
                    " catch (e) { return e.constructor.name + ': ' + e.message; } })()",
                    "TypeError: The encoded data was not valid for encoding utf-8"},
        PreludeCase{"decodeDropsTheByteOrderMark",
                    "escape(new TextDecoder().decode(new Uint8Array([0xef, 0xbb, 0xbf, 0x41])))", "A"},
        PreludeCase{"decodeKeepsTheByteOrderMarkWhenAsked",
                    "escape(new TextDecoder('utf8', { ignoreBOM: true }).decode(new Uint8Array([0xef, 0xbb, 0xbf, 0x41])))",
                    "%uFEFFA"},
        PreludeCase{"decodeStreamsASplitCharacter",
                    "(() => { const d = new TextDecoder(); return [d.decode(new Uint8Array([0x41, 0xe2]), { stream: true }),"
                    " d.decode(new Uint8Array([0x82]), { stream: true }), d.decode(new Uint8Array([0xac]))].map(escape).join('|'); })()",
                    "A||%u20AC"},
        PreludeCase{"decodeFlushesAnIncompleteEnd",
                    "(() => { const d = new TextDecoder(); d.decode(new Uint8Array([0xe2, 0x82]), { stream: true });"
                    " return escape(d.decode()); })()",
                    "%uFFFD"},
        PreludeCase{"decodeDoesNotHoldAnImpossibleStart",
                    "(() => { const d = new TextDecoder(); return escape(d.decode(new Uint8Array([0x41, 0xe0, 0x80]), { stream: true })); })()",
                    "A%uFFFD%uFFFD"},
        PreludeCase{"decodeADataViewRange",
                    "new TextDecoder().decode(new DataView(new Uint8Array([0x78, 0x68, 0x69, 0x78]).buffer, 1, 2))", "hi"},
        PreludeCase{"decoderLabels",
                    "['UTF-8', ' utf8 ', 'unicode-1-1-utf-8'].map((l) => new TextDecoder(l).encoding).join(',') + ' ' +"
                    " (() => { try { new TextDecoder('latin1'); } catch (e) { return e.constructor.name; } })()",
                    "utf-8,utf-8,utf-8 RangeError"},
        PreludeCase{"structuredCloneKeepsShapeAndCycles",
                    "(() => { const o = { d: new Date(5), m: new Map([['k', [1, 2]]]), b: new Uint8Array([1, 2, 3]).subarray(1) };"
                    " o.self = o; const c = structuredClone(o);"
                    " return [c !== o, c.self === c, c.d.getTime(), c.m.get('k').join('+'), c.b.join('+'), c.b.byteOffset].join(','); })()",
                    "true,true,5,1+2,2+3,1"},
        PreludeCase{"structuredCloneRefusesFunctions",
                    "(() => { try { structuredClone({ f() {} }); } catch (e) { return e.name; } })()", "DataCloneError"},
        PreludeCase{"base64RoundTrip", "btoa('hello') + ' ' + atob(' aGVs bG8= ')", "aGVsbG8= hello"},
        PreludeCase{"base64RefusesWideCharacters",
                    "(() => { try { btoa('\\u20ac'); } catch (e) { return e.name; } })() + ' ' +"
                    " (() => { try { atob('a'); } catch (e) { return e.name; } })()",
                    "InvalidCharacterError InvalidCharacterError"},
        PreludeCase{"removedEngineGlobals",
                    "['print', 'QuitError', 'TimeoutError', '__tavrinPlayerPrelude'].filter((n) => n in globalThis).join(',')",
                    ""}),
    [](const auto& info) { return std::string(info.param.title); });

}  // namespace
}  // namespace tavrin::player
