// Reading the program's view messages out of its output lines, byte patterns and depth-1 keys only.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "views/ViewMessages.h"

namespace tavrin::player {
namespace {

// The two keys may come in either order and extra keys are ignored. An empty name is still a name,
// while a blank after the colon of "kind" breaks the byte pattern and the line is refused.
TEST(ViewMessages, CursorNeedsTheKindAndAPlainName) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"cursor":"pointer","kind":"cursor"})", "pointer"},
      {R"({"kind":"cursor","cursor":"wait","x":1})", "wait"},
      {R"({"kind":"cursor","cursor":""})", ""},
      {R"({"kind":"cursor","cursor":"a\"b"})", std::nullopt},  // an escaped quote
      {R"({"kind":"cursor","cursor":"open)", std::nullopt},
      {R"({"kind":"cursor"})", std::nullopt},
      {R"({"kind": "cursor","cursor":"pointer"})", std::nullopt},
      {R"({"kind":"focus","cursor":"pointer"})", std::nullopt},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(readCursorEvent(line), expected) << line;
}

// Ids must fit 32 unsigned bits: 4294967295 is the largest accepted and one more is refused. A
// fraction is cut off, so 7.9 becomes 7.
TEST(ViewMessages, KeyResultNeedsAnIdInRangeAndABooleanTaken) {
  using Key = std::optional<std::pair<uint32_t, bool>>;
  // strtod would read NaN and turn 1e999 into infinity, so text that parses as a number is not
  // enough for an id.
  const std::pair<const char*, Key> cases[] = {
      {R"({"id":12,"kind":"keyResult","taken":true})", std::pair{12u, true}},
      {R"({"id":7.9,"kind":"keyResult","taken":false})", std::pair{7u, false}},
      {R"({"id":4294967295,"kind":"keyResult","taken":true})", std::pair{4294967295u, true}},
      {R"({"id":4294967296,"kind":"keyResult","taken":true})", std::nullopt},
      {R"({"id":-1,"kind":"keyResult","taken":true})", std::nullopt},
      {R"({"id":3,"kind":"keyResult","taken":1})", std::nullopt},
      {R"({"id":"3","kind":"keyResult","taken":true})", std::nullopt},
      {R"({"id":NaN,"kind":"keyResult","taken":true})", std::nullopt},
      {R"({"id":1e999,"kind":"keyResult","taken":true})", std::nullopt},
      {R"({"kind":"keyResult","taken":true})", std::nullopt},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(readKeyResultEvent(line), expected) << line;
}

// A kind inside a nested object does not count, whether it stands before or after the real one.
// With "cursor" at depth one, a nested "focus" cannot make the line a focus event.
TEST(ViewMessages, FocusLooksOnlyAtTheFirstKindAtDepthOne) {
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {R"({"focused":true,"kind":"focus"})", true},
      {R"({"focused":false,"kind":"focus"})", false},
      {R"({"focused":true,"kind":"focus","x":{"kind":"cursor"}})", true},
      {R"({"kind": "focus","focused":true})", std::nullopt},
      {R"({"event":{"kind":"focus"},"focused":true})", std::nullopt},
      {R"({"kind":"cursor","x":{"kind":"focus"},"focused":true})", std::nullopt},
      {R"({"kind":"focus","focused":"true"})", std::nullopt},
      {R"({"kind":"focus"})", std::nullopt},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(readFocusEvent(line), expected) << line;
}

TEST(ViewMessages, TextInputNeedsEveryField) {
  // The four numbers all differ, so a mix-up between position and size would show.
  const auto full = readTextInputEvent(R"({"active":true,"height":20,"kind":"textInput","width":200,"x":10,"y":40})");
  // Must stop the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->active);
  EXPECT_EQ(full->x, 10);
  EXPECT_EQ(full->y, 40);
  EXPECT_EQ(full->width, 200);
  EXPECT_EQ(full->height, 20);
  // Each line departs from the accepted one in a single way: no height, a number for active, a
  // quoted height, and a kind that merely begins with the right word.
  const char* refused[] = {
      R"({"active":true,"kind":"textInput","width":200,"x":10,"y":40})",
      R"({"active":1,"height":20,"kind":"textInput","width":200,"x":10,"y":40})",
      R"({"active":true,"height":"20","kind":"textInput","width":200,"x":10,"y":40})",
      R"({"active":true,"height":20,"kind":"textInputs","width":200,"x":10,"y":40})",
  };
  for (const char* line : refused) EXPECT_FALSE(readTextInputEvent(line)) << line;
}

// readField hands back the raw text between the colon and the next comma or closing brace, blanks
// included.
TEST(ViewMessages, FieldsEndAtACommaOrBraceWithoutTrimming) {
  EXPECT_EQ(readField(R"({"a":1,"b":2})", "b"), "2");
  EXPECT_EQ(readField(R"({"a": 1})", "a"), " 1");
  // The key b exists only at depth two, so it is not found.
  EXPECT_EQ(readField(R"({"a":{"b":1}})", "b"), std::nullopt);
  // Without a comma or brace to end it, a value may be cut short, so it is refused.
  EXPECT_EQ(readField(R"({"a":1)", "a"), std::nullopt);
  EXPECT_EQ(readNumberField(R"({"a": 1})", "a"), 1.0) << "strtod skips leading blanks";
  // The field is "1 " with its trailing blank. strtod stops before the blank, and a number must
  // use up the whole field.
  EXPECT_EQ(readNumberField(R"({"a":1 })", "a"), std::nullopt);
  EXPECT_EQ(readNumberField(R"({"a":})", "a"), std::nullopt);
}

TEST(ViewMessages, WindowClosedEvent) { EXPECT_EQ(windowClosedJson(), R"({"kind":"windowClosed","version":1})"); }

}  // namespace
}  // namespace tavrin::player
