/*
 * Checks conversion between UTF-16 strings and UTF-8 bytes in both directions, then the check that
 * turns a double offset and length into a range inside a buffer. Nearly all of it is tables of
 * inputs with the exact results, walked by a loop. The plain encoder is tested first because its
 * output then serves as the reference for the bounded encoder and as the input of the round trip.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "runtime/Utf8.h"

namespace tavrin::player {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Utf8Encode, WritesOneToFourBytesAndReplacesLoneSurrogates) {
  // The mixed string sits on the length boundaries: U+007F is the last one-byte character, U+0080
  // and U+07FF bound the two-byte range, U+0800 and U+FFFF the three-byte one. A lone surrogate
  // becomes EF BF BD and uses up one unit only, so in D83D D83D DE00 the second unit still pairs
  // with the third.
  const std::pair<std::u16string, Bytes> cases[] = {
      {u"A", {0x41}},
      {u"\u00E9", {0xC3, 0xA9}},
      {u"\u20AC", {0xE2, 0x82, 0xAC}},
      {u"\U0001F600", {0xF0, 0x9F, 0x98, 0x80}},
      {u"\u007F\u0080\u07FF\u0800\uFFFF", {0x7F, 0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF}},
      {std::u16string{0xD83D, u'A'}, {0xEF, 0xBF, 0xBD, 0x41}},  // high surrogate before a non-surrogate
      {std::u16string{0xD83D}, {0xEF, 0xBF, 0xBD}},              // high surrogate at the end
      {std::u16string{0xDE00, 0xD83D}, {0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD}},  // low before high is no pair
      {std::u16string{0xD83D, 0xD83D, 0xDE00}, {0xEF, 0xBF, 0xBD, 0xF0, 0x9F, 0x98, 0x80}},
      {u"", {}},
      {std::u16string{0xDBFF, 0xDFFF}, {0xF4, 0x8F, 0xBF, 0xBF}},  // U+10FFFF
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(encodeUtf8(text), want) << text.size() << " units";
}

TEST(Utf8EncodeInto, WritesOnlyWholeCharacters) {
  struct Case {
    std::u16string text;
    size_t capacity;
    // `read` counts UTF-16 units and `written` counts bytes, so a whole emoji gives 2 and 4.
    size_t read, written;
  };
  // Encoding stops at the first character that does not fit, even if a later one would: with two
  // bytes for "aéb", "a" takes one, "é" needs two, and "b" is not tried. A lone surrogate needs
  // room for its three-byte replacement, so two bytes take nothing.
  const Case cases[] = {
      {u"\U0001F600", 3, 0, 0}, {u"\U0001F600", 4, 2, 4}, {u"", 8, 0, 0},      {u"a\u00E9b", 2, 1, 1},
      {u"a\u00E9b", 3, 2, 3},  {u"a\u00E9b", 4, 3, 4},    {u"abc", 0, 0, 0},   {std::u16string{0xD800}, 2, 0, 0},
  };
  for (const auto& c : cases) {
    // The extra byte catches a write just past the capacity and gives the zero-capacity case a
    // real buffer.
    std::vector<uint8_t> buffer(c.capacity + 1, 0xAA);
    const auto [read, written] = encodeUtf8Into(c.text, buffer.data(), c.capacity);
    EXPECT_EQ(read, c.read) << c.capacity;
    EXPECT_EQ(written, c.written) << c.capacity;
    for (size_t i = written; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xAA) << "byte " << i << " touched";
    // Encoding just the units reported as read must give the same bytes, which ties the two counts
    // together.
    const Bytes whole = encodeUtf8(c.text.substr(0, read));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + written), whole);
  }
}

struct DecodeCase {
  const char* name;
  Bytes bytes;
  std::u16string replaced;  // non-fatal result
  bool valid;               // fatal decoding succeeds
};

TEST(Utf8Decode, FollowsTheWhatwgDecoder) {
  const char16_t R = 0xFFFD;
  // The number of replacements matters as much as their place. E0 cannot be followed by 80, so E0
  // 80 80 fails byte by byte and gives three, while F0 9F 98 is a good start cut short and gives
  // one.
  const DecodeCase cases[] = {
      {"ascii", {0x41, 0x00, 0x7F}, std::u16string{u'A', 0, 0x7F}, true},
      {"two to four bytes", {0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}, u"\u00E9\u20AC\U0001F600", true},
      {"a bad continuation is read again", {0xC3, 0x28}, {R, u'('}, false},
      {"overlong three-byte form", {0xE0, 0x80, 0x80}, {R, R, R}, false},
      {"overlong two-byte lead", {0xC0, 0xAF}, {R, R}, false},
      {"surrogate", {0xED, 0xA0, 0x80}, {R, R, R}, false},
      {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, {R, R, R, R}, false},
      {"U+10FFFF", {0xF4, 0x8F, 0xBF, 0xBF}, std::u16string{0xDBFF, 0xDFFF}, true},
      {"lead byte F5", {0xF5, 0x41}, {R, u'A'}, false},
      {"lone continuation", {0x80, 0xBF}, {R, R}, false},
      {"truncated at the end", {0x41, 0xE2, 0x82}, {u'A', R}, false},
      {"truncated four-byte sequence at the end", {0xF0, 0x9F, 0x98}, {R}, false},
      {"truncated before an ascii byte", {0xE2, 0x82, 0x41}, {R, u'A'}, false},
      {"truncated before a new lead", {0xE2, 0xC3, 0xA9}, {R, 0xE9}, false},
      {"byte-order mark is a character", {0xEF, 0xBB, 0xBF, 0x41}, u"\uFEFFA", true},
      {"lowest three-byte after E0", {0xE0, 0xA0, 0x80}, u"\u0800", true},
      {"highest before surrogates after ED", {0xED, 0x9F, 0xBF}, u"\uD7FF", true},
      {"lowest four-byte after F0", {0xF0, 0x90, 0x80, 0x80}, u"\U00010000", true},
      {"F0 followed by a too-low continuation", {0xF0, 0x8F, 0x80}, {R, R, R}, false},
      {"FF", {0xFF}, {R}, false},
      {"empty", {}, u"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto replaced = decodeUtf8(c.bytes.data(), c.bytes.size(), false);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(*replaced, c.replaced);
    const auto fatal = decodeUtf8(c.bytes.data(), c.bytes.size(), true);
    EXPECT_EQ(fatal.has_value(), c.valid);
    // Where fatal decoding succeeds, it must agree with the replacing mode.
    if (fatal) {
      EXPECT_EQ(*fatal, c.replaced);
    }
  }
}

TEST(Utf8Decode, RoundTripsWhatTheEncoderWrites) {
  std::u16string all;
  for (char32_t c : {U'\0', U'a', U'\u00FF', U'\u0100', U'\u07FF', U'\u0800', U'\uD7FF', U'\uE000', U'\uFFFF',
                     U'\U00010000', U'\U0010FFFF'}) {
    if (c < 0x10000) {
      all.push_back(char16_t(c));
    } else {
      // Splits by hand into a surrogate pair: U+10FFFF less 0x10000 is 0xFFFFF, whose upper ten
      // bits give DBFF and lower ten DFFF.
      all.push_back(char16_t(0xD800 + ((c - 0x10000) >> 10)));
      all.push_back(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  const Bytes bytes = encodeUtf8(all);
  const auto back = decodeUtf8(bytes.data(), bytes.size(), true);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
}

TEST(ByteRange, StaysInsideItsBuffer) {
  struct Case {
    double offset, length;
    size_t size;
    bool inside;
    size_t start, count;
  };
  // An empty range may start at the very end, hence 8 + 0 in 8 bytes. Fractions are dropped before
  // the sum is checked, so 1.9 + 6.9 counts as 1 + 6, yet -0.5 is refused although it would
  // truncate to zero.
  const Case cases[] = {
      {8, 1, 8, false, 0, 0},
      {8, 0, 8, true, 8, 0},
      {0, 8, 8, true, 0, 8},
      {0, 9, 8, false, 0, 0},
      {1.9, 6.9, 8, true, 1, 6},  // truncated
      {-1, 1, 8, false, 0, 0},
      {0, -1, 8, false, 0, 0},
      {-0.5, 1, 8, false, 0, 0},
      {NAN, 0, 8, false, 0, 0},
      {0, NAN, 8, false, 0, 0},
      {9007199254740992.0, 0, 8, false, 0, 0},
      {0, 9007199254740992.0, 8, false, 0, 0},
      {INFINITY, 0, 8, false, 0, 0},
      {4, 4, 8, true, 4, 4},
      {5, 4, 8, false, 0, 0},
  };
  for (const auto& c : cases) {
    const auto range = byteRangeInside(c.offset, c.length, c.size);
    ASSERT_EQ(range.has_value(), c.inside) << c.offset << " + " << c.length;
    if (range) {
      EXPECT_EQ(range->first, c.start);
      EXPECT_EQ(range->second, c.count);
    }
  }
}

}  // namespace
}  // namespace tavrin::player
