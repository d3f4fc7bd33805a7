// The screen-cast portal conversation against a scripted portal on a private session bus, read back from the
// peer's records and from dbus-monitor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "BusMonitor.h"
#include "DesktopPortal.h"
#include "PortalPeer.h"
#include "PrivatePipewire.h"
#include "SessionBus.h"
#include "TestPaths.h"
#include "capture/linux_screen/frames.h"
#include "capture/linux_screen/kind.h"

namespace tavrin::shell::capture::linux_screen {
namespace {

using screen_test::PortalPeer;
using Script = PortalPeer::Script;
using namespace std::chrono_literals;

// What a response code of 2 to CreateSession or to Start ends in; a code of 1 from either ends as
// "denied" instead.
const std::string kNoInformation =
    "the desktop portal refused the screen: Portal request didn't succeed with no information";

// One private bus for the whole executable: the portal client keeps its connection for the process. Nothing
// is started on demand, so a desktop portal installed on the machine never answers in place of the peer.
class PortalBus : public ::testing::Environment {
 public:
  void SetUp() override {
    bus = std::make_unique<session_test::SessionBus>(session_test::SessionBus::Services::Own);
  }
  // Ends the bus while gtest is still in charge, not at static destruction, when other statics may
  // already be gone.
  void TearDown() override { bus.reset(); }
  static inline std::unique_ptr<session_test::SessionBus> bus;
};
// The initialiser registers the environment before main runs, so the bus is up before the first
// test. gtest takes ownership of the pointer and deletes it, so nothing here may.
const auto* const kPortalBus = ::testing::AddGlobalTestEnvironment(new PortalBus);

// A loader pointed at a library name that should not exist, so a share that got through the portal
// would still find no PipeWire to connect to. It is static because callers keep working through
// the reference after this returns.
pipewire_dl::Loader& no_pipewire() {
  static pipewire_dl::Loader loader([] { return pipewire_dl::load("libtavrin-no-such-pipewire.so.0"); });
  return loader;
}

// The pipe is only a recognisable object. A descriptor gets a new number when it crosses the bus,
// so the test compares device and inode to show that what arrived is the same pipe.
TEST(ScreenPortal, ASuccessfulConversationGivesTheFirstNodeAndTheRemotesDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct stat given {};
  ASSERT_EQ(fstat(fds[0], &given), 0);
  Script script;
  script.streams = {42, 43};
  // The peer closes the descriptor it is given once it is in the reply, so it gets a duplicate and
  // fds[0] stays open for the test to close.
  script.remote = [&] { return dup(fds[0]); };
  PortalPeer peer(script);
  ScreenPortal portal;
  ASSERT_TRUE(portal.create().ok());
  ASSERT_TRUE(portal.select().ok());
  auto node = portal.start();
  ASSERT_TRUE(node.ok()) << node.error();
  // Two nodes were granted, 42 and 43, and the client takes the first.
  EXPECT_EQ(*node, 42u);
  auto fd = portal.open_pipewire_remote();
  ASSERT_TRUE(fd.ok()) << fd.error();
  struct stat got {};
  ASSERT_EQ(fstat(*fd, &got), 0);
  EXPECT_EQ(std::pair(got.st_dev, got.st_ino), std::pair(given.st_dev, given.st_ino));
  // The descriptor belongs to the caller once it is handed out; closing the portal is a separate
  // step.
  close(*fd);
  portal.close();
  EXPECT_FALSE(portal.holds_session());
  EXPECT_EQ(peer.calls(), (std::vector<std::string>{"CreateSession", "SelectSources", "Start", "OpenPipeWireRemote",
                                                    "Close"}));
  close(fds[0]);
  close(fds[1]);
}

TEST(ScreenPortal, TheUsersAnswerAndThePortalsFailuresMapToTheirTexts) {
  struct Case {
    const char* name;
    Script script;
    std::string error;
    std::vector<std::string> calls;
  };
  // Starts from the default Script, in which every step succeeds, so a case states just what
  // differs from that.
  auto with = [](auto change) {
    Script s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"the user cancels the picker", with([](Script& s) { s.start_response = 1; }), "denied",
       {"CreateSession", "SelectSources", "Start", "Close"}},
      {"the picker ends otherwise", with([](Script& s) { s.start_response = 2; }), kNoInformation,
       {"CreateSession", "SelectSources", "Start", "Close"}},
      {"no stream granted", with([](Script& s) { s.streams = {}; }), "denied",
       {"CreateSession", "SelectSources", "Start", "Close"}},
      {"CreateSession refused: no session to close", with([](Script& s) { s.create_response = 2; }), kNoInformation,
       {"CreateSession"}},
      {"CreateSession cancelled", with([](Script& s) { s.create_response = 1; }), "denied", {"CreateSession"}},
      {"a cancelled selection goes on to Start", with([](Script& s) { s.select_response = 1; }),
       "the desktop portal refused the screen: ", {"CreateSession", "SelectSources", "Start", "OpenPipeWireRemote",
                                                   "Close"}},
      {"a failed selection goes on to Start", with([](Script& s) { s.select_response = 2; }),
       "the desktop portal refused the screen: ", {"CreateSession", "SelectSources", "Start", "OpenPipeWireRemote",
                                                   "Close"}},
      {"a failing Close does not stop the teardown", with([](Script& s) {
         // The refusal from Start must still be the one reported, not the error that Close brings
         // back.
         s.start_response = 1;
         s.close_fails = true;
       }),
       "denied", {"CreateSession", "SelectSources", "Start", "Close"}},
  };
  // Each round has its own peer, which gives up the portal's bus name when it goes, so the next
  // one can claim it. `shared` is declared after the peer and therefore goes first, while there is
  // still a portal to talk to.
  for (const Case& c : cases) {
    PortalPeer peer(c.script);
    auto shared = share_with(std::make_unique<ScreenPortal>(), 640, 480, 30, {}, {}, no_pipewire());
    ASSERT_FALSE(shared.ok()) << c.name;
    // The selection cases end at the remote, which this peer refuses: past select, as they should be.
    EXPECT_EQ(shared.error().rfind(c.error, 0), 0u) << c.name << ": " << shared.error();
    EXPECT_EQ(peer.calls(), c.calls) << c.name;
  }
}

// The guard has to work locally: the peer's record stays empty after three early steps and a
// close. After a real create, two closes leave one Close on the bus, and a late start adds
// nothing.
TEST(ScreenPortal, StepsBeforeCreateOrAfterCloseSendNothing) {
  PortalPeer peer(Script{});
  ScreenPortal fresh;
  EXPECT_EQ(fresh.select().error(), "the portal session is not open");
  EXPECT_EQ(fresh.start().error(), "the portal session is not open");
  EXPECT_EQ(fresh.open_pipewire_remote().error(), "the portal session is not open");
  fresh.close();
  EXPECT_TRUE(peer.calls().empty());
  ScreenPortal used;
  ASSERT_TRUE(used.create().ok());
  used.close();
  used.close();
  EXPECT_EQ(used.start().error(), "the portal session is not open");
  EXPECT_EQ(peer.calls(), (std::vector<std::string>{"CreateSession", "Close"}));
}

TEST(ScreenPortal, ASessionClosedTwiceAndDestroyedSendsOneClose) {
  PortalPeer peer(Script{});
  {
    auto portal = std::make_unique<ScreenPortal>();
    ASSERT_TRUE(portal->create().ok());
    // The session takes over the portal. Leaving the block destroys both, so the count below
    // covers two explicit closes and whatever the destructors do.
    ScreenSession session(std::move(portal), 42);
    session.close();
    session.close();
  }
  EXPECT_EQ(peer.count("Close"), 1);
}

TEST(ScreenPortal, APortalWithoutScreenCastOrNoPortalAtAllIsRefused) {
  {
    Script script;
    // The peer still owns the portal's name but exports another interface at the same path, so the
    // client finds a portal without ScreenCast. That differs from the second half of the test,
    // where nobody owns the name.
    script.screencast = false;
    PortalPeer peer(script);
    ScreenPortal portal;
    EXPECT_EQ(portal.create().error(),
              "the desktop portal refused the screen: A portal frontend implementing "
              "`org.freedesktop.portal.ScreenCast` was not found");
  }
  // The first peer went with its block, so the name has no owner now. Only the prefix and the
  // missing name are checked, not the whole text.
  ScreenPortal portal;
  const auto created = portal.create();
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().rfind("the desktop portal refused the screen: ", 0), 0u) << created.error();
  EXPECT_NE(created.error().find("org.freedesktop.portal.Desktop"), std::string::npos) << created.error();
}

// The picker's refusal serves as evidence: "denied" and the four recorded calls can come about
// only if the request went to the portal instead of a built-in test source.
TEST(ScreenPortal, OutsideASelfTestEvenTheSelfTestIdOpensThePortal) {
  Script script;
  script.start_response = 1;
  PortalPeer peer(script);
  ScreenKind kind(false, no_pipewire());
  auto opened = kind.open_watched("selfTest", 640, 480, 30, {}, {});
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "denied");
  EXPECT_EQ(peer.calls(), (std::vector<std::string>{"CreateSession", "SelectSources", "Start", "Close"}));
}

TEST(ScreenPortalOnTheBus, SelectSourcesAsksForOneMonitorOrWindowNotRemembered) {
  PortalPeer peer(Script{});
  screen_test::BusMonitor monitor(PortalBus::bus->address());
  // The mark is repeated until the monitor shows it, which also makes sure that the monitor has
  // joined the bus before the steps under test begin.
  monitor.through(peer, "TavrinBefore");
  ScreenPortal unopened;
  ASSERT_FALSE(unopened.select().ok());
  ASSERT_FALSE(unopened.start().ok());
  const std::string quiet = monitor.through(peer, "TavrinQuiet");
  // The record runs from the monitor's start, so the search begins at the first mark and leaves
  // out what came before it. Between the two marks no portal name may appear.
  const auto before = quiet.find("member=TavrinBefore");
  ASSERT_NE(before, std::string::npos);
  EXPECT_EQ(quiet.find("org.freedesktop.portal", before), std::string::npos) << quiet.substr(before);

  ScreenPortal portal;
  ASSERT_TRUE(portal.create().ok());
  ASSERT_TRUE(portal.select().ok());
  ASSERT_TRUE(portal.start().ok());
  portal.close();
  const std::string text = monitor.through(peer, "TavrinAfter");
  const std::string select = screen_test::BusMonitor::call_body(text, "SelectSources");
  ASSERT_FALSE(select.empty()) << text;
  // dbus-monitor puts a dictionary key and its variant on separate lines; \s+ spans the line break
  // and the indentation between them.
  auto has = [&](const std::string& key, const std::string& value) {
    return std::regex_search(select, std::regex("string \"" + key + "\"\\s+variant\\s+" + value));
  };
  // In the ScreenCast interface the source types are bits: monitor is 1 and window is 2, so 3
  // offers both. A persist_mode of 0 asks for no lasting permission, and so no restore_token may
  // be sent either.
  EXPECT_TRUE(has("types", "uint32 3")) << select;
  EXPECT_TRUE(has("multiple", "boolean false")) << select;
  EXPECT_TRUE(has("persist_mode", "uint32 0")) << select;
  EXPECT_TRUE(has("handle_token", "string \"tavrin_[A-Za-z0-9]{10}\"")) << select;
  EXPECT_EQ(select.find("cursor_mode"), std::string::npos) << select;
  EXPECT_EQ(select.find("restore_token"), std::string::npos) << select;
  const std::string start = screen_test::BusMonitor::call_body(text, "Start");
  EXPECT_NE(start.find("string \"\""), std::string::npos) << "no parent window: " << start;
  EXPECT_EQ(std::regex_search(text, std::regex("member=Close")), true) << text;
}

// A share left waiting in the picker, on a thread of its own as the set-up runs; how it ended and how long
// after `end` it took.
struct WaitingStart {
  explicit WaitingStart(ScreenPortal& portal) {
    // Started in the body, not the initialiser list, because `done`, `answer` and `ended` are
    // declared after `thread` and must exist before the new thread writes them. The portal is held
    // by reference and has to outlive this object.
    thread = std::thread([&] {
      auto node = portal.start();
      ended = std::chrono::steady_clock::now();
      answer = node.ok() ? std::string("node") : node.error();
      // Set last: a reader that sees `done` true also sees the finished `ended` and `answer`.
      done = true;
    });
  }
  ~WaitingStart() {
    // Destroying a std::thread that is still joinable terminates the process, so a test that
    // leaves early through an ASSERT is joined here.
    if (thread.joinable()) thread.join();
  }
  std::thread thread;
  std::atomic<bool> done{false};
  std::string answer;
  std::chrono::steady_clock::time_point ended;
};

// Checks at once and then about every 10 ms. The time is looked at only after a failed check, so
// the condition is tried at least once however small the limit is.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ScreenPortalWait, ACancelEndsTheLaterStepsOfAShareThatBeganBefore) {
  Script script;
  PortalPeer peer(script);
  ScreenPortal portal;
  ASSERT_TRUE(portal.create().ok());
  // The cancel falls between two steps, with no request pending. The scripted peer would have
  // granted the selection, so the failure below comes from the cancel alone.
  cancel_requests();
  auto selected = portal.select();
  ASSERT_FALSE(selected.ok());
  EXPECT_EQ(selected.error(), kCancelled);
  portal.close();
}

// Debian's xdg-desktop-portal as the front end, with our scripted screen-cast back end behind it.
screen_test::DesktopPortal desktop_portal(const std::string& mode) {
  // DesktopPortal cannot be copied; returning it straight from the constructor call builds it in
  // the caller's variable.
  return screen_test::DesktopPortal(mode, tavrin::test::testPath(SCREENCAST_BACKEND),
                                    tavrin::test::testPath(PORTALS_DIR));
}

TEST(ScreenDesktopPortal, TheRealFrontEndGivesTheChosenNode) {
  auto desktop = desktop_portal("answer");
  ASSERT_TRUE(desktop.ready());
  ScreenPortal portal;
  ASSERT_TRUE(portal.create().ok());
  ASSERT_TRUE(portal.select().ok());
  auto node = portal.start();
  ASSERT_TRUE(node.ok()) << node.error();
  // 42 is the node that DesktopPortal passes to the back end by default.
  EXPECT_EQ(*node, 42u);
  portal.close();
}

// The scripted front end and Debian's own in front of the scripted back end, each with its picker left open.
TEST(ScreenPortalWait, EndsWhenTheFrontEndGoesOrTheWaitIsCancelled) {
  struct Case {
    const char* name;
    bool frontEndGoes;  // else a cancel ends it
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"front end gone", true, "the desktop portal refused the screen: Portal request didn't receive a response"},
      {"cancelled", false, kCancelled},
  };
  // Four rounds, two front ends by two endings. Both front ends claim the same bus name, so a
  // round makes just one of them, behind a pointer that lets it be dropped in mid-wait.
  for (const bool debians : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(debians ? "xdg-desktop-portal, " : "scripted front end, ") + c.name);
      std::unique_ptr<screen_test::DesktopPortal> desktop;
      std::unique_ptr<PortalPeer> peer;
      if (debians) {
        desktop = std::make_unique<screen_test::DesktopPortal>("hold", tavrin::test::testPath(SCREENCAST_BACKEND),
                                                               tavrin::test::testPath(PORTALS_DIR));
        ASSERT_TRUE(desktop->ready());
      } else {
        Script script;
        script.start_unanswered = true;
        peer = std::make_unique<PortalPeer>(script);
      }
      ScreenPortal portal;
      ASSERT_TRUE(portal.create().ok());
      ASSERT_TRUE(portal.select().ok());
      WaitingStart waiting(portal);
      // Start must have arrived before the wait is ended; otherwise the round could test a step
      // refused before it was sent, not a wait that was interrupted.
      ASSERT_TRUE(eventually([&] { return debians ? desktop->starts() == 1 : peer->count("Start") == 1; }));
      std::this_thread::sleep_for(200ms);
      EXPECT_FALSE(waiting.done) << "a picker has no time-out of its own";
      const auto end = std::chrono::steady_clock::now();
      if (!c.frontEndGoes) {
        cancel_requests();
      } else if (debians) {
        desktop->killFrontEnd();
      } else {
        // Destroying the peer closes its connection, so its bus name loses its owner while the
        // client still waits for the Response.
        peer.reset();
      }
      ASSERT_TRUE(eventually([&] { return waiting.done.load(); }, 5s));
      waiting.thread.join();
      EXPECT_EQ(waiting.answer, c.answer);
      // `ended` is stamped on the waiting thread, so the polling interval above does not count
      // towards the time.
      EXPECT_LT(waiting.ended - end, 5s);
      // What an exit then does with the share.
      const auto closing = std::chrono::steady_clock::now();
      // In half of the rounds nobody is left to answer a Close, and closing must still be quick.
      portal.close();
      EXPECT_LT(std::chrono::steady_clock::now() - closing, 2s);
    }
  }
  // A share that begins after a cancel waits as usual.
  PortalPeer peer(Script{});
  ScreenPortal portal;
  ASSERT_TRUE(portal.create().ok());
  ASSERT_TRUE(portal.select().ok());
  EXPECT_TRUE(portal.start().ok());
  portal.close();
}

}  // namespace
}  // namespace tavrin::shell::capture::linux_screen
