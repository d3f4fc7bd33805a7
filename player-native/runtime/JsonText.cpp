/*
 * Checks JSON text in one forward pass without building values or copying the input. The reader
 * keeps a single position that moves only forward; each read method consumes what it accepts and
 * returns false at the first byte that does not fit, which ends the whole check. Containers are
 * handled in readValue, while scalars go to the smaller readers, which may stop early and leave
 * the next byte for readValue or readText to judge.
 */
#include "runtime/JsonText.h"

#include <string>

namespace tavrin::player {

namespace {

class JsonTextReader {
 public:
  JsonTextReader(const uint8_t* bytes, size_t length) : at_(bytes), end_(bytes + length) {}

  bool readText() {
    skipSpace();
    if (!readValue()) return false;
    skipSpace();
    return at_ == end_;
  }

 private:
  // Arrays and objects are tracked on a stack of their own, so deep nesting cannot exhaust the call stack.
  bool readValue() {
    // Each outer turn starts where a value must begin. For [1,{"a":2}] the stack grows to "[" and
    // then "[{", and the two closing brackets empty it again, which ends the value.
    std::string open;  // '[' or '{' per level
    for (;;) {
      if (at_ == end_) return false;
      const uint8_t c = *at_;
      if (c == '[' || c == '{') {
        ++at_;
        skipSpace();
        // Only here may a container close without a value before it. After a comma a new value or
        // member name is required, so [1,] and {"a":1,} are refused.
        if (at_ != end_ && *at_ == (c == '[' ? ']' : '}')) {
          ++at_;
        } else {
          open.push_back(char(c));
          if (c == '{' && !readMemberName()) return false;
          continue;
        }
      } else if (!readScalar()) {
        return false;
      }
      // A value is complete: close containers or move to their next element.
      for (;;) {
        if (open.empty()) return true;
        skipSpace();
        if (at_ == end_) return false;
        const bool inObject = open.back() == '{';
        if (*at_ == ',') {
          ++at_;
          skipSpace();
          if (inObject && !readMemberName()) return false;
          break;
        }
        if (*at_ != (inObject ? '}' : ']')) return false;
        ++at_;
        open.pop_back();
      }
    }
  }

  // A member's name and its colon; leaves the reader at the member's value.
  bool readMemberName() {
    if (at_ == end_ || *at_ != '"' || !readString()) return false;
    skipSpace();
    if (at_ == end_ || *at_ != ':') return false;
    ++at_;
    skipSpace();
    return true;
  }

  bool readScalar() {
    // The caller has checked that a byte is left, so this read and the first one in readNumber
    // stay in bounds.
    switch (*at_) {
      case '"':
        return readString();
      case 't':
        return readWord("true");
      case 'f':
        return readWord("false");
      case 'n':
        return readWord("null");
      default:
        return readNumber();
    }
  }

  // What follows the word is not looked at: in "truex" the word is accepted and the caller then
  // fails on the x.
  bool readWord(const char* word) {
    for (; *word; ++word, ++at_)
      if (at_ == end_ || *at_ != uint8_t(*word)) return false;
    return true;
  }

  bool readDigits() {
    const uint8_t* start = at_;
    while (at_ != end_ && isDigit(*at_)) ++at_;
    return at_ != start;
  }

  bool readNumber() {
    if (*at_ == '-') ++at_;
    if (at_ == end_ || !isDigit(*at_)) return false;
    // A leading zero stands alone. "012" stops after the 0, and the caller refuses the 1 that
    // follows.
    if (*at_ == '0') {
      ++at_;
    } else {
      readDigits();
    }
    if (at_ != end_ && *at_ == '.') {
      // Digits are required after the point and after the exponent mark, so "1." and "1e+" fail.
      ++at_;
      if (!readDigits()) return false;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      ++at_;
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (!readDigits()) return false;
    }
    return true;
  }

  // From the opening quote through the closing one.
  bool readString() {
    ++at_;
    while (at_ != end_) {
      const uint8_t c = *at_;
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!readEscape()) return false;
      } else if (c < 0x80) {
        ++at_;
      } else if (!readUtf8Sequence()) {
        return false;
      }
    }
    return false;
  }

  // Any four hex digits after \u, surrogates alone included.
  bool readEscape() {
    ++at_;
    if (at_ == end_) return false;
    switch (*at_++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      case 'u':
        for (int i = 0; i < 4; ++i, ++at_)
          if (at_ == end_ || !isHexDigit(*at_)) return false;
        return true;
      default:
        return false;
    }
  }

  // One multi-byte character: no overlong forms, no encoded surrogates, nothing above U+10FFFF.
  bool readUtf8Sequence() {
    const uint8_t lead = *at_;
    size_t more;
    // The narrowed bounds hold for the second byte only; the loop widens them again for later
    // ones. ED A0 80, an encoded surrogate, fails because A0 is above 9F, while ED 9F BF passes.
    uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    ++at_;
    for (size_t i = 0; i < more; ++i, ++at_) {
      if (at_ == end_ || *at_ < low || *at_ > high) return false;
      low = 0x80;
      high = 0xBF;
    }
    return true;
  }

  void skipSpace() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  static bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }
  static bool isHexDigit(uint8_t c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  const uint8_t* at_;
  const uint8_t* const end_;
};

}  // namespace

bool isEngineJsonText(const uint8_t* bytes, size_t length) {
  // A null pointer is refused even with length 0; an empty text fails in readValue.
  if (!bytes) return false;
  return JsonTextReader(bytes, length).readText();
}

}  // namespace tavrin::player
