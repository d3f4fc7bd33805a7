// OSC on loopback: how late timed sends leave (1,000 sends spread over one second, lateness measured where
// the datagram arrives), and how many datagrams a second one receiver forwards to its page beside a bare
// receive loop on the same traffic.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "midi/clock.h"
#include "network/transport.h"
#include "osc/osc.h"
#include "player/fd.h"

namespace {

namespace osc = tavrin::shell::osc;
namespace network = tavrin::shell::network;
namespace player = tavrin::shell::player;
using namespace std::chrono_literals;

osc::SwitchCheck on() {
  return [] { return std::optional<std::string>(); };
}

// The zeroed address leaves sin_port at 0, so the kernel picks a free port; portOf reads back
// which one.
player::Fd boundUdp() {
  player::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at);
  return fd;
}

uint16_t portOf(int fd) {
  sockaddr_in at{};
  socklen_t length = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  // Back to host order, since flood applies htons itself.
  return ntohs(at.sin_port);
}

// 1,000 sends at 1 ms steps; each datagram carries its due time, and the receiver notes how late it came.
void BM_TimedSendLateness(benchmark::State& state) {
  std::vector<double> lateness;
  for (auto _ : state) {
    osc::Osc sender;
    player::Fd receiver = boundUdp();
    // A lost datagram ends the wait after two seconds; without the timeout recv would block for
    // good.
    network::receive_timeout(receiver.get(), 2000ms);
    auto sink = osc::sink_from([](std::span<const uint8_t>) { return std::optional<std::string>(); });
    auto id = sender.open_udp_sender(on(), "127.0.0.1", portOf(receiver.get()), sink);
    if (!id) {
      state.SkipWithError("no sender");
      return;
    }
    // The 20 ms lead gives the loop below time to queue sends before the first falls due. Due
    // times run from start to start + 999,000 µs.
    const uint64_t start = tavrin::shell::midi::clock_micros() + 20'000;
    for (uint64_t i = 0; i < 1000; ++i) {
      const uint64_t at = start + i * 1000;
      std::vector<uint8_t> bytes(8);
      std::memcpy(bytes.data(), &at, 8);
      (void)sender.send(bytes, {{"x-osc-socket", std::to_string(id.value())}, {"x-osc-at", std::to_string(at)}});
    }
    for (int i = 0; i < 1000; ++i) {
      uint64_t at = 0;
      // A timeout or a datagram of another length ends the collection, and the received counter
      // then shows fewer than 1,000.
      if (::recv(receiver.get(), &at, sizeof at, 0) != sizeof at) break;
      const uint64_t now = tavrin::shell::midi::clock_micros();
      // The values are unsigned, so an early arrival is counted as 0 rather than wrapping to a
      // huge number.
      lateness.push_back(now > at ? static_cast<double>(now - at) : 0.0);
    }
  }
  std::sort(lateness.begin(), lateness.end());
  if (lateness.empty()) return;
  state.counters["median_us"] = lateness[lateness.size() / 2];
  // With 1,000 entries this is index 990 and the median is index 500; the integer division keeps
  // either index below the size.
  state.counters["p99_us"] = lateness[lateness.size() * 99 / 100];
  state.counters["received"] = static_cast<double>(lateness.size());
}
BENCHMARK(BM_TimedSendLateness)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A sender thread floods the port with datagrams of state.range(0) bytes for one second.
template <class Receive>
void flood(benchmark::State& state, uint16_t port, Receive&& receive_for_one_second) {
  const auto size = static_cast<size_t>(state.range(0));
  std::atomic<bool> running{true};
  std::thread blaster([&] {
    player::Fd out(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<uint8_t> datagram(size, 0x2f);
    while (running.load(std::memory_order_relaxed)) {
      ::sendto(out.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  });
  receive_for_one_second();
  running.store(false);
  // The thread uses running, size and port by reference, so it must be joined before this function
  // returns.
  blaster.join();
}

void BM_ReceiverForwards(benchmark::State& state) {
  for (auto _ : state) {
    osc::Osc osc;
    std::atomic<uint64_t> forwarded{0}, dropped{0};
    // Byte 20 of a frame picks the counter: zero counts as forwarded, anything else as dropped.
    // This thread sleeps while the frames come in, so the counters are atomic.
    auto sink = osc::sink_from([&](std::span<const uint8_t> frame) {
      (frame[20] == 0 ? forwarded : dropped).fetch_add(1, std::memory_order_relaxed);
      return std::optional<std::string>();
    });
    auto opened = osc.open_udp_receiver(on(), 0, std::nullopt, sink);
    if (!opened) {
      state.SkipWithError("no receiver");
      return;
    }
    flood(state, opened.value().port, [] { std::this_thread::sleep_for(1s); });
    // Closing comes while the counters still exist: the sink refers to them, and osc, declared
    // first, is destroyed after them.
    osc.close_all();
    state.counters["forwarded_per_s"] = static_cast<double>(forwarded.load());
    state.counters["counted_drops_per_s"] = static_cast<double>(dropped.load());
  }
}
// 65,507 bytes is the largest UDP payload over IPv4: 65,535 less 20 for the IP header and 8 for
// the UDP header.
BENCHMARK(BM_ReceiverForwards)->Arg(1024)->Arg(65'507)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareReceiveLoop(benchmark::State& state) {
  for (auto _ : state) {
    player::Fd receiver = boundUdp();
    // The short timeout brings the loop back to its deadline test even when nothing arrives.
    network::receive_timeout(receiver.get(), 50ms);
    uint64_t received = 0;
    flood(state, portOf(receiver.get()), [&] {
      std::vector<uint8_t> buffer(65'537);
      const auto end = std::chrono::steady_clock::now() + 1s;
      while (std::chrono::steady_clock::now() < end) {
        if (::recv(receiver.get(), buffer.data(), buffer.size(), 0) >= 0) ++received;
      }
    });
    state.counters["received_per_s"] = static_cast<double>(received);
  }
}
BENCHMARK(BM_BareReceiveLoop)->Arg(1024)->Arg(65'507)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
