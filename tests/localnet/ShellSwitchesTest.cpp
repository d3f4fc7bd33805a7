// The switches as the assembled shell holds them: the commands through the dispatcher, the "feature"
// argument, the gated services reached through the managed table, and the page-load teardown.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "context/Context.h"
#include "context/WebAssets.h"
#include "dispatcher.h"
#include "lib.h"
#include "network/network.h"
#include "page_load.h"

namespace tavrin::localnet_test {
namespace {

namespace network = shell::network;
using webview::Json;

// What one command replied. `answered` stays false until the reply closure runs, so a command that
// never replies can be told apart from one that replies with a refusal.
struct Answered {
  bool answered = false;
  bool ok = false;
  std::string json;  // as the page receives it
};

// Dispatches one call as the framework would, running an asynchronous task at once.
Answered callCommand(webview::App* app, const std::string& command, Json args) {
  // The reply closure holds its own share of this, so a task that carries the reply still writes
  // to live memory.
  auto answer = std::make_shared<Answered>();
  auto link = std::make_shared<webview::WebviewLink>();
  link->label = "main";
  // As the page sends it: whole numbers arrive unsigned unless written with a sign.
  args = Json::parse(args.dump());
  webview::Invoke call{command, std::move(args), {}, link, app,
                       webview::Reply([answer](webview::ReplyKind kind, std::string json) {
                         answer->answered = true;
                         answer->ok = kind == webview::ReplyKind::Ok;
                         answer->json = std::move(json);
                       }),
                       {}};
  // Tasks handed over during dispatch are kept and run on this thread once dispatch has returned.
  // A command that replies at once leaves the list empty, and the loop does nothing.
  std::vector<webview::Task> tasks;
  EXPECT_TRUE(shell::dispatcher::dispatch(call, [&](webview::Task task) { tasks.push_back(std::move(task)); }));
  for (auto& task : tasks) task();
  EXPECT_TRUE(answer->answered) << command;
  // Without a reply this is the default value: not ok, with empty JSON.
  return *answer;
}

// A refusal reaches the page as one JSON string, so the expected text gains outer quotes and its
// inner quotes are escaped: the text "OSC" turns into \"OSC\" inside it.
std::string refusal(std::string_view text) { return Json(text).dump(); }

// Compared as text, so the order of the features and of the keys inside each one matters as well
// as the values.
constexpr std::string_view kAllOff =
    R"({"osc":{"enabled":false,"system":"available"},"link":{"enabled":false,"system":"available"},)"
    R"("ndi":{"enabled":false,"system":"available"},"networkMidi":{"enabled":false,"system":"available"}})";

// The null application makes the order visible: a feature that reads fails later, on the missing
// state, while one that does not read fails with the argument's own message.
TEST(LocalNetworkCommands, TheFeatureArgumentIsReadBeforeTheStateAndRefusedWithTheFourNames) {
  // Without an application, a feature that reads gets as far as the missing state.
  const std::string notManaged = webview::stateNotManagedMessage("network_set", "network");
  for (const char* feature : {R"("osc")", R"({"ndi":null})", R"("networkMidi")"}) {
    SCOPED_TRACE(feature);
    auto answer = callCommand(nullptr, "network_set", {{"feature", Json::parse(feature)}, {"enabled", true}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, refusal(notManaged));
  }
  struct Case {
    const char* feature;
    const char* got;
  };
  for (const auto& c : {Case{R"({"ndi":1})", "an object"}, Case{R"({"osc":null,"ndi":null})", "an object"},
                        Case{R"("OSC")", R"(the text "OSC")"}, Case{"3", "the number 3"}, Case{"null", "null"}}) {
    SCOPED_TRACE(c.feature);
    auto answer = callCommand(nullptr, "network_set", {{"feature", Json::parse(c.feature)}, {"enabled", true}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, refusal(std::string("invalid args `feature` for command `network_set`: expected \"osc\", "
                                               "\"link\", \"ndi\" or \"networkMidi\", got ") +
                                   c.got));
  }
  // A missing key and a value of the wrong type have different messages. The number 1 is refused
  // for `enabled` rather than taken as true.
  auto missing = callCommand(nullptr, "network_set", {{"enabled", true}});
  EXPECT_EQ(missing.json, refusal("command network_set missing required key feature"));
  auto badFlag = callCommand(nullptr, "network_set", {{"feature", "osc"}, {"enabled", 1}});
  EXPECT_EQ(badFlag.json,
            refusal("invalid args `enabled` for command `network_set`: expected a boolean, got the number 1"));
}

// This refusal needs no application either: it comes back as the self-test's own text, not as a
// missing-state message.
TEST(LocalNetworkCommands, TheSelfTestCommandRefusesOutsideASelfTest) {
  auto answer = callCommand(nullptr, "network_self_test", Json::object());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, refusal("the self-test was not requested"));
}

// The shell assembled as start-up does it, with a table that records the gated services' closes.
class LocalNetworkShell : public testing::Test {
 protected:
  // The environment is set before the shell is assembled and built, so the directories it looks up
  // from these variables lie under this test's own temporary one. The variables stay set
  // afterwards, and the next SetUp overwrites them.
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array.
    char pattern[] = "/tmp/tavrin-localnet-XXXXXX";
    temp_ = mkdtemp(pattern);
    setenv("XDG_DATA_HOME", (temp_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (temp_ / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (temp_ / "cache").c_str(), 1);
    // The single-instance rule must not find another test's shell on the session bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", "", 1);

    webview::Builder builder;
    // Makes a closer that appends its name to `closed_`. It captures the fixture, so it must not
    // run after `closed_` and `mutex_` are gone.
    auto record = [this](const char* name) {
      return [this, name](webview::App&) {
        std::lock_guard lock(mutex_);
        closed_.emplace_back(name);
      };
    };
    // The recording table is managed before assembly. The tests depend on the assembled shell
    // using this table, since `closed_` sees nothing otherwise.
    builder.manage(std::make_shared<network::GatedClosers>(
        network::GatedClosers{record("OSC"), record("NDI send"), record("NDI receive"), record("network MIDI")}));
    builder = shell::assemble(std::move(builder));
    app_ = builder.build(context::build(context::webAssets()));
  }
  void TearDown() override {
    // The application goes first, while the directory still exists. Members are destroyed in
    // reverse order, so left to the destructor it would outlive `mutex_` and `closed_`, which the
    // closers use.
    app_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(temp_, ignored);
  }

  // Empties the record as it reads it, so each check sees just the closes since the previous call.
  std::vector<std::string> takeClosed() {
    std::lock_guard lock(mutex_);
    return std::exchange(closed_, {});
  }

  std::filesystem::path temp_;
  std::unique_ptr<webview::App> app_;
  std::mutex mutex_;
  std::vector<std::string> closed_;
};

TEST_F(LocalNetworkShell, EachSwitchAnswersItsStateAndClosesItsServicesInOrder) {
  auto start = callCommand(app_.get(), "network_state", Json::object());
  EXPECT_TRUE(start.ok);
  EXPECT_EQ(start.json, kAllOff);

  struct Row {
    const char* feature;
    std::vector<std::string> closed;
  };
  // The expected closes per feature, in order. Link has no gated service, and ndi has two, with
  // send closed before receive.
  const Row rows[] = {
      {"osc", {"OSC"}}, {"link", {}}, {"ndi", {"NDI send", "NDI receive"}}, {"networkMidi", {"network MIDI"}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.feature);
    auto feature = *network::feature_named(row.feature);
    auto on = callCommand(app_.get(), "network_set", {{"feature", row.feature}, {"enabled", true}});
    EXPECT_EQ(on.json, R"({"enabled":true,"system":"available"})");
    EXPECT_TRUE(takeClosed().empty());
    // No value means the feature may be used; otherwise the optional holds the refusal text.
    EXPECT_EQ(network::require_on(*app_, feature), std::nullopt);
    for (int round = 0; round < 2; ++round) {  // the second turn-off finds the switch already off
      // The turn-off spells the feature as an object, such as {"osc":null}, while the turn-on used
      // the plain name, so both forms pass through the dispatcher.
      auto off = callCommand(app_.get(), "network_set", {{"feature", Json{{row.feature, nullptr}}}, {"enabled", false}});
      EXPECT_EQ(off.json, R"({"enabled":false,"system":"available"})");
      EXPECT_EQ(takeClosed(), row.closed) << "round " << round;
    }
    EXPECT_EQ(network::require_on(*app_, feature),
              std::string(row.feature) + " is off: turn it on in Settings to use the local network");
  }

  // A feature the system denies answers the refusal, stays off, and still closes when turned off.
  app_->state<network::LocalNetwork>()->set_system(network::NetworkFeature::Ndi, network::SystemState::Denied);
  // The denial is set on the managed state itself, and the command then runs into it.
  auto denied = callCommand(app_.get(), "network_set", {{"feature", "ndi"}, {"enabled", true}});
  EXPECT_FALSE(denied.ok);
  EXPECT_EQ(denied.json, refusal("the system denies ndi the local network"));
  EXPECT_TRUE(takeClosed().empty());
  auto off = callCommand(app_.get(), "network_set", {{"feature", "ndi"}, {"enabled", false}});
  // Turning off leaves the system's answer alone: it still reads "denied" here, and only the flag
  // is false.
  EXPECT_EQ(off.json, R"({"enabled":false,"system":"denied"})");
  EXPECT_EQ(takeClosed(), (std::vector<std::string>{"NDI send", "NDI receive"}));
}

TEST_F(LocalNetworkShell, APageLoadTurnsEverySwitchOffAndClosesTheFourServicesInOrder) {
  for (const char* feature : {"osc", "link", "ndi", "networkMidi"}) {
    ASSERT_TRUE(callCommand(app_.get(), "network_set", {{"feature", feature}, {"enabled", true}}).ok) << feature;
  }
  // With osc denied beforehand, the later match with kAllOff proves that a page load also puts the
  // system state back to "available".
  app_->state<network::LocalNetwork>()->set_system(network::NetworkFeature::Osc, network::SystemState::Denied);
  // Drops anything recorded so far, so the next check covers the page load alone.
  takeClosed();

  shell::page_load::on_page_load(*app_, webview::PageLoadEvent::Started);

  // Four closes come from three features: one for osc, two for ndi and one for networkMidi.
  EXPECT_EQ(takeClosed(), (std::vector<std::string>{"OSC", "NDI send", "NDI receive", "network MIDI"}));
  EXPECT_EQ(callCommand(app_.get(), "network_state", Json::object()).json, kAllOff);
  // A finished load tears nothing down.
  shell::page_load::on_page_load(*app_, webview::PageLoadEvent::Finished);
  EXPECT_TRUE(takeClosed().empty());
}

}  // namespace
}  // namespace tavrin::localnet_test
