// The engine binding's checks, argument readers and operations, on a realtime slot and an offline engine.
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BindingRig.h"

namespace tavrin::bindingtest {
namespace {

// Builds the batches used by the graph tests: one plain array per instruction, with its opcode
// first and its operands after it. Here 0 creates a node from an id and a kind, 2 hangs a child
// under a parent, and 5 commits. applyInstructions takes an array of these arrays, in order, so
// nodes come before the edges that name them and the commit comes last.
PlainValue instruction(std::vector<PlainValue> items) { return P::array(std::move(items)); }
PlainValue createNode(double id, const char* kind) { return instruction({P::num(0), P::num(id), P::str(kind)}); }
PlainValue appendChild(double parent, double child) {
  return instruction({P::num(2), P::num(parent), P::num(child), P::num(0)});
}
PlainValue commitBatch() { return instruction({P::num(5)}); }

// Picks which binding a case runs on: the rig's realtime engine, or a separate offline one.
enum class Flavour { Realtime, Offline };

// One call and the exact text it must be refused with. disposed is applied before the call runs,
// so a case can combine a dead engine with a call its flavour would refuse anyway.
struct StateCase {
  const char* name;
  Flavour flavour;
  bool disposed;
  std::function<void(EngineBinding&)> call;
  std::string message;
};

// The order of the two checks shows only where both would fail. setCurrentTime on a live realtime
// engine names the flavour, but after dispose the same call must say "the engine is disposed".
// Adding a new flavour-bound call means adding both cases if its order matters.
TEST(BindingChecks, StateComesBeforeTheFlavourAndEachFlavourRefusesTheOthersCalls) {
  // The lambdas in the table capture these by reference, so they have to outlive the loop that
  // runs the cases.
  const P zero = P::num(0), yes = P::boolean(true), half = P::num(0.5), empty = P::array({});
  // A well-formed source, so that an offline engine's refusal can only come from its flavour and
  // not from the source's shape.
  const P mic = P::object({{"kind", P::str("microphone")}, {"slot", P::num(0)}});
  const std::vector<StateCase> cases = {
      {"setCurrentTime realtime", Flavour::Realtime, false, [&](EngineBinding& b) { b.setCurrentTime(arg(zero)); },
       "setCurrentTime is an offline engine's call, and this engine plays in real time"},
      {"setCurrentTime realtime disposed", Flavour::Realtime, true,
       [&](EngineBinding& b) { b.setCurrentTime(arg(zero)); }, "the engine is disposed"},
      {"process realtime", Flavour::Realtime, false, [&](EngineBinding& b) { b.process(arg(empty)); },
       "process is an offline engine's call, and this engine plays in real time"},
      {"process realtime disposed", Flavour::Realtime, true, [&](EngineBinding& b) { b.process(arg(empty)); },
       "the engine is disposed"},
      {"pushParamValueEvent realtime", Flavour::Realtime, false,
       [&](EngineBinding& b) { b.pushParamValueEvent(arg(zero), arg(zero), arg(zero)); },
       "pushParamValueEvent is an offline engine's call, and this engine plays in real time"},
      {"renderOffline realtime", Flavour::Realtime, false,
       [&](EngineBinding& b) { b.startOfflineRender(arg(P::num(1)), arg(P::float64({})), [](binding::OfflineResult) {}); },
       "renderOffline is an offline engine's call, and this engine plays in real time"},
      {"setPlaying offline", Flavour::Offline, false, [&](EngineBinding& b) { b.setPlaying(arg(yes)); },
       "an offline engine does not play; it renders"},
      {"setPlaying offline disposed", Flavour::Offline, true, [&](EngineBinding& b) { b.setPlaying(arg(yes)); },
       "the engine is disposed"},
      {"setGain offline", Flavour::Offline, false, [&](EngineBinding& b) { b.setGain(arg(half), arg(zero)); },
       "setGain: an offline engine plays in no mix"},
      {"setOutputTap offline", Flavour::Offline, false, [&](EngineBinding& b) { b.setOutputTap(arg(yes)); },
       "setEngineOutputTap: an offline engine has no output to tap"},
      {"setInputEnabled offline", Flavour::Offline, false, [&](EngineBinding& b) { b.setInputEnabled(arg(yes)); },
       "setEngineInputEnabled: an offline engine takes no input, since an export never captures"},
      {"setSourceEnabled offline", Flavour::Offline, false,
       [&](EngineBinding& b) { b.setSourceEnabled(arg(mic), arg(yes)); },
       "setEngineSourceEnabled: an offline engine takes no input, since an export never captures"},
      {"clock offline disposed", Flavour::Offline, true, [&](EngineBinding& b) { b.clock(); },
       "the engine is disposed"},
      {"drainEvents realtime disposed", Flavour::Realtime, true, [&](EngineBinding& b) { b.drainEvents(); },
       "the engine is disposed"},
  };
  // Each case gets its own engine, because dispose cannot be undone and would leak into the next
  // case. The realtime rig is built for offline cases too and simply goes unused there.
  for (const auto& c : cases) {
    RealtimeRig rig;
    auto b = c.flavour == Flavour::Realtime ? rig.binding : offlineBinding();
    if (c.disposed) b->dispose();
    // The whole message is compared, prefix included. The prefix is not always the method's name:
    // setOutputTap reports as setEngineOutputTap.
    EXPECT_EQ(refusal([&] { c.call(*b); }), c.message) << c.name;
  }
}

// Two kinds of refusal are kept apart: a value of the wrong type ("1" is "not a number") and a
// number outside its range (1.5 is "not a number from 0 to 1"). Each case spoils one argument and
// keeps the other valid, so the message can only be about the spoiled one.
TEST(BindingChecks, RealtimeArgumentsAreReadWithTheirOwnMessages) {
  struct Case {
    const char* name;
    std::function<void(EngineBinding&)> call;
    std::string message;  // empty: accepted
  };
  // undefined plays the part of an argument the caller left out.
  const P zero = P::num(0), none = P::undefined();
  // NaN compares false with everything, so a check written as "below 0 or above 1" would let it
  // through; its case guards against that. Minus zero equals zero and is accepted. The ramp's
  // limit is tried on both sides, 16777216 and 16777217; a double holds both exactly, so rounding
  // cannot blur the edge.
  const std::vector<Case> cases = {
      {"gain 1.5", [&](EngineBinding& b) { b.setGain(arg(P::num(1.5)), arg(zero)); },
       "setGain: the gain is not a number from 0 to 1"},
      {"gain NaN", [&](EngineBinding& b) { b.setGain(arg(P::num(std::nan(""))), arg(zero)); },
       "setGain: the gain is not a number from 0 to 1"},
      {"gain -0.25", [&](EngineBinding& b) { b.setGain(arg(P::num(-0.25)), arg(zero)); },
       "setGain: the gain is not a number from 0 to 1"},
      {"gain a string", [&](EngineBinding& b) { b.setGain(arg(P::str("1")), arg(zero)); },
       "setGain: the gain is not a number"},
      {"gain -0", [&](EngineBinding& b) { b.setGain(arg(P::num(-0.0)), arg(zero)); }, ""},
      {"ramp 16777216", [&](EngineBinding& b) { b.setGain(arg(P::num(0.5)), arg(P::num(16777216))); }, ""},
      {"ramp 16777217", [&](EngineBinding& b) { b.setGain(arg(P::num(0.5)), arg(P::num(16777217))); },
       "setGain: the ramp's frames is not an integer from 0 to 16777216"},
      {"ramp 2.5", [&](EngineBinding& b) { b.setGain(arg(P::num(0.5)), arg(P::num(2.5))); },
       "setGain: the ramp's frames is not an integer from 0 to 16777216"},
      {"ramp missing", [&](EngineBinding& b) { b.setGain(arg(P::num(0.5)), arg(none)); },
       "setGain: the ramp's frames is not a number"},
      {"playing 1", [&](EngineBinding& b) { b.setPlaying(arg(P::num(1))); }, "playing is not a boolean"},
      {"input enabled null", [&](EngineBinding& b) { b.setInputEnabled(arg(P::null())); },
       "setEngineInputEnabled: enabled is not a boolean"},
      {"tap on missing", [&](EngineBinding& b) { b.setOutputTap(arg(none)); },
       "setEngineOutputTap: on is not a boolean"},
  };
  for (const auto& c : cases) {
    RealtimeRig rig;
    // refusal gives an empty string when the call goes through, which is why an empty message in
    // the table means accepted.
    EXPECT_EQ(refusal([&] { c.call(*rig.binding); }), c.message) << c.name;
  }
}

// The arguments arrive as doubles, so a value past the 32-bit range has to be caught before it is
// converted: in C++ an out-of-range conversion to an integer is undefined.
TEST(BindingChecks, OfflineIntegersAreCheckedAgainstTheir32BitRange) {
  auto b = offlineBinding();
  const P zero = P::num(0);
  // 2147483648 is one above the highest 32-bit integer, and the next case is one below the lowest.
  EXPECT_EQ(refusal([&] { b->setCurrentTime(arg(P::num(2147483648.0))); }),
            "the time is not an integer from -2147483648 to 2147483647");
  EXPECT_EQ(refusal([&] { b->setCurrentTime(arg(P::num(-2147483649.0))); }),
            "the time is not an integer from -2147483648 to 2147483647");
  EXPECT_EQ(refusal([&] { b->pushParamValueEvent(arg(P::num(1.5)), arg(zero), arg(zero)); }),
            "the offset is not an integer from -2147483648 to 2147483647");
  // Infinity is a number but not an integer, so it gets the range message. The string given as the
  // value below gets the type message instead.
  EXPECT_EQ(refusal([&] { b->pushParamValueEvent(arg(zero), arg(P::num(INFINITY)), arg(zero)); }),
            "the index is not an integer from -2147483648 to 2147483647");
  EXPECT_EQ(refusal([&] { b->pushParamValueEvent(arg(zero), arg(zero), arg(P::str("x"))); }),
            "the value is not a number");
  // A refused time leaves the clock alone; the lowest one passes.
  EXPECT_EQ(b->clock().sampleTime, 0);
  EXPECT_EQ(refusal([&] { b->setCurrentTime(arg(P::num(-2147483648.0))); }), "");
}

// The checks run from shape to lookup: first an object source and a boolean, then slot and kind,
// and last whether an open source matches both. The early cases fail before the lookup, so they
// need no source open.
TEST(BindingSources, TheSourceIsCheckedThenFoundAmongTheOpenHostInputs) {
  RealtimeRig rig;
  auto& b = *rig.binding;
  const P yes = P::boolean(true);
  // Takes both fields as plain values rather than a string and a number, so a case can put the
  // wrong type in either.
  auto source = [](P kind, P slot) { return P::object({{"kind", std::move(kind)}, {"slot", std::move(slot)}}); };
  // 16 is the first slot past the end. A slot of the wrong type, as in the next case, gets this
  // same message, unlike a gain, which has a separate one for its type.
  EXPECT_EQ(refusal([&] { b.setSourceEnabled(arg(source(P::str("microphone"), P::num(16))), arg(yes)); }),
            "setEngineSourceEnabled: the slot is not a whole number from 0 to 15");
  EXPECT_EQ(refusal([&] { b.setSourceEnabled(arg(source(P::str("microphone"), P::str("3"))), arg(yes)); }),
            "setEngineSourceEnabled: the slot is not a whole number from 0 to 15");
  EXPECT_EQ(refusal([&] { b.setSourceEnabled(arg(source(P::str("microphone"), P::num(3))), arg(P::num(1))); }),
            "setEngineSourceEnabled: takes a { kind, slot } source and a boolean");
  EXPECT_EQ(refusal([&] { b.setSourceEnabled(arg(P::array({})), arg(yes)); }),
            "setEngineSourceEnabled: takes a { kind, slot } source and a boolean");
  // A kind that is not a string is reported as an unknown kind, not as a malformed source.
  EXPECT_EQ(refusal([&] { b.setSourceEnabled(arg(source(P::num(1), P::num(0))), arg(yes)); }),
            "setEngineSourceEnabled: the kind is not microphone, ndiAudio or linkAudio");
  // A valid kind and slot, but no ndiAudio source has been opened yet, so the lookup is what
  // refuses it. The microphone below passes without this test opening anything.
  EXPECT_EQ(refusal([&] { b.setSourceEnabled(arg(source(P::str("ndiAudio"), P::num(0))), arg(yes)); }),
            "setEngineSourceEnabled: no source of that kind holds that slot in this build");
  EXPECT_EQ(refusal([&] { b.setSourceEnabled(arg(source(P::str("microphone"), P::num(3))), arg(yes)); }), "");

  // Source 2 carries ndiAudio slot 5 and source 3 linkAudio slot 5: only the matching kind and slot pass.
  ASSERT_TRUE(rig.mixer->inputSources.openSource(2, false, 5, 0));
  // Both sources use slot 5 on purpose: a lookup that compared slots alone would pass the two
  // calls below but could not tell the kinds apart once one source is closed.
  ASSERT_TRUE(rig.mixer->inputSources.openSource(3, true, 5, 2));
  EXPECT_EQ(refusal([&] { b.setSourceEnabled(arg(source(P::str("ndiAudio"), P::num(5))), arg(yes)); }), "");
  EXPECT_EQ(refusal([&] { b.setSourceEnabled(arg(source(P::str("linkAudio"), P::num(5))), arg(yes)); }), "");
  EXPECT_EQ(refusal([&] { b.setSourceEnabled(arg(source(P::str("linkAudio"), P::num(4))), arg(yes)); }),
            "setEngineSourceEnabled: no source of that kind holds that slot in this build");
  // closeSource takes the source's index, 3, not its slot, 5. After it the ndiAudio source still
  // holds slot 5, so the refusal below shows that the kind is compared as well.
  rig.mixer->inputSources.closeSource(3);
  EXPECT_EQ(refusal([&] { b.setSourceEnabled(arg(source(P::str("linkAudio"), P::num(5))), arg(yes)); }),
            "setEngineSourceEnabled: no source of that kind holds that slot in this build");
}

TEST(BindingEvents, DrainingGivesEngineEventsThenNoticesAndCollectsTheMixer) {
  RealtimeRig rig;
  const elem::js::Value empty = rig.binding->drainEvents();
  ASSERT_TRUE(empty.isArray());
  EXPECT_TRUE(empty.getArray().empty());

  // A second engine dropped without dispose is reclaimed by the first engine's drain.
  auto* other = rig.mixer->createEngine(48000.0, 0, 1);
  ASSERT_NE(other, nullptr);
  auto second = EngineBinding::makeRealtime(rig.mixer, other);
  ASSERT_EQ(rig.mixer->countEngines(), 2u);
  // Dropping the binding does not free the slot by itself: the count stays at 2 until a drain,
  // even one made through another engine's binding, collects the mixer.
  second.reset();
  EXPECT_EQ(rig.mixer->countEngines(), 2u);
  rig.binding->drainEvents();
  EXPECT_EQ(rig.mixer->countEngines(), 1u);

  // The 256 samples are rendered as two blocks of 128, starting at 0 and 128. That leaves the
  // published clock at 128 while the engine itself has reached 256.
  auto offline = offlineBinding(1);
  P out = P::float32(std::vector<float>(256));
  const P outputs = P::array({out});
  offline->process(arg(outputs));
  // The published clock is the last block's start; the engine's own clock now stands at 256.
  ASSERT_EQ(offline->clock().sampleTime, 128);
  offline->setCurrentTime(arg(P::num(1000)));
  const elem::js::Value drained = offline->drainEvents();
  ASSERT_TRUE(drained.isArray());
  ASSERT_EQ(drained.getArray().size(), 1u);
  // The notice carries the new time in sampleTime and the time left behind in value. That is 256,
  // the engine's own clock, and not the published 128.
  const elem::js::Value expected = elem::js::Object{
      {"event", elem::js::Object{{"kind", elem::js::Value(std::string("transportMove"))},
                                 {"sampleTime", elem::js::Value(1000.0)},
                                 {"value", elem::js::Value(256.0)}}},
      {"type", elem::js::Value(std::string("notice"))}};
  EXPECT_EQ(drained.getArray()[0], expected);
  // A drain hands each notice over once, so the second finds nothing.
  EXPECT_TRUE(offline->drainEvents().getArray().empty());
}

TEST(BindingLifecycle, DisposeIsFinalAndFreesTheSlot) {
  RealtimeRig rig;
  rig.binding->dispose();
  // dispose frees the slot at once, with no collect in between, unlike dropping the binding.
  EXPECT_EQ(rig.mixer->countEngines(), 0u);
  // A second dispose is accepted quietly, while other calls on a disposed engine throw.
  EXPECT_EQ(refusal([&] { rig.binding->dispose(); }), "");
  EXPECT_TRUE(rig.binding->isDisposed());
  EXPECT_EQ(refusal([&] { rig.binding->stats(); }), "the engine is disposed");

  auto offline = offlineBinding();
  offline->dispose();
  offline->dispose();
  EXPECT_EQ(refusal([&] { offline->listSharedResources(); }), "the engine is disposed");
}

// A binding outlives its engine when the mixer disposes of the engine directly. Its destructor
// must then notice that the slot has passed to another engine, or it would take down one it never
// owned.
TEST(BindingLifecycle, DestructionFreesOnlyASlotThatStillHoldsTheSameEngine) {
  auto mixer = std::make_shared<host::HostMixer>();
  auto* first = mixer->createEngine(48000.0, 0, 2);
  auto kept = EngineBinding::makeRealtime(mixer, first);
  kept.reset();
  mixer->collect();
  EXPECT_EQ(mixer->countEngines(), 0u);

  // The slot is given to a newer engine before the old binding dies: the newer engine stays.
  auto* old = mixer->createEngine(48000.0, 0, 2);
  auto stale = EngineBinding::makeRealtime(mixer, old);
  // Read before disposeEngine, since old must not be touched once the mixer has disposed of it.
  const std::uint32_t slot = old->slotIndex;
  mixer->disposeEngine(old);
  auto* newer = mixer->createEngine(48000.0, 0, 2);
  // Without the slot being reused the rest would pass for the wrong reason, so this is asserted as
  // a precondition.
  ASSERT_EQ(newer->slotIndex, slot);
  stale.reset();
  mixer->collect();
  EXPECT_EQ(mixer->countEngines(), 1u);
}

// The binding keeps its own record of edges beside the engine's graph. A batch that passes
// validation records its edges even if the engine then refuses it, and gc removes from the record
// what the engine has collected.
TEST(BindingGraph, EdgesStayWhenTheEngineRefusesAndGcPrunesTheGraph) {
  auto b = offlineBinding();
  // The batch is well formed and only the kind of node 2 is unknown, so it passes validation and
  // fails in the engine. The edge from 1 to 2 is therefore still recorded.
  const P refused = P::array({createNode(1, "root"), createNode(2, "no.such.kind"), appendChild(1, 2), commitBatch()});
  const binding::EngineResult result = b->applyInstructions(arg(refused));
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Node type not recognized");
  ASSERT_NE(b->graph().children(1), nullptr);
  EXPECT_EQ(*b->graph().children(1), std::vector<std::int64_t>{2});

  // Nodes 6 and 7 never reach a root, so the engine collects them.
  const P batch = P::array({createNode(6, "root"), createNode(7, "const"), appendChild(6, 7), commitBatch()});
  const binding::EngineResult applied = b->applyInstructions(arg(batch));
  ASSERT_TRUE(applied.success) << applied.message;
  EXPECT_EQ(applied.message, "Ok");
  const std::set<std::int64_t> removed = b->gc();
  EXPECT_TRUE(removed.count(7)) << removed.size();
  EXPECT_EQ(b->graph().children(6), nullptr);
  // A collected id must not linger as anyone's child. Parents with no entry give null, so they are
  // skipped.
  for (const std::int64_t parent : {1, 2, 6, 7}) {
    if (const auto* kids = b->graph().children(parent)) {
      for (const auto child : *kids) EXPECT_NE(child, 7);
    }
  }

  // A batch refused by validation is thrown and records nothing.
  const std::size_t before = b->graph().countEdges();
  // The two failures reach the caller differently: validation throws, while the engine's refusal
  // comes back as a result with success false.
  EXPECT_NE(refusal([&] { b->applyInstructions(arg(P::num(1))); }), "");
  EXPECT_EQ(b->graph().countEdges(), before);
}

// Derivation needs no live engine, so the binding is disposed first and every case must still
// reach the argument checks. Bad arguments come back as a failed outcome instead of being thrown.
TEST(BindingResources, DerivationRunsInAnyStateAndItsArgumentsAreResults) {
  auto b = offlineBinding();
  b->dispose();
  const P wavetable = P::str("wavetable"), noChannels = P::array({});
  struct Case {
    const char* name;
    P kind, params, channels;
    std::string message;
  };
  // Containers are matched by type, not by what they hold: a Float64Array of numbers is not
  // accepted as params, nor a bare Float32Array as channels. One wrong element refuses the whole
  // list.
  const std::vector<Case> cases = {
      {"kind not a string", P::num(1), P::array({}), noChannels, "kind must be a string type"},
      {"params not an array", wavetable, P::float64({1}), noChannels, "params must be an Array<number>"},
      {"channels not an array", wavetable, P::array({}), P::float32({1}), "channels must be an Array<Float32Array>"},
      {"a string among params", wavetable, P::array({P::num(1), P::str("x")}), noChannels,
       "params must be an Array<number>"},
      {"a plain array among channels", wavetable, P::array({P::num(1)}), P::array({P::array({})}),
       "channels must be an Array<Float32Array>"},
  };
  for (const auto& c : cases) {
    const binding::DeriveOutcome outcome = b->deriveResource(arg(c.kind), arg(c.params), arg(c.channels));
    EXPECT_FALSE(outcome.success) << c.name;
    EXPECT_EQ(outcome.message, c.message) << c.name;
    EXPECT_TRUE(outcome.channels.empty()) << c.name;
  }
}

// The limit is on the sum over all channels. One channel of 33554432 samples plus one of a single
// sample is over it, though neither channel is over alone.
TEST(BindingResources, DerivationTakesAtMost33554432Samples) {
  auto b = offlineBinding();
  // Built in place and moved between the two calls: a copy of 128 MiB per case would dominate the test.
  P channels = P::withKind(binding::ValueKind::Array);
  channels.elements.push_back(P::float32(std::vector<float>(33554432, 0.0f)));
  channels.elements.push_back(P::float32({0.0f}));
  // An unknown name keeps the test cheap, as no derivation runs. It also shows the order: over the
  // limit the size is reported, and at the limit the name.
  const P kind = P::str("no.such.derivation"), params = P::array({});
  const binding::DeriveOutcome over = b->deriveResource(arg(kind), arg(params), arg(channels));
  EXPECT_FALSE(over.success);
  EXPECT_EQ(over.message, "channels hold more than 33554432 samples");
  // At the limit the derivation itself answers.
  channels.elements.pop_back();
  const binding::DeriveOutcome at = b->deriveResource(arg(kind), arg(params), arg(channels));
  EXPECT_FALSE(at.success);
  EXPECT_EQ(at.message, "no derivation is named no.such.derivation");
}

// Here a refused name is returned as a failed result, not thrown as applyInstructions does, and
// nothing is stored under it.
TEST(BindingResources, SharedResourcesPassValidationFirst) {
  auto b = offlineBinding();
  const binding::EngineResult refused = b->addSharedResource(arg(P::num(3)), arg(P::float32({1, 2})));
  EXPECT_FALSE(refused.success);
  EXPECT_TRUE(b->listSharedResources().empty());
  const binding::EngineResult added = b->addSharedResource(arg(P::str("tone")), arg(P::float32({1, 2})));
  EXPECT_TRUE(added.success) << added.message;
  EXPECT_EQ(b->listSharedResources(), std::vector<std::string>{"tone"});
}

// The two sources of underruns get different counts, 2 in the mixer and 7 in the host, so the
// result shows which one is read. Refused events come from the host's counter.
TEST(BindingStats, RealtimeStatsTakeTheMixersCountsAndTheHostsEventCounts) {
  RealtimeRig rig;
  rig.mixer->reportUnderrun();
  rig.mixer->reportUnderrun();
  rig.host->counters.refusedEvents.fetch_add(3);
  rig.host->counters.underruns.fetch_add(7);
  const host::EngineStats stats = rig.binding->stats();
  EXPECT_EQ(stats.underruns, 2u);
  EXPECT_EQ(stats.refusedEvents, 3u);
}

}  // namespace
}  // namespace tavrin::bindingtest
