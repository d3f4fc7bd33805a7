// Every listener of the shell against a peer that sends at its bounds and past them, through the page's own
// panels: a flood from a process of its own, then one genuine input. Neither this process (the shell) nor
// the web process ends more than 20 MB above where it began (nor grows meanwhile by more than 64 MB, the web
// process 512 MB), the page answers within a second all along, and the genuine input is heard. One row per
// listener and bound; a listener added later gets its row here and its test with it, named by the row's
// area ("osc.bounds.…").
#include <gio/gio.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "NetioSupport.h"
#include "PanelPage.h"
#include "support/PrivateNetwork.h"
#include "Processes.h"
#include "Resident.h"
#include "TestPaths.h"
#include "ZeroconfPeer.h"
#include "session/support/SessionBus.h"
#include "input_limits.h"
#include "webview/SingleInstance.h"

extern char** environ;

namespace tavrin::ui_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr long kGrowthKb = 20 * 1024;
// Meanwhile the shell holds what waits for the page, this much at most.
constexpr long kPeakKb = 64 * 1024;
// And the web process the garbage of what its page ran until it is collected: a socket passes its page
// 8 MiB a second, whose frames (their text, their bytes, the packets read from them) reach a few hundred
// megabytes before they are; what the page keeps shows in the end, which kGrowthKb holds.
constexpr long kWebPeakKb = 512 * 1024;
constexpr auto kAnswerWithin = 1s;
// Lines the shell may write to standard error during a flood: a line per input would let any peer fill the
// desktop's journal.
constexpr size_t kStderrLines = 32;
constexpr auto kSettleWithin = 20s;

// What a row needs around the shell.
enum class Needs { Nothing, SessionBus, PrivateNetwork };

// What the flood and the genuine input are given: the shell's port, its single-instance names.
struct Opened {
  Json page;  // what the row's opening script answered
  webview::SingleInstanceBusNames launch;
};

struct Listener {
  const char* area;
  const char* name;
  Needs needs;
  // The body of an async function in the page: opens the listener through its panel and answers what the
  // flood needs ({"port": …}).
  std::string open;
  // listener_flood.py's arguments.
  std::function<std::vector<std::string>(const Opened&)> flood;
  // One input of the kind the listener is for, sent once the flood has ended.
  std::function<void(const Opened&)> genuine;
  // A page expression that holds once the genuine input was heard.
  std::string heard;
};

std::string port(const Opened& opened) { return std::to_string(opened.page["port"].get<int>()); }

// The page's own panels, opened as a person would; each answers once its state says so.
std::string waitText(const std::string& id, const std::string& start) {
  return "const until = Date.now() + 15000;\n"
         "while (!document.getElementById('" + id + "').textContent.startsWith('" + start +
         "') && Date.now() < until) await new Promise((r) => setTimeout(r, 20));\n";
}

std::string openOsc(const std::string& proto) {
  return "const ipc = await import('./ipc.js');\n"
         "await ipc.invoke('network_set', { feature: 'osc', enabled: true });\n"
         "const $ = (id) => document.getElementById(id);\n"
         "$('osc-recv-proto').value = '" + proto + "'; $('osc-recv-port').value = '0'; $('osc-recv-open').click();\n" +
         waitText("osc-recv-state", "listening") + "return { port: Number($('osc-recv-state').dataset.port) };";
}

const std::string kOpenNetworkMidi =
    "const ipc = await import('./ipc.js');\n"
    "await ipc.invoke('network_set', { feature: 'networkMidi', enabled: true });\n"
    "const $ = (id) => document.getElementById(id);\n"
    "$('netmidi-port').value = '0'; $('netmidi-open').click();\n" +
    waitText("netmidi-open-state", "open on port") + "return { port: Number($('netmidi-open-state').dataset.port) };";

const std::string kBrowse =
    "const ipc = await import('./ipc.js');\n"
    "await ipc.invoke('network_set', { feature: 'networkMidi', enabled: true });\n"
    "const box = document.getElementById('netmidi-browse');\n"
    "box.checked = true; box.dispatchEvent(new Event('change'));\n" +
    waitText("netmidi-browse-state", "looking") + "return {};";

// The media-player entry is on the bus from the first update.
const std::string kShowEntry =
    "const ipc = await import('./ipc.js');\n"
    "await ipc.invoke('now_playing_update', { title: 'Flood', isPlaying: true, seconds: 1 });\n"
    "return {};";

std::string logHas(const std::string& id, const std::string& text) {
  return "document.getElementById('" + id + "').textContent.includes(" + Json(text).dump() + ")";
}

std::vector<uint8_t> oscMessage(const std::string& address) {
  std::vector<uint8_t> bytes(address.begin(), address.end());
  bytes.resize((bytes.size() + 4) & ~size_t{3}, 0);
  bytes.insert(bytes.end(), {uint8_t{','}, 0, 0, 0});
  return bytes;
}

void sendUdp(const Opened& opened, const std::vector<uint8_t>& bytes) {
  netio_test::TestUdp peer;
  peer.send_to(static_cast<uint16_t>(opened.page["port"].get<int>()), bytes);
}

void sendOscStream(const Opened& opened, const std::string& address) {
  auto packet = oscMessage(address);
  std::vector<uint8_t> framed = {0, 0, 0, static_cast<uint8_t>(packet.size())};
  framed.insert(framed.end(), packet.begin(), packet.end());
  shell::player::Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in at = netio_test::loopback(static_cast<uint16_t>(opened.page["port"].get<int>()));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::send(client.get(), framed.data(), framed.size(), MSG_NOSIGNAL), static_cast<ssize_t>(framed.size()));
  ::shutdown(client.get(), SHUT_WR);
}

// One call on the session bus from a connection of this process; the reply is waited for with the main
// loop running, since the shell answers some calls there.
void callBus(const std::string& name, const std::string& path, const std::string& interface, const std::string& method,
             GVariant* parameters) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr) << error->message;
  struct Answer {
    bool done = false;
    std::string error;
  } answer;
  g_dbus_connection_call(
      bus, name.c_str(), path.c_str(), interface.c_str(), method.c_str(), parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
      10000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* answer = static_cast<Answer*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) g_variant_unref(reply);
        if (error) answer->error = error->message;
        g_clear_error(&error);
        answer->done = true;
      },
      &answer);
  while (!answer.done) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(answer.error, "") << method;
  g_object_unref(bus);
}

std::vector<std::string> launches(const Opened& opened, int count, int size) {
  return {"launch", opened.launch.name, opened.launch.path, opened.launch.interface, std::to_string(count),
          std::to_string(size)};
}

const std::vector<Listener>& listeners() {
  static const std::vector<Listener> rows = {
      {"osc", "UdpSmallDatagramsAsFastAsTheyGo", Needs::Nothing, openOsc("udp"),
       [](const Opened& o) { return std::vector<std::string>{"udp", port(o), "32", "8"}; },
       [](const Opened& o) { sendUdp(o, oscMessage("/genuine")); }, logHas("osc-log", "UDP in: /genuine")},
      {"osc", "UdpLargestDatagramsPastTheRate", Needs::Nothing, openOsc("udp"),
       [](const Opened& o) { return std::vector<std::string>{"udp", port(o), "65507", "5"}; },
       [](const Opened& o) { sendUdp(o, oscMessage("/genuine")); }, logHas("osc-log", "UDP in: /genuine")},
      {"osc", "TcpBundleOf20000Messages", Needs::Nothing, openOsc("tcp"),
       [](const Opened& o) { return std::vector<std::string>{"bundle", port(o), "20000"}; },
       [](const Opened& o) { sendOscStream(o, "/genuine"); }, logHas("osc-log", "TCP in: /genuine")},
      {"osc", "TcpLengthHeaderOfTwoGigabytes", Needs::Nothing, openOsc("tcp"),
       [](const Opened& o) { return std::vector<std::string>{"header", port(o), std::to_string(8 << 20)}; },
       [](const Opened& o) { sendOscStream(o, "/genuine"); }, logHas("osc-log", "TCP in: /genuine")},
      {"networkmidi", "LargestDatagramsAsFastAsTheyGo", Needs::Nothing, kOpenNetworkMidi,
       [](const Opened& o) { return std::vector<std::string>{"udp", port(o), "1400", "6"}; },
       [](const Opened& o) { sendUdp(o, {0xf0, 0x7d, 0x01, 0xf7}); }, logHas("netmidi-log", "f0 7d 01 f7")},
      {"networkmidi", "DatagramsPastTheLargest", Needs::Nothing, kOpenNetworkMidi,
       [](const Opened& o) { return std::vector<std::string>{"udp", port(o), "1401", "4"}; },
       [](const Opened& o) { sendUdp(o, {0xf0, 0x7d, 0x01, 0xf7}); }, logHas("netmidi-log", "f0 7d 01 f7")},
      {"mdns", "InventedInstancesFromOnePeer", Needs::PrivateNetwork, kBrowse,
       [](const Opened&) { return std::vector<std::string>{"invent", "20"}; },
       [](const Opened&) {}, logHas("netmidi-services", "Studio Synth at 192.168.77.2:5004")},
      {"links", "LaunchesWithLinksAtTheirBound", Needs::SessionBus, "return {};",
       [](const Opened& o) { return launches(o, 8, static_cast<int>(limits::kLinkBytes)); },
       [](const Opened& o) {
         callBus(o.launch.name, o.launch.path, o.launch.interface, "Launch",
                 g_variant_new("(^ass)", std::vector<const char*>{"tavrin", "tavrin://genuine/link", nullptr}.data(), "/"));
       },
       "document.querySelector('#links-list li')?.textContent === 'tavrin://genuine/link'"},
      {"links", "LaunchesWithLinksPastTheirBound", Needs::SessionBus, "return {};",
       [](const Opened& o) { return launches(o, 64, static_cast<int>(limits::kLinkBytes) + 1); },
       [](const Opened& o) {
         callBus(o.launch.name, o.launch.path, o.launch.interface, "Launch",
                 g_variant_new("(^ass)", std::vector<const char*>{"tavrin", "tavrin://genuine/link", nullptr}.data(), "/"));
       },
       "document.querySelector('#links-list li')?.textContent === 'tavrin://genuine/link'"},
      {"links", "OneLinkOfSixteenMegabytes", Needs::SessionBus, "return {};",
       [](const Opened& o) { return launches(o, 1, 16 << 20); },
       [](const Opened& o) {
         callBus(o.launch.name, o.launch.path, o.launch.interface, "Launch",
                 g_variant_new("(^ass)", std::vector<const char*>{"tavrin", "tavrin://genuine/link", nullptr}.data(), "/"));
       },
       "document.querySelector('#links-list li')?.textContent === 'tavrin://genuine/link'"},
      {"nowplaying", "PlayPausePressesFromAnotherClient", Needs::SessionBus, kShowEntry,
       [](const Opened&) { return std::vector<std::string>{"press", "2000", "PlayPause"}; },
       [](const Opened&) {
         callBus("org.mpris.MediaPlayer2.tavrin", "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player",
                 "Previous", nullptr);
       },
       logHas("np-command", "restart")},
  };
  return rows;
}

// This process's standard error, sent to a file of its own until end(), which counts its lines and shows them.
class StderrLines {
 public:
  StderrLines() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    std::fflush(stderr);
    if (file_ && saved_ >= 0) ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrLines() { end(); }
  size_t end() {
    if (saved_ < 0) return lines_;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    if (!file_) return lines_;
    std::rewind(file_);
    std::string shown;
    for (int c; (c = std::fgetc(file_)) != EOF;) {
      if (c == '\n') lines_++;
      if (shown.size() < 4096) shown.push_back(static_cast<char>(c));
    }
    std::fclose(file_);
    file_ = nullptr;
    std::fputs(shown.c_str(), stderr);
    return lines_;
  }

 private:
  std::FILE* file_;
  int saved_;
  size_t lines_ = 0;
};

// listener_flood.py as a process of its own, in the peer network when asked.
class Flood {
 public:
  Flood(std::vector<std::string> args, bool inPeerNetwork) {
    std::vector<std::string> all;
    if (inPeerNetwork) all = {"ip", "netns", "exec", "mdpeer"};
    all.push_back("/usr/bin/python3");
    all.push_back(test::testPath(FLOOD_SCRIPT));
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Flood() {
    if (pid_ > 0 && !ended()) ::kill(pid_, SIGKILL), ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }
  bool ended() {
    if (pid_ <= 0 || done_) return true;
    done_ = ::waitpid(pid_, &status_, WNOHANG) == pid_;
    return done_;
  }
  bool succeeded() const { return done_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = 0;
};

class ListenerBounds : public PanelPage {
 public:
  explicit ListenerBounds(const Listener& row) : row_(row) {}

  void TestBody() override {
    if (row_.needs == Needs::PrivateNetwork && !inPrivateNetwork()) {
      return runInPrivateNetwork(test::testPath(NAMESPACES_SCRIPT));
    }
    std::unique_ptr<session_test::SessionBus> bus;
    if (row_.needs == Needs::SessionBus) bus = std::make_unique<session_test::SessionBus>(session_test::SessionBus::Services::Own);
    openShell();
    Opened opened{page(*main_, row_.open), webview::singleInstanceBusNames(app_->config().identifier)};
    ASSERT_TRUE(opened.page.is_object()) << opened.page.dump();
    const pid_t web = test::webProcessOf(getpid());
    ASSERT_GT(web, 0) << "no web process found";
    // What the listener costs once in use (the page's compilers at work on its paths, caches filled) is not
    // the flood's: a first flood warms it up, and the second is measured.
    runFlood(opened);
    pump(2s);
    const long shellBefore = residentKb(getpid()), webBefore = residentKb(web);
    long shellMost = shellBefore, webMost = webBefore;
    Clock::duration slowest{};

    StderrLines told;
    {
      Flood flood(row_.flood(opened), row_.needs == Needs::PrivateNetwork);
      ASSERT_TRUE(flood.started());
      const auto deadline = Clock::now() + 90s;
      while (!flood.ended() && Clock::now() < deadline) {
        slowest = std::max(slowest, answerTime());
        shellMost = std::max(shellMost, residentKb(getpid()));
        webMost = std::max(webMost, residentKb(web));
        pump(100ms);
      }
      ASSERT_TRUE(flood.ended()) << "the flood did not end in 90 s";
      EXPECT_TRUE(flood.succeeded()) << "the flood failed";
    }
    const size_t toldLines = told.end();
    EXPECT_LE(toldLines, kStderrLines) << "the shell wrote " << toldLines << " lines to standard error during the flood";
    std::optional<mdns_test::ZeroconfPeer> synth;
    if (row_.needs == Needs::PrivateNetwork) {
      synth.emplace(std::vector<std::string>{"serve", "192.168.77.2", "Studio Synth", "5004", "studio-synth.local."});
      ASSERT_TRUE(synth->waitFor("registered"));
    }
    // Past the receive windows the flood filled.
    pump(1100ms);
    row_.genuine(opened);
    const bool heard = when(row_.heard, row_.heard) == Json(true);
    for (int i = 0; i < 5; ++i) {
      slowest = std::max(slowest, answerTime());
      pump(300ms);
    }
    // Garbage of what the page ran is collected, and its memory given back, a little later.
    const auto settling = Clock::now();
    while (Clock::now() - settling < kSettleWithin &&
           (residentKb(getpid()) - shellBefore >= kGrowthKb || residentKb(web) - webBefore >= kGrowthKb)) {
      pump(250ms);
    }
    const auto settled = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - settling).count();
    const long shellAfter = residentKb(getpid()), webAfter = residentKb(web);
    shellMost = std::max(shellMost, shellAfter);
    webMost = std::max(webMost, webAfter);

    const auto slowestMs = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
    std::printf("%s.%s: the shell grew %ld KB at most and ended %ld KB from where it began, the web process %ld KB "
                "and %ld KB (after %lld ms); the page took %lld ms at most to answer\n",
                row_.area, row_.name, shellMost - shellBefore, shellAfter - shellBefore, webMost - webBefore,
                webAfter - webBefore, static_cast<long long>(settled), static_cast<long long>(slowestMs));
    EXPECT_TRUE(heard) << "the genuine input after the flood was not heard";
    EXPECT_LT(shellAfter - shellBefore, kGrowthKb) << "the shell";
    EXPECT_LT(webAfter - webBefore, kGrowthKb) << "the web process";
    EXPECT_LT(shellMost - shellBefore, kPeakKb) << "the shell, meanwhile";
    EXPECT_LT(webMost - webBefore, kWebPeakKb) << "the web process, meanwhile";
    EXPECT_LT(slowest, kAnswerWithin) << "the page took " << slowestMs << " ms to answer";
  }

 private:
  void runFlood(const Opened& opened) {
    std::vector<std::string> args = row_.flood(opened);
    // A datagram flood warms up within a second; the measured one keeps its length.
    if (args.front() == "udp") args.back() = "1";
    Flood flood(args, row_.needs == Needs::PrivateNetwork);
    ASSERT_TRUE(flood.started());
    const auto deadline = Clock::now() + 90s;
    while (!flood.ended() && Clock::now() < deadline) pump(100ms);
    ASSERT_TRUE(flood.ended()) << "the warming flood did not end in 90 s";
  }

  static long residentKb(pid_t pid) { return static_cast<long>(test::residentBytes(pid) / 1024); }

  // How long the page takes to run a script and answer.
  Clock::duration answerTime() {
    const auto asked = Clock::now();
    page(*main_, "return 1;");
    return Clock::now() - asked;
  }

  void pump(Clock::duration how_long) {
    const auto end = Clock::now() + how_long;
    runUntil([&] { return Clock::now() >= end; });
  }

  const Listener& row_;
};

// Registered from the table: "<area>.bounds.<name>".
const bool kRegistered = [] {
  for (const auto& row : listeners()) {
    testing::RegisterTest((std::string(row.area) + ".bounds").c_str(), row.name, nullptr, nullptr, __FILE__, __LINE__,
                          [&row]() -> testing::Test* { return new ListenerBounds(row); });
  }
  return true;
}();

}  // namespace
}  // namespace tavrin::ui_test
