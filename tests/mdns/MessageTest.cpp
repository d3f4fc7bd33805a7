// The DNS message codec: a response as a responder sends it, compressed and read back; packets that are cut
// short, loop, point forward or hold over-long names are refused as a whole.
#include <gtest/gtest.h>

#include "mdns/Message.h"

namespace tavrin::mdns_message_test {

using namespace tavrin::mdns;
using Bytes = std::vector<uint8_t>;

// Builds DNS messages in memory, sends them through encode and decode, and compares what comes
// back with what went in; then hands decode packets put together byte by byte and expects no
// message. sampleResponse gives the round trip its message and, cut short or extended, several of
// the malformed packets, while header and cat assemble the others. The tests share no state.
// nameOf dereferences the parse result without a check, so it takes only text known to be a valid
// name.
Name nameOf(std::string_view text) { return *Name::parse(text); }

Message sampleResponse() {
  Message m;
  m.flags = 0x8400;
  const Name type = nameOf("_midi2._udp.local.");
  const Name full = nameOf("Studio Synth._midi2._udp.local.");
  const Name host = nameOf("tavrin-5004.local.");
  m.answers.push_back({type, kTypePtr, kClassIn, 4500, full});
  m.additionals.push_back({full, kTypeSrv, kClassIn | kTopBit, 120, Srv{0, 0, 5004, host}});
  m.additionals.push_back({full, kTypeTxt, kClassIn | kTopBit, 4500, Txt{{"model=X1", "flag", ""}}});
  m.additionals.push_back({host, kTypeA, kClassIn | kTopBit, 120, Address4{192, 168, 77, 1}});
  Address6 six{};
  six[0] = 0xfe;
  six[1] = 0x80;
  six[15] = 7;
  m.additionals.push_back({host, kTypeAaaa, kClassIn | kTopBit, 120, six});
  // Raw data has to come back byte for byte. Its first two bytes form a compression pointer to
  // offset 12, where the first answer's name starts, since this message has no questions.
  m.additionals.push_back({host, kTypeNsec, kClassIn | kTopBit, 120, Raw{{0xc0, 0x0c, 0, 1, 0x40}}});
  return m;
}

TEST(MdnsMessage, AResponseGoesOutCompressedAndComesBackTheSame) {
  const Message m = sampleResponse();
  const Bytes bytes = encode(m);
  auto back = decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  // "local." is written once and pointed at: far shorter than the names written out.
  size_t plain = 12;
  // Starting from the 12 header bytes, each record adds its full name, 10 bytes for type, class,
  // TTL and data length, and a flat 40 for its data.
  for (const auto* section : {&m.answers, &m.additionals}) {
    for (const auto& record : *section) plain += record.name.wire_size() + 10 + 40;
  }
  EXPECT_LT(bytes.size(), plain);
  int locals = 0;
  // The bound keeps i + 6 within the packet. Requiring the length byte 5 in front counts whole
  // labels only, not the same letters inside a longer one.
  for (size_t i = 0; i + 5 < bytes.size(); ++i) {
    if (bytes[i] == 5 && std::string(bytes.begin() + i + 1, bytes.begin() + i + 6) == "local") ++locals;
  }
  EXPECT_EQ(locals, 1);
}

TEST(MdnsMessage, AQueryWithKnownAnswers) {
  Message q;
  // In mDNS the top class bit means one thing on a question and another on a record, so it is
  // round-tripped here as well as in sampleResponse.
  q.questions.push_back({nameOf("_midi2._udp.local."), kTypePtr, kClassIn | kTopBit});
  q.answers.push_back({nameOf("_midi2._udp.local."), kTypePtr, kClassIn, 3000, nameOf("A._midi2._udp.local.")});
  auto back = decode(encode(q));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, q);
  EXPECT_FALSE(back->response());
}

// Counts go out high byte first: 65535 becomes 0xff, 0xff. The result is 12 bytes long, so
// whatever is appended starts at offset 12, which the pointer rows count on.
Bytes header(uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
  return {0, 0, 0x84, 0, uint8_t(qd >> 8), uint8_t(qd), uint8_t(an >> 8), uint8_t(an),
          uint8_t(ns >> 8), uint8_t(ns), uint8_t(ar >> 8), uint8_t(ar)};
}

// The first argument is a copy, so `good` stays intact for the other rows.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(MdnsMessage, MalformedPacketsAreRefusedWhole) {
  const Bytes good = encode(sampleResponse());
  Bytes longName;
  // Each label is within the limit of 63, but five of them with the closing zero make 5 * 64 + 1 =
  // 321 bytes.
  for (int i = 0; i < 5; ++i) {
    longName.push_back(63);
    longName.insert(longName.end(), 63, 'a');
  }
  longName.push_back(0);
  struct Row {
    const char* what;
    Bytes packet;
  };
  // Pointer offsets count from the packet's start: 0xc0, 12 is read at offset 12 itself, and 0xc0,
  // 20 leads ahead to the label 'a'. Record rows open with a zero, the root name, then type,
  // class, TTL and data length. The SRV row declares 6 data bytes, used up by priority, weight and
  // port 0x138c (5004).
  const std::vector<Row> rows = {
      {"shorter than a header", {0, 0, 0x84}},
      {"cut in the middle", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2))},
      {"cut by one byte", Bytes(good.begin(), good.end() - 1)},
      {"a trailing byte", cat(good, {0})},
      {"a pointer to itself", cat(header(1, 0), {0xc0, 12, 0, 1, 0, 1})},
      {"a pointer forward", cat(header(1, 0), {0xc0, 20, 0, 1, 0, 1, 0, 0, 1, 'a', 0})},
      {"two names pointing at each other",
       cat(header(2, 0), {1, 'a', 0xc0, 18, 0, 1, 0, 1, 1, 'b', 0xc0, 12, 0, 1, 0, 1})},
      {"a name over 255 bytes", cat(cat(header(1, 0), longName), {0, 1, 0, 1})},
      {"a reserved label type", cat(header(1, 0), {0x40, 'a', 0, 0, 1, 0, 1})},
      {"a pointer cut short", cat(header(1, 0), {0xc0})},
      {"65535 answers in a short packet", cat(header(0, 65535), {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4})},
      {"65535 questions in a short packet", cat(header(65535, 0), {0, 0, 1, 0, 1})},
      {"an A record of 5 bytes", cat(header(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4, 5})},
      {"an AAAA record of 4 bytes", cat(header(0, 1), {0, 0, 28, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4})},
      {"record data past the end", cat(header(0, 1), {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 9, 3, 'a', 'b'})},
      {"a TXT string past its data", cat(header(0, 1), {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'a'})},
      {"a PTR name shorter than its data", cat(header(0, 1), {0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 3, 0, 0, 0})},
      {"an SRV without a target", cat(header(0, 1), {0, 0, 33, 0, 1, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0x13, 0x8c})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_FALSE(decode(row.packet));
  }
  // The largest name that is allowed: 255 bytes.
  Bytes fits;
  for (int i = 0; i < 3; ++i) {
    fits.push_back(63);
    fits.insert(fits.end(), 63, 'a');
  }
  // Three labels of 64 bytes, this one of 62 and the closing zero add up to 192 + 62 + 1 = 255.
  fits.push_back(61);
  fits.insert(fits.end(), 61, 'b');
  fits.push_back(0);
  auto decoded = decode(cat(cat(header(1, 0), fits), {0, 1, 0, 1}));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->questions[0].name.wire_size(), 255u);
}

TEST(MdnsMessage, NamesCompareWithoutCaseAndParseWithinLimits) {
  EXPECT_TRUE(nameOf("Tavrin-5004.LOCAL.").same(nameOf("tavrin-5004.local")));
  EXPECT_FALSE(nameOf("a.local.").same(nameOf("b.local.")));
  // text() ends in a dot even where the parsed text had none.
  EXPECT_EQ(nameOf("Studio Synth._midi2._udp.local").text(), "Studio Synth._midi2._udp.local.");
  EXPECT_FALSE(Name::parse("a..local."));
  // A label's length byte keeps its top two bits for pointers, which leaves 63 as the longest
  // label.
  EXPECT_FALSE(Name::parse(std::string(64, 'a') + ".local."));
  EXPECT_TRUE(Name::parse(std::string(63, 'a') + ".local."));
}

}  // namespace tavrin::mdns_message_test
