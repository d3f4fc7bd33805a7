/*
 * Checks which byte strings isEngineJsonText accepts as JSON. A table covers number, literal,
 * string, whitespace and UTF-8 edge cases through acceptsJsonText, and a second test feeds in
 * nesting a million levels deep.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/JsonText.h"

namespace tavrin::player {
namespace {

// The length is passed along with the pointer, so the check works on a byte range and needs no
// terminator.
bool acceptsJsonText(const std::string& text) {
  return isEngineJsonText(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(JsonText, ReadsWhatJsonParseReadsAndNothingElse) {
  const struct {
    const char* text;
    bool accepted;
  } cases[] = {
      {"0", true},
      {"-0.5e+10", true},
      {"1E3", true},
      {" \t\r\n[1, {\"a\" : [true, false, null]}, \"x\"] \n", true},
      {"{}", true},
      {"[]", true},
      {"[[]]", true},
      {R"("\"\\\/\b\f\n\r\t\u00e9")", true},
      {R"("\ud800")", true},  // a lone surrogate escape
      {R"("\udc00\ud800")", true},
      {"\"\xF0\x9F\x8E\xB5\"", true},
      {"", false},
      {" ", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"1e", false},
      {"-", false},
      {"0x10", false},
      {"NaN", false},
      {"tru", false},
      {"nul", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"{\"a\"}", false},
      {"{a:1}", false},
      {"['a']", false},
      {"[1", false},
      {"1 2", false},
      {R"("\x41")", false},
      {R"("\u12")", false},
      {R"("\u12G4")", false},
      {"\"a\nb\"", false},  // a raw control character in a string
      {"\"abc", false},
      {"\xEF\xBB\xBF{}", false},  // a byte-order mark
      {"\xC2\xA0" "1", false},      // a no-break space
      {"\f1", false},
      {"1\v", false},
      {"\"\xFF\"", false},
      {"\"\xC0\xAF\"", false},          // an overlong form
      {"\"\xED\xA0\x80\"", false},      // a surrogate encoded as UTF-8
      {"\"\xF4\x90\x80\x80\"", false},  // above U+10FFFF
      {"\"\xE6\x97\"", false},          // a cut sequence
  };
  // The table's C strings turn into std::string here and stop at the first NUL, so a case with an
  // embedded NUL would be cut short.
  for (const auto& c : cases) EXPECT_EQ(acceptsJsonText(c.text), c.accepted) << c.text;
  EXPECT_FALSE(isEngineJsonText(nullptr, 0));
}

TEST(JsonText, DeepNestingIsReadWithoutRecursion) {
  constexpr size_t kDepth = 1'000'000;
  const std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  EXPECT_TRUE(acceptsJsonText(arrays));
  // Dropping one '[' leaves 999,999 openings for 1,000,000 closings, so the last ']' has nothing
  // to close.
  EXPECT_FALSE(acceptsJsonText(arrays.substr(1)));
  std::string objects;
  // Five characters a level, so the whole text is 5,000,000 + 1 + 1,000,000 bytes long.
  for (size_t i = 0; i < kDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kDepth, '}');
  EXPECT_TRUE(acceptsJsonText(objects));
}

}  // namespace
}  // namespace tavrin::player
