// DNS messages as multicast DNS uses them: names with compression, and the record types of service
// discovery (PTR, SRV, TXT, A, AAAA); any other type keeps its data as bytes. Packets come from the network,
// so decoding refuses anything malformed as a whole and never reads past the packet.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin::mdns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePtr = 12;
inline constexpr uint16_t kTypeTxt = 16;
inline constexpr uint16_t kTypeAaaa = 28;
inline constexpr uint16_t kTypeSrv = 33;
inline constexpr uint16_t kTypeNsec = 47;
inline constexpr uint16_t kTypeAny = 255;
inline constexpr uint16_t kClassIn = 1;
// The top bit of a question's class asks for a unicast answer; of a record's class, says the record
// replaces every other of its name and type (cache flush).
inline constexpr uint16_t kTopBit = 0x8000;

inline constexpr size_t kMaxNameBytes = 255;  // in wire form, labels and their lengths and the root
inline constexpr size_t kMaxLabelBytes = 63;

// A domain name as its labels, bytes as they came; the root is the empty list.
struct Name {
  std::vector<std::string> labels;

  // "a.b.c." form (labels joined with dots, a final dot); no escaping.
  std::string text() const;
  // From "a.b.c." or "a.b.c"; nothing when a label is empty or too long or the whole is too long.
  static std::optional<Name> parse(std::string_view text);
  // The wire length without compression.
  size_t wire_size() const;
  // ASCII letters compare without case, as DNS names do.
  bool same(const Name& other) const;
  // The lower-case text, for map keys.
  std::string key() const;
  bool operator==(const Name&) const = default;
};

struct Srv {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  Name target;
  bool operator==(const Srv&) const = default;
};

// TXT: character strings, each up to 255 bytes.
struct Txt {
  std::vector<std::string> strings;
  bool operator==(const Txt&) const = default;
};

struct Raw {
  std::vector<uint8_t> bytes;
  bool operator==(const Raw&) const = default;
};

using Address4 = std::array<uint8_t, 4>;
using Address6 = std::array<uint8_t, 16>;
using RecordData = std::variant<Address4, Address6, Name, Srv, Txt, Raw>;

struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t klass = kClassIn;  // with kTopBit for a unicast answer
  bool operator==(const Question&) const = default;
};

struct Record {
  Name name;
  uint16_t type = 0;
  uint16_t klass = kClassIn;  // with kTopBit for cache flush
  uint32_t ttl = 0;
  RecordData data;
  bool operator==(const Record&) const = default;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;  // 0x8400 for an authoritative response
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool response() const { return (flags & 0x8000) != 0; }
  bool operator==(const Message&) const = default;
};

// Nothing for a packet that is truncated, holds a compression loop or a forward pointer, an over-long name
// or label, record data that does not fit its type, or bytes after the last record.
std::optional<Message> decode(std::span<const uint8_t> packet);
// With name compression. Names and character strings must be within their limits (decode's output is).
std::vector<uint8_t> encode(const Message& message);

// The same record data (names compared without case).
bool same_data(const RecordData& a, const RecordData& b);

}  // namespace tavrin::mdns
