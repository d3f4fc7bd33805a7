// Multicast and broadcast, which need interfaces and routes of their own: run by in_namespace.sh in a private
// network namespace (lo with multicast and a 224.0.0.0/4 route, and a veth pair on 10.77.0.0/24).
#include <gtest/gtest.h>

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

}  // namespace tavrin::netio_namespace_test
