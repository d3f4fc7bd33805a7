#pragma once

#include <string_view>

// Percent escapes, read one at a time: each caller keeps its own rules for what a decoded byte may be.
namespace tavrin::url {

// The value of a hexadecimal digit of either case, or -1.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte that the escape starting with the '%' at `at` stands for, or -1 when two hex digits do not follow.
constexpr int percentEscapeValue(std::string_view text, size_t at) {
  if (at + 2 >= text.size()) return -1;
  const int hi = hexDigitValue(text[at + 1]);
  const int lo = hexDigitValue(text[at + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace tavrin::url
