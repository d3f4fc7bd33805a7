// What the mDNS back end makes of a browse's events: the host it reports, the TXT map, found and lost.
#include <gtest/gtest.h>

#include <algorithm>

#include "network_midi/mdns_discovery.h"

namespace tavrin::mdns_rules_test {

namespace md = shell::network_midi::mdns_discovery;
using mdns::Address4;
using mdns::Address6;
using mdns::ScopedAddress;
using mdns::TxtProperty;

// Pins down how browse events become what the page is told, without any network: pick_host chooses
// one IPv4 address, read_txt reduces TXT properties to a small map, and to_change combines both
// into a found or lost change. The first two are tested with tables of input and expected result,
// the last by comparing its JSON text. The helpers v4, v6 and dotted keep those tables readable.
ScopedAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return ScopedAddress{Address4{a, b, c, d}, {"md0"}}; }
ScopedAddress v6() {
  // fe80::1, a link-local address. Each call gives the same one, so a row with two of them also
  // tests duplicates.
  Address6 address{};
  address[0] = 0xfe;
  address[1] = 0x80;
  address[15] = 1;
  return ScopedAddress{address, {"md0"}};
}

std::string dotted(const std::optional<std::array<uint8_t, 4>>& host) {
  if (!host) return "none";
  return std::to_string((*host)[0]) + "." + std::to_string((*host)[1]) + "." + std::to_string((*host)[2]) + "." +
         std::to_string((*host)[3]);
}

TEST(MdnsPickHost, TheSameChoiceInEveryOrderAndWithDuplicates) {
  struct Row {
    std::vector<ScopedAddress> addresses;
    std::string host;
  };
  const std::vector<Row> rows = {
      {{v4(10, 0, 0, 5), v4(192, 168, 1, 20)}, "192.168.1.20"},
      {{v4(172, 20, 0, 5), v4(198, 51, 100, 7)}, "198.51.100.7"},
      {{v4(192, 168, 7, 1), v4(192, 168, 0, 9)}, "192.168.0.9"},
      {{v4(127, 0, 0, 1), v4(169, 254, 3, 4)}, "169.254.3.4"},
      {{v6(), v6()}, "none"},
      {{v4(127, 0, 0, 1), v4(0, 0, 0, 0)}, "none"},
      {{v4(0, 1, 2, 3), v4(169, 254, 0, 1)}, "0.1.2.3"},
      {{v4(172, 32, 0, 1), v4(172, 31, 0, 1)}, "172.32.0.1"},
      {{v4(169, 254, 0, 1), v4(172, 16, 0, 1)}, "172.16.0.1"},
      {{v6(), v4(10, 1, 1, 1), v4(10, 0, 0, 200)}, "10.0.0.200"},
  };
  for (const auto& row : rows) {
    auto addresses = row.addresses;
    addresses.push_back(row.addresses.front());  // a duplicate changes nothing
    // next_permutation stops after the highest order, so only a sorted start visits them all. Both
    // use the same comparison by ip, which makes duplicates equal: two addresses plus the repeat
    // give 3 orders, not 6.
    std::sort(addresses.begin(), addresses.end(), [](auto& a, auto& b) { return a.ip < b.ip; });
    do {
      SCOPED_TRACE(row.host);
      EXPECT_EQ(dotted(md::pick_host(addresses)), row.host);
    } while (std::next_permutation(addresses.begin(), addresses.end(),
                                   [](auto& a, auto& b) { return a.ip < b.ip; }));
  }
}

TEST(MdnsReadTxt, FirstEightThatFitSortedAndTheLaterRepeatWins) {
  struct Row {
    const char* what;
    std::vector<TxtProperty> properties;
    std::map<std::string, std::string> txt;
  };
  std::vector<TxtProperty> ten;
  // Keys arrive as k9 down to k0, so the first eight received are k9 to k2. Sorting before cutting
  // would keep k0 to k7 instead and fail the row.
  for (int i = 0; i < 10; ++i) ten.push_back({"k" + std::to_string(9 - i), std::string("v")});
  std::map<std::string, std::string> firstEight;
  for (int i = 2; i < 10; ++i) firstEight["k" + std::to_string(i)] = "v";
  // Lengths are key plus value: 1 + 253 = 254 is kept, 4 + 252 = 256 is dropped. The 300 bytes of
  // 0xff would be too long as well, but become an empty value before the length is measured.
  const std::vector<Row> rows = {
      {"ten properties", ten, firstEight},
      {"no value and not UTF-8", {{"a", std::nullopt}, {"b", std::string("\xff\xfe")}, {"c", std::string("ok")}},
       {{"a", ""}, {"b", ""}, {"c", "ok"}}},
      {"254 bytes kept, 256 skipped and not counted",
       {{"k", std::string(253, 'v')}, {"long", std::string(252, 'v')}, {"z", "1"}},
       {{"k", std::string(253, 'v')}, {"z", "1"}}},
      {"a value that is not UTF-8 counts as empty for the length",
       {{"k", std::string(300, '\xff')}}, {{"k", ""}}},
      {"repeated key", {{"a", std::string("1")}, {"a", std::string("2")}}, {{"a", "2"}}},
      {"none", {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(md::read_txt(row.properties), row.txt);
  }
  // Skipped properties do not count towards the eight.
  std::vector<TxtProperty> skipping = {{"x", std::string(260, 'v')}};
  // The leading x has 1 + 260 = 261 bytes and is skipped. If it used up a place, only seven of
  // these eight keys would remain.
  for (int i = 0; i < 8; ++i) skipping.push_back({"k" + std::to_string(i), std::string("v")});
  EXPECT_EQ(md::read_txt(skipping).size(), 8u);
}

TEST(MdnsToChange, ResolvedRemovedAndTheRest) {
  mdns::ResolvedService resolved;
  resolved.type = "_midi2._udp.local.";
  resolved.fullname = "Studio Synth._midi2._udp.local.";
  resolved.port = 5004;
  resolved.addresses = {v4(10, 0, 0, 5), v4(192, 168, 1, 20)};
  resolved.txt = {{"model", std::string("X1")}};
  auto found = md::to_change(resolved);
  ASSERT_TRUE(found);
  // Compared as text, so the order of the JSON fields matters as well as their values. The host
  // shows that pick_host's choice was used, not the first address in the list.
  EXPECT_EQ(found->to_json().dump(),
            R"({"kind":"found","key":"Studio Synth._midi2._udp.local.","record":{"host":"192.168.1.20",)"
            R"("port":5004,"txt":{"model":"X1"}}})");

  resolved.addresses = {v6(), v4(127, 0, 0, 1)};
  EXPECT_FALSE(md::to_change(resolved)) << "no IPv4 host: nothing";

  auto lost = md::to_change(mdns::ServiceRemoved{"_midi2._udp.local.", "Gone._midi2._udp.local."});
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->to_json().dump(), R"({"kind":"lost","key":"Gone._midi2._udp.local."})");

  // ServiceFound carries only names, with no host or port to report, so the page's "found" comes
  // from ResolvedService alone.
  EXPECT_FALSE(md::to_change(mdns::SearchStarted{"_midi2._udp.local."}));
  EXPECT_FALSE(md::to_change(mdns::ServiceFound{"_midi2._udp.local.", "A._midi2._udp.local."}));
  EXPECT_FALSE(md::to_change(mdns::SearchStopped{"_midi2._udp.local."}));
}

// Names and TXT keys off the network need not be UTF-8; the JSON writer throws on such text.
TEST(MdnsToChange, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  mdns::ResolvedService resolved;
  resolved.fullname = "Bad\xff\xfe._midi2._udp.local.";
  resolved.port = 1;
  resolved.addresses = {v4(192, 168, 0, 2)};
  // 0xc0 opens a sequence that never continues, so it becomes one replacement character. Unlike a
  // bad value, which read_txt empties, a bad key keeps its readable part.
  resolved.txt = {{"k\xc0", std::string("v")}};
  auto found = md::to_change(resolved);
  ASSERT_TRUE(found);
  std::string json;
  ASSERT_NO_THROW(json = found->to_json().dump());
  // Each bad byte is replaced separately: 0xff and 0xfe give two U+FFFD, three bytes each in
  // UTF-8.
  EXPECT_EQ(found->key, "Bad\xef\xbf\xbd\xef\xbf\xbd._midi2._udp.local.");
  EXPECT_EQ(found->record->txt.count("k\xef\xbf\xbd"), 1u);
  auto lost = md::to_change(mdns::ServiceRemoved{"t", "\x80._midi2._udp.local."});
  ASSERT_TRUE(lost);
  ASSERT_NO_THROW(json = lost->to_json().dump());
}

}  // namespace tavrin::mdns_rules_test
