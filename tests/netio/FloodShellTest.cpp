// The assembled shell with its real page: the page's thread stalls for 30 s while peers send to its OSC
// and network MIDI sockets as fast as they can. Neither this process nor the web process grows by much,
// the page is told how much it missed, and what comes after arrives in order.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "NetioSupport.h"
#include "Processes.h"
#include "Resident.h"
#include "ShellFixture.h"

namespace tavrin::shell_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kFlood = 30s;
// The page's own first seconds of spinning (its compilers at work) are not the flood's.
constexpr auto kSettle = 3s;
constexpr long kGrowthKb = 20 * 1024;

long residentKb(pid_t pid) { return static_cast<long>(test::residentBytes(pid) / 1024); }

class FloodShell : public ShellFixture {
 protected:
  // Waits while the shell's main thread goes on: it takes the page's answers and sends the next frames.
  void pump(std::chrono::milliseconds how_long) {
    const auto end = Clock::now() + how_long;
    runUntil([&] { return Clock::now() >= end; });
  }
};

// What the page keeps of what it hears: the last datagrams' texts and the counts it was told.
constexpr const char* kOpen = R"(
  const ipc = await import('./ipc.js');
  await ipc.invoke('network_set', { feature: 'osc', enabled: true });
  await ipc.invoke('network_set', { feature: 'networkMidi', enabled: true });
  const seen = window.__flood = { osc: [], oscDropped: 0, tcpBytes: 0, tcpEnded: false, midi: [], midiDropped: 0 };
  const text = (bytes) => new TextDecoder().decode(bytes);
  const keep = (list, item) => { list.push(item); if (list.length > 20) list.shift(); };
  const osc = new ipc.Channel((f) => {
    if (f[20] === 3) seen.oscDropped = ((f[16] << 24) | (f[17] << 16) | (f[18] << 8) | f[19]) >>> 0;
    if (f[20] === 0) keep(seen.osc, text(f.subarray(24)));
  });
  const tcp = new ipc.Channel((f) => {
    if (f[20] === 1) seen.tcpBytes += f.length - 24;
    if (f[20] === 2) seen.tcpEnded = true;
  });
  const midi = new ipc.Channel((f) => {
    if (f[11] === 1) seen.midiDropped++;  // no such frame: a datagram's byte 11 is always 0
    else keep(seen.midi, text(f.subarray(16)));
  });
  const udp = await ipc.invoke('osc_open_udp_receiver', { port: 0, group: null, channel: osc });
  const listener = await ipc.invoke('osc_open_tcp_listener', { port: 0, channel: tcp });
  const session = await ipc.invoke('network_midi_open', { port: 0, channel: midi });
  return { udp: udp.port, tcp: listener.port, midi: session.port };
)";

TEST_F(FloodShell, AStalledPageCostsNeitherProcessAndHearsWhatItMissed) {
  auto& main = openShell();
  auto ports = page(main, kOpen);
  ASSERT_TRUE(ports.is_object()) << ports.dump();
  const auto udpPort = ports["udp"].get<uint16_t>();
  const auto tcpPort = ports["tcp"].get<uint16_t>();
  const auto midiPort = ports["midi"].get<uint16_t>();
  const pid_t web = test::webProcessOf(getpid());
  ASSERT_GT(web, 0) << "no web process found";

  std::atomic<bool> started{false}, flooding{true};
  auto waitForStart = [&] {
    while (!started && flooding) std::this_thread::sleep_for(10ms);
  };
  auto blast = [&](uint16_t port) {
    netio_test::TestUdp peer;
    const std::vector<uint8_t> datagram(200, 0x2f);
    waitForStart();
    while (flooding) peer.send_to(port, datagram);
  };
  std::thread osc(blast, udpPort);
  std::thread midi(blast, midiPort);
  std::atomic<size_t> written{0};
  std::thread stream([&] {
    shell::player::Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in at = netio_test::loopback(tcpPort);
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return;
    waitForStart();
    shell::network::receive_timeout(client.get(), 100ms);
    timeval wait{0, 100'000};
    ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    const std::vector<uint8_t> chunk(65536, 0x5a);
    while (flooding) {
      const ssize_t n = ::send(client.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n > 0) written += static_cast<size_t>(n);
    }
    ::shutdown(client.get(), SHUT_WR);
  });

  std::atomic<long> shellBefore = 0, webBefore = 0, shellMost = 0, webMost = 0;
  std::thread sampler([&] {
    std::this_thread::sleep_for(kSettle);
    shellBefore = shellMost = residentKb(getpid());
    webBefore = webMost = residentKb(web);
    started = true;
    const auto end = Clock::now() + kFlood;
    while (Clock::now() < end) {
      shellMost = std::max(shellMost.load(), residentKb(getpid()));
      webMost = std::max(webMost.load(), residentKb(web));
      std::this_thread::sleep_for(100ms);
    }
    flooding = false;
  });
  // The page's thread spins for the whole flood while this one goes on serving the shell.
  const auto stall = std::chrono::duration_cast<std::chrono::milliseconds>(kSettle + kFlood + 1s).count();
  auto stalled = page(main, "const end = Date.now() + " + std::to_string(stall) + "; while (Date.now() < end) {} return true;");
  EXPECT_EQ(stalled, true);
  sampler.join();
  osc.join();
  midi.join();
  stream.join();

  // After the stall: ten datagrams each, a little apart so that the kernel keeps them all.
  netio_test::TestUdp peer;
  pump(1100ms);  // past the receive windows the flood filled
  for (int i = 0; i < 10; ++i) {
    const std::string text = "/after/" + std::to_string(i);
    peer.send_to(udpPort, netio_test::bytes_of(text));
    peer.send_to(midiPort, netio_test::bytes_of(text));
    pump(5ms);
  }
  Json seen;
  const std::string total = std::to_string(written.load());
  for (int tries = 0; tries < 200; ++tries) {
    seen = page(main, "return window.__flood;");
    const bool done = seen["osc"].size() >= 10 && seen["osc"].back() == "/after/9" && seen["midi"].size() >= 10 &&
                      seen["midi"].back() == "/after/9" && seen["tcpEnded"] == true;
    if (done) break;
    pump(50ms);
  }
  std::printf("during the stall this process grew %ld KB, the web process %ld KB; the page was told of %s OSC and "
              "%s network MIDI datagrams dropped, and got %s of %s TCP bytes\n",
              shellMost.load() - shellBefore.load(), webMost.load() - webBefore.load(), seen["oscDropped"].dump().c_str(),
              seen["midiDropped"].dump().c_str(), seen["tcpBytes"].dump().c_str(), total.c_str());
  EXPECT_LT(shellMost.load() - shellBefore.load(), kGrowthKb);
  EXPECT_LT(webMost.load() - webBefore.load(), kGrowthKb);
  EXPECT_GT(seen["oscDropped"].get<uint64_t>(), 0u);
  EXPECT_EQ(seen["midiDropped"].get<uint64_t>(), 0u) << "network MIDI loses what a stalled page missed without a report";
  EXPECT_EQ(seen["tcpBytes"].get<uint64_t>(), written.load()) << "TCP loses nothing";
  for (const char* kind : {"osc", "midi"}) {
    const auto& list = seen[kind];
    ASSERT_GE(list.size(), 10u) << kind;
    for (size_t i = 0; i < 10; ++i) {
      EXPECT_EQ(list[list.size() - 10 + i], "/after/" + std::to_string(i)) << kind;
    }
  }
}

}  // namespace
}  // namespace tavrin::shell_test
