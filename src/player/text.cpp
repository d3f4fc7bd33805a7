/*
 * Checks and repairs UTF-8 and words two kinds of error text. One decoding step measures the
 * sequence at an index, and both the repairing copy and the yes-or-no check advance by it, so they
 * agree on what is valid.
 */
#include "player/text.h"

#include <cstdint>
#include <cstring>

namespace tavrin::shell::player::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kInteriorNul = "nul byte found in provided data at position: ";

// Length of the valid sequence starting at i, or 0 with `bad` set to the length of its maximal invalid part.
size_t sequenceAt(std::string_view s, size_t i, size_t& bad) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t lead = byte(i);
  bad = 1;
  if (lead < 0x80) return 1;
  size_t need = 0;
  // These bounds hold for the second byte alone. E0 and F0 raise the lower one to refuse overlong
  // forms, ED lowers the upper one to refuse surrogates, and F4 lowers it to end at U+10FFFF.
  uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const uint8_t b = byte(i + k);
    const uint8_t lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
    if (b < lo || b > hi) {
      // Counts the bytes before the break, not the breaking one: E2 82 41 gives 2, so one
      // replacement is written and 41 is then read afresh as ASCII.
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII go across whole.
    size_t run = i;
    while (run < bytes.size() && static_cast<uint8_t>(bytes[run]) < 0x80) ++run;
    if (run > i) {
      out.append(bytes.substr(i, run - i));
      i = run;
      continue;
    }
    size_t bad = 0;
    size_t valid = sequenceAt(bytes, i, bad);
    if (valid) {
      out.append(bytes.substr(i, valid));
      i += valid;
    } else {
      out.append(kReplacement);
      i += bad;
    }
  }
  return out;
}

bool valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    const size_t valid = sequenceAt(bytes, i, bad);
    if (valid == 0) return false;
    i += valid;
  }
  return true;
}

std::optional<std::string> interior_nul(std::string_view text) {
  size_t at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(kInteriorNul) + std::to_string(at);
}

std::string os_error(int number) {
  char buffer[256];
  // The GNU variant answers a pointer that may or may not be the buffer.
  const char* description = strerror_r(number, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(number) + ")";
}

}  // namespace tavrin::shell::player::text
