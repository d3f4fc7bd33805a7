/*
 * Turns DNS packets into Message values and back, and compares names and record data without
 * regard to ASCII case. decode moves one Reader through the header, the questions and the three
 * record sections; the fields carry no tags, so they must be read in wire order, and the first
 * failed read discards the whole message. encode mirrors that order with a Writer, whose buffer
 * must begin with the message's first byte, because compression pointers are offsets from there.
 */
#include "mdns/Message.h"

#include <map>

namespace tavrin::mdns {

namespace {

constexpr size_t kHeaderBytes = 12;
constexpr size_t kMinQuestionBytes = 5;  // the root name, type and class
constexpr size_t kMinRecordBytes = 11;   // the root name, type, class, TTL and data length
constexpr int kMaxPointerJumps = 126;    // more than a 255-byte name can need

// Covers ASCII only and ignores the locale, so bytes from 0x80 up compare as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> packet) : packet_(packet) {}

  size_t pos() const { return pos_; }
  // Cannot wrap, because pos_ never passes the packet's end; each method that moves pos_ checks
  // the bounds first to keep it so.
  size_t left() const { return packet_.size() - pos_; }

  bool u8(uint8_t& out) {
    if (left() < 1) return false;
    out = packet_[pos_++];
    return true;
  }
  bool u16(uint16_t& out) {
    if (left() < 2) return false;
    out = static_cast<uint16_t>((packet_[pos_] << 8) | packet_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t& out) {
    // The high half may already be consumed when the low half is missing, so a Reader's position
    // means nothing after a failed read; callers give up on the packet.
    uint16_t high = 0, low = 0;
    if (!u16(high) || !u16(low)) return false;
    out = (static_cast<uint32_t>(high) << 16) | low;
    return true;
  }
  bool bytes(size_t count, std::string& out) {
    if (left() < count) return false;
    out.assign(reinterpret_cast<const char*>(packet_.data() + pos_), count);
    pos_ += count;
    return true;
  }

  // A name at the current place; compression pointers must point before the label that holds them, which
  // rules out loops.
  bool name(Name& out) {
    out.labels.clear();
    size_t at = pos_;
    // Starts at 1 for the root's zero byte, so the total matches Name::wire_size; labels reached
    // through pointers count too.
    size_t wire = 1;
    bool jumped = false;
    int jumps = 0;
    size_t floor = pos_;  // a pointer must point below this
    for (;;) {
      if (at >= packet_.size()) return false;
      const uint8_t length = packet_[at];
      if ((length & 0xC0) == 0xC0) {
        if (at + 1 >= packet_.size()) return false;
        const size_t target = (static_cast<size_t>(length & 0x3F) << 8) | packet_[at + 1];
        // Each target has to lie below the one before, so the walk must end. In a name that starts
        // at 40, a pointer to 20 is taken, and after that only one below 20.
        if (target >= floor || ++jumps > kMaxPointerJumps) return false;
        // Reading resumes right after the first pointer; later ones sit in earlier data and must
        // not move pos_.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        floor = target;
        at = target;
        continue;
      }
      if ((length & 0xC0) != 0) return false;  // the reserved label types
      if (length == 0) {
        if (!jumped) pos_ = at + 1;
        return true;
      }
      // Both top bits are clear here, so length is at most 63 and needs no check against
      // kMaxLabelBytes.
      wire += 1 + length;
      if (wire > kMaxNameBytes || at + 1 + length > packet_.size()) return false;
      out.labels.emplace_back(reinterpret_cast<const char*>(packet_.data() + at + 1), length);
      at += 1 + length;
    }
  }

 private:
  std::span<const uint8_t> packet_;
  size_t pos_ = 0;
};

bool readData(Reader& in, uint16_t type, size_t length, RecordData& out) {
  const size_t end = in.pos() + length;
  // Covers the whole data, which is why the address cases can ignore what u8 returns.
  if (in.left() < length) return false;
  switch (type) {
    case kTypeA: {
      if (length != 4) return false;
      Address4 address{};
      for (auto& octet : address) in.u8(octet);
      out = address;
      return true;
    }
    case kTypeAaaa: {
      if (length != 16) return false;
      Address6 address{};
      for (auto& octet : address) in.u8(octet);
      out = address;
      return true;
    }
    case kTypePtr: {
      Name name;
      // The name may point back to earlier parts of the packet, but its bytes in place must end
      // exactly at the stated length, or the next record would be read from the wrong spot.
      if (!in.name(name) || in.pos() != end) return false;
      out = std::move(name);
      return true;
    }
    case kTypeSrv: {
      Srv srv;
      // Seven bytes are the three 16-bit fields and the shortest target, the root's single byte.
      if (length < 7 || !in.u16(srv.priority) || !in.u16(srv.weight) || !in.u16(srv.port) ||
          !in.name(srv.target) || in.pos() != end) {
        return false;
      }
      out = std::move(srv);
      return true;
    }
    case kTypeTxt: {
      Txt txt;
      while (in.pos() < end) {
        uint8_t size = 0;
        std::string text;
        // A string that runs past this record's data is refused even when the packet goes on, so
        // it cannot swallow the next record. The bytes 3, 'a', '=', 'b' give "a=b"; a data length
        // of 0 gives no strings.
        if (!in.u8(size) || in.pos() + size > end || !in.bytes(size, text)) return false;
        txt.strings.push_back(std::move(text));
      }
      out = std::move(txt);
      return true;
    }
    default: {
      std::string bytes;
      if (!in.bytes(length, bytes)) return false;
      out = Raw{std::vector<uint8_t>(bytes.begin(), bytes.end())};
      return true;
    }
  }
}

bool readRecords(Reader& in, uint16_t count, std::vector<Record>& out) {
  // Checked before reserve, so that a short packet cannot claim a huge count and cause a large
  // allocation: 1,000 records need at least 11,000 bytes left.
  if (static_cast<size_t>(count) * kMinRecordBytes > in.left()) return false;
  out.reserve(count);
  for (uint16_t i = 0; i < count; ++i) {
    Record record;
    uint16_t length = 0;
    if (!in.name(record.name) || !in.u16(record.type) || !in.u16(record.klass) || !in.u32(record.ttl) ||
        !in.u16(length) || !readData(in, record.type, length, record.data)) {
      return false;
    }
    out.push_back(std::move(record));
  }
  return true;
}

class Writer {
 public:
  std::vector<uint8_t> bytes;

  void u8(uint8_t value) { bytes.push_back(value); }
  void u16(uint16_t value) {
    bytes.push_back(static_cast<uint8_t>(value >> 8));
    bytes.push_back(static_cast<uint8_t>(value));
  }
  void u32(uint32_t value) {
    u16(static_cast<uint16_t>(value >> 16));
    u16(static_cast<uint16_t>(value));
  }
  void text(std::string_view value) { bytes.insert(bytes.end(), value.begin(), value.end()); }

  // Suffixes written before are pointed at; only byte-identical ones, so a decode gives the name back as it was.
  void name(const Name& name) {
    // Tries the whole name first and then ever shorter suffixes, so the longest one already
    // written is used. If "a.local" was written at offset 12, its "local" sits at 14, and
    // "b.local" becomes the label "b" and the pointer 0xC00E.
    for (size_t i = 0; i < name.labels.size(); ++i) {
      std::string suffix;
      for (size_t j = i; j < name.labels.size(); ++j) {
        // The length bytes keep label borders in the key; without them the labels "ab" and "a",
        // "b" would look alike.
        suffix += static_cast<char>(name.labels[j].size());
        suffix += name.labels[j];
      }
      auto found = written_.find(suffix);
      if (found != written_.end()) {
        u16(static_cast<uint16_t>(0xC000 | found->second));
        return;
      }
      // A pointer has 14 bits for its offset, so suffixes further on are written but not
      // remembered.
      if (bytes.size() < 0x3FFF) written_.emplace(std::move(suffix), bytes.size());
      u8(static_cast<uint8_t>(name.labels[i].size()));
      text(name.labels[i]);
    }
    u8(0);
  }

  void record(const Record& record) {
    name(record.name);
    u16(record.type);
    u16(record.klass);
    u32(record.ttl);
    // The data's length is unknown until its names are compressed, so two bytes are held here and
    // filled in at the end.
    const size_t lengthAt = bytes.size();
    u16(0);
    // The alternative held in data picks the layout, not record.type; the two must agree, or a
    // decoder will read the bytes as another kind.
    std::visit(
        [this](const auto& data) {
          using T = std::decay_t<decltype(data)>;
          if constexpr (std::is_same_v<T, Address4> || std::is_same_v<T, Address6>) {
            bytes.insert(bytes.end(), data.begin(), data.end());
          } else if constexpr (std::is_same_v<T, Name>) {
            name(data);
          } else if constexpr (std::is_same_v<T, Srv>) {
            u16(data.priority);
            u16(data.weight);
            u16(data.port);
            name(data.target);
          } else if constexpr (std::is_same_v<T, Txt>) {
            for (const auto& string : data.strings) {
              u8(static_cast<uint8_t>(string.size()));
              text(string);
            }
          } else {
            bytes.insert(bytes.end(), data.bytes.begin(), data.bytes.end());
          }
        },
        record.data);
    const size_t length = bytes.size() - lengthAt - 2;
    bytes[lengthAt] = static_cast<uint8_t>(length >> 8);
    bytes[lengthAt + 1] = static_cast<uint8_t>(length);
  }

 private:
  std::map<std::string, size_t> written_;
};

}  // namespace

std::string Name::text() const {
  if (labels.empty()) return ".";
  std::string out;
  for (const auto& label : labels) {
    out += label;
    out += '.';
  }
  return out;
}

std::optional<Name> Name::parse(std::string_view text) {
  Name name;
  if (text.empty() || text == ".") return name;
  // Only one final dot is dropped: "a.." becomes "a." and then fails on its empty label.
  if (text.back() == '.') text.remove_suffix(1);
  while (true) {
    const size_t dot = text.find('.');
    const std::string_view label = text.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabelBytes) return std::nullopt;
    name.labels.emplace_back(label);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (name.wire_size() > kMaxNameBytes) return std::nullopt;
  return name;
}

size_t Name::wire_size() const {
  size_t size = 1;
  for (const auto& label : labels) size += 1 + label.size();
  return size;
}

bool Name::same(const Name& other) const {
  if (labels.size() != other.labels.size()) return false;
  for (size_t i = 0; i < labels.size(); ++i) {
    const auto& a = labels[i];
    const auto& b = other.labels[i];
    if (a.size() != b.size()) return false;
    for (size_t j = 0; j < a.size(); ++j) {
      if (lower(a[j]) != lower(b[j])) return false;
    }
  }
  return true;
}

// Names that are equal by same() give equal keys.
std::string Name::key() const {
  std::string out = text();
  for (auto& c : out) c = lower(c);
  return out;
}

bool same_data(const RecordData& a, const RecordData& b) {
  // With equal indexes, the std::get calls below cannot throw.
  if (a.index() != b.index()) return false;
  if (const auto* name = std::get_if<Name>(&a)) return name->same(std::get<Name>(b));
  if (const auto* srv = std::get_if<Srv>(&a)) {
    const auto& other = std::get<Srv>(b);
    return srv->priority == other.priority && srv->weight == other.weight && srv->port == other.port &&
           srv->target.same(other.target);
  }
  // Addresses, TXT strings and raw bytes are compared exactly, including letter case.
  return a == b;
}

std::optional<Message> decode(std::span<const uint8_t> packet) {
  Reader in(packet);
  Message message;
  uint16_t questions = 0, answers = 0, authorities = 0, additionals = 0;
  // Has to come before the header reads, whose results are not checked.
  if (packet.size() < kHeaderBytes) return std::nullopt;
  in.u16(message.id);
  in.u16(message.flags);
  in.u16(questions);
  in.u16(answers);
  in.u16(authorities);
  in.u16(additionals);
  if (static_cast<size_t>(questions) * kMinQuestionBytes > in.left()) return std::nullopt;
  message.questions.reserve(questions);
  for (uint16_t i = 0; i < questions; ++i) {
    Question question;
    if (!in.name(question.name) || !in.u16(question.type) || !in.u16(question.klass)) return std::nullopt;
    message.questions.push_back(std::move(question));
  }
  // The || runs left to right, which keeps the sections in wire order; the check for leftover
  // bytes only makes sense after the last one.
  if (!readRecords(in, answers, message.answers) || !readRecords(in, authorities, message.authorities) ||
      !readRecords(in, additionals, message.additionals) || in.left() != 0) {
    return std::nullopt;
  }
  return message;
}

std::vector<uint8_t> encode(const Message& message) {
  Writer out;
  out.u16(message.id);
  out.u16(message.flags);
  out.u16(static_cast<uint16_t>(message.questions.size()));
  out.u16(static_cast<uint16_t>(message.answers.size()));
  out.u16(static_cast<uint16_t>(message.authorities.size()));
  out.u16(static_cast<uint16_t>(message.additionals.size()));
  for (const auto& question : message.questions) {
    out.name(question.name);
    out.u16(question.type);
    out.u16(question.klass);
  }
  for (const auto& record : message.answers) out.record(record);
  for (const auto& record : message.authorities) out.record(record);
  for (const auto& record : message.additionals) out.record(record);
  // A member is not moved implicitly on return, so without std::move the whole buffer would be
  // copied.
  return std::move(out.bytes);
}

}  // namespace tavrin::mdns
