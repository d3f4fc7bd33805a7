// Responses that nobody asked for, as a flooding peer sends them: shared by the flood test and its bench.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

// Responses that announce instances of the browsed type nobody answers for: PTR, SRV and TXT records
// whose host has no address, 13 instances a packet, for as long as a peer may ask (4,500 s).
inline constexpr int kInventionPackets = 20;
inline std::vector<uint8_t> inventionPacket(int serial) {
  mdns::Message message;
  message.flags = 0x8400;
  for (int i = 0; i < 13; ++i) {
    const std::string tag = std::to_string(serial) + "-" + std::to_string(i);
    const auto instance = name("Invented " + tag + "." + kType);
    const auto host = name("nowhere-" + tag + ".local.");
    message.answers.push_back({name(kType), mdns::kTypePtr, mdns::kClassIn, 4500, instance});
    message.additionals.push_back({instance, mdns::kTypeSrv, mdns::kClassIn, 4500, mdns::Srv{0, 0, 9, host}});
    message.additionals.push_back(
        {instance, mdns::kTypeTxt, mdns::kClassIn, 4500, mdns::Txt{{"pad=" + std::string(200, 'x')}}});
  }
  return mdns::encode(message);
}

// A socket that sends to the mDNS group from port 5353, beside the responders there, from `from` (one of
// the machine's addresses, its interface for multicast too) when given; -1 when it cannot.
inline int floodSocket(in_addr from = in_addr{htonl(INADDR_ANY)}) {
  const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(out, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(out, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(5353);
  local.sin_addr = from;
  if (::bind(out, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return -1;
  if (from.s_addr != htonl(INADDR_ANY)) ::setsockopt(out, IPPROTO_IP, IP_MULTICAST_IF, &from, sizeof from);
  return out;
}

inline void sendToGroup(int socket, const std::vector<uint8_t>& packet) {
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  group.sin_addr.s_addr = htonl(0xE00000FB);  // 224.0.0.251
  ::sendto(socket, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
}

}  // namespace tavrin::mdns_test
