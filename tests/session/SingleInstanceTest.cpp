// One running copy: later launches of the executable and calls from outside on a private session bus.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "SessionFixture.h"
#include "support/LaunchedShell.h"
#include "support/SessionBus.h"
#include "webview/DeepLink.h"
#include "TestPaths.h"
// Last: its namespace tavrin::testing would hide gtest's from the headers above.
#include "AllocationCounter.h"

namespace tavrin::session_test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kForward = {"show main", "unminimize main", "focus main"};

class SingleInstance : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    bus_ = std::make_unique<SessionBus>();
  }

  // The executable as a later copy, on this test's display, bus and folders.
  std::unique_ptr<shell_test::LaunchedShell> launch(const std::vector<std::string>& arguments,
                                                    std::map<std::string, std::string> extra = {}) {
    auto environment = environmentOfTheHome();
    environment["DBUS_SESSION_BUS_ADDRESS"] = bus_ ? bus_->address() : "";
    for (auto& [key, value] : extra) environment[key] = value;
    return std::make_unique<shell_test::LaunchedShell>(tavrin::test::testPath(TAVRIN_EXECUTABLE), environment,
                                                       arguments);
  }

  // Waits for the copy to end while this one answers it.
  std::optional<int> endOf(shell_test::LaunchedShell& copy) {
    runUntil([&] { return !copy.running(); });
    return copy.waitForExit(0ms);
  }

  RanProgram callLaunch(const std::string& commandLine) {
    return runBeside({"gdbus", "call", "--session", "--dest", "app.tavrin.desktop.SingleInstance", "--object-path",
                      "/app/tavrin/desktop/SingleInstance", "--method",
                      "app.tavrin.desktop.SingleInstance.Launch", commandLine, "/tmp"});
  }

  std::optional<std::vector<std::string>> currentLinks() {
    auto links = app_->state<webview::DeepLink>()->current();
    return links ? std::optional(*links) : std::nullopt;
  }

  std::unique_ptr<SessionBus> bus_;
};

TEST_F(SingleInstance, ALaterLaunchWithALinkEndsAtOnceAndTheRunningCopyOpensItAndComesForward) {
  buildShell(true);
  openMain();
  auto later = launch({"tavrin://x"});
  EXPECT_EQ(endOf(*later), 0) << later->standardError();
  EXPECT_EQ(later->standardError(), "");
  runUntil([&] { return currentLinks().has_value(); });
  EXPECT_EQ(currentLinks(), (std::vector<std::string>{"tavrin://x"}));
  // The opened link and the launch each bring the window forward, every chain in its order; one asked for
  // while the other is on its way follows it.
  runUntil([&] { return requests_.size() >= 6; });
  pump(200);
  ASSERT_EQ(requests_.size(), 6u);
  const std::vector<std::string> first(requests_.begin(), requests_.begin() + 3), second(requests_.begin() + 3, requests_.end());
  EXPECT_EQ(first, kForward);
  EXPECT_EQ(second, kForward);
}

TEST_F(SingleInstance, XdgOpenOnABareWindowManagerHandsTheLinkToTheRunningCopy) {
  startWindowManager();
  auto first = launch({});
  // The running copy made itself the scheme's handler.
  const auto entry = temp_ / "data" / "applications" / "app.tavrin.desktop-handler.desktop";
  runUntil([&] {
    return std::filesystem::exists(entry) &&
           commandOutput("XDG_DATA_HOME=" + (temp_ / "data").string() +
                         " xdg-mime query default x-scheme-handler/tavrin") == "app.tavrin.desktop-handler.desktop\n";
  });
  // No desktop of its own: xdg-open runs the handler's Exec as its generic opener reads it.
  std::vector<std::string> command = {"env", "-u", "XDG_CURRENT_DESKTOP", "-u", "DESKTOP_SESSION", "-u",
                                      "KDE_FULL_SESSION", "-u", "GNOME_DESKTOP_SESSION_ID", "-u", "BROWSER",
                                      "DBUS_SESSION_BUS_ADDRESS=" + bus_->address()};
  for (const auto& [key, value] : environmentOfTheHome()) command.push_back(key + "=" + value);
  command.insert(command.end(), {"xdg-open", "tavrin://x"});
  // What the copy xdg-open starts hands over, read on the bus: the running copy runs elsewhere.
  const auto watched = temp_ / "launches.txt";
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  g_subprocess_launcher_set_stdout_file_path(launcher, watched.c_str());
  GSubprocess* monitor = g_subprocess_launcher_spawn(launcher, nullptr, "dbus-monitor", "--address",
                                                     bus_->address().c_str(), nullptr);
  g_object_unref(launcher);
  ASSERT_NE(monitor, nullptr);
  auto recorded = [&] {
    std::ifstream in(watched);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The monitor is in place once it has seen its own name go.
  runUntil([&] { return recorded().find("member=NameLost") != std::string::npos; });
  auto opened = runBeside(command);
  // The copy it started handed the link over and ended; one that found no running copy would stay.
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_TRUE(first->running()) << first->standardError();
  runUntil([&] { return recorded().find("string \"tavrin://x\"") != std::string::npos; });
  const std::string calls = recorded();
  g_subprocess_force_exit(monitor);
  g_subprocess_wait(monitor, nullptr, nullptr);
  g_object_unref(monitor);
  const auto launch = calls.find("member=Launch");
  ASSERT_NE(launch, std::string::npos) << calls;
  EXPECT_NE(calls.find("string \"tavrin://x\"", launch), std::string::npos) << calls.substr(launch);
}

TEST_F(SingleInstance, ALaterLaunchWithoutArgumentsOnlyBringsTheWindowForward) {
  buildShell(true);
  openMain();
  auto later = launch({});
  EXPECT_EQ(endOf(*later), 0) << later->standardError();
  runUntil([&] { return requests_.size() >= 3; });
  pump(200);
  EXPECT_EQ(requests_, kForward);
  EXPECT_EQ(currentLinks(), std::nullopt);
}

TEST_F(SingleInstance, ACallOnTheBusFromOutsideActsAsALaterLaunch) {
  buildShell(true);
  openMain();
  auto answer = callLaunch("['tavrin', '--flag', 'tavrin://from/gdbus?q=1', 'https://not.ours/']");
  EXPECT_EQ(answer.status, 0) << answer.err;
  EXPECT_EQ(answer.out, "()\n");
  runUntil([&] { return currentLinks().has_value() && requests_.size() >= 6; });
  EXPECT_EQ(currentLinks(), (std::vector<std::string>{"tavrin://from/gdbus?q=1"}));
}

// The main thread reads of each argument only what a link may hold: an argument of 16 MiB is left out, the
// link after it opens, and the main loop allocates a small part of the argument meanwhile. (The bus closes
// a connection whose message is much larger.)
TEST_F(SingleInstance, AnArgumentFarPastALinksBoundIsNotCopiedOnTheMainThread) {
  constexpr size_t kLarge = size_t{16} << 20;
  buildShell(true);
  openMain();
  std::atomic<bool> answered{false};
  std::string failed;
  std::thread caller([&] {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        bus_->address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection != nullptr) {
      const std::string large = "tavrin://large/" + std::string(kLarge, 'a');
      GVariantBuilder line;
      g_variant_builder_init(&line, G_VARIANT_TYPE_STRING_ARRAY);
      for (const char* argument : {"tavrin", large.c_str(), "tavrin://after"}) {
        g_variant_builder_add(&line, "s", argument);
      }
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "app.tavrin.desktop.SingleInstance", "/app/tavrin/desktop/SingleInstance",
          "app.tavrin.desktop.SingleInstance", "Launch", g_variant_new("(ass)", &line, "/tmp"), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &error);
      if (reply != nullptr) g_variant_unref(reply);
      g_object_unref(connection);
    }
    if (error != nullptr) {
      failed = error->message;
      g_error_free(error);
    }
    answered = true;
  });
  size_t spent = 0;
  {
    tavrin::testing::AllocationScope counting;
    const size_t before = tavrin::testing::threadAllocatedBytes();
    runUntil([&] { return answered && (!failed.empty() || currentLinks().has_value()); });
    spent = tavrin::testing::threadAllocatedBytes() - before;
  }
  caller.join();
  EXPECT_EQ(failed, "");
  EXPECT_EQ(currentLinks(), (std::vector<std::string>{"tavrin://after"}));
  EXPECT_LT(spent, kLarge / 8);
}

TEST_F(SingleInstance, ASelfTestCopyRunsBesideANormalOneAndHandsNothingOver) {
  buildShell(true);
  openMain();
  auto own = temp_ / "selftest";
  auto selfTest = launch({"tavrin://x"}, {{"TAVRIN_DESKTOP_SELF_TEST", (own / "report.json").string()},
                                          {"XDG_DATA_HOME", (own / "data").string()},
                                          {"XDG_CONFIG_HOME", (own / "config").string()}});
  // Long enough for it to reach its window, where a later copy would long have ended.
  pump(4000);
  EXPECT_TRUE(selfTest->running()) << selfTest->standardError();
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(currentLinks(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(own / "data" / "applications"));
  EXPECT_FALSE(std::filesystem::exists(own / "config" / "mimeapps.list"));
  EXPECT_EQ(selfTest->standardError().find("runs alone"), std::string::npos) << selfTest->standardError();
}

TEST_F(SingleInstance, WithoutASessionBusACopyRunsAloneAndSaysSoOnce) {
  bus_.reset();
  ::testing::internal::CaptureStderr();
  buildShell(true);
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "no D-Bus session bus, so this copy runs alone: DBUS_SESSION_BUS_ADDRESS is not set and there is no "
                  "bus socket\n");
  openMain();
}

TEST_F(SingleInstance, AShowThatCannotBeDeliveredStopsTheChainWithOneLine) {
  buildShell(true);
  openMain();
  failShowWith_ = "the window manager is gone";
  ::testing::internal::CaptureStderr();
  shell::single_instance::focus(*app_);
  runUntil([&] { return !requests_.empty(); });
  pump(300);
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(requests_, (std::vector<std::string>{"show main"}));
  // The MIDI port watcher runs meanwhile, and on a machine without a sequencer ALSA writes its own lines.
  std::vector<std::string> ours;
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("could not", 0) == 0) ours.push_back(line);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"could not focus the running app: the window manager is gone"})) << said;
}

TEST_F(SingleInstance, WithoutAMainWindowBringingItForwardDoesNothing) {
  buildShell(true);
  shell::single_instance::on_launch(*app_, {"tavrin", "tavrin://early"}, "/");
  pump(300);
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(currentLinks(), (std::vector<std::string>{"tavrin://early"}));
}

TEST_F(SingleInstance, UnderAWindowManagerAMinimizedWindowIsShownUnminimizedAndActivated) {
  startWindowManager();
  buildShell(false);
  auto& main = openMain();
  runUntil([&] { return rootProperty("_NET_ACTIVE_WINDOW").find("window id") != std::string::npos; });
  gtk_window_iconify(GTK_WINDOW(main.window));
  runUntil([&] { return windowProperty(main.window, "_NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") != std::string::npos; });

  auto later = launch({});
  EXPECT_EQ(endOf(*later), 0) << later->standardError();
  char xid[32];
  std::snprintf(xid, sizeof xid, "0x%lx", xidOf(main.window));
  runUntil([&] {
    return windowProperty(main.window, "_NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") == std::string::npos &&
           rootProperty("_NET_ACTIVE_WINDOW").find(xid) != std::string::npos;
  });
  // GDK learns of it from its own events, which may come after the properties read above.
  runUntil([&] { return !std::get<bool>(app_->isMinimized("main")); });
}

}  // namespace
}  // namespace tavrin::session_test
