// Our mDNS stack against an independent one (Debian's python3-zeroconf) across a veth pair between two
// private network namespaces (see in_namespaces.sh): each sees the other's services come and go.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "FakeDiscovery.h"
#include "ZeroconfPeer.h"
#include "webview/Json.h"

namespace tavrin::mdns_zeroconf_test {

using namespace std::chrono_literals;
using mdns_test::ChangeLog;
using shell::network_midi::Advert;
using shell::network_midi::NetworkMidi;
using shell::network_midi::ServiceChange;
using Clock = std::chrono::steady_clock;

// Runs NetworkMidi, and in the last two tests mdns::Client directly, on real sockets and checks
// what each side reports about the other. What our side finds arrives in a ChangeLog or an event
// receiver; what zeroconf finds arrives as lines printed by the peer process. Both come at their
// own pace, so the tests wait for a particular change or line up to a deadline. A peer that
// registers must have printed "registered" before a test relies on its names.
constexpr auto kPatience = mdns_test::ZeroconfPeer::kPatience;

using Peer = mdns_test::ZeroconfPeer;

// The empty optional means no objection, so browse and advertise go ahead.
shell::network_midi::SwitchCheck zeroconfSwitchOn() {
  return [] { return std::optional<std::string>(); };
}

// Waits until `page` holds a change that `match` accepts.
template <class Match>
std::optional<ServiceChange> waitForChange(ChangeLog& page, Match match) {
  // A pass without a match is followed by a 20 ms pause. The match is returned as a copy, so it
  // stays valid whatever the log does next.
  const auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    for (const auto& change : page.taken()) {
      if (match(change)) return change;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

TEST(MdnsZeroconf, OurBrowseSeesItsServiceComeAndGo) {
  NetworkMidi midi;
  ChangeLog page;
  // browse answers with an error or nothing, so false is success here; advertise answers with an
  // id or an error, so there true is.
  ASSERT_FALSE(midi.browse(zeroconfSwitchOn(), true, page.sink()));
  Peer peer({"register", "192.168.77.2", "Studio Synth", "5004", "studio-synth.local.", "model=X1", "ch=16"});
  ASSERT_TRUE(peer.waitFor("registered"));
  const std::string key = "Studio Synth._midi2._udp.local.";
  auto found = waitForChange(page, [&](const ServiceChange& c) {
    return c.kind == ServiceChange::Kind::Found && c.key == key;
  });
  ASSERT_TRUE(found) << "our browse did not find zeroconf's service";
  // Compared as text, which also fixes the order: ch comes before model although the peer was
  // given model first.
  EXPECT_EQ(found->to_json().dump(),
            R"({"kind":"found","key":"Studio Synth._midi2._udp.local.","record":{"host":"192.168.77.2",)"
            R"("port":5004,"txt":{"ch":"16","model":"X1"}}})");
  peer.say("quit");
  ASSERT_TRUE(peer.waitFor("unregistered"));
  auto lost = waitForChange(page, [&](const ServiceChange& c) {
    return c.kind == ServiceChange::Kind::Lost && c.key == key;
  });
  EXPECT_TRUE(lost) << "the goodbye did not reach the page as a lost";
  // midi is declared before page and so is destroyed after it. Closing here ends the browse while
  // the sink's log still exists.
  midi.close_all();
}

// Linux lists one directory per thread of the process under /proc/self/task.
int threadCount() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) count += entry.is_directory();
  return count;
}

TEST(MdnsZeroconf, ClosingEndsTheBrowsesListenerBeforeItReturns) {
  // Taken before NetworkMidi exists, so a thread it starts counts as extra. The peer is a separate
  // process and does not change the number.
  const int before = threadCount();
  NetworkMidi midi;
  ChangeLog page;
  ASSERT_FALSE(midi.browse(zeroconfSwitchOn(), true, page.sink()));
  Peer peer({"register", "192.168.77.2", "Drum Pads", "5006", "drum-pads.local.", "model=D1"});
  ASSERT_TRUE(peer.waitFor("registered"));
  ASSERT_TRUE(waitForChange(page, [](const ServiceChange& c) { return c.kind == ServiceChange::Kind::Found; }));
  // Shows that a listener thread really runs; without this the equality after the close could hold
  // for no reason.
  EXPECT_GT(threadCount(), before);
  // The listener calls into the page's sink: it must be gone once the close returns, not some time after.
  midi.close_all();
  EXPECT_EQ(threadCount(), before);
  peer.say("quit");
  peer.waitFor("unregistered");
}

TEST(MdnsZeroconf, ItResolvesOurAdvertAndSeesItWithdrawn) {
  NetworkMidi midi;
  // The peer is started ahead of the advert and reports both its arrival and its removal.
  Peer peer({"resolve", "192.168.77.2"});
  auto id = midi.advertise(zeroconfSwitchOn(), Advert{"Tavrin Out", {{"role", "out"}, {"empty", ""}}, 5004});
  ASSERT_TRUE(id) << id.error().message;
  auto line = peer.waitFor("{\"addresses\"");
  ASSERT_TRUE(line) << "zeroconf did not resolve our advert";
  auto json = webview::Json::parse(*line);
  EXPECT_EQ(json["name"], "Tavrin Out._midi2._udp.local.");
  EXPECT_EQ(json["server"], "tavrin-5004.local.");
  EXPECT_EQ(json["port"], 5004);
  EXPECT_EQ(json["addresses"], webview::Json::array({"192.168.77.1"}));
  EXPECT_EQ(json["properties"], (webview::Json{{"role", "out"}, {"empty", ""}}));
  midi.withdraw(id.value());
  EXPECT_TRUE(peer.waitFor("removed Tavrin Out._midi2._udp.local.")) << "the goodbye did not reach zeroconf";
  peer.say("quit");
}

// zeroconf already holds the host name and the instance name we ask for: ours moves aside for both.
TEST(MdnsZeroconf, ConflictingNamesAreRenamed) {
  // Takes both names at once, the instance name and the host name our side derives from port 5004,
  // and has to hold them before we advertise.
  Peer holder({"register", "192.168.77.2", "Shared Name", "5004", "tavrin-5004.local."});
  ASSERT_TRUE(holder.waitFor("registered"));
  Peer watcher({"resolve", "192.168.77.2"});
  NetworkMidi midi;
  auto id = midi.advertise(zeroconfSwitchOn(), Advert{"Shared Name", {}, 5004});
  ASSERT_TRUE(id) << id.error().message;
  // Before the conflict settles zeroconf may see our first claim; the renamed service is what must appear.
  webview::Json json = webview::Json::object();
  // The empty object makes value() return its default on the first pass. At most 50 resolved lines
  // are read, so a service that is never renamed ends the loop and fails the checks below.
  for (int lines = 0; lines < 50 && json.value("name", "") != "Shared Name (2)._midi2._udp.local."; ++lines) {
    // The prefix names our side's address, which skips the holder's own service of the same name.
    auto line = watcher.waitFor("{\"addresses\": [\"192.168.77.1\"]");
    ASSERT_TRUE(line) << "zeroconf did not resolve our renamed advert";
    json = webview::Json::parse(*line);
  }
  EXPECT_EQ(json["name"], "Shared Name (2)._midi2._udp.local.");
  // The two names are renamed in different ways: the instance gets " (2)", the host gets "-2"
  // before ".local.".
  EXPECT_EQ(json["server"], "tavrin-5004-2.local.");
  EXPECT_EQ(json["port"], 5004);
  // The withdraw goes by the key the advert answered, whatever the name became.
  midi.withdraw(id.value());
  EXPECT_TRUE(watcher.waitFor("removed Shared Name (2)._midi2._udp.local."));
  watcher.say("quit");
  holder.say("quit");
  EXPECT_TRUE(holder.waitFor("unregistered"));
}

TEST(MdnsZeroconf, ShutdownIsConfirmedWithinASecond) {
  auto client = mdns::Client::start();
  ASSERT_TRUE(client) << client.error();
  auto& c = client.value();
  ASSERT_TRUE(c->browse("_midi2._udp.local."));
  auto info = mdns::ServiceInfo::make("_midi2._udp.local.", "Short Lived", "tavrin-5010.local.", 5010, {});
  ASSERT_TRUE(info);
  // No address was passed to make; with this the client fills in those of its interfaces.
  info.value().enable_addr_auto();
  ASSERT_FALSE(c->register_service(info.value()));
  // shutdown returns a receiver, and the confirmation arrives on it afterwards, here within 1000
  // ms.
  auto confirmation = c->shutdown();
  ASSERT_TRUE(confirmation);
  EXPECT_TRUE(confirmation.value()->receive_for(std::chrono::milliseconds(1000)));
  EXPECT_FALSE(c->shutdown()) << "a second shutdown is refused";
  // Stopping the browse still gets a value back after the shutdown.
  EXPECT_TRUE(c->stop_browse("_midi2._udp.local.").has_value());
}

}  // namespace tavrin::mdns_zeroconf_test

namespace tavrin::mdns_zeroconf_test {

// Our querier sees our own responder (multicast comes back to the sender): an address added to the
// interface is announced and the service is resolved again with it; removed again, it goes.
TEST(MdnsOwnStack, AddressesFollowTheInterfaces) {
  mdns::Settings settings;
  // A short poll, so that the address changes made below are noticed quickly.
  settings.interface_poll = std::chrono::milliseconds(100);
  auto client = mdns::Client::start(settings);
  ASSERT_TRUE(client) << client.error();
  auto& c = client.value();
  auto events = c->browse("_midi2._udp.local.");
  ASSERT_TRUE(events);
  auto info = mdns::ServiceInfo::make("_midi2._udp.local.", "Own", "tavrin-5020.local.", 5020, {{"a", "1"}});
  ASSERT_TRUE(info);
  info.value().enable_addr_auto();
  ASSERT_FALSE(c->register_service(info.value()));

  // Takes events off the one receiver and drops those that do not fit, so each call sees only what
  // came after the previous match. That is why the third call, again for one address, cannot be
  // met by the event that met the first. The 200 ms receive lets the deadline be checked even when
  // nothing arrives.
  auto resolvedWith = [&](size_t count) -> std::optional<mdns::ResolvedService> {
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
      auto event = events.value()->receive_for(std::chrono::milliseconds(200));
      if (!event) continue;
      if (auto* resolved = std::get_if<mdns::ResolvedService>(&*event)) {
        if (resolved->fullname == "Own._midi2._udp.local." && resolved->addresses.size() == count) return *resolved;
      }
    }
    return std::nullopt;
  };
  auto first = resolvedWith(1);
  ASSERT_TRUE(first) << "our browse did not resolve our own service";
  EXPECT_EQ(first->host, "tavrin-5020.local.");
  EXPECT_EQ(first->port, 5020);
  ASSERT_EQ(first->txt.size(), 1u);
  EXPECT_EQ(first->txt[0].key, "a");
  EXPECT_EQ(first->txt[0].value, "1");
  // std::get throws if the address is of the other family, so this also checks that it is IPv4.
  EXPECT_EQ(std::get<mdns::Address4>(first->addresses[0].ip), (mdns::Address4{192, 168, 77, 1}));
  EXPECT_EQ(first->addresses[0].interfaces, std::vector<std::string>{"md0"});

  ASSERT_EQ(std::system("ip addr add 192.168.77.9/24 dev md0"), 0);
  auto second = resolvedWith(2);
  ASSERT_TRUE(second) << "the new address was not announced";
  // The added address is expected second, after the one that was there before.
  EXPECT_EQ(std::get<mdns::Address4>(second->addresses[1].ip), (mdns::Address4{192, 168, 77, 9}));
  ASSERT_EQ(std::system("ip addr del 192.168.77.9/24 dev md0"), 0);
  auto third = resolvedWith(1);
  ASSERT_TRUE(third) << "the address that went was not said goodbye to";
  EXPECT_EQ(std::get<mdns::Address4>(third->addresses[0].ip), (mdns::Address4{192, 168, 77, 1}));

  auto unregistered = c->unregister("Own._midi2._udp.local.");
  ASSERT_TRUE(unregistered);
  const auto deadline = Clock::now() + kPatience;
  bool removed = false;
  while (!removed && Clock::now() < deadline) {
    auto event = events.value()->receive_for(std::chrono::milliseconds(200));
    if (event) {
      // Another kind of event, such as a late resolve, leaves the flag false and the loop goes on.
      if (auto* gone = std::get_if<mdns::ServiceRemoved>(&*event)) removed = gone->fullname == "Own._midi2._udp.local.";
    }
  }
  EXPECT_TRUE(removed) << "the goodbye did not remove the service";
}

}  // namespace tavrin::mdns_zeroconf_test
