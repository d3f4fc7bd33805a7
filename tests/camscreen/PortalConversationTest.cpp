// The screen-cast portal conversation against a recording GDBus portal on a private bus on which nothing is
// started on demand: the Part's edge cases as one table, the session-path check, a Response that overtakes
// its reply, the one shared connection, and the options SelectSources puts on the bus.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "BusMonitor.h"
#include "PortalPeer.h"
#include "SessionBus.h"
#include "capture/linux_screen/frames.h"
#include "capture/linux_screen/kind.h"

namespace tavrin::shell::capture::linux_screen {
namespace {

using screen_test::BusMonitor;
using screen_test::PortalPeer;
using PeerScript = PortalPeer::Script;

// googletest calls SetUp of a global environment before the first test and TearDown after the
// last, so the tests of one run share a single private bus. The pointer is static because the
// tests hold no environment object and read the address through the class.
class ConversationBus : public ::testing::Environment {
 public:
  void SetUp() override {
    bus = std::make_unique<session_test::SessionBus>(session_test::SessionBus::Services::Own);
  }
  void TearDown() override { bus.reset(); }
  static inline std::unique_ptr<session_test::SessionBus> bus;
};
// The call takes ownership of the environment, so nothing here deletes it. The constant exists to
// make the registration run during static initialisation, before the tests are started.
const auto* const kConversationBus = ::testing::AddGlobalTestEnvironment(new ConversationBus);

const std::string kNotOpenText = "the portal session is not open";
const std::string kOtherwise = "the desktop portal refused the screen: Portal request didn't succeed with no information";

// One step on the portal, written as what it gave.
std::string run_step(ScreenPortal& portal, const std::string& step) {
  if (step == "create") {
    auto done = portal.create();
    return done ? "ok" : done.error();
  }
  if (step == "select") {
    auto done = portal.select();
    return done ? "ok" : done.error();
  }
  if (step == "start") {
    auto node = portal.start();
    return node ? std::to_string(*node) : node.error();
  }
  // Any other step name ends up here, so a misspelt step closes the session. close reports nothing
  // to the caller, so the result is read back from holds_session.
  portal.close();
  return portal.holds_session() ? "still open" : "closed";
}

TEST(CamscreenPortal, EdgeCasesOfTheConversation) {
  struct Case {
    const char* name;
    PeerScript script;
    std::vector<std::string> steps;
    std::vector<std::string> outcomes;
    // Method names in the order the peer received them. A step answered without the bus leaves no
    // entry: create, close, close, start gives four outcomes but only CreateSession and Close
    // here.
    std::vector<std::string> on_the_bus;
  };
  // Starts from the default script and applies the row's change, so a row shows only what sets it
  // apart.
  auto peer = [](auto change) {
    PeerScript s;
    change(s);
    return s;
  };
  const PeerScript plain;
  // A refused Start still leaves a session to close, so the rows that are denied and the rows that
  // get node 42 expect the same four calls.
  const std::vector<std::string> through_start = {"CreateSession", "SelectSources", "Start", "Close"};
  const Case cases[] = {
      {"select, start and close before create", plain, {"select", "start", "close"},
       {kNotOpenText, kNotOpenText, "closed"}, {}},
      {"a second close", plain, {"create", "close", "close", "start"}, {"ok", "closed", "closed", kNotOpenText},
       {"CreateSession", "Close"}},
      {"the user cancels at Start", peer([](PeerScript& s) { s.start_response = 1; }),
       {"create", "select", "start", "close"}, {"ok", "ok", "denied", "closed"}, through_start},
      {"Start grants no stream", peer([](PeerScript& s) { s.streams = {}; }), {"create", "select", "start", "close"},
       {"ok", "ok", "denied", "closed"}, through_start},
      {"Start grants two streams: the first", peer([](PeerScript& s) { s.streams = {42, 43}; }),
       {"create", "select", "start", "close"}, {"ok", "ok", "42", "closed"}, through_start},
      {"CreateSession ends otherwise", peer([](PeerScript& s) { s.create_response = 2; }), {"create", "close"},
       {kOtherwise, "closed"}, {"CreateSession"}},
      {"Start ends otherwise", peer([](PeerScript& s) { s.start_response = 2; }),
       {"create", "select", "start", "close"}, {"ok", "ok", kOtherwise, "closed"}, through_start},
      {"a response code above 2 is a malformed answer", peer([](PeerScript& s) { s.start_response = 3; }),
       {"create", "select", "start", "close"},
       {"ok", "ok", "the desktop portal refused the screen: the portal answered with the unknown response code 3",
        "closed"},
       through_start},
      {"a failing Close still closes", peer([](PeerScript& s) { s.close_fails = true; }),
       {"create", "close", "select"}, {"ok", "closed", kNotOpenText}, {"CreateSession", "Close"}},
      {"each Response before its reply", peer([](PeerScript& s) { s.response_first = true; }),
       {"create", "select", "start", "close"}, {"ok", "ok", "42", "closed"}, through_start},
  };
  for (const Case& c : cases) {
    // A fresh peer and portal for each row keep calls and session state out of the next one. The
    // peer is declared first, so it is destroyed last and is still there while the portal goes.
    PortalPeer recording(c.script);
    ScreenPortal portal;
    std::vector<std::string> outcomes;
    for (const std::string& step : c.steps) outcomes.push_back(run_step(portal, step));
    EXPECT_EQ(outcomes, c.outcomes) << c.name;
    // Read while the portal is still alive, so anything its destructor might send is not part of
    // the comparison.
    EXPECT_EQ(recording.calls(), c.on_the_bus) << c.name;
  }
}

TEST(CamscreenPortal, ASessionOtherThanTheOneTheTokenNamesFailsCreateAndIsLeftAlone) {
  // The last segment has the shape of a token of this program, the prefix and ten letters, so a
  // check of the shape alone would accept it.
  const std::string foreign = "/org/freedesktop/portal/desktop/session/someone_else/tavrin_AAAAAAAAAA";
  {
    PeerScript script;
    script.session_path = foreign;
    PortalPeer recording(script);
    ScreenPortal portal;
    EXPECT_EQ(run_step(portal, "create"), "the screen's portal session panicked");
    EXPECT_FALSE(portal.holds_session());
    EXPECT_EQ(recording.paths_of("Close"), std::vector<std::string>{}) << "another client's session";
    // After the failed create the portal acts as if it had never been opened: start is refused and
    // close sends nothing, so the call list below still has its one entry.
    EXPECT_EQ(run_step(portal, "start"), kNotOpenText);
    EXPECT_EQ(run_step(portal, "close"), "closed");
    EXPECT_EQ(recording.calls(), std::vector<std::string>{"CreateSession"});
  }
  {
    // The opener sees the same text, and the share closes nothing more.
    PeerScript script;
    script.session_path = foreign;
    PortalPeer recording(script);
    ScreenKind kind(false, pipewire_dl::system_loader());
    auto opened = kind.open_watched("", 640, 480, 30, {}, {});
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "the screen's portal session panicked");
    EXPECT_EQ(recording.calls(), std::vector<std::string>{"CreateSession"});
  }
  {
    // A handle that is no object path names nothing to close.
    PeerScript script;
    script.session_path = "not a path";
    PortalPeer recording(script);
    ScreenPortal portal;
    EXPECT_EQ(run_step(portal, "create"), "the screen's portal session panicked");
    EXPECT_EQ(recording.calls(), std::vector<std::string>{"CreateSession"});
  }
}

TEST(CamscreenPortal, EveryPortalOfTheProcessUsesOneConnection) {
  PortalPeer first(PeerScript{});
  for (int i = 0; i < 3; ++i) {
    ScreenPortal portal;
    ASSERT_EQ(run_step(portal, "create"), "ok");
    run_step(portal, "close");
  }
  const std::vector<std::string> senders = first.senders();
  // Three rounds of CreateSession and Close make six calls. The check is fatal because front()
  // below needs a sender to name.
  ASSERT_EQ(senders.size(), 6u);
  // A bus gives each connection its own unique name, so one distinct sender among the calls means
  // one connection.
  EXPECT_EQ(std::set<std::string>(senders.begin(), senders.end()).size(), 1u) << senders.front();
}

// The keys of the first a{sv} dictionary in a call's monitor text.
std::vector<std::string> option_keys(const std::string& body) {
  std::vector<std::string> keys;
  // The \s* spans the line break and indent between the opening of an entry and its key, and group
  // 1 is the key without its quotes. Each entry in the text is matched, so pass the body of a
  // single call.
  static const std::regex entry(R"re(dict entry\(\s*string "([^"]*)")re");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), entry); it != std::sregex_iterator(); ++it) {
    keys.push_back((*it)[1]);
  }
  return keys;
}

TEST(CamscreenPortal, TheBusCarriesExactlyTheAskedOptionsAndFreshTokens) {
  PortalPeer recording(PeerScript{});
  BusMonitor monitor(ConversationBus::bus->address());
  monitor.through(recording, "CamscreenWatching");  // the monitor sees the bus from here on
  ScreenPortal portal;
  ASSERT_EQ(run_step(portal, "create"), "ok");
  ASSERT_EQ(run_step(portal, "select"), "ok");
  ASSERT_EQ(run_step(portal, "start"), "42");
  run_step(portal, "close");
  const std::string text = monitor.through(recording, "CamscreenDone");

  const std::string select = BusMonitor::call_body(text, "SelectSources");
  std::vector<std::string> keys = option_keys(select);
  // The order of dictionary entries means nothing, so the keys are sorted. Comparing the whole
  // list then makes an extra option fail as surely as a missing one.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"handle_token", "multiple", "persist_mode", "types"})) << select;

  // Tokens: a prefix, an underscore and ten letters or digits, fresh for every request.
  static const std::regex token(R"re(string "(tavrin_[A-Za-z0-9]{10})")re");
  std::vector<std::string> tokens;
  for (const char* member : {"CreateSession", "SelectSources", "Start"}) {
    const std::string body = BusMonitor::call_body(text, member);
    for (auto it = std::sregex_iterator(body.begin(), body.end(), token); it != std::sregex_iterator(); ++it) {
      tokens.push_back((*it)[1]);
    }
  }
  EXPECT_EQ(tokens.size(), 4u) << "two for CreateSession, one each for SelectSources and Start";
  // A repeated token would make the set smaller than the list: four tokens with one repeat give 3
  // against 4.
  EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), tokens.size());
  // The version is read before the session is asked for.
  const auto version = text.find("string \"org.freedesktop.portal.ScreenCast\"\n   string \"version\"");
  // Offsets in the monitor text stand for order on the bus, so a smaller offset is an earlier
  // message.
  const auto create = text.find("member=CreateSession");
  ASSERT_NE(version, std::string::npos) << text;
  EXPECT_LT(version, create);
}

}  // namespace
}  // namespace tavrin::shell::capture::linux_screen
