// Close-all racing opens, sends and deliveries, for ThreadSanitizer and AddressSanitizer: whatever the
// interleaving, every open answers, nothing is left open after the last close-all, and every budget drains.
#include <gtest/gtest.h>

#include "NetioSupport.h"
#include "network_midi/network_midi.h"
#include "osc/osc.h"

namespace tavrin::netio_race_test {

using namespace netio_test;

// Three threads share one Osc for half a second: one opens sockets, one sends to small ids, one
// closes everything about every 2 ms. Return values are discarded, because whether a call succeeds
// depends on which thread got there first.
TEST(OscRace, CloseAllRacingOpensSendsAndDeliveries) {
  shell::osc::Osc osc;
  auto log = FrameLog::make();
  TestUdp peer;
  std::atomic<bool> running{true};
  auto on = [] { return std::optional<std::string>(); };
  std::thread opener([&] {
    int round = 0;
    while (running.load()) {
      // round runs through the kinds in turn: 0 is a UDP sender, 1 a UDP receiver, 2 a TCP
      // listener, 3 a sender again.
      switch (round++ % 3) {
        case 0: (void)osc.open_udp_sender(on, "127.0.0.1", peer.port(), shell::osc::sink_from(log->deliver())); break;
        case 1: (void)osc.open_udp_receiver(on, 0, std::nullopt, shell::osc::sink_from(log->deliver())); break;
        default: (void)osc.open_tcp_listener(on, 0, shell::osc::sink_from(log->deliver())); break;
      }
    }
  });
  std::thread sender([&] {
    uint64_t id = 1;
    while (running.load()) {
      (void)osc.send(bytes_of("/r"), {{"x-osc-socket", std::to_string(id)}, {"x-osc-at", "0"}});
      // Ids run from 1 to 64 and wrap, as 64 % 64 + 1 is 1, so 0 is not sent.
      id = id % 64 + 1;
    }
  });
  std::thread closer([&] {
    while (running.load()) {
      osc.close_all();
      std::this_thread::sleep_for(2ms);
    }
  });
  std::this_thread::sleep_for(500ms);
  running.store(false);
  opener.join();
  sender.join();
  closer.join();
  // The opener may have finished an open after the closer's last pass, so the count can be relied
  // on to be zero only after one more close-all with the threads joined.
  osc.close_all();
  EXPECT_EQ(osc.open_count(), 0u);
  // Budget may still be held right after the close, so the drain is polled. On a timeout the loop
  // just ends and the check below it reports the failure.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (osc.budget_waiting() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(osc.budget_waiting(), 0u);
}

TEST(NetworkMidiRace, CloseAllRacingOpensSendsAndDeliveries) {
  shell::network_midi::NetworkMidi midi;
  auto log = FrameLog::make();
  TestUdp peer;
  std::atomic<bool> running{true};
  std::thread opener([&] {
    while (running.load()) {
      (void)midi.open([] { return std::optional<std::string>(); }, 0,
                      shell::network_midi::sink_from(log->deliver()));
    }
  });
  std::thread sender([&] {
    uint64_t id = 1;
    while (running.load()) {
      (void)midi.send_request(webview::Bytes{0x90, 1, 2},
                              {{"x-network-midi-socket", std::to_string(id)},
                               {"x-network-midi-address", "127.0.0.1"},
                               {"x-network-midi-port", std::to_string(peer.port())},
                               {"x-network-midi-at", "0"}});
      id = id % 64 + 1;
    }
  });
  std::thread closer([&] {
    while (running.load()) {
      midi.close_all();
      std::this_thread::sleep_for(2ms);
    }
  });
  // The peer answers every socket it hears from, so receive threads deliver while they are closed.
  std::thread echo([&] {
    std::vector<uint8_t> buffer(2048);
    while (running.load()) {
      sockaddr_in from{};
      // recvfrom overwrites length with the size of the sender's address, so it is set afresh for
      // each datagram.
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(peer.fd(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      // The echo goes back to the address just received; a failed or empty read sends nothing and
      // the loop looks at running again.
      if (n > 0) ::sendto(peer.fd(), buffer.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  });
  std::this_thread::sleep_for(500ms);
  running.store(false);
  opener.join();
  sender.join();
  closer.join();
  echo.join();
  midi.close_all();
  EXPECT_EQ(midi.open_count(), 0u);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (midi.budget_waiting() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(midi.budget_waiting(), 0u);
}

}  // namespace tavrin::netio_race_test
