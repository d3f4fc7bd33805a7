// Responses that nobody asked for, as a flooding peer sends them: shared by the flood test and its bench.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mdns/Message.h"

namespace tavrin::mdns_test {

inline constexpr const char* kType = "_midi2._udp.local.";
inline constexpr int kPackets = 3000;
inline constexpr size_t kPacketBytes = 8900;

inline mdns::Name name(const std::string& text) { return *mdns::Name::parse(text); }

// One response of unwanted records: addresses of hosts no SRV names, services of another type, and PTR
// records of the browsed type that point outside it.
inline std::vector<uint8_t> floodPacket(int serial) {
  mdns::Message message;
  message.flags = 0x8400;
  const uint32_t ttl = 0x7fffffff;
  message.answers.push_back({name(kType), mdns::kTypePtr, mdns::kClassIn, ttl, name("Peer.")});
  message.answers.push_back({name(kType), mdns::kTypePtr, mdns::kClassIn, ttl,
                             name("Peer" + std::to_string(serial) + ".elsewhere.local.")});
  for (int i = 0;; ++i) {
    const std::string tag = std::to_string(serial) + "-" + std::to_string(i);
    const auto instance = name("s" + tag + "._other._tcp.local.");
    const auto host = name("h" + tag + ".local.");
    message.additionals.push_back({host, mdns::kTypeA, mdns::kClassIn, ttl,
                                   mdns::Address4{10, static_cast<uint8_t>(serial), static_cast<uint8_t>(i), 1}});
    message.additionals.push_back({instance, mdns::kTypeSrv, mdns::kClassIn, ttl, mdns::Srv{0, 0, 9, host}});
    message.additionals.push_back({instance, mdns::kTypeTxt, mdns::kClassIn, ttl, mdns::Txt{{"k=" + tag}}});
    message.answers.push_back({name("_other._tcp.local."), mdns::kTypePtr, mdns::kClassIn, ttl, instance});
    if (i % 8 == 0 && mdns::encode(message).size() > kPacketBytes - 400) break;
  }
  return mdns::encode(message);
}

}  // namespace tavrin::mdns_test
