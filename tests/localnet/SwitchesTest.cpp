// The four switches: feature names, the state answer, turning switches on and off, what each turn-off
// closes and in which order, the page-load reset, and the switches used from several threads at once.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "network/local_network.h"

namespace tavrin::localnet_test {
namespace {

using shell::network::FeatureState;
using shell::network::Gated;
using shell::network::LocalNetwork;
using shell::network::NetworkFeature;
using shell::network::SystemState;
using webview::Json;

// Maps a gated service to the name the expected lists use. `Gated::Ndi` is the receiving half,
// since sending has its own value. The text after the switch covers a value outside the
// enumeration.
const char* gatedName(Gated gated) {
  switch (gated) {
    case Gated::Osc: return "OSC";
    case Gated::NdiSend: return "NDI send";
    case Gated::Ndi: return "NDI receive";
    case Gated::NetworkMidi: return "network MIDI";
  }
  return "?";
}

// Records which gated services were closed, in order; safe from any thread.
struct ClosedLog {
  std::mutex mutex;
  std::vector<std::string> closed;

  // The closer points back at this log, so the log must outlive every call made through it.
  shell::network::CloseGated closer() {
    return [this](Gated gated) {
      std::lock_guard lock(mutex);
      closed.emplace_back(gatedName(gated));
    };
  }
  // Hands over the names and leaves the list empty, which lets one log serve several checks in a
  // row.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(closed, {});
  }
};

constexpr std::string_view kAcceptedNames = R"("osc", "link", "ndi" or "networkMidi")";

// The two accepted forms are a bare name and an object with that name as its single key and null
// as its value. Matching is exact, so a change of case or an underscore is refused.
TEST(LocalNetworkFeatures, ANameOrAOneMemberObjectHoldingNullReadsAndEverythingElseIsRefused) {
  struct Case {
    const char* json;
    std::optional<NetworkFeature> feature;  // none: refused
    // What the message says was found. Accepted rows keep the empty default, which is not read for
    // them.
    const char* got = "";
  };
  // Every refused object gives the same "an object", whether its value is wrong, it has too many
  // members, it is empty or its name is unknown. Texts and numbers are quoted back in the message.
  const Case cases[] = {
      {R"("osc")", NetworkFeature::Osc},
      {R"("link")", NetworkFeature::Link},
      {R"("ndi")", NetworkFeature::Ndi},
      {R"("networkMidi")", NetworkFeature::NetworkMidi},
      {R"({"ndi":null})", NetworkFeature::Ndi},
      {R"({"networkMidi":null})", NetworkFeature::NetworkMidi},
      {R"({"ndi":1})", std::nullopt, "an object"},
      {R"({"ndi":{}})", std::nullopt, "an object"},
      {R"({"osc":null,"ndi":null})", std::nullopt, "an object"},
      {R"({})", std::nullopt, "an object"},
      {R"({"OSC":null})", std::nullopt, "an object"},
      {R"("OSC")", std::nullopt, R"(the text "OSC")"},
      {R"("network_midi")", std::nullopt, R"(the text "network_midi")"},
      {R"("")", std::nullopt, R"(the text "")"},
      {R"(3)", std::nullopt, "the number 3"},
      {R"(0)", std::nullopt, "the number 0"},
      {R"(null)", std::nullopt, "null"},
      {R"(["osc"])", std::nullopt, "a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Json value = Json::parse(c.json);
    if (c.feature) {
      EXPECT_EQ(shell::network::read_feature(value), *c.feature);
      continue;
    }
    try {
      shell::network::read_feature(value);
      // Reached when a value that should have been refused was read without an exception.
      ADD_FAILURE() << "read";
    } catch (const webview::ConversionError& e) {
      EXPECT_EQ(std::string(e.what()), "expected " + std::string(kAcceptedNames) + ", got " + c.got);
    }
  }
}

TEST(LocalNetworkSwitches, TheStartAnswerIsEveryFeatureOffAndAvailable) {
  LocalNetwork network;
  EXPECT_EQ(webview::toPageJson(to_json(network.switches())),
            R"({"osc":{"enabled":false,"system":"available"},"link":{"enabled":false,"system":"available"},)"
            R"("ndi":{"enabled":false,"system":"available"},"networkMidi":{"enabled":false,"system":"available"}})");
}

// A feature with the names of the services its turn-off closes, in the order they must close.
struct Gates {
  NetworkFeature feature;
  std::vector<std::string> closed;
};

// Built on first use, so it does not depend on the order in which globals are initialised.
const std::vector<Gates>& gates() {
  static const std::vector<Gates> all = {
      {NetworkFeature::Osc, {"OSC"}},
      {NetworkFeature::Link, {}},
      {NetworkFeature::Ndi, {"NDI send", "NDI receive"}},
      {NetworkFeature::NetworkMidi, {"network MIDI"}},
  };
  return all;
}

// Runs 4 features by 2 starting positions by 2 requests, 16 cases, each on a new `LocalNetwork` so
// that nothing carries over.
TEST(LocalNetworkSwitches, TurningOnOpensNothingAndTurningOffClosesWhatTheFeatureGatesEvenWhenAlreadyOff) {
  for (const auto& row : gates()) {
    for (bool wasOn : {false, true}) {
      for (bool enabled : {true, false}) {
        SCOPED_TRACE(std::string(json_name(row.feature)) + (wasOn ? " was on" : " was off") +
                     (enabled ? ", set on" : ", set off"));
        LocalNetwork network;
        ClosedLog log;
        if (wasOn) {
          ASSERT_TRUE(network.set(row.feature, true, log.closer()));
        }
        // Clears whatever the preparation recorded, so the check below covers the one call under
        // test.
        log.take();
        auto answer = network.set(row.feature, enabled, log.closer());
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(webview::toPageJson(to_json(answer.value())),
                  enabled ? R"({"enabled":true,"system":"available"})" : R"({"enabled":false,"system":"available"})");
        // The list depends on the request and not on `wasOn`: a turn-off from "off" closes as much
        // as one from "on".
        EXPECT_EQ(log.take(), enabled ? std::vector<std::string>{} : row.closed);
        // Only this switch moved.
        auto switches = network.switches();
        for (const auto& entry : shell::network::kFeatures) {
          // True for the feature just turned on and false for the other three. After a turn-off it
          // is false for all four.
          bool expected = entry.feature == row.feature && enabled;
          EXPECT_EQ(switches[index(entry.feature)], (FeatureState{expected, SystemState::Available}))
              << json_name(entry.feature);
        }
      }
    }
  }
}

// Runs from both positions, because a refused turn-on has to keep the old flag and not force it to
// false.
TEST(LocalNetworkSwitches, ADeniedFeatureStaysAsItWasWhenTurnedOnAndCanStillBeTurnedOff) {
  for (bool wasOn : {false, true}) {
    SCOPED_TRACE(wasOn ? "was on" : "was off");
    LocalNetwork network;
    ClosedLog log;
    if (wasOn) {
      ASSERT_TRUE(network.set(NetworkFeature::Ndi, true, log.closer()));
    }
    // The denial arrives after the switch was set, which is how a feature can be on and denied at
    // once.
    network.set_system(NetworkFeature::Ndi, SystemState::Denied);

    auto refused = network.set(NetworkFeature::Ndi, true, log.closer());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the system denies ndi the local network");
    // With `wasOn` true this expects on and denied: the refusal changes neither field.
    EXPECT_EQ(network.switches()[index(NetworkFeature::Ndi)], (FeatureState{wasOn, SystemState::Denied}));
    EXPECT_TRUE(log.take().empty());

    auto off = network.set(NetworkFeature::Ndi, false, log.closer());
    ASSERT_TRUE(off);
    EXPECT_EQ(webview::toPageJson(to_json(off.value())), R"({"enabled":false,"system":"denied"})");
    // Both closes are expected even in the round where the switch was off from the start.
    EXPECT_EQ(log.take(), (std::vector<std::string>{"NDI send", "NDI receive"}));
    EXPECT_EQ(webview::toPageJson(to_json(network.switches())),
              R"({"osc":{"enabled":false,"system":"available"},"link":{"enabled":false,"system":"available"},)"
              R"("ndi":{"enabled":false,"system":"denied"},"networkMidi":{"enabled":false,"system":"available"}})");
  }
}

// `require_on` answers from the flag alone. A feature that is on stays usable for this check after
// the system denies it, and turning one on does not open the others.
TEST(LocalNetworkSwitches, RequireOnFollowsTheSwitchAloneWhateverTheSystemState) {
  for (const auto& entry : shell::network::kFeatures) {
    SCOPED_TRACE(entry.json);
    LocalNetwork network;
    ClosedLog log;
    EXPECT_EQ(network.require_on(entry.feature),
              std::string(entry.json) + " is off: turn it on in Settings to use the local network");
    ASSERT_TRUE(network.set(entry.feature, true, log.closer()));
    EXPECT_EQ(network.require_on(entry.feature), std::nullopt);
    network.set_system(entry.feature, SystemState::Denied);
    EXPECT_EQ(network.require_on(entry.feature), std::nullopt);
    // The others stay off.
    for (const auto& other : shell::network::kFeatures) {
      if (other.feature != entry.feature) {
        EXPECT_NE(network.require_on(other.feature), std::nullopt) << other.json;
      }
    }
  }
  LocalNetwork network;
  // Spells out one whole message literally, where the loop above builds its expected text from the
  // feature's name.
  EXPECT_EQ(network.require_on(NetworkFeature::Ndi), "ndi is off: turn it on in Settings to use the local network");
}

TEST(LocalNetworkSwitches, TheFlagIsStoredBeforeTheClosersRunAndTheLockIsFreeWhileTheyDo) {
  for (const auto& row : gates()) {
    // Link has no closer to run, so there is no moment during the close to observe.
    if (row.closed.empty()) continue;
    SCOPED_TRACE(json_name(row.feature));
    LocalNetwork network;
    // A null closer is fine for this call because turning on closes nothing.
    ASSERT_TRUE(network.set(row.feature, true, nullptr));
    std::vector<std::optional<std::string>> seen;
    // An opener racing the turn-off must already be refused when the closers run; reading the switches
    // here would deadlock if the closers ran under the lock.
    auto answer = network.set(row.feature, false, [&](Gated) {
      // Runs inside the closer, once for each service closed, so ndi records two refusals.
      seen.push_back(network.require_on(row.feature));
      EXPECT_FALSE(network.switches()[index(row.feature)].enabled);
    });
    ASSERT_TRUE(answer);
    // Without this count, a turn-off that ran no closers would pass the loop below with nothing to
    // check.
    ASSERT_EQ(seen.size(), row.closed.size());
    for (const auto& refusal : seen) EXPECT_NE(refusal, std::nullopt);
  }
}

TEST(LocalNetworkSwitches, APageLoadTurnsEverySwitchOffResetsTheSystemAndClosesInOrder) {
  LocalNetwork network;
  ClosedLog log;
  for (const auto& entry : shell::network::kFeatures) {
    ASSERT_TRUE(network.set(entry.feature, true, nullptr));
  }
  network.set_system(NetworkFeature::Osc, SystemState::Denied);
  // Cleared by any closer that still sees a switch on or a system state other than available. A
  // default `FeatureState` is off and available, so one comparison covers both.
  bool allOffDuringClose = true;
  // Reading the switches from the closer also requires `reset` to have released its lock by then.
  network.reset([&](Gated gated) {
    for (const auto& state : network.switches()) allOffDuringClose &= state == FeatureState{};
    log.closer()(gated);
  });
  EXPECT_TRUE(allOffDuringClose);
  EXPECT_EQ(log.take(), (std::vector<std::string>{"OSC", "NDI send", "NDI receive", "network MIDI"}));
  EXPECT_EQ(webview::toPageJson(to_json(network.switches())),
            R"({"osc":{"enabled":false,"system":"available"},"link":{"enabled":false,"system":"available"},)"
            R"("ndi":{"enabled":false,"system":"available"},"networkMidi":{"enabled":false,"system":"available"}})");
  // A page load with everything already off closes the same again.
  network.reset(log.closer());
  // The closes do not depend on what was on, so the count is four again.
  EXPECT_EQ(log.take().size(), 4u);
}

// Four threads take 2000 random steps each, 8000 in all. No result is checked on the way, since
// the interleaving decides it; the point is that the calls finish and a final reset still works.
TEST(LocalNetworkSwitches, SwitchesTurnedAndCheckedFromSeveralThreadsStayConsistent) {
  LocalNetwork network;
  std::atomic<int> closes{0};
  // Relaxed order is enough: the total is read after the threads are joined, and join already
  // makes their additions visible.
  auto close = [&](Gated) { closes.fetch_add(1, std::memory_order_relaxed); };
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // The thread number is the seed, so each thread repeats its own sequence of steps from run
      // to run, though not how the threads interleave.
      std::mt19937 random(static_cast<unsigned>(t));
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 2000; ++i) {
        // The cast takes the four features to have the values 0 to 3.
        auto feature = static_cast<NetworkFeature>(random() % 4);
        switch (random() % 5) {
          // The answer is dropped because another thread may have set the feature to denied, which
          // makes a refusal a normal outcome.
          case 0: (void)network.set(feature, true, close); break;
          case 1: (void)network.set(feature, false, close); break;
          case 2: network.reset(close); break;
          case 3: network.set_system(feature, random() % 2 ? SystemState::Denied : SystemState::Available); break;
          default: (void)network.require_on(feature); break;
        }
        (void)network.switches();
      }
    });
  }
  // The threads spin until this is set, so they start together rather than one finishing before
  // the next exists.
  go = true;
  for (auto& thread : threads) thread.join();
  // About a fifth of the 8000 steps are resets with four closes each, and another fifth are
  // turn-offs averaging one, so roughly 8000 closes are expected and zero would mean the closers
  // were never called.
  EXPECT_GT(closes.load(), 0);
  // Whatever state the threads left, one reset with nobody else running must bring back the
  // starting state.
  network.reset(close);
  for (const auto& state : network.switches()) EXPECT_EQ(state, FeatureState{});
}

}  // namespace
}  // namespace tavrin::localnet_test
