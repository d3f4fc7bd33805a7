/*
 * Parses JSON text in one forward pass by recursive descent and offers typed look-ups on the
 * resulting tree. value picks a reader by the first byte, and object and array call back into it
 * for their children, all moving one shared offset_. The first failure stores its message and
 * jumps offset_ to the end of the text, so every open loop sees the end and unwinds without
 * exceptions; run then discards the partial tree. The look-ups answer a missing node or a wrong
 * kind with null or nullopt, so they can be chained on the result of field.
 */
#include "display/Json.h"

#include "display/DecimalNumber.h"

namespace tavrin::player::display::json {
namespace {

// Bounds the recursion of value, object and array, and so the stack: 64 nested containers pass and
// the 65th fails.
constexpr std::size_t kMaxDepth = 64;

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Only gathers the bytes a number may hold; whether their order makes a number is left to
// readDecimal.
bool isNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// Callers pass no surrogates and nothing above 0x10FFFF. For example, 0x20AC takes the three-byte
// branch and becomes E2 82 AC.
void appendUtf8(std::string& out, unsigned codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

constexpr unsigned kReplacement = 0xFFFD;
bool isHighSurrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

class Parser {
 public:
  Parser(std::string_view text, CostMeter* meter) : text_(text), meter_(meter) {}

  std::optional<Node> run(std::string& error) {
    Node root = value();
    skipWhiteSpace();
    // After an earlier failure offset_ already stands at the end, so this check stays quiet and
    // the first message is kept.
    if (offset_ != text_.size()) fail("trailing characters");
    if (!error_.empty()) {
      error = error_;
      return std::nullopt;
    }
    return root;
  }

 private:
  bool atEnd() const { return offset_ >= text_.size(); }
  std::size_t remaining() const { return text_.size() - offset_; }

  void skipWhiteSpace() {
    while (!atEnd() && isWhiteSpace(text_[offset_])) ++offset_;
  }

  // Only the first failure counts; afterwards nothing more is consumed.
  void fail(const char* message) {
    // The offset must be put into the message before the next line overwrites it.
    if (error_.empty()) error_ = std::string(message) + " at " + std::to_string(offset_);
    offset_ = text_.size();
  }

  bool take(char c) {
    skipWhiteSpace();
    if (!atEnd() && text_[offset_] == c) {
      ++offset_;
      return true;
    }
    return false;
  }

  Node value() {
    skipWhiteSpace();
    // Every value passes through here, which makes it the one place where the meter can stop a
    // long parse.
    if (timeUp()) {
      fail(kJsonStopped);
      return {};
    }
    if (atEnd()) {
      fail("unexpected end");
      return {};
    }
    const char c = text_[offset_];
    if (c == '"') return Node{string()};
    if (c == '{' || c == '[') {
      // Tested before the increment, so a refused container leaves depth_ balanced.
      if (depth_ == kMaxDepth) {
        fail("nested too deeply");
        return {};
      }
      ++depth_;
      ++offset_;
      Node node = c == '{' ? object() : array();
      --depth_;
      return node;
    }
    // Literals are matched by prefix alone: in "trueX" the X is left for the caller, which rejects
    // it as a trailing character or a missing bracket.
    if (remaining() >= 4) {
      const std::string_view rest = text_.substr(offset_);
      if (rest.substr(0, 4) == "true") {
        offset_ += 4;
        return Node{true};
      }
      if (remaining() >= 5 && rest.substr(0, 5) == "false") {
        offset_ += 5;
        return Node{false};
      }
      if (rest.substr(0, 4) == "null") {
        offset_ += 4;
        return {};
      }
    }
    std::size_t end = offset_;
    while (end < text_.size() && isNumberByte(text_[end])) ++end;
    double number = 0;
    if (!readDecimal(text_.substr(offset_, end - offset_), number)) {
      fail("bad value");
      return {};
    }
    // Moved only once the number is accepted, so a refused one is reported at its first byte.
    offset_ = end;
    return Node{number};
  }

  Node object() {
    auto members = std::make_shared<Object>();
    skipWhiteSpace();
    if (!atEnd() && text_[offset_] == '}') {
      ++offset_;
      return Node{std::shared_ptr<const Object>(std::move(members))};
    }
    for (;;) {
      skipWhiteSpace();
      // A comma comes back to this test, so a trailing one is refused: {"a":1,} gives "expected a
      // key at 7".
      if (atEnd() || text_[offset_] != '"') {
        fail("expected a key");
        break;
      }
      std::string key = string();
      skipWhiteSpace();
      if (atEnd() || text_[offset_] != ':') {
        fail("expected ':'");
        break;
      }
      ++offset_;
      Node member = value();
      // With duplicate keys the last value wins.
      members->insert_or_assign(std::move(key), std::move(member));
      skipWhiteSpace();
      if (!atEnd() && text_[offset_] == ',') {
        ++offset_;
        continue;
      }
      if (!take('}')) fail("expected '}'");
      break;
    }
    return Node{std::shared_ptr<const Object>(std::move(members))};
  }

  Node array() {
    auto elements = std::make_shared<Array>();
    skipWhiteSpace();
    if (!atEnd() && text_[offset_] == ']') {
      ++offset_;
      return Node{std::shared_ptr<const Array>(std::move(elements))};
    }
    for (;;) {
      elements->push_back(value());
      skipWhiteSpace();
      // A failed element also ends here, because fail moved offset_ to the end; its own message
      // stands.
      if (atEnd()) {
        fail("expected ']'");
        break;
      }
      if (text_[offset_] == ',') {
        ++offset_;
        continue;
      }
      if (text_[offset_] == ']') {
        ++offset_;
      } else {
        fail("expected ']'");
      }
      break;
    }
    return Node{std::shared_ptr<const Array>(std::move(elements))};
  }

  unsigned hex4() {
    if (remaining() < 4) {
      fail("short escape");
      return 0;
    }
    unsigned unit = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text_[offset_ + i];
      unsigned digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        fail("bad escape");
        return 0;
      }
      unit = unit * 16 + digit;
    }
    offset_ += 4;
    return unit;
  }

  void unicodeEscape(std::string& out) {
    const unsigned unit = hex4();
    if (!error_.empty()) return;
    if (isLowSurrogate(unit)) {
      appendUtf8(out, kReplacement);
      return;
    }
    if (!isHighSurrogate(unit)) {
      appendUtf8(out, unit);
      return;
    }
    // A high surrogate needs a whole second escape, six bytes, right after it. If that escape's
    // digits are malformed, the parse fails rather than falling back to the replacement.
    if (remaining() >= 6 && text_[offset_] == '\\' && text_[offset_ + 1] == 'u') {
      const std::size_t secondEscape = offset_;
      offset_ += 2;
      const unsigned low = hex4();
      if (!error_.empty()) return;
      if (isLowSurrogate(low)) {
        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        return;
      }
      // Not a pair: the second escape is read again on its own.
      offset_ = secondEscape;
    }
    appendUtf8(out, kReplacement);
  }

  // Expects offset_ on the opening quote, which both callers have checked. Unescaped bytes are
  // copied as they stand; no byte of a multi-byte UTF-8 character equals a quote or backslash, so
  // scanning bytewise cannot split one.
  std::string string() {
    std::string out;
    ++offset_;
    for (;;) {
      if (atEnd()) {
        fail("unterminated string");
        return out;
      }
      const char c = text_[offset_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (atEnd()) {
        fail("unterminated string");
        return out;
      }
      const char escaped = text_[offset_++];
      switch (escaped) {
        case 'b': out += '\x08'; break;
        case 'f': out += '\x0C'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u':
          unicodeEscape(out);
          if (!error_.empty()) return out;
          break;
        // Covers the quote, backslash and slash, which stand for themselves; so does any other
        // escaped character.
        default: out += escaped; break;
      }
    }
  }

  // Charges the bytes read since the last charge and the making of one value.
  bool timeUp() {
    if (!meter_) return false;
    // Cannot wrap below zero: offset_ steps back only inside unicodeEscape, and no charge falls
    // between that step and the position it returns to.
    const std::size_t read = offset_ - charged_;
    charged_ = offset_;
    return meter_->charge(read + kUnitsPerValue);
  }
  // Keeps many tiny values from being nearly free: "[1,2]" charges 32 for the array, 33 for the
  // first number and 34 for the second.
  static constexpr std::uint64_t kUnitsPerValue = 32;

  std::string_view text_;
  CostMeter* meter_;
  std::size_t offset_ = 0;
  std::size_t charged_ = 0;
  std::size_t depth_ = 0;
  std::string error_;
};

}  // namespace

// The text need only live for this call, since the nodes own copies of their strings.
std::optional<Node> parse(std::string_view text, std::string& error, CostMeter* meter) {
  return Parser(text, meter).run(error);
}

// The pointer refers into object and is good only while that object lives.
const Node* field(const Object& object, std::string_view name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &it->second;
}

const std::string* asString(const Node* node) {
  return node ? std::get_if<std::string>(&node->value) : nullptr;
}

std::optional<double> asNumber(const Node* node) {
  if (const double* number = node ? std::get_if<double>(&node->value) : nullptr) return *number;
  return std::nullopt;
}

std::optional<bool> asBool(const Node* node) {
  if (const bool* flag = node ? std::get_if<bool>(&node->value) : nullptr) return *flag;
  return std::nullopt;
}

// The pointer is borrowed from the node's shared array, so some node holding that array must
// outlive its use.
const Array* asArray(const Node* node) {
  const auto* array = node ? std::get_if<std::shared_ptr<const Array>>(&node->value) : nullptr;
  return array ? array->get() : nullptr;
}

const Object* asObject(const Node& node) {
  const auto* object = std::get_if<std::shared_ptr<const Object>>(&node.value);
  return object ? object->get() : nullptr;
}

void readColor(const Node* node, std::array<float, 4>& out) {
  const Array* elements = asArray(node);
  // A null node, as field gives for a missing key, also leaves here with out unchanged.
  if (!elements || elements->size() != 4) return;
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<float>(asNumber(&(*elements)[i]).value_or(0.0));
}

}  // namespace tavrin::player::display::json
