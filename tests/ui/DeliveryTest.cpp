// Every listener of the shell against a peer that keeps to the rules (its rate, its sizes): every message
// the peer sends reaches the page, in order, and none is lost to a bound of the shell's. After a first round
// the peer sends N, then N more; the shell's memory after the second N is within a few MB of where it was
// after the first, so that what it costs does not grow with what it delivers. One row per listener; a listener added later
// gets its row here, named by its area ("osc.counts.…").
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "PanelPage.h"
#include "support/PrivateNetwork.h"
#include "Processes.h"
#include "Resident.h"
#include "TestPaths.h"
#include "input_limits.h"
#include "session/support/SessionBus.h"
#include "webview/SingleInstance.h"

extern char** environ;

namespace tavrin::ui_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the shell may grow by between N and 2N messages: the allocator's and the page's caches, not a copy
// of anything delivered.
constexpr long kGrowthKb = 4 * 1024;

struct Opened {
  Json page;
  webview::SingleInstanceBusNames launch;
};

// What a row's shell and peer need besides the display.
enum class Needs { Nothing, SessionBus, PrivateNetwork };

struct Row {
  const char* area;
  const char* name;
  Needs needs;
  // The body of an async function in the page: opens the listener, counts what it delivers in
  // window.__delivered (and anything out of order in window.__disorder), answers what the peer needs.
  std::string open;
  size_t n;  // messages per round
  // delivery_peer.py's arguments for a round of n messages, the first numbered `first`.
  std::function<std::vector<std::string>(const Opened&, size_t first)> peer;
  // What window.__delivered holds once `messages` were all delivered.
  std::function<double(size_t messages)> delivered = [](size_t messages) { return static_cast<double>(messages); };
};

std::string port(const Opened& opened) { return std::to_string(opened.page["port"].get<int>()); }

const std::string kCounters = "window.__delivered = 0; window.__disorder = 0; window.__other = 0;\n";

std::string openOsc(bool tcp) {
  return "const ipc = await import('./ipc.js');\n"
         "await ipc.invoke('network_set', { feature: 'osc', enabled: true });\n" +
         kCounters +
         (tcp ? "const channel = new ipc.Channel((f) => { if (f[20] === 1) window.__delivered += f.length - 24; });\n"
                "const opened = await ipc.invoke('osc_open_tcp_listener', { port: 0, channel });\n"
              : "const channel = new ipc.Channel((f) => { if (f[20] === 0) window.__delivered++; else window.__other++; });\n"
                "const opened = await ipc.invoke('osc_open_udp_receiver', { port: 0, group: null, channel });\n") +
         "window.__keep = channel;\nreturn { port: opened.port };";
}

const std::string kOpenNetworkMidi =
    "const ipc = await import('./ipc.js');\n"
    "await ipc.invoke('network_set', { feature: 'networkMidi', enabled: true });\n" +
    kCounters +
    "const channel = new ipc.Channel((f) => { if (f[11] === 0 && f.length > 16) window.__delivered++; else window.__other++; });\n"
    "const opened = await ipc.invoke('network_midi_open', { port: 0, channel });\n"
    "window.__keep = channel;\nreturn { port: opened.port };";

// Links are numbered by the peer ("tavrin://d/<n>/…"): each must come next.
const std::string kCountLinks =
    "const ipc = await import('./ipc.js');\n" + kCounters +
    "window.__next = 0;\n"
    "ipc.listen('deep-link-opened', ({ payload }) => {\n"
    "  for (const link of payload) {\n"
    "    const n = Number(/^tavrin:\\/\\/d\\/(\\d+)\\//.exec(link)?.[1]);\n"
    "    if (n !== window.__next) window.__disorder++;\n"
    "    window.__next = n + 1; window.__delivered++;\n"
    "  }\n"
    "});\n"
    "return {};";

const std::string kCountToggles =
    "const ipc = await import('./ipc.js');\n" + kCounters +
    "await ipc.invoke('now_playing_update', { title: 'Delivery', isPlaying: true, seconds: 1 });\n"
    "ipc.listen('now-playing-command', ({ payload }) => {\n"
    "  if (payload?.command === 'toggle') window.__delivered++; else window.__other++;\n"
    "});\n"
    "return {};";

// Services are counted once each, by name, however often they are reported again.
const std::string kCountServices =
    "const ipc = await import('./ipc.js');\n"
    "await ipc.invoke('network_set', { feature: 'networkMidi', enabled: true });\n" +
    kCounters +
    "const seen = new Set();\n"
    "ipc.listen('network-midi://services-changed', ({ payload }) => {\n"
    "  if (payload.kind !== 'found') return;\n"
    "  if (!payload.key.startsWith('Delivery ')) window.__other++;\n"
    "  else if (!seen.has(payload.key)) { seen.add(payload.key); window.__delivered++; }\n"
    "});\n"
    "await ipc.invoke('network_midi_browse', { on: true });\n"
    "return {};";

std::vector<std::string> launches(const Opened& o, size_t links, size_t size, size_t first, size_t count) {
  return {"launch", o.launch.name, o.launch.path, o.launch.interface, std::to_string(links), std::to_string(size),
          std::to_string(first), std::to_string(count)};
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      // Each a second's worth or less, within the 8 MiB a second a socket passes.
      {"osc", "UdpSmallDatagramsThreeThousandASecond", Needs::Nothing, openOsc(false), 3000,
       [](const Opened& o, size_t) { return std::vector<std::string>{"udp", port(o), "64", "3000", "3000"}; }},
      {"osc", "UdpLargeDatagramsAHundredASecond", Needs::Nothing, openOsc(false), 20,
       [](const Opened& o, size_t) { return std::vector<std::string>{"udp", port(o), "65000", "20", "100"}; }},
      {"osc", "TcpPacketsTwoThousandASecond", Needs::Nothing, openOsc(true), 2000,
       [](const Opened& o, size_t) { return std::vector<std::string>{"tcp", port(o), "1024", "2000", "2000"}; },
       [](size_t messages) { return static_cast<double>(messages * (4 + 1024)); }},
      {"networkmidi", "DatagramsThreeThousandASecond", Needs::Nothing, kOpenNetworkMidi, 3000,
       [](const Opened& o, size_t) { return std::vector<std::string>{"udp", port(o), "16", "3000", "3000"}; }},
      {"shell", "LaunchesInABurst", Needs::SessionBus, kCountLinks, 12,
       [](const Opened& o, size_t first) { return launches(o, 1, 64, first, 12); }},
      {"shell", "LaunchesOfSixtyFourLinks", Needs::SessionBus, kCountLinks, 4 * limits::kLaunchArguments,
       [](const Opened& o, size_t first) { return launches(o, limits::kLaunchArguments, 64, first, 4); }},
      {"shell", "ALaunchWithALinkOfAMebibyte", Needs::SessionBus, kCountLinks, 1,
       [](const Opened& o, size_t first) { return launches(o, 1, size_t{1} << 20, first, 1); }},
      {"nowplaying", "PlayPausePressesInABurst", Needs::SessionBus, kCountToggles, 20,
       [](const Opened&, size_t) { return std::vector<std::string>{"press", "PlayPause", "20"}; }},
      // One peer's services within the 64 a browse may know; each round's are withdrawn before the next.
      {"mdns", "FortyServicesFromOnePeer", Needs::PrivateNetwork, kCountServices, 40,
       [](const Opened&, size_t first) {
         return std::vector<std::string>{"mdns", "192.168.77.2", std::to_string(first), "40", "3"};
       }},
  };
  return table;
}

// delivery_peer.py as a process of its own (in in_namespaces.sh's peer namespace where the row needs it);
// true once it ended well.
bool runPeer(Needs needs, std::vector<std::string> args, const std::function<void()>& meanwhile) {
  std::vector<std::string> all = {"/usr/bin/python3", test::testPath(DELIVERY_PEER)};
  if (needs == Needs::PrivateNetwork) all.insert(all.begin(), {"ip", "netns", "exec", "mdpeer"});
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  const auto deadline = Clock::now() + 60s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    meanwhile();
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class Delivery : public PanelPage {
 public:
  explicit Delivery(const Row& row) : row_(row) {}

  void TestBody() override {
    if (row_.needs == Needs::PrivateNetwork && !inPrivateNetwork()) {
      return runInPrivateNetwork(test::testPath(NAMESPACES_SCRIPT));
    }
    std::unique_ptr<session_test::SessionBus> bus;
    if (row_.needs == Needs::SessionBus) bus = std::make_unique<session_test::SessionBus>(session_test::SessionBus::Services::Own);
    openShell();
    Opened opened{page(*main_, row_.open), webview::singleInstanceBusNames(app_->config().identifier)};
    ASSERT_TRUE(opened.page.is_object()) << opened.page.dump();

    // What the listener costs once in use (the page's compilers at work on its paths, caches filled) is not
    // the rounds': a first round warms it up.
    round(opened, 0);
    const long atN = round(opened, 1);
    const long at2N = round(opened, 2);
    std::printf("%s.counts.%s: %zu messages a round; the shell grew %ld KB from the first round to the second\n",
                row_.area, row_.name, row_.n, at2N - atN);
    EXPECT_EQ(page(*main_, "return window.__disorder;"), Json(0)) << "messages came out of order";
    EXPECT_LT(at2N - atN, kGrowthKb) << "the shell grows with what it delivers";
  }

 private:
  // One round of n messages; the shell's memory once they were all delivered (or the count fell short).
  long round(const Opened& opened, size_t index) {
    const size_t first = index * row_.n;
    const auto pump = [this] {
      const auto end = Clock::now() + 20ms;
      runUntil([&] { return Clock::now() >= end; });
    };
    EXPECT_TRUE(runPeer(row_.needs, row_.peer(opened, first), pump)) << "the peer failed";
    const double expected = row_.delivered(first + row_.n);
    const Json seen = when("window.__delivered >= " + Json(expected).dump(), "window.__delivered");
    // A little longer, so that nothing delivered past the count goes unseen.
    for (int i = 0; i < 10; ++i) pump();
    const Json after = page(*main_, "return window.__delivered;");
    EXPECT_EQ(after, seen) << "more arrived than was sent";
    EXPECT_EQ(seen.get<double>(), expected) << "round " << index + 1 << ": delivered of " << expected
                                            << " (other frames: " << page(*main_, "return window.__other;").dump()
                                            << ")";
    // What the allocator holds free is not held by the shell.
    ::malloc_trim(0);
    return static_cast<long>(test::residentBytes(getpid()) / 1024);
  }

  const Row& row_;
};

// Registered from the table: "<area>.counts.<name>".
const bool kRegistered = [] {
  for (const auto& row : rows()) {
    testing::RegisterTest((std::string(row.area) + ".counts").c_str(), row.name, nullptr, nullptr, __FILE__,
                          __LINE__, [&row]() -> testing::Test* { return new Delivery(row); });
  }
  return true;
}();

}  // namespace
}  // namespace tavrin::ui_test
