/*
 * Turns base64 text into bytes in two passes: the first checks each character and the padding, so
 * that the second can join sextets without a check of its own. A refusal comes back as text
 * instead of bytes. Empty text passes and gives empty bytes.
 */
#include "now_playing/artwork_base64.h"

#include <cstdio>

namespace tavrin::shell::now_playing::artwork {

namespace {

// 0-63 for the alphabet, -1 otherwise.
int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string describeByte(unsigned char c) {
  char text[8];
  // A space (0x20) falls outside this range and is shown in hex, as control and non-ASCII bytes
  // are.
  if (c >= 0x21 && c < 0x7f) {
    std::snprintf(text, sizeof text, "'%c'", c);
  } else {
    std::snprintf(text, sizeof text, "0x%02X", c);
  }
  return text;
}

}  // namespace

std::variant<std::vector<uint8_t>, std::string> decode_base64(std::string_view text) {
  // Padding: at most two "=", and nothing after them.
  const size_t firstPad = text.find('=');
  // Without padding firstPad is npos, which no index reaches, so the loop checks each character
  // against the alphabet.
  const size_t padding = firstPad == std::string_view::npos ? 0 : text.size() - firstPad;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (i >= firstPad) {
      if (c != '=') return "padding at byte " + std::to_string(firstPad) + " is not at the end";
    } else if (sextet(c) < 0) {
      return "byte " + std::to_string(i) + " (" + describeByte(c) + ") is not in the base64 alphabet";
    }
  }
  if (padding > 2) return "it ends in " + std::to_string(padding) + " padding characters, more than two";
  if (text.size() % 4 != 0) return "its length " + std::to_string(text.size()) + " is not a multiple of 4";
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  const size_t data = text.size() - padding;
  uint32_t bits = 0;
  for (size_t i = 0; i < data; ++i) {
    int value = sextet(static_cast<unsigned char>(text[i]));
    // TWFu gives 19, 22, 5 and 46, which join to 0x4D616E: three bytes.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    if (i % 4 == 3) {
      out.push_back(static_cast<uint8_t>(bits >> 16));
      out.push_back(static_cast<uint8_t>(bits >> 8));
      out.push_back(static_cast<uint8_t>(bits));
      bits = 0;
    }
  }
  if (padding == 2) {
    // TQ== leaves 12 bits, 0x4D0: the byte 0x4D and four spare bits that must be zero.
    if ((bits & 0xF) != 0) return "the last character before the padding carries bits beyond the data";
    out.push_back(static_cast<uint8_t>(bits >> 4));
  } else if (padding == 1) {
    // TWE= leaves 18 bits: two bytes and two spare bits.
    if ((bits & 0x3) != 0) return "the last character before the padding carries bits beyond the data";
    out.push_back(static_cast<uint8_t>(bits >> 10));
    out.push_back(static_cast<uint8_t>(bits >> 2));
  }
  return out;
}

}  // namespace tavrin::shell::now_playing::artwork
