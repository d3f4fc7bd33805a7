// The shell under the steady load of peers that keep to the rules, for ten minutes (or the seconds given as
// the first argument): OSC datagrams and a TCP stream, network MIDI datagrams, later launches with a link
// and media-player presses, all at once, into the page's own channels and listeners. Prints what reached
// the page, each process's memory slope (least squares over the samples after the first fifth), and the
// main loop's longest stall (the most the main thread worked between two turns of a 10 ms tick).
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/shell/bench_shell_soak [SECONDS]
#include <gio/gio.h>
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "NetioSupport.h"
#include "PanelPage.h"
#include "Processes.h"
#include "Resident.h"
#include "session/support/SessionBus.h"
#include "webview/SingleInstance.h"

namespace tavrin::ui_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long seconds = 600;

// Rates a second: each peer spaces its messages evenly.
constexpr int kOscDatagrams = 2000;    // of 64 bytes
constexpr int kOscPackets = 1000;      // of 1 KiB, length-framed on one stream
constexpr int kMidiDatagrams = 2000;   // of 16 bytes
constexpr int kLaunches = 10;          // a link each
constexpr int kPresses = 10;           // PlayPause

// Runs in the page and returns the ports the peers send to; port 0 lets the system pick free ones.
// The counts live on `window` because a later script reads them, and `__keep` holds the channels
// so that they are not collected once this script ends. Datagrams are counted by frame, but the
// stream by bytes, less 24 for each frame, so its figure does not depend on how the stream was cut
// up.
const char* kOpen = R"(
  const ipc = await import('./ipc.js');
  await ipc.invoke('network_set', { feature: 'osc', enabled: true });
  await ipc.invoke('network_set', { feature: 'networkMidi', enabled: true });
  const seen = window.__soak = { osc: 0, tcp: 0, midi: 0, links: 0, keys: 0, other: 0 };
  const osc = new ipc.Channel((f) => { if (f[20] === 0) seen.osc++; else seen.other++; });
  const tcp = new ipc.Channel((f) => { if (f[20] === 1) seen.tcp += f.length - 24; });
  const midi = new ipc.Channel((f) => { seen.midi++; });
  window.__keep = [osc, tcp, midi];
  ipc.listen('deep-link-opened', ({ payload }) => { seen.links += payload.length; });
  ipc.listen('now-playing-command', ({ payload }) => { if (payload?.command === 'toggle') seen.keys++; });
  await ipc.invoke('now_playing_update', { title: 'Soak', isPlaying: true, seconds: 1 });
  const udp = await ipc.invoke('osc_open_udp_receiver', { port: 0, group: null, channel: osc });
  const listener = await ipc.invoke('osc_open_tcp_listener', { port: 0, channel: tcp });
  const session = await ipc.invoke('network_midi_open', { port: 0, channel: midi });
  return { udp: udp.port, tcp: listener.port, midi: session.port };
)";

// Calls `send(i)` `rate` times a second until `stop`; answers how many went.
template <class Send>
size_t paced(int rate, const std::atomic<bool>& stop, Send send) {
  const auto start = Clock::now();
  size_t sent = 0;
  while (!stop) {
    // The due time comes from the start and the count, not from the previous send, so small delays
    // do not add up: at 2,000 a second, message 3 is due 1,500 us after the start. A peer that has
    // fallen behind sends without sleeping until it has caught up.
    const auto due = start + std::chrono::microseconds(sent * 1'000'000 / static_cast<size_t>(rate));
    if (Clock::now() < due) {
      std::this_thread::sleep_until(due);
      continue;
    }
    // A failed send is not counted, and the same index is tried again on the next turn.
    if (send(sent)) sent++;
  }
  return sent;
}

// The first 12 bytes are the address "/soak" and an empty type tag string, each ended by zeros and
// padded to a multiple of four as OSC requires. The rest is filler up to `size`, which must be at
// least 12 to keep that head whole.
std::vector<uint8_t> oscPacket(size_t size) {
  std::vector<uint8_t> packet = {'/', 's', 'o', 'a', 'k', 0, 0, 0, ',', 0, 0, 0};
  packet.resize(size, 0x5a);
  return packet;
}

struct Sample {
  double minutes;
  long shellKb, webKb;
};

// KB a minute, by least squares.
double slope(const std::vector<Sample>& samples, long Sample::*field) {
  // For samples of 100, 110 and 120 KB at minutes 0, 1 and 2 the sums are n = 3, sx = 3, sy = 330,
  // sxx = 5 and sxy = 350, which gives (1050 - 990) / (15 - 9) = 10 KB a minute.
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& s : samples) {
    n++, sx += s.minutes, sy += static_cast<double>(s.*field);
    sxx += s.minutes * s.minutes, sxy += s.minutes * static_cast<double>(s.*field);
  }
  // The divisor is zero when there are no samples or just one; the slope is then given as 0.
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

// Five peer threads send while the main thread turns the shell's loop and samples memory; the
// threads are then joined and the figures printed. Apart from the check that the page returned its
// ports, the body reports numbers and sets no limits on them.
class Soak : public PanelPage {
 public:
  void TestBody() override {
    // The bus has to be there before the shell opens, and it outlives the peers, which connect to
    // it by the address in the environment.
    session_test::SessionBus bus(session_test::SessionBus::Services::Own);
    openShell();
    const Json ports = page(*main_, kOpen);
    ASSERT_TRUE(ports.is_object()) << ports.dump();
    const pid_t web = test::webProcessOf(getpid());
    const auto names = webview::singleInstanceBusNames(app_->config().identifier);

    std::atomic<bool> stop{false};
    // Each count is written by one peer thread and read only after the join, so plain integers are
    // enough; `stop` is shared while the threads run and is atomic.
    size_t oscSent = 0, tcpSent = 0, midiSent = 0, launchesSent = 0, pressesSent = 0;
    std::vector<std::thread> peers;
    peers.emplace_back([&] {
      netio_test::TestUdp peer;
      const auto datagram = oscPacket(64);
      oscSent = paced(kOscDatagrams, stop, [&](size_t) { return peer.send_to(ports["udp"].get<uint16_t>(), datagram); });
    });
    peers.emplace_back([&] {
      netio_test::TestUdp peer;
      const std::vector<uint8_t> datagram(16, 0x90);
      midiSent = paced(kMidiDatagrams, stop, [&](size_t) { return peer.send_to(ports["midi"].get<uint16_t>(), datagram); });
    });
    peers.emplace_back([&] {
      shell::player::Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const sockaddr_in at = netio_test::loopback(ports["tcp"].get<uint16_t>());
      if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return;
      auto framed = oscPacket(1024);
      // The prefix is the packet's length in network byte order, 00 00 04 00 for 1,024, and does
      // not count its own four bytes. Each send is therefore 1,028 bytes, the unit of tcpSent.
      const uint32_t length = htonl(static_cast<uint32_t>(framed.size()));
      framed.insert(framed.begin(), reinterpret_cast<const uint8_t*>(&length), reinterpret_cast<const uint8_t*>(&length) + 4);
      tcpSent = framed.size() * paced(kOscPackets, stop, [&](size_t) {
        // MSG_NOSIGNAL turns a closed connection into a failed send; without it SIGPIPE could end
        // the whole process, shell included.
        return ::send(client.get(), framed.data(), framed.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(framed.size());
      });
    });
    auto calls = [&](int rate, size_t& sent, auto make) {
      // `rate` and `make` are copied because `calls` returns while the thread is still running.
      // `sent` refers to a counter of TestBody, which joins the thread before that counter goes
      // away.
      peers.emplace_back([&, rate, make] {
        // Opens a connection of this thread's own, not the process-wide one that g_bus_get would
        // share with other code in this process.
        GDBusConnection* connection =
            g_dbus_connection_new_for_address_sync(g_getenv("DBUS_SESSION_BUS_ADDRESS"),
                                                   static_cast<GDBusConnectionFlags>(
                                                       G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
        if (connection == nullptr) return;
        sent = paced(rate, stop, [&](size_t i) {
          auto [name, path, interface, method, parameters] = make(i);
          // Waits for the reply, so a slow answer holds back this peer's next call. An error or
          // ten seconds without an answer gives null, and the call is not counted.
          GVariant* reply = g_dbus_connection_call_sync(connection, name.c_str(), path.c_str(), interface.c_str(),
                                                        method.c_str(), parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                        10000, nullptr, nullptr);
          if (reply) g_variant_unref(reply);
          return reply != nullptr;
        });
        g_object_unref(connection);
      });
    };
    using Call = std::tuple<std::string, std::string, std::string, std::string, GVariant*>;
    calls(kLaunches, launchesSent, [names](size_t i) {
      const std::string link = "tavrin://soak/" + std::to_string(i);
      const char* line[] = {"tavrin", link.c_str(), nullptr};
      // g_variant_new copies the strings, so `link` and `line` may go out of scope before the call
      // is made.
      return Call{names.name, names.path, names.interface, "Launch", g_variant_new("(^ass)", line, "/")};
    });
    calls(kPresses, pressesSent, [](size_t) {
      return Call{"org.mpris.MediaPlayer2.tavrin", "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player",
                  "PlayPause", nullptr};
    });

    // The loop's turns, and memory every five seconds.
    struct Probe {
      gint64 worked = 0, last = 0, stall = 0, gap = 0;
    } probe;
    // Both baselines are taken before the timer starts; from zero, the first tick would report all
    // the thread's earlier work as one stall.
    probe.worked = static_cast<gint64>(test::threadWorkedMicros());
    probe.last = g_get_monotonic_time();
    const guint tick = g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Probe*>(data);
          const gint64 now = g_get_monotonic_time(), worked = static_cast<gint64>(test::threadWorkedMicros());
          // Work is measured apart from clock time: if the thread's worked time goes from 100,000
          // to 112,500 us between two ticks, the stall is 12.5 ms, however long the thread also
          // waited. The gap includes that waiting.
          p->stall = std::max(p->stall, worked - p->worked);
          p->gap = std::max(p->gap, now - p->last);
          p->worked = worked, p->last = now;
          return G_SOURCE_CONTINUE;
        },
        &probe);
    std::vector<Sample> samples;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    auto nextSample = start;
    while (Clock::now() < end) {
      // May block, but the 10 ms tick wakes it, so the end time and the next sample are checked
      // even when nothing else happens.
      g_main_context_iteration(nullptr, TRUE);
      if (Clock::now() >= nextSample) {
        // Moves on from the planned time, not from now, so a late sample does not shift the later
        // ones.
        nextSample += 5s;
        const double minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60;
        samples.push_back({minutes, static_cast<long>(test::residentBytes(getpid()) / 1024),
                           static_cast<long>(test::residentBytes(web) / 1024)});
      }
    }
    stop = true;
    // A peer looks at `stop` only between sends, so the join waits for a call still in flight.
    for (auto& peer : peers) peer.join();
    // Removed before the loop turns again, so the time spent joining is not taken for a gap.
    g_source_remove(tick);
    // Gives messages already sent three seconds to reach the page before its counts are read.
    const auto settle = Clock::now() + 3s;
    while (Clock::now() < settle) g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(5ms);
    const Json seen = page(*main_, "return window.__soak;");

    // Ten minutes give about 120 samples, of which the first 24 are dropped, so growth during
    // warm-up does not tilt the slope. The megabyte ranges printed below still cover the whole
    // run.
    std::vector<Sample> steady(samples.begin() + static_cast<long>(samples.size() / 5), samples.end());
    // A page that cannot answer any more still leaves the memory and the stalls to tell.
    if (seen.is_object()) {
      std::printf("soak: %ld s; at the page: OSC datagrams %s of %zu, OSC stream bytes %s of %zu, network MIDI %s of "
                  "%zu, links %s of %zu, toggles %s of %zu\n",
                  seconds, seen["osc"].dump().c_str(), oscSent, seen["tcp"].dump().c_str(), tcpSent,
                  seen["midi"].dump().c_str(), midiSent, seen["links"].dump().c_str(), launchesSent,
                  seen["keys"].dump().c_str(), pressesSent);
    } else {
      std::printf("soak: %ld s; the page's counts could not be read (sent: OSC datagrams %zu, OSC stream bytes %zu, "
                  "network MIDI %zu, links %zu, toggles %zu)\n",
                  seconds, oscSent, tcpSent, midiSent, launchesSent, pressesSent);
    }
    std::printf("soak: the shell's memory %+.0f KB a minute (%ld MB to %ld MB)\n", slope(steady, &Sample::shellKb),
                samples.front().shellKb / 1024, samples.back().shellKb / 1024);
    std::printf("soak: the web process's memory %+.0f KB a minute (%ld MB to %ld MB)\n", slope(steady, &Sample::webKb),
                samples.front().webKb / 1024, samples.back().webKb / 1024);
    // Signal 0 delivers nothing and only tests whether the process exists.
    if (::kill(web, 0) != 0) std::printf("soak: the web process %d ended during the run\n", static_cast<int>(web));
    std::printf("soak: the main loop's longest stall %.1f ms (its longest gap by the clock %.1f ms)\n",
                probe.stall / 1000.0, probe.gap / 1000.0);
  }

};

}  // namespace
}  // namespace tavrin::ui_test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has already taken its own flags out of argv, so the first argument left is the
  // duration. Text that is not a number reads as 0 and is raised to 10, which leaves time for two
  // samples, the fewest that give a slope.
  if (argc > 1) tavrin::ui_test::seconds = std::max(10L, std::atol(argv[1]));
  testing::RegisterTest("Soak", "Peers", nullptr, nullptr, __FILE__, __LINE__,
                        []() -> testing::Test* { return new tavrin::ui_test::Soak(); });
  return RUN_ALL_TESTS();
}
