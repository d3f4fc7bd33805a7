// A client beside the portal on a private session bus answers the shell's portal requests first: its answers
// are not taken, the portal's own are; an answer of the portal that does not parse ends the request at once;
// a session path of another client ends the set-up and is never called.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "BusMonitor.h"
#include "DesktopPortal.h"
#include "PortalPeer.h"
#include "SessionBus.h"
#include "TestPaths.h"
#include "capture/linux_screen/kind.h"
#include "capture/linux_screen/portal.h"
#include "support/Forger.h"

namespace tavrin::shell::capture::linux_screen {
namespace {

using screen_test::BusMonitor;
using screen_test::PortalPeer;
using trust_test::Forger;
using namespace std::chrono_literals;

// Nothing is started on demand: only the scripted portal answers for the portal's name.
class ForgeryBus : public ::testing::Environment {
 public:
  void SetUp() override {
    bus = std::make_unique<session_test::SessionBus>(session_test::SessionBus::Services::Own);
  }
  void TearDown() override { bus.reset(); }
  static inline std::unique_ptr<session_test::SessionBus> bus;
};
const auto* const kForgeryBus = ::testing::AddGlobalTestEnvironment(new ForgeryBus);

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// create, select and start on a thread of their own, as the set-up thread runs them; each step's outcome.
struct Share {
  explicit Share(ScreenPortal& portal) {
    thread = std::thread([this, &portal] {
      auto created = portal.create();
      steps = 1;
      if (!created.ok()) return finish(created.error());
      auto selected = portal.select();
      steps = 2;
      if (!selected.ok()) return finish(selected.error());
      auto node = portal.start();
      finish(node.ok() ? "node " + std::to_string(*node) : node.error());
    });
  }
  ~Share() {
    if (thread.joinable()) thread.join();
  }
  void finish(std::string text) {
    ended = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex);
      answer = std::move(text);
    }
    done = true;
  }
  std::string outcome() {
    std::lock_guard lock(mutex);
    return answer;
  }
  std::thread thread;
  std::atomic<int> steps{0};
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::string answer;
  std::chrono::steady_clock::time_point ended;
};

GVariant* results_with(const char* key, GVariant* value) {
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&results, "{sv}", key, value);
  return g_variant_new("(ua{sv})", 0u, &results);
}

GVariant* forged_streams(uint32_t node) {
  GVariantBuilder streams;
  g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
  g_variant_builder_add(&streams, "(u@a{sv})", node, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
  return results_with("streams", g_variant_builder_end(&streams));
}

// The forger answers the held request first, to the shell alone and to every client, as a success and as a
// text; then the portal's own answer goes.
void forge_then_release(PortalPeer& portal, Forger& forger, Share& share, int steps,
                        const std::function<GVariant*()>& success) {
  ASSERT_TRUE(eventually([&] { return portal.held().size() == 1; }));
  const std::string request = portal.held().front();
  const std::string shell = portal.senders().back();
  for (const std::string& to : {shell, std::string()}) {
    forger.respond(to, request, success());
    forger.respond(to, request, g_variant_new("(s)", "forged"));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(share.steps.load(), steps - 1) << "the request still waits for the portal";
  EXPECT_FALSE(share.done) << share.outcome();
  portal.release();
}

TEST(TrustPortal, AnswersOfAnotherClientAreIgnoredAndThePortalsOwnAreTaken) {
  PortalPeer::Script script;
  script.hold_responses = true;
  script.streams = {42};
  PortalPeer portal(script);
  Forger forger;
  ScreenPortal screen;
  Share share(screen);
  const std::string foreign = "/org/freedesktop/portal/desktop/session/" + forger.path_part() + "/tavrin_FORGEDFORG";
  forge_then_release(portal, forger, share, 1,
                     [&] { return results_with("session_handle", g_variant_new_string(foreign.c_str())); });
  // The selection's answer is never read; the portal's goes at once.
  ASSERT_TRUE(eventually([&] { return portal.held().size() == 1 && share.steps == 1; }));
  portal.release();
  forge_then_release(portal, forger, share, 3, [] { return forged_streams(666); });
  ASSERT_TRUE(eventually([&] { return share.done.load(); }));
  EXPECT_EQ(share.outcome(), "node 42");
  screen.close();
  EXPECT_TRUE(forger.calls().empty());
}

// Debian's xdg-desktop-portal with the picker left open; the forger reads the request's path off the bus, as
// any client of the same user may (it can become a monitor).
TEST(TrustPortal, WithTheRealFrontEndAForgedStartAnswerIsIgnoredWhileThePickerIsOpen) {
  screen_test::DesktopPortal desktop("hold", tavrin::test::testPath(SCREENCAST_BACKEND),
                                     tavrin::test::testPath(PORTALS_DIR));
  ASSERT_TRUE(desktop.ready());
  Forger forger;
  BusMonitor monitor(ForgeryBus::bus->address());
  monitor.through(forger, "TrustBefore");
  ScreenPortal screen;
  Share share(screen);
  ASSERT_TRUE(eventually([&] { return desktop.starts() == 1; }));
  const std::string text = monitor.through(forger, "TrustStarted");
  // The last request path the front end answered with is Start's, and Start's sender is the shell.
  static const std::regex answered(R"re(object path "(/org/freedesktop/portal/desktop/request/[^"]+)")re");
  std::string path;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), answered); it != std::sregex_iterator(); ++it) {
    path = (*it)[1];
  }
  ASSERT_FALSE(path.empty()) << text;
  std::smatch from;
  static const std::regex caller(
      R"re(sender=(:[0-9.]+) -> destination=org.freedesktop.portal.Desktop [^\n]*member=Start)re");
  ASSERT_TRUE(std::regex_search(text, from, caller)) << text;
  for (const std::string& to : {std::string(from[1]), std::string()}) {
    forger.respond(to, path, forged_streams(666));
    forger.respond(to, path, g_variant_new("(s)", "forged"));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(share.done) << share.outcome();
  cancel_requests();
  ASSERT_TRUE(eventually([&] { return share.done.load(); }));
  EXPECT_EQ(share.outcome(), kCancelled);
  screen.close();
}

TEST(TrustPortal, APortalAnswerThatDoesNotParseEndsTheRequestAtOnce) {
  PortalPeer::Script script;
  script.hold_responses = true;
  script.start_malformed = "what";
  PortalPeer portal(script);
  Forger forger;
  ScreenPortal screen;
  Share share(screen);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(eventually([&] { return portal.held().size() == 1; }));
    portal.release();
  }
  ASSERT_TRUE(eventually([&] { return portal.held().size() == 1 && share.steps == 2; }));
  // The same text from another client is no answer at all.
  forger.respond(portal.senders().back(), portal.held().front(), g_variant_new("(s)", "forged"));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(share.done) << share.outcome();
  const auto sent = std::chrono::steady_clock::now();
  portal.release();
  const bool ended = eventually([&] { return share.done.load(); }, 1s);
  EXPECT_TRUE(ended) << "the request waits on after an answer that does not parse";
  if (!ended) {
    cancel_requests();
    ASSERT_TRUE(eventually([&] { return share.done.load(); }));
  }
  share.thread.join();
  EXPECT_LT(share.ended - sent, 1s);
  EXPECT_EQ(share.outcome(), "the desktop portal refused the screen: the portal answered Start with a Response of "
                             "type (s) where (ua{sv}) belongs");
  screen.close();
  EXPECT_EQ(portal.count("Close"), 1);
}

TEST(TrustPortal, ResultsOfThePortalThatDoNotParseAreARefusalNotAChoice) {
  struct Case {
    const char* name;
    PortalPeer::Script script;
    std::string outcome;
    std::vector<std::string> calls;
  };
  auto with = [](auto change) {
    PortalPeer::Script script;
    change(script);
    return script;
  };
  const Case cases[] = {
      {"CreateSession names no session", with([](PortalPeer::Script& s) { s.create_without_session = true; }),
       "the desktop portal refused the screen: the portal's answer to CreateSession names no session",
       {"CreateSession"}},
      {"Start's streams are of another type", with([](PortalPeer::Script& s) { s.streams_as_nodes = true; }),
       "the desktop portal refused the screen: the portal's streams are not of type a(ua{sv}) but au",
       {"CreateSession", "SelectSources", "Start", "Close"}},
  };
  for (const Case& c : cases) {
    PortalPeer portal(c.script);
    ScreenKind kind(false, pipewire_dl::system_loader());
    auto opened = kind.open_watched("", 640, 480, 30, {}, {});
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.error(), c.outcome) << c.name;
    EXPECT_EQ(portal.calls(), c.calls) << c.name;
  }
}

// Every method call the monitor saw on `path`.
std::vector<std::string> calls_on(const std::string& text, const std::string& path) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("method call ", 0) == 0 && line.find(" path=" + path + ";") != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

TEST(TrustPortal, ASessionPathOfAnotherClientEndsTheSetUpAndIsNeverCalled) {
  Forger forger;
  const std::string foreign = "/org/freedesktop/portal/desktop/session/" + forger.path_part() + "/tavrin_AAAAAAAAAA";
  PortalPeer::Script script;
  script.session_path = foreign;  // the portal serves a session there, as it would for that client
  for (const bool through_the_source : {false, true}) {
    SCOPED_TRACE(through_the_source ? "opening the screen source" : "the portal's create");
    PortalPeer portal(script);
    BusMonitor monitor(ForgeryBus::bus->address());
    monitor.through(portal, "TrustBefore");
    std::string outcome;
    if (through_the_source) {
      ScreenKind kind(false, pipewire_dl::system_loader());
      auto opened = kind.open_watched("", 640, 480, 30, {}, {});
      ASSERT_FALSE(opened.ok());
      outcome = opened.error();
    } else {
      ScreenPortal screen;
      auto created = screen.create();
      ASSERT_FALSE(created.ok());
      outcome = created.error();
      EXPECT_FALSE(screen.holds_session());
      EXPECT_EQ(screen.start().error(), "the portal session is not open");
      screen.close();
    }
    EXPECT_EQ(outcome, "the screen's portal session panicked");
    const std::string text = monitor.through(portal, "TrustAfter");
    EXPECT_EQ(calls_on(text, foreign), std::vector<std::string>{}) << text;
    EXPECT_EQ(portal.paths_of("Close"), std::vector<std::string>{});
    EXPECT_TRUE(forger.calls().empty());
  }
}

}  // namespace
}  // namespace tavrin::shell::capture::linux_screen
