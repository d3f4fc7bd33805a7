// Multicast, broadcast and routes that come and go, which need interfaces and routes of their own: run by
// in_namespace.sh in a private network namespace (lo with multicast and a 224.0.0.0/4 route, and a veth pair
// on 10.77.0.0/24).
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "NetioSupport.h"
#include "osc/osc.h"

namespace tavrin::netio_namespace_test {

using namespace netio_test;

shell::osc::SwitchCheck nsOn() {
  return [] { return std::optional<std::string>(); };
}

// Sends from an OSC sender to `address` until the receiver's page has the datagram.
void expectArrives(shell::osc::Osc& osc, const std::string& address, uint16_t port, FrameLog& log) {
  auto sender = osc.open_udp_sender(nsOn(), address, port, shell::osc::sink_from(log.deliver()));
  ASSERT_TRUE(sender) << sender.error().message;
  const auto text = "/to/" + address;
  const std::vector<uint8_t> bytes(text.begin(), text.end());
  auto arrived = [&](const auto& frames) {
    return std::any_of(frames.begin(), frames.end(), [&](const auto& f) {
      return f.at(20) == 0 && std::vector<uint8_t>(f.begin() + 24, f.end()) == bytes;
    });
  };
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!log.wait(arrived, 100ms) && std::chrono::steady_clock::now() < deadline) {
    ASSERT_FALSE(osc.send(bytes, {{"x-osc-socket", std::to_string(sender.value())}, {"x-osc-at", "0"}}));
  }
  EXPECT_TRUE(log.wait(arrived, 0ms)) << address;
  // No delivery failed.
  for (const auto& f : log.frames()) EXPECT_NE(f.at(20), 4) << std::string(f.begin() + 24, f.end());
}

TEST(OscNamespace, AReceiverJoinsItsMulticastGroup) {
  shell::osc::Osc osc;
  auto log = FrameLog::make();
  auto receiver = osc.open_udp_receiver(nsOn(), 0, std::string("239.1.2.3"), shell::osc::sink_from(log->deliver()));
  ASSERT_TRUE(receiver) << receiver.error().message;
  expectArrives(osc, "239.1.2.3", receiver.value().port, *log);
}

TEST(OscNamespace, AnIpv4SenderReachesTheLimitedAndTheSubnetBroadcast) {
  shell::osc::Osc osc;
  auto log = FrameLog::make();
  auto receiver = osc.open_udp_receiver(nsOn(), 0, std::nullopt, shell::osc::sink_from(log->deliver()));
  ASSERT_TRUE(receiver);
  expectArrives(osc, "255.255.255.255", receiver.value().port, *log);
  expectArrives(osc, "10.77.0.255", receiver.value().port, *log);
}

// A route made unreachable and given back: the same sender fails, then recovers.
TEST(OscNamespace, AFailedDatagramIsReportedOnceAndItsRecoveryOnce) {
  TestUdp peer("127.0.0.5");
  ASSERT_TRUE(peer.bound());
  shell::osc::Osc osc;
  auto log = FrameLog::make();
  auto udp = osc.open_udp_sender(nsOn(), "127.0.0.5", peer.port(), shell::osc::sink_from(log->deliver()));
  ASSERT_TRUE(udp);
  auto send = [&](std::string_view text) {
    return osc.send(bytes_of(text), {{"x-osc-socket", std::to_string(udp.value())}, {"x-osc-at", "0"}});
  };
  ASSERT_EQ(std::system("ip route add unreachable 127.0.0.5/32 table local"), 0);
  testing::internal::CaptureStderr();
  ASSERT_FALSE(send("/lost/1"));
  ASSERT_FALSE(send("/lost/2"));
  ASSERT_TRUE(log->wait_count(1));
  // The second failure is silent: wait until it has been delivered.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (osc.budget_waiting() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(std::system("ip route del unreachable 127.0.0.5/32 table local"), 0);
  ASSERT_FALSE(send("/ok"));
  auto got = peer.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, bytes_of("/ok"));
  ASSERT_TRUE(log->wait_count(2));
  const std::string err = testing::internal::GetCapturedStderr();
  auto frames = log->frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].at(20), 4);
  EXPECT_EQ(std::string(frames[0].begin() + 24, frames[0].end()), "No route to host (os error 113)");
  EXPECT_EQ(frames[1].at(20), 5);
  EXPECT_EQ(frames[1].size(), 24u);
  EXPECT_EQ(err, "an OSC send failed: No route to host (os error 113) (Some(113))\n");
}

}  // namespace tavrin::netio_namespace_test
