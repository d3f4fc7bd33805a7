// A page that stops taking its frames while peers send as fast as they can: nothing piles up for it,
// OSC tells it in one frame how much it missed (network MIDI loses them untold), and what comes after
// arrives in order. TCP is held back
// in the kernel instead, and loses nothing.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "NetioSupport.h"
#include "network_midi/network_midi.h"
#include "osc/osc.h"

namespace tavrin::netio_test {
namespace {

using Clock = std::chrono::steady_clock;

// The page's room: none while stalled.
struct Page {
  std::shared_ptr<FrameLog> log = FrameLog::make();
  std::shared_ptr<std::atomic<bool>> stalled = std::make_shared<std::atomic<bool>>(false);
  shell::network::Room room() const {
    return [stalled = stalled] { return !stalled->load(); };
  }
};

uint8_t oscKind(const std::vector<uint8_t>& frame) { return frame.at(20); }
uint32_t oscValue(const std::vector<uint8_t>& frame) {
  return uint32_t{frame.at(16)} << 24 | uint32_t{frame.at(17)} << 16 | uint32_t{frame.at(18)} << 8 | frame.at(19);
}

// Sends as fast as the socket takes them for `how_long`; answers how many went.
size_t blast(const TestUdp& peer, uint16_t port, std::chrono::milliseconds how_long) {
  const std::vector<uint8_t> datagram(100, 0x2f);
  size_t sent = 0;
  const auto end = Clock::now() + how_long;
  while (Clock::now() < end) sent += peer.send_to(port, datagram) ? 1 : 0;
  return sent;
}

// After the stall: ten numbered datagrams, a little apart so that none is lost in the kernel.
void sendAfter(const TestUdp& peer, uint16_t port) {
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(peer.send_to(port, bytes_of("/after/" + std::to_string(i))));
    std::this_thread::sleep_for(5ms);
  }
}

TEST(OscStall, UdpWaitsForNobodyAndThePageLearnsTheCountInOneFrame) {
  shell::osc::Osc osc;
  Page page;
  auto receiver = osc.open_udp_receiver([] { return std::optional<std::string>(); }, 0, std::nullopt,
                                        shell::osc::sink_from(page.log->deliver(), page.room()));
  ASSERT_TRUE(receiver);
  TestUdp peer;
  page.stalled->store(true);
  const size_t sent = blast(peer, receiver.value().port, 1500ms);
  std::this_thread::sleep_for(300ms);  // whatever the kernel still held is read and dropped
  EXPECT_EQ(page.log->size(), 0u) << "nothing was handed to a page that takes nothing";
  page.stalled->store(false);
  sendAfter(peer, receiver.value().port);
  ASSERT_TRUE(page.log->wait([](const auto& frames) {
    return !frames.empty() && frames.back().size() > 24 &&
           std::string(frames.back().begin() + 24, frames.back().end()) == "/after/9";
  }));
  auto frames = page.log->frames();
  ASSERT_EQ(frames.size(), 11u);
  EXPECT_EQ(oscKind(frames[0]), 3) << "the count comes first";
  EXPECT_GT(oscValue(frames[0]), 1000u);
  EXPECT_LE(oscValue(frames[0]), sent);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(oscKind(frames[i + 1]), 0);
    EXPECT_EQ(std::string(frames[i + 1].begin() + 24, frames[i + 1].end()), "/after/" + std::to_string(i));
  }
}

TEST(OscStall, TcpIsHeldBackInTheKernelAndArrivesWhole) {
  shell::osc::Osc osc;
  Page page;
  auto listener = osc.open_tcp_listener([] { return std::optional<std::string>(); }, 0,
                                        shell::osc::sink_from(page.log->deliver(), page.room()));
  ASSERT_TRUE(listener);
  page.stalled->store(true);
  shell::player::Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in at = loopback(listener.value().port);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  std::vector<uint8_t> stream(8u << 20);
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i * 7 + i / 251);
  std::atomic<size_t> written{0};
  std::thread writer([&] {
    size_t at = 0;
    while (at < stream.size()) {
      const ssize_t n = ::send(client.get(), stream.data() + at, stream.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
      written = at;
    }
    ::shutdown(client.get(), SHUT_WR);
  });
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(page.log->size(), 0u) << "nothing was handed to a page that takes nothing";
  EXPECT_LT(written.load(), stream.size()) << "the peer is held back";
  page.stalled->store(false);
  ASSERT_TRUE(page.log->wait([](const auto& frames) { return !frames.empty() && oscKind(frames.back()) == 2; }));
  writer.join();
  std::vector<uint8_t> received;
  for (const auto& frame : page.log->frames()) {
    if (oscKind(frame) == 1) received.insert(received.end(), frame.begin() + 24, frame.end());
  }
  EXPECT_TRUE(received == stream) << "received " << received.size() << " of " << stream.size() << " bytes";
}

TEST(NetworkMidiStall, DatagramsWaitForNobodyAndAreLostWithoutAReport) {
  shell::network_midi::NetworkMidi midi;
  Page page;
  auto socket = midi.open([] { return std::optional<std::string>(); }, 0,
                          shell::network_midi::sink_from(page.log->deliver(), page.room()));
  ASSERT_TRUE(socket);
  TestUdp peer;
  page.stalled->store(true);
  const size_t sent = blast(peer, socket.value().port, 1500ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(page.log->size(), 0u);
  page.stalled->store(false);
  // A new receive window too, so that nothing after the stall is held back by the last one.
  std::this_thread::sleep_for(1000ms);
  sendAfter(peer, socket.value().port);
  ASSERT_TRUE(page.log->wait([](const auto& frames) {
    return !frames.empty() && std::string(frames.back().begin() + 16, frames.back().end()) == "/after/9";
  }));
  auto frames = page.log->frames();
  ASSERT_GT(sent, 1000u);
  ASSERT_EQ(frames.size(), 10u) << "what the page could not take is lost without a report";
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(std::string(frames[i].begin() + 16, frames[i].end()), "/after/" + std::to_string(i));
  }
}

// A peer sends at its own rate, and what it causes may fail each time: whatever the failure, standard error
// gets a line for its first time and the count at the close, never a line for each. A new socket kind or a
// new failure it can cause belongs in this table.
struct Failing {
  const char* name;
  // Opens the socket on a page that refuses every frame, makes the peer cause its failures, closes it.
  std::function<void(shell::network::Deliver refuse)> run;
};

void resetConnections(uint16_t port, int times) {
  for (int i = 0; i < times; i++) {
    shell::player::Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in at = loopback(port);
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) continue;
    const linger abort{1, 0};  // closed with a reset, which the reader sees as a failed connection
    ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    std::this_thread::sleep_for(2ms);
  }
}

const std::vector<Failing>& failing() {
  static const std::vector<Failing> rows = {
      {"an OSC receiver's datagrams",
       [](shell::network::Deliver refuse) {
         shell::osc::Osc osc;
         auto receiver = osc.open_udp_receiver([] { return std::optional<std::string>(); }, 0, std::nullopt,
                                               shell::osc::sink_from(std::move(refuse)));
         ASSERT_TRUE(receiver);
         TestUdp peer;
         blast(peer, receiver.value().port, 500ms);
         std::this_thread::sleep_for(200ms);
       }},
      {"an OSC listener's connections, each reset by the peer",
       [](shell::network::Deliver refuse) {
         shell::osc::Osc osc;
         auto listener = osc.open_tcp_listener([] { return std::optional<std::string>(); }, 0,
                                               shell::osc::sink_from(std::move(refuse)));
         ASSERT_TRUE(listener);
         resetConnections(listener.value().port, 200);
         std::this_thread::sleep_for(300ms);
       }},
      {"network MIDI datagrams",
       [](shell::network::Deliver refuse) {
         shell::network_midi::NetworkMidi midi;
         auto socket = midi.open([] { return std::optional<std::string>(); }, 0,
                                 shell::network_midi::sink_from(std::move(refuse)));
         ASSERT_TRUE(socket);
         TestUdp peer;
         blast(peer, socket.value().port, 500ms);
         std::this_thread::sleep_for(200ms);
       }},
  };
  return rows;
}

TEST(PeerFailures, AreALineEachKindAndACountAtTheClose) {
  for (const Failing& row : failing()) {
    SCOPED_TRACE(row.name);
    auto refused = std::make_shared<std::atomic<size_t>>(0);
    testing::internal::CaptureStderr();
    row.run([refused](std::span<const uint8_t>) -> std::optional<std::string> {
      refused->fetch_add(1);
      return std::string("the page is gone");
    });
    const std::string written = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    std::istringstream in(written);
    for (std::string line; std::getline(in, line);) lines++;
    EXPECT_GT(refused->load(), 100u) << "the peer caused too few failures to tell";
    // Each failure kind (a refused frame, a failed connection): its first line and its count.
    EXPECT_LE(lines, 4u) << written.substr(0, 2000);
    EXPECT_NE(written.find("the page is gone"), std::string::npos) << written.substr(0, 2000);
  }
}

}  // namespace
}  // namespace tavrin::netio_test
