// Reading texts: repeated keys in JSON, and the player's bytes as UTF-8.
#include <gtest/gtest.h>

#include "player/text.h"
#include "webview/StrictJson.h"

namespace tavrin::host_test {
namespace {

namespace text = shell::player::text;
using webview::Json;

TEST(StrictJson, RepeatedKeysAreRefusedAtEveryDepth) {
  struct Case {
    const char* text;
    bool reads;
  };
  // A key counts as repeated only within one object: two list items may both have "x", but one
  // item may not have it twice. Equal values do not excuse a repeat. Surrounding spaces are
  // accepted, while empty input and a second value after the first are refused.
  const std::vector<Case> cases = {
      {R"({"a":1,"b":2})", true},
      {R"({"a":1,"a":1})", false},
      {R"({"a":{"x":1,"x":2}})", false},
      {R"([{"x":1},{"x":2}])", true},
      {R"([{"x":1,"x":2}])", false},
      {R"({"a":{"x":1},"b":{"x":1}})", true},
      {" 5 ", true},
      {"{} {}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = webview::parseRefusingRepeatedKeys(c.text);
    EXPECT_EQ(value.has_value(), c.reads);
    if (c.reads) {
      // A text that is accepted must give the same value as the plain parser; the strict reader
      // only adds refusals.
      EXPECT_EQ(*value, Json::parse(c.text));
    }
  }
}

TEST(StrictJson, TheRememberingReaderKeepsTheLastValueAndNamesTheKey) {
  auto read = webview::parseRememberingRepeatedKeys(
      R"({"frame":{"x":1,"y":2,"x":3},"list":[{"a/b":1,"a/b":2}],"z":0,"z":1})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->value, Json::parse(R"({"frame":{"x":3,"y":2},"list":[{"a/b":2}],"z":1})"));
  // The places are JSON Pointers, in which a slash inside a key is written "~1", so the key "a/b"
  // in the first list item becomes "/list/0/a~1b". Each names the repeated key, not its value.
  EXPECT_EQ(read->repeatedKeys.pointers(), (std::vector<std::string>{"/frame/x", "/list/0/a~1b", "/z"}));
  // Remembering repeats does not make the reader lenient about syntax: a malformed text gives an
  // empty result.
  EXPECT_FALSE(webview::parseRememberingRepeatedKeys("{").has_value());
  auto clean = webview::parseRememberingRepeatedKeys(R"({"a":[1,2]})");
  ASSERT_TRUE(clean.has_value());
  EXPECT_TRUE(clean->repeatedKeys.empty());
}

TEST(PlayerText, InvalidSequencesBecomeOneReplacementEach) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // A sequence cut short but valid so far gives one replacement, so E2 82 yields one. Bytes that
  // can't begin or continue a valid sequence are replaced singly: ED A0 80 gives three and C0 AF
  // gives two. A NUL is valid and passes through, which is why that case states its length.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xff", r},
      {"a\xC3", "a" + r},
      {"\xE2\x82", r},
      {"\xE2\x82x", r + "x"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xED\xA0\x80", r + r + r},  // a surrogate is not UTF-8
      {"\xC0\xAF", r + r},          // nor an overlong form
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(text::lossy_utf8(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(PlayerText, InteriorNulsAndSystemErrors) {
  EXPECT_EQ(text::interior_nul("abc"), std::nullopt);
  // The length is given because a plain literal would end at the NUL. The reported position counts
  // from zero, so a NUL after "abc" is at 3.
  EXPECT_EQ(text::interior_nul(std::string("abc\0", 4)), "nul byte found in provided data at position: 3");
  EXPECT_EQ(text::os_error(21), "Is a directory (os error 21)");
  EXPECT_EQ(text::os_error(1), "Operation not permitted (os error 1)");
}

}  // namespace
}  // namespace tavrin::host_test
