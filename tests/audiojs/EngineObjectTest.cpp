// Engine objects as the program sees them: their methods, results, refusals and offline renders as Promises.
#include <stdexcept>

#include "AudioRig.h"

namespace tavrin::audiojs {
namespace {

// The names stand in alphabetical order, joined by bare commas as join() writes them, so a new
// method goes in at its sorted place. The list of lengths in the test below is read by position
// against this one: its fourth number, 3, belongs to deriveResource, the fourth name.
constexpr const char* kAllMethods =
    "addSharedResource,applyInstructions,clock,deriveResource,dispose,drainEvents,gc,listSharedResources,process,"
    "pruneSharedResources,pushParamValueEvent,renderOffline,reset,scheduleParamEvents,setCurrentTime,setGain,"
    "setPlaying,stats";

// Reading a method twice from one engine must give the same function object, while a second engine
// gives another. The long map expression yields a method's length only when its name matches its
// key, so a wrong name shows up as "misnamed:" in the joined text. The assignment sits in a try
// because it may throw or be ignored; what counts is that the method is still there afterwards.
TEST(EngineObject, HandsOutOneFunctionPerMethodWithTheMethodsNameAndLength) {
  AudioRig rig;
  rig.start();
  rig.run("globalThis.e = offline();");
  expectCases(rig, {
      {"e.clock === e.clock", "true"},
      {"e.clock === offline().clock", "false"},
      {"typeof e.clock", "function"},
      {"e.clock.length", "0"},
      {"e.setGain.length", "2"},
      {"e.deriveResource.length", "3"},
      {"Object.keys(e).join()", kAllMethods},
      {"Object.keys(e).map((n) => e[n].name === n ? n.length >= 0 && e[n].length : 'misnamed:' + n).join()",
       "2,1,0,3,0,0,0,0,1,0,3,2,0,2,1,2,1,0"},
      {"e.Clock", "undefined"},
      {"e.STATS", "undefined"},
      {"e.nothing", "undefined"},
      {"(() => { try { e.clock = 1; } catch (x) {} return typeof e.clock; })()", "function"},
  });
}

// outcome() writes "Error" only when the exception's prototype is exactly Error.prototype, so a
// TypeError or another subclass would show its own name and fail the case.
TEST(EngineObject, RefusalsReachTheProgramAsPlainErrorsWithTheBindingsText) {
  AudioRig rig;
  rig.start();
  // The finally disposes the real-time engine even when the case throws, so no case leaves one
  // live for the next.
  rig.run(R"(
    globalThis.withRealtime = (f) => { const r = realtime(); try { return f(r); } finally { r.dispose(); } };
  )");
  // Missing arguments count as wrong ones: renderOffline(2) is refused for its events, not its
  // block count. The process case passes one array where offline() made an engine with two
  // outputs.
  expectCases(rig, {
      {"outcome(() => offline().applyInstructions())", "Error: the batch is not an array of instructions"},
      {"withRealtime((r) => outcome(() => r.renderOffline(2, new Float64Array(0))))",
       "Error: renderOffline is an offline engine's call, and this engine plays in real time"},
      {"outcome(() => offline().renderOffline(2))",
       "Error: the events are not a Float64Array of (sample time, index, value) triples"},
      {"outcome(() => offline().renderOffline(0, new Float64Array(0)))",
       "Error: the block count is not an integer from 1 to 4096"},
      {"withRealtime((r) => outcome(() => r.setGain(2.5, 0)))",
       "Error: setGain: the gain is not a number from 0 to 1"},
      {"outcome(() => offline().process([new Float32Array(128)]))",
       "Error: the outputs are not an array of 2 Float32Arrays"},
  });
}

// The other 16 methods are called without arguments, and the Set must shrink their answers to one
// text. That pins the order of the checks: applyInstructions() would complain about its batch if
// arguments were looked at before disposal. A second dispose() has to be harmless.
TEST(EngineObject, ADisposedEngineStillHandsOutMethodsButOnlyDisposeAndDeriveResourceAnswer) {
  AudioRig rig;
  rig.start();
  rig.run("globalThis.d = offline(); d.dispose();");
  expectCases(rig, {
      {"typeof d.stats", "function"},
      {"[...new Set(Object.keys(d).filter((n) => n !== 'dispose' && n !== 'deriveResource')"
       ".map((n) => outcome(() => d[n]())))].join('|')",
       "Error: the engine is disposed"},
      {"outcome(() => d.dispose())", "ok: undefined"},
      {"outcome(() => d.deriveResource('nothing', [], []).success)", "ok: false"},
  });
}

// Key order is part of the contract, both through Object.keys and through JSON.stringify. It
// differs between results: applyInstructions and addSharedResource give message before success,
// deriveResource gives success first and, when it fails, has no channels key at all.
TEST(EngineObject, ResultsListTheirPropertiesInTheirOrder) {
  AudioRig rig;
  rig.start();
  // The order of these calls matters to the cases below. The drain comes after a reset and one
  // block of 128 frames, and must hold a single clockRestart notice at sample time 0.
  rig.run(R"(
    globalThis.o = offline();
    globalThis.applied = o.applyInstructions(constants);
    globalThis.refused = o.applyInstructions([[0, 20, 'no such kind'], [5]]);
    o.reset();
    o.process([new Float32Array(128), new Float32Array(128)]);
    globalThis.events = o.drainEvents();
    globalThis.derived = o.deriveResource('nothing', [], []);
    globalThis.added = o.addSharedResource('a', [new Float32Array(4)]);
  )");
  expectCases(rig, {
      {"Object.keys(applied).join() + '|' + applied.success + '|' + applied.message", "message,success|true|Ok"},
      {"refused.success + '|' + refused.message", "false|Node type not recognized"},
      {"Object.keys(o.clock()).join()", "hostTimeNs,readTimeNs,sampleRate,sampleTime"},
      {"o.clock().sampleRate", "48000"},
      {"o.clock().readTimeNs > 0 && Number.isInteger(o.clock().readTimeNs)", "true"},
      {"Object.keys(o.stats()).join()",
       "environmentCorrections,lateEvents,noticeOverflows,refusedEvents,renderFrames,renderNanoseconds,underruns"},
      {"JSON.stringify(events)", "[{\"event\":{\"kind\":\"clockRestart\",\"sampleTime\":0,\"value\":0},\"type\":\"notice\"}]"},
      {"events.length > 0 && events.every((x) => Object.keys(x).join() === 'event,type')", "true"},
      {"Object.keys(events[0].event).join()", "kind,sampleTime,value"},
      {"Object.keys(derived).join() + '|' + derived.success + '|' + derived.message + '|' + ('channels' in derived)",
       "success,message|false|no derivation is named nothing|false"},
      {"Object.keys(added).join() + '|' + added.success", "message,success|true"},
      {"JSON.stringify(o.listSharedResources())", "[\"a\"]"},
      {"outcome(() => o.pruneSharedResources())", "ok: undefined"},
      {"Array.isArray(o.gc())", "true"},
      {"o.scheduleParamEvents(new Float64Array([0, 1, 0.5, 10, 1, 0.25]), new Float64Array([1, 1]))", "2"},
  });
}

// The first push runs while the render is pending and logs 3 entries, the reaction logs 6 more, so
// a length of 9 means that the Promise resolved. Two blocks of 128 frames give 256 samples a
// channel. Samples are read from index 1 because a new root's first frame is silent, and 255 is
// the last one. The closing "ok: 7" counts the keys of stats(), which answers again by then.
TEST(EngineObject, AnOfflineRenderResolvesItsChannelsAndRefusesOtherCallsUntilThen) {
  AudioRig rig;
  rig.start();
  rig.run(R"(
    globalThis.r = offline();
    r.applyInstructions(constants);
    globalThis.log = [];
    const p = r.renderOffline(2, new Float64Array(0));
    log.push(p instanceof Promise, outcome(() => r.stats()), outcome(() => r.deriveResource('nothing', [], []).success));
    p.then((channels) => {
      log.push(channels.length, channels.map((c) => c.constructor.name + ' ' + c.length).join(),
               channels[0][1], channels[0][255], channels[1][255], outcome(() => Object.keys(r.stats()).length));
    });
  )");
  ASSERT_TRUE(player::testing::eventually([&] { return rig.text("log.length") == "9"; }));
  EXPECT_EQ(rig.text("log.join('|')"),
            "true|Error: the engine is rendering offline, and takes no other call until its render resolves|ok: false|"
            "2|Float32Array 256,Float32Array 256|0.25|0.25|-0.5|ok: 7");
  // The count is read on the JS thread, and zero shows that the resolved render left no settlement
  // behind.
  rig.onJs([&] { EXPECT_EQ(binding::pendingSettlements(rig.runtime()), 0u); });
}

// A wrongly resolved render would log one entry instead of three, so the wait for a length of 3
// fails in that case too.
TEST(EngineObject, AFailedRenderRejectsWithAPlainErrorAndTheEngineAnswersAgain) {
  AudioRig rig;
  rig.start();
  rig.run("globalThis.r = offline(); globalThis.log = [];");
  // The probe is set from C++ on the JS thread, before the render starts. Its exception must come
  // back as a rejection, with its text after "the render failed: ", rather than escape on the
  // worker.
  rig.onJs([&] { rig.bindingOf("r")->setWorkerProbe([] { throw std::runtime_error("out of buffers"); }); });
  rig.run(R"(
    r.renderOffline(1, new Float64Array(0)).then(
        () => log.push('resolved'),
        (e) => log.push(Object.getPrototypeOf(e) === Error.prototype, e.message, outcome(() => Object.keys(r.stats()).length)));
  )");
  ASSERT_TRUE(player::testing::eventually([&] { return rig.text("log.length") == "3"; }));
  EXPECT_EQ(rig.text("log.join('|')"), "true|the render failed: out of buffers|ok: 7");
}

}  // namespace
}  // namespace tavrin::audiojs
