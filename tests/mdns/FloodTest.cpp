// Our mDNS client under a flood from the peer namespace (see in_namespaces.sh): 3,000 responses of about
// 8.9 KB, hundreds of records each, of names nobody asked about, while a real service appears among them.
// The same binary is the flooder when started with --flood in the peer namespace.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "Flood.h"
#include "Resident.h"
#include "ZeroconfPeer.h"
#include "mdns/Client.h"
#include "mdns/Message.h"
#include "network_midi/mdns_discovery.h"

namespace tavrin::mdns_flood_test {

using namespace std::chrono_literals;
using mdns_test::floodPacket;
using mdns_test::kPackets;
using mdns_test::kType;
using mdns_test::name;
using Clock = std::chrono::steady_clock;

// The peer's side: floods the group from 5353 and registers the real service a third of the way in.
int flood() {
  const int out = mdns_test::floodSocket();
  if (out < 0) return 2;
  auto client = mdns::Client::start();
  if (!client) return 3;
  for (int serial = 0; serial < kPackets; ++serial) {
    if (serial == kPackets / 3) {
      auto info = mdns::ServiceInfo::make(kType, "Real Synth", "real-synth.local.", 5004, {{"model", "R1"}});
      if (!info || client.value()->register_service(info.value().enable_addr_auto())) return 4;
      std::cout << "registered" << std::endl;
    }
    mdns_test::sendToGroup(out, floodPacket(serial));
    std::this_thread::sleep_for(3ms);
  }
  std::cout << "flooded" << std::endl;
  std::string line;
  std::getline(std::cin, line);  // "churn": the real service's TXT changes in every packet for three seconds
  for (int i = 0; i < 300; ++i) {
    mdns::Message message;
    message.flags = 0x8400;
    message.answers.push_back({name(std::string("Real Synth.") + kType), mdns::kTypeTxt, mdns::kClassIn | mdns::kTopBit, 4500,
                               mdns::Txt{{"model=F" + std::to_string(i)}}});
    mdns_test::sendToGroup(out, mdns::encode(message));
    std::this_thread::sleep_for(10ms);
  }
  std::cout << "churned" << std::endl;
  std::getline(std::cin, line);  // until the test is done with the real service
  return 0;
}

// The peer's side of an invention flood: 20 packets announce 260 instances of the browsed type that nobody
// answers for (their SRV names a host without an address), then the real service is registered.
int invent() {
  const int out = mdns_test::floodSocket();
  if (out < 0) return 2;
  std::string line;
  std::cout << "ready" << std::endl;
  std::getline(std::cin, line);  // once the browse is under way
  for (int serial = 0; serial < mdns_test::kInventionPackets; ++serial) {
    mdns_test::sendToGroup(out, mdns_test::inventionPacket(serial));
    std::this_thread::sleep_for(20ms);
  }
  std::cout << "invented" << std::endl;
  auto client = mdns::Client::start();
  if (!client) return 3;
  auto info = mdns::ServiceInfo::make(kType, "Real Synth", "real-synth.local.", 5004, {{"model", "R1"}});
  if (!info || client.value()->register_service(info.value().enable_addr_auto())) return 4;
  std::cout << "registered" << std::endl;
  std::getline(std::cin, line);
  return 0;
}


// The peer's side of a sender that answers for what it announces: COUNT services of the browsed type, each
// with its SRV, TXT and its host's address, sent from FROM (an address of the peer namespace) twice, then
// nothing until told.
int announce(const std::string& from, int count) {
  in_addr address{};
  if (::inet_pton(AF_INET, from.c_str(), &address) != 1) return 2;
  const int out = mdns_test::floodSocket(address);
  if (out < 0) return 2;
  const auto octets = reinterpret_cast<const uint8_t*>(&address.s_addr);
  for (int round = 0; round < 2; ++round) {
    for (int first = 0; first < count; first += 8) {
      mdns::Message message;
      message.flags = 0x8400;
      for (int i = first; i < std::min(count, first + 8); ++i) {
        const std::string tag = std::to_string(octets[3]) + "-" + std::to_string(i);
        const auto instance = name("Announced " + tag + "." + kType);
        const auto host = name("announced-" + std::to_string(octets[3]) + "-" + std::to_string(i) + ".local.");
        message.answers.push_back({name(kType), mdns::kTypePtr, mdns::kClassIn, 4500, instance});
        message.additionals.push_back({instance, mdns::kTypeSrv, mdns::kClassIn | mdns::kTopBit, 120,
                                       mdns::Srv{0, 0, static_cast<uint16_t>(5000 + i), host}});
        message.additionals.push_back({instance, mdns::kTypeTxt, mdns::kClassIn | mdns::kTopBit, 4500, mdns::Txt{{"n=" + tag}}});
        message.additionals.push_back({host, mdns::kTypeA, mdns::kClassIn | mdns::kTopBit, 120,
                                       mdns::Address4{octets[0], octets[1], octets[2], octets[3]}});
      }
      mdns_test::sendToGroup(out, mdns::encode(message));
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(300ms);
  }
  std::cout << "announced" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  return 0;
}

// The peer's side of one real service, registered by our own client at the peer's first address.
int real() {
  auto client = mdns::Client::start();
  if (!client) return 3;
  auto info = mdns::ServiceInfo::make(kType, "Real Synth", "real-synth.local.", 5004, {{"model", "R1"}});
  if (!info || client.value()->register_service(info.value().enable_addr_auto())) return 4;
  std::cout << "registered" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  return 0;
}

TEST(MdnsFlood, InventedInstancesLeaveRoomForARealServiceAndSoonGo) {
  auto client = mdns::Client::start();
  ASSERT_TRUE(client) << client.error();
  auto events = client.value()->browse(kType);
  ASSERT_TRUE(events);
  std::mutex mutex;
  std::set<std::string> present;  // found and not removed
  std::set<std::string> resolved;
  size_t ever = 0;                // instances found at all
  std::thread listener([queue = events.value(), &mutex, &present, &resolved, &ever] {
    while (auto event = queue->receive()) {
      std::lock_guard lock(mutex);
      if (const auto* f = std::get_if<mdns::ServiceFound>(&*event)) ever += present.insert(f->fullname).second;
      if (const auto* r = std::get_if<mdns::ResolvedService>(&*event)) {
        if (!r->addresses.empty()) resolved.insert(r->fullname);
      }
      if (const auto* gone = std::get_if<mdns::ServiceRemoved>(&*event)) present.erase(gone->fullname);
    }
  });
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  mdns_test::NamespacePeer peer({self, "--invent"});
  ASSERT_TRUE(peer.waitFor("ready"));
  std::this_thread::sleep_for(1s);
  peer.say("go");
  ASSERT_TRUE(peer.waitFor("invented"));
  const auto invented = Clock::now();
  ASSERT_TRUE(peer.waitFor("registered"));
  const std::string real = std::string("Real Synth.") + kType;
  auto state = [&] {
    std::lock_guard lock(mutex);
    return std::make_pair(resolved.contains(real), present.size());
  };
  const auto registered = Clock::now();
  {
    std::lock_guard lock(mutex);
    EXPECT_GE(ever, 256u) << "the invented instances did not arrive";
  }
  while (!state().first && Clock::now() - registered < 15s) std::this_thread::sleep_for(50ms);
  const auto found = Clock::now();
  EXPECT_TRUE(state().first) << "the real service was not found after 260 invented ones";
  // What nobody answers for is gone within a minute, not after the 4,500 s the peer asked for.
  while (state().second > 1 && Clock::now() - invented < 60s) std::this_thread::sleep_for(200ms);
  const auto left = state().second;
  std::printf("%zu invented instances were listed at some time; the real service was found %lld ms after it was registered; %zu invented instances were left "
              "%lld s after the flood\n",
              ever, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(found - registered).count()),
              left - (state().first ? 1 : 0),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - invented).count()));
  EXPECT_EQ(left, 1u) << "invented instances are still listed";
  peer.say("done");
  client.value()->shutdown();
  listener.join();
}

TEST(MdnsFlood, TheCacheStaysSmallTheLockStaysFreeAndTheRealServiceIsFound) {
  ASSERT_GT(floodPacket(0).size(), 8000u);
  auto client = mdns::Client::start();
  ASSERT_TRUE(client) << client.error();
  auto events = client.value()->browse(kType);
  ASSERT_TRUE(events);

  std::mutex mutex;
  std::set<std::string> found;     // every instance name an event carried
  std::set<std::string> resolved;  // names resolved with an address
  std::vector<std::string> models;  // the real service's TXT, as each report had it
  std::thread listener([queue = events.value(), &mutex, &found, &resolved, &models] {
    while (auto event = queue->receive()) {
      std::lock_guard lock(mutex);
      if (const auto* f = std::get_if<mdns::ServiceFound>(&*event)) found.insert(f->fullname);
      if (const auto* r = std::get_if<mdns::ResolvedService>(&*event)) {
        found.insert(r->fullname);
        if (!r->addresses.empty()) resolved.insert(r->fullname);
        for (const auto& property : r->txt) {
          if (property.key == "model") models.push_back(property.value.value_or(""));
        }
      }
    }
  });

  const size_t start = test::residentBytes();
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  mdns_test::NamespacePeer peer({self, "--flood"});

  // Throughout the flood the page's calls get the client's lock at once, and memory stays where it was.
  size_t most = start;
  Clock::duration slowest{};
  const auto deadline = Clock::now() + 180s;
  bool flooded = false;
  while (!flooded && Clock::now() < deadline) {
    const auto asked = Clock::now();
    auto probe = client.value()->browse("_probe._udp.local.");
    ASSERT_TRUE(probe);
    ASSERT_FALSE(client.value()->stop_browse("_probe._udp.local."));
    slowest = std::max(slowest, Clock::now() - asked);
    most = std::max(most, test::residentBytes());
    flooded = peer.waitFor("flooded", 20ms).has_value();
  }
  ASSERT_TRUE(flooded) << "the flood did not end in time";
  const auto patience = Clock::now() + 30s;
  const std::string real = std::string("Real Synth.") + kType;
  auto isResolved = [&] {
    std::lock_guard lock(mutex);
    return resolved.contains(real);
  };
  while (!isResolved() && Clock::now() < patience) std::this_thread::sleep_for(50ms);
  most = std::max(most, test::residentBytes());

  const auto slowestMicros = std::chrono::duration_cast<std::chrono::microseconds>(slowest).count();
  std::printf("resident memory grew %zu KB; the slowest browse took %lld us\n", (most - start) / 1024,
              static_cast<long long>(slowestMicros));
  EXPECT_TRUE(isResolved()) << "the real service was not found";
  EXPECT_LT(most - start, 20u << 20) << "resident memory grew by " << (most - start) / 1024 << " KB";
  EXPECT_LT(slowest, 50ms) << "a browse waited " << slowestMicros << " us";
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(found, (std::set<std::string>{real})) << "only the real service is listed";
  }

  // A peer that changes the real service's records in every packet is reported once a second, with the
  // records as they end up.
  size_t before = 0;
  {
    std::lock_guard lock(mutex);
    before = models.size();
  }
  peer.say("churn");
  ASSERT_TRUE(peer.waitFor("churned"));
  std::this_thread::sleep_for(2500ms);
  {
    std::lock_guard lock(mutex);
    const size_t reports = models.size() - before;
    EXPECT_GE(reports, 1u);
    EXPECT_LE(reports, 6u) << "300 changes in 3 s";
    ASSERT_FALSE(models.empty());
    EXPECT_EQ(models.back(), "F299");
  }
  peer.say("done");
  client.value()->shutdown();
  listener.join();
}

// What a page is told through a browse: the client's events, read as the shell reads them, behind the
// filter of at most 64 services a browse.
class PageView {
 public:
  explicit PageView(mdns::Client& client) : client_(client) {
    auto events = client.browse(kType);
    if (!events) return;
    auto sink = shell::network_midi::KnownServices::in_front_of(
        std::make_shared<const std::function<void(shell::network_midi::ServiceChange)>>(
            [this](shell::network_midi::ServiceChange change) {
              std::lock_guard lock(mutex_);
              if (change.kind == shell::network_midi::ServiceChange::Kind::Found) {
                known_.insert(change.key);
              } else {
                known_.erase(change.key);
              }
            }));
    listener_ = std::thread([queue = events.value(), sink] {
      while (auto event = queue->receive()) {
        if (auto change = shell::network_midi::mdns_discovery::to_change(*event)) (*sink)(std::move(*change));
      }
    });
  }
  ~PageView() {
    client_.shutdown();
    if (listener_.joinable()) listener_.join();
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return known_.size();
  }
  bool knows(const std::string& key) {
    std::lock_guard lock(mutex_);
    return known_.contains(key);
  }
  // Waits until the condition holds, or 20 s.
  bool until(const std::function<bool()>& done) {
    const auto end = Clock::now() + 20s;
    while (!done() && Clock::now() < end) std::this_thread::sleep_for(50ms);
    return done();
  }

 private:
  mdns::Client& client_;
  std::mutex mutex_;
  std::set<std::string> known_;
  std::thread listener_;
};

// More addresses for the peer namespace: a sender each.
bool peerAddress(const std::string& address) {
  const std::string command = "ip netns exec mdpeer ip addr add " + address + "/24 dev md1 2>/dev/null; true";
  return std::system(command.c_str()) == 0;
}

std::string self() {
  char path[4096] = {};
  return ::readlink("/proc/self/exe", path, sizeof path - 1) > 0 ? path : "";
}

TEST(MdnsShares, OneSenderIsHeardForSixtyFourServices) {
  auto client = mdns::Client::start();
  ASSERT_TRUE(client) << client.error();
  PageView page(*client.value());
  mdns_test::NamespacePeer peer({self(), "--announce", "192.168.77.2", "64"});
  ASSERT_TRUE(peer.waitFor("announced"));
  page.until([&] { return page.count() >= 64; });
  EXPECT_EQ(page.count(), 64u) << "services of one sender the page was told about";
  peer.say("done");
}

TEST(MdnsShares, TwoSendersOfThirtyTwoEachLeaveRoomForARealService) {
  ASSERT_TRUE(peerAddress("192.168.77.3") && peerAddress("192.168.77.4"));
  auto client = mdns::Client::start();
  ASSERT_TRUE(client) << client.error();
  PageView page(*client.value());
  mdns_test::NamespacePeer first({self(), "--announce", "192.168.77.3", "32"});
  mdns_test::NamespacePeer second({self(), "--announce", "192.168.77.4", "32"});
  ASSERT_TRUE(first.waitFor("announced"));
  ASSERT_TRUE(second.waitFor("announced"));
  ASSERT_TRUE(page.until([&] { return page.count() >= 64; })) << "the page was told of " << page.count();
  mdns_test::NamespacePeer realOne({self(), "--real"});
  ASSERT_TRUE(realOne.waitFor("registered"));
  const std::string real = std::string("Real Synth.") + kType;
  EXPECT_TRUE(page.until([&] { return page.knows(real); })) << "the real service was not reported";
  EXPECT_LE(page.count(), 64u);
  first.say("done");
  second.say("done");
  realOne.say("done");
}

}  // namespace tavrin::mdns_flood_test

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--flood") return tavrin::mdns_flood_test::flood();
  if (argc > 1 && std::string(argv[1]) == "--invent") return tavrin::mdns_flood_test::invent();
  if (argc > 3 && std::string(argv[1]) == "--announce") return tavrin::mdns_flood_test::announce(argv[2], std::atoi(argv[3]));
  if (argc > 1 && std::string(argv[1]) == "--real") return tavrin::mdns_flood_test::real();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
