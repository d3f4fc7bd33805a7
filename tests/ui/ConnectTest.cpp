// The application's window on Xvfb, driven through the page's connection panels, with an independent program
// on the other end of each: liblo's oscsend and oscdump for OSC, playerctl for the media controls, GTK's file
// chooser for a granted folder, gdbus and gio for links handed to the running copy.
#include <dlfcn.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestPaths.h"
#include "PanelPage.h"
#include "support/SessionBus.h"
#include "context/Context.h"
#include "context/WebAssets.h"
#include "lib.h"
#include "ndi/runtime.h"
#include "window.h"

namespace tavrin::uiconn_test {
namespace {

using shell_test::Json;

bool onPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A UDP port nobody holds right now: bound, read back and let go.
uint16_t freeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The file chooser on the screen, if one is shown.
GtkFileChooser* shownChooser() {
  GList* windows = gtk_window_list_toplevels();
  GtkFileChooser* found = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data))) {
      found = GTK_FILE_CHOOSER(item->data);
    }
  }
  g_list_free(windows);
  return found;
}

// A program beside the test whose standard output the test reads.
class Peer {
 public:
  explicit Peer(std::vector<std::string> argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      std::vector<char*> args;
      for (auto& arg : argv) args.push_back(arg.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Whether `text` is read within `patienceMs`; the main loop keeps running meanwhile. Output read once the
  // time is up is kept for the next wait but does not count for this one: under load one main-loop iteration
  // can run well past the deadline, and what came during it may have come after the deadline.
  bool waitFor(const std::string& text, int patienceMs) {
    const gint64 giveUp = g_get_monotonic_time() + patienceMs * 1000;
    char buffer[4096];
    for (;;) {
      const bool late = g_get_monotonic_time() > giveUp;
      ssize_t n;
      while ((n = ::read(out_, buffer, sizeof buffer)) > 0) output_.append(buffer, static_cast<size_t>(n));
      if (output_.find(text) != std::string::npos) return !late;
      if (late) return false;
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(5000);
    }
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

class UiConnect : public ui_test::PanelPage {
 protected:
  void SetUp() override {
    PanelPage::SetUp();
    setenv("TAVRIN_DESKTOP_PLAYER_NULL_AUDIO", "1", 1);
  }

  void turnOscOn() {
    choose("osc-switch", true);
    ASSERT_EQ(when(textOf("osc-switch-state") + " === 'on'", textOf("osc-switch-state")), Json("on"));
  }

  // Opens the page's UDP receive port; the port it shows.
  int openOscReceiver() {
    click("osc-recv-open");
    const std::string state = showing("osc-recv-state", "listening");
    EXPECT_NE(state.find("listening on UDP port "), std::string::npos) << state;
    return page(*main_, "return Number(document.getElementById('osc-recv-state').dataset.port);").get<int>();
  }

  void startPlayer() {
    click("start");
    ASSERT_EQ(when(textOf("player-state") + " === 'running'", textOf("player-state")), Json("running"));
  }

  void loadProject(const std::string& json) {
    choose("project", json);
    click("load");
  }
};

// What a command prints once it prints something that starts with `wanted` (or after 20 s), the main loop
// running meanwhile.
std::string printsEventually(const std::string& command, const std::string& wanted) {
  std::string out;
  const gint64 giveUp = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  while (g_get_monotonic_time() < giveUp) {
    out = session_test::commandOutput(command + " 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    if (out.rfind(wanted, 0) == 0) break;
    for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
    g_usleep(50000);
  }
  return out;
}

TEST_F(UiConnect, OscsendToThePagesPortShowsInItsLogWithItsValues) {
  if (!onPath("oscsend")) GTEST_SKIP() << "liblo-tools is not installed";
  openShell();
  turnOscOn();
  const int port = openOscReceiver();
  ASSERT_GT(port, 0);
  const std::string command = "oscsend 127.0.0.1 " + std::to_string(port) + " /tavrin/hello ifsT 42 2.5 'two words'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string wanted = "UDP in: /tavrin/hello ,ifsT 42 2.5 \"two words\" true";
  const std::string log = showing("osc-log", wanted);
  EXPECT_NE(log.find(wanted), std::string::npos) << log;

  // Closed, the port no longer takes anything: a later send is not logged.
  click("osc-recv-open");
  EXPECT_EQ(showing("osc-recv-state", "closed"), "closed");
  ASSERT_EQ(std::system(("oscsend 127.0.0.1 " + std::to_string(port) + " /tavrin/late i 1").c_str()), 0);
  g_usleep(300000);
  EXPECT_EQ(page(*main_, "return " + textOf("osc-log") + ".includes('/tavrin/late');"), Json(false));
}

TEST_F(UiConnect, ThePagesSendsReachOscdumpNowAndAfterTheirDelay) {
  if (!onPath("oscdump") || !onPath("oscsend")) GTEST_SKIP() << "liblo-tools is not installed";
  const uint16_t port = freeUdpPort();
  Peer dump({"oscdump", "-L", std::to_string(port)});
  // oscdump is listening once it prints what another program sent it.
  const std::string ready = "oscsend 127.0.0.1 " + std::to_string(port) + " /ready >/dev/null 2>&1";
  bool listening = false;
  for (int i = 0; i < 100 && !listening; ++i) {
    ASSERT_EQ(std::system(ready.c_str()), 0);
    listening = dump.waitFor("/ready", 100);
  }
  ASSERT_TRUE(listening) << dump.output();

  openShell();
  turnOscOn();
  choose("osc-send-port", std::to_string(port));
  choose("osc-send-address", "/tavrin/now");
  choose("osc-send-args", "7 -1.25 \"a b\" word");
  click("osc-send");
  EXPECT_EQ(showing("osc-send-state", "sent"), "sent: /tavrin/now ,ifss 7 -1.25 \"a b\" \"word\"");
  EXPECT_TRUE(dump.waitFor("/tavrin/now ifss 7 -1.250000 \"a b\" \"word\"", 5000)) << dump.output() << "\npage loads: " << finishedLoads_["main"] << "\n" << page(*main_, "return " + textOf("osc-log") + ";").get<std::string>();

  // A send 800 ms ahead arrives no sooner than that, counted from the click: under load the page may take
  // a good part of the delay to say it queued the send.
  choose("osc-send-address", "/tavrin/later");
  choose("osc-send-args", "3");
  choose("osc-send-delay", "800");
  const gint64 clicked = g_get_monotonic_time();
  click("osc-send");
  EXPECT_EQ(showing("osc-send-state", "queued"), "queued for 800 ms from now: /tavrin/later ,i 3");
  const int quietMs = 600 - int((g_get_monotonic_time() - clicked) / 1000);
  if (quietMs > 0) {
    EXPECT_FALSE(dump.waitFor("/tavrin/later", quietMs)) << dump.output();
  }
  EXPECT_TRUE(dump.waitFor("/tavrin/later i 3", 5000)) << dump.output();
  EXPECT_GE(g_get_monotonic_time() - clicked, 750 * 1000) << "the send came before its delay";
}

TEST_F(UiConnect, OscRefusalsAreShownInWords) {
  openShell();
  // Off, the shell refuses to open a port and the page says why.
  click("osc-recv-open");
  EXPECT_EQ(showing("osc-recv-state", "could not"),
            "could not open: osc is off: turn it on in Settings to use the local network");
  turnOscOn();
  struct Case {
    const char* address;
    const char* port;
    const char* says;
  };
  for (const Case& bad : {Case{"/x", "0", "a target needs a host and a port from 1 to 65535"},
                          Case{"no-slash", "9", "an OSC address starts with \"/\": no-slash"}}) {
    page(*main_, "document.getElementById('osc-send-state').textContent = ''; return null;");
    choose("osc-send-address", bad.address);
    choose("osc-send-port", bad.port);
    click("osc-send");
    EXPECT_EQ(showing("osc-send-state", bad.says), bad.says);
  }
  // A port another socket holds is refused by the system, in its words.
  const int port = openOscReceiver();
  page(*main_, "document.getElementById('osc-recv-state').dataset.port = ''; return null;");
  const Json second = page(*main_, R"(
    const { Channel, invoke } = await import('./ipc.js');
    const channel = new Channel();
    try { await invoke('osc_open_udp_receiver', { port: )" + std::to_string(port) + R"(, group: null, channel }); return 'opened'; }
    catch (error) { return error.code; } finally { channel.close(); })");
  EXPECT_EQ(second, Json("addressInUse"));
}

TEST_F(UiConnect, PlayerctlSeesTheProjectsTitleAndItsCommandsReachThePlayer) {
  if (!onPath("playerctl")) GTEST_SKIP() << "playerctl is not installed";
  session_test::SessionBus bus(session_test::SessionBus::Services::Own);
  openShell();
  startPlayer();
  loadProject(R"({"name": "walk", "title": "Night Walk", "background": [200, 100, 50, 255]})");
  EXPECT_EQ(showing("np-entry", "showing"), "showing \"Night Walk\", playing");
  EXPECT_EQ(printsEventually("playerctl metadata xesam:title", "Night Walk"), "Night Walk");
  EXPECT_EQ(printsEventually("playerctl status", "Playing"), "Playing");
  // The artwork is the project's background colour.
  const std::string art = printsEventually("playerctl metadata mpris:artUrl", "file://");
  ASSERT_EQ(art.rfind("file://", 0), 0u) << art;
  GError* error = nullptr;
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(art.substr(7).c_str(), &error);
  ASSERT_NE(picture, nullptr) << error->message;
  const guchar* pixel = gdk_pixbuf_read_pixels(picture) + 5 * gdk_pixbuf_get_rowstride(picture) + 5 * gdk_pixbuf_get_n_channels(picture);
  EXPECT_EQ((std::vector<int>{pixel[0], pixel[1], pixel[2]}), (std::vector<int>{200, 100, 50}));
  g_object_unref(picture);

  // From outside, each command changes what the page and the entry show.
  struct Case {
    const char* command;
    const char* word;
    const char* state;
    const char* status;
  };
  for (const Case& step : {Case{"play-pause", "toggle", "paused", "Paused"}, Case{"play", "play", "playing", "Playing"},
                           Case{"pause", "pause", "paused", "Paused"}, Case{"previous", "restart", "playing", "Playing"},
                           // Stop takes the entry off the desktop's media controls.
                           Case{"stop", "stop", "stopped", "No players found"}}) {
    page(*main_, "document.getElementById('np-command').textContent = ''; return null;");
    ASSERT_EQ(std::system(("playerctl " + std::string(step.command)).c_str()), 0) << step.command;
    EXPECT_EQ(when(textOf("np-command") + " !== ''", textOf("np-command")), Json(step.word)) << step.command;
    EXPECT_EQ(when(textOf("np-state") + " === '" + step.state + "'", textOf("np-state")), Json(step.state))
        << step.command;
    EXPECT_EQ(printsEventually("playerctl status", step.status), step.status) << step.command;
  }
  // Restart and stop put the position back at the start.
  EXPECT_EQ(page(*main_, "return " + textOf("np-position") + ";"), Json("0.0"));
}

TEST_F(UiConnect, WithoutASequencerOrAnNdiRuntimeThePageSaysSo) {
  // An ALSA configuration that names no sequencer: opening one fails as it does without /dev/snd/seq.
  const auto alsa = temp_ / "alsa.conf";
  std::ofstream(alsa) << "# no sequencer here\n";
  setenv("ALSA_CONFIG_PATH", alsa.c_str(), 1);
  // The runtime's folder is empty, and the system's search must find none either.
  std::filesystem::create_directories(temp_ / "ndi");
  setenv("NDI_RUNTIME_DIR_V6", (temp_ / "ndi").c_str(), 1);
  if (void* runtime = dlopen(shell::ndi::runtime::kLibraryName, RTLD_LAZY)) {
    dlclose(runtime);
    GTEST_SKIP() << "this machine has an NDI runtime";
  }
  openShell();
  EXPECT_EQ(showing("midi-status", "MIDI"), "MIDI support could not be initialized");
  EXPECT_EQ(showing("ndi-status", "off"), "off (turn NDI on to look for the runtime)");
  choose("ndi-switch", true);
  EXPECT_EQ(showing("ndi-status", "missing"), "missing: no NDI runtime is installed");
  // Refreshing again still says why the lists are empty.
  page(*main_, "document.getElementById('midi-status').textContent = ''; return null;");
  click("midi-refresh");
  EXPECT_EQ(showing("midi-status", "MIDI"), "MIDI support could not be initialized");
  EXPECT_EQ(page(*main_, "return document.querySelectorAll('#midi-inputs li, #midi-outputs li').length;"), Json(0));
  unsetenv("ALSA_CONFIG_PATH");
  unsetenv("NDI_RUNTIME_DIR_V6");
}

TEST_F(UiConnect, ThePageReadsAndWritesInTheFolderItWasGrantedAndIsRefusedOutside) {
  const auto granted = temp_ / "granted";
  std::filesystem::create_directories(granted / "inner");
  std::ofstream(granted / "note.txt") << "hello";
  std::ofstream(temp_ / "secret.txt") << "not for the page";
  openShell();

  // The person picks the folder in the chooser.
  click("files-open");
  GtkFileChooser* chooser = nullptr;
  runUntil([&] { return (chooser = shownChooser()) != nullptr; });
  ASSERT_TRUE(gtk_file_chooser_set_filename(chooser, granted.c_str()));
  runUntil([&] {
    gchar* name = gtk_file_chooser_get_filename(chooser);
    const bool ready = name != nullptr && granted == name;
    g_free(name);
    return ready;
  });
  // The chooser holds back a click that comes before its own queries of the folder are done.
  while (shownChooser() == chooser) {
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    for (int i = 0; i < 100 && shownChooser() == chooser; ++i) {
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(1000);
    }
  }
  EXPECT_EQ(showing("files-grants", "granted"), granted.string() + " (and everything in it)");
  EXPECT_EQ(when("document.querySelectorAll('#files-list li').length === 2",
                 "[...document.querySelectorAll('#files-list li')].map((li) => li.textContent)"),
            Json::parse(R"(["inner/", "note.txt"])"));

  // A listed file takes the keyboard's focus, as a person tabs to it.
  EXPECT_EQ(page(*main_, "const entry = document.querySelector('#files-list .files-entry'); entry.focus(); "
                         "return document.activeElement === entry;"),
            Json(true));
  page(*main_, "document.querySelector('#files-list .files-entry').click(); return null;");
  EXPECT_EQ(showing("files-state", "read"), "read 5 bytes from " + (granted / "note.txt").string());
  EXPECT_EQ(page(*main_, "return document.getElementById('files-text').value;"), Json("hello"));

  choose("files-path", (granted / "new.txt").string());
  choose("files-text", "written by the page");
  click("files-write");
  EXPECT_EQ(showing("files-state", "wrote"), "wrote 19 bytes to " + (granted / "new.txt").string());
  std::ifstream written(granted / "new.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "written by the page");

  // Outside the grant, reading and writing are refused and the page says why; the file is untouched.
  const std::string secret = (temp_ / "secret.txt").string();
  choose("files-path", secret);
  click("files-read");
  EXPECT_EQ(showing("files-state", "could not"), "could not read " + secret + ": forbidden path: " + secret);
  click("files-write");
  EXPECT_EQ(showing("files-state", "could not write"), "could not write " + secret + ": forbidden path: " + secret);
  std::ifstream kept(secret);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not for the page");
}

TEST_F(UiConnect, ALinkHandedToTheRunningCopyByALaterLaunchOrGioShowsInItsPage) {
  if (!onPath("gdbus")) GTEST_SKIP() << "gdbus is not installed";
  session_test::SessionBus bus(session_test::SessionBus::Services::Own);
  openShell();
  // What a later launch with a link does: it calls the running copy on the session bus and ends. The copy
  // takes its name on the bus shortly after its window opens; the call is made once, as a launch makes it.
  const std::string link = "tavrin://open/project?name=night%20walk";
  const std::string name = "app.tavrin.desktop.SingleInstance";
  bool owned = false;
  for (int attempt = 0; attempt < 100 && !owned; ++attempt) {
    Peer ask({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
              "--method", "org.freedesktop.DBus.NameHasOwner", name});
    owned = ask.waitFor("(true,)", 200);
  }
  ASSERT_TRUE(owned);
  Peer call({"gdbus", "call", "--session", "--dest", name, "--object-path", "/app/tavrin/desktop/SingleInstance",
             "--method", "app.tavrin.desktop.SingleInstance.Launch", "['tavrin', '" + link + "']", "/tmp"});
  call.waitFor("\n", 20000);
  const std::string said = call.output();
  ASSERT_EQ(said, "()\n");
  EXPECT_EQ(showing("links-list", link), link);
  // At a time of day as the rest of the page writes one: 24-hour, to the second.
  EXPECT_EQ(page(*main_, "return /^a link opened at [0-2][0-9]:[0-5][0-9]:[0-5][0-9]$/.test(" + textOf("links-state") + ");"),
            Json(true))
      << page(*main_, "return " + textOf("links-state") + ";");

  // gio finds the handler the copy registered. The entry names the program the copy runs in, here the test's
  // own, so it is pointed at the application's executable, as an installed copy's would be.
  if (!onPath("gio") || !onPath("xdg-mime")) GTEST_SKIP() << "gio or xdg-mime is not installed";
  const auto entry = temp_ / "data" / "applications" / "app.tavrin.desktop-handler.desktop";
  runUntil([&] {
    return session_test::commandOutput("xdg-mime query default x-scheme-handler/tavrin") ==
           "app.tavrin.desktop-handler.desktop\n";
  });
  std::ifstream in(entry);
  std::string text(std::istreambuf_iterator<char>(in), {});
  const size_t exec = text.find("\nExec=");
  ASSERT_NE(exec, std::string::npos) << text;
  text.replace(exec + 6, text.find('\n', exec + 1) - exec - 6, tavrin::test::testPath(TAVRIN_EXECUTABLE) + " %u");
  std::ofstream(entry) << text;
  const std::string second = "tavrin://open/from-gio";
  // The copy gio starts hands the link over and ends; the page shows it.
  Peer gio({"gio", "open", second});
  EXPECT_EQ(showing("links-list", second).rfind(second, 0), 0u);
}

TEST_F(UiConnect, AfterAReloadThePanelsShowWhatTheShellClosedAndAnOscPortOpensAgain) {
  if (!onPath("oscsend")) GTEST_SKIP() << "liblo-tools is not installed";
  openShell();
  startPlayer();
  turnOscOn();
  const int before = openOscReceiver();
  ASSERT_GT(before, 0);
  webkit_web_view_reload(main_->webview->view);
  waitForLoads("main", 2);
  waitForPanels();
  // The player goes on through a reload: the page takes it up again, its picture shown.
  EXPECT_EQ(when(textOf("player-state") + " === 'running'", textOf("player-state")), Json("running"));
  const Json view = when(textOf("view-status") + ".startsWith('View: 320 × 180')",
                         "[" + textOf("view-status") + ", " + textOf("display-error") + "]");
  EXPECT_EQ(view[0].get<std::string>().rfind("View: 320 × 180", 0), 0u) << view.dump();
  EXPECT_EQ(view[1], "") << view.dump();
  // The shell turned the switches off and closed the port; the page starts from there.
  EXPECT_EQ(when(textOf("osc-switch-state") + " === 'off'", textOf("osc-switch-state")), Json("off"));
  EXPECT_EQ(page(*main_, "return " + textOf("osc-recv-state") + ";"), Json("closed"));
  turnOscOn();
  choose("osc-recv-port", before);
  const int after = openOscReceiver();
  EXPECT_EQ(after, before);
  ASSERT_EQ(std::system(("oscsend 127.0.0.1 " + std::to_string(after) + " /tavrin/again i 5").c_str()), 0);
  EXPECT_NE(showing("osc-log", "/tavrin/again").find("UDP in: /tavrin/again ,i 5"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::uiconn_test
