/*
 * Converts between UTF-16 and UTF-8. Encoding reads one code point at a time, from one unit or a
 * surrogate pair, and writes one to four bytes; decoding is a state machine over single bytes that
 * remembers how many continuation bytes are due and which values the next may have. Unpaired
 * surrogates encode as U+FFFD, and malformed bytes decode to U+FFFD or, in fatal mode, end the
 * call with an empty result.
 */
#include "runtime/Utf8.h"

#include <cmath>

#include "runtime/ByteViews.h"

namespace tavrin::player {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The code point at position i and how many code units it takes.
std::pair<uint32_t, size_t> codePointAt(std::u16string_view text, size_t i) {
  const char16_t unit = text[i];
  if (isHighSurrogate(unit)) {
    // The bounds test comes first, so a high surrogate at the very end is not paired with a unit
    // past the text. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    if (i + 1 < text.size() && isLowSurrogate(text[i + 1]))
      return {0x10000 + ((uint32_t(unit) - 0xD800) << 10) + (uint32_t(text[i + 1]) - 0xDC00), 2};
    // Takes one unit only, so the unit after the stray surrogate is still read in its own right.
    return {kReplacement, 1};
  }
  if (isLowSurrogate(unit)) return {kReplacement, 1};
  return {unit, 1};
}

size_t byteCount(uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Writes the bytes of c at out, which has room for byteCount(c).
void writeBytes(uint32_t c, uint8_t* out) {
  switch (byteCount(c)) {
    case 1:
      out[0] = uint8_t(c);
      break;
    case 2:
      out[0] = uint8_t(0xC0 | (c >> 6));
      out[1] = uint8_t(0x80 | (c & 0x3F));
      break;
    case 3:
      // For U+20AC the three bytes are E2 82 AC.
      out[0] = uint8_t(0xE0 | (c >> 12));
      out[1] = uint8_t(0x80 | ((c >> 6) & 0x3F));
      out[2] = uint8_t(0x80 | (c & 0x3F));
      break;
    default:
      out[0] = uint8_t(0xF0 | (c >> 18));
      out[1] = uint8_t(0x80 | ((c >> 12) & 0x3F));
      out[2] = uint8_t(0x80 | ((c >> 6) & 0x3F));
      out[3] = uint8_t(0x80 | (c & 0x3F));
  }
}

void appendCodePoint(std::u16string& out, uint32_t c) {
  if (c < 0x10000) {
    out.push_back(char16_t(c));
    return;
  }
  // Undoes the pairing in codePointAt: 0x1F600 leaves 0xF600, whose upper bits 0x3D give D83D and
  // whose lower ten bits 0x200 give DE00.
  c -= 0x10000;
  out.push_back(char16_t(0xD800 + (c >> 10)));
  out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
}

}  // namespace

std::vector<uint8_t> encodeUtf8(std::u16string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size());
  uint8_t bytes[4];
  for (size_t i = 0; i < text.size();) {
    const auto [c, units] = codePointAt(text, i);
    writeBytes(c, bytes);
    out.insert(out.end(), bytes, bytes + byteCount(c));
    i += units;
  }
  return out;
}

// Returns the UTF-16 units read and the bytes written, so a caller can go on from there with a new
// buffer.
std::pair<size_t, size_t> encodeUtf8Into(std::u16string_view text, uint8_t* destination, size_t capacity) {
  size_t read = 0, written = 0;
  while (read < text.size()) {
    const auto [c, units] = codePointAt(text, read);
    const size_t n = byteCount(c);
    // A code point is written whole or not at all. The subtraction cannot wrap, since written
    // never passes capacity.
    if (n > capacity - written) break;
    writeBytes(c, destination + written);
    written += n;
    read += units;
  }
  return {read, written};
}

std::optional<std::u16string> decodeUtf8(const uint8_t* bytes, size_t length, bool fatal) {
  std::u16string out;
  // Enough for any input, because the output never has more units than the input has bytes.
  out.reserve(length);
  uint32_t codePoint = 0;
  int needed = 0;
  uint8_t lower = 0x80, upper = 0xBF;
  for (size_t i = 0; i < length;) {
    const uint8_t b = bytes[i];
    if (needed == 0) {
      ++i;
      if (b <= 0x7F) {
        out.push_back(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        codePoint = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // These bounds apply to the second byte only. After E0 they shut out overlong forms of
        // values below 0x800, and after ED the surrogates D800 to DFFF.
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        codePoint = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        // In the same way, F0 shuts out overlong forms of values below 0x10000, and F4 values
        // above 0x10FFFF.
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        codePoint = b & 0x07;
      } else {
        if (fatal) return std::nullopt;
        out.push_back(kReplacement);
      }
      continue;
    }
    if (b < lower || b > upper) {
      // The sequence ends here; the same byte is read again as the start of the next one.
      codePoint = 0;
      needed = 0;
      lower = 0x80;
      upper = 0xBF;
      if (fatal) return std::nullopt;
      // One replacement stands for all the bytes taken so far: E2 82 41 decodes to U+FFFD and then
      // "A".
      out.push_back(kReplacement);
      continue;
    }
    ++i;
    lower = 0x80;
    upper = 0xBF;
    codePoint = (codePoint << 6) | (b & 0x3F);
    if (--needed == 0) {
      appendCodePoint(out, codePoint);
      codePoint = 0;
    }
  }
  // The input ended inside a sequence; E2 82 alone gives a single U+FFFD.
  if (needed != 0) {
    if (fatal) return std::nullopt;
    out.push_back(kReplacement);
  }
  return out;
}

std::optional<std::pair<size_t, size_t>> byteRangeInside(double offset, double length, size_t size) {
  return byteRange(offset, length, size, ByteCounts::truncated);
}

}  // namespace tavrin::player
