/*
 * Feeds JSON texts to the path style parser and checks either the exact message of a refused text
 * or the field values of an accepted one. Small helpers turn the parser's optional result and
 * error string into something a table can compare, and build long arrays for the limit cases. The
 * last tests go through the caches, which take the same kind of text as their key, and read their
 * counters to tell a remembered result from a fresh parse.
 */
#include <gtest/gtest.h>

#include <string>

#include "display/PathStyle.h"

namespace display = tavrin::player::display;
using display::parsePathStyle;
using display::PathStyle;

namespace {

// Folds both outcomes into one string, so accepted and refused texts can share a table. The
// message is returned only when no style came back.
std::string styleError(const std::string& text) {
  std::string error;
  const auto style = parsePathStyle(text, error);
  return style ? "parsed" : error;
}

// Records a failure without stopping, because a fatal gtest assertion cannot be used in a function
// that returns a value. The default style it then returns lets the caller's remaining checks run
// without reading an empty optional.
PathStyle parsedStyle(const std::string& text) {
  std::string error;
  const auto style = parsePathStyle(text, error);
  EXPECT_TRUE(style) << text << ": " << error;
  return style.value_or(PathStyle{});
}

// Puts commas only between items, so the result can sit directly inside JSON brackets:
// repeated("0", 3) gives 0,0,0 and a count of 0 gives no text.
std::string repeated(const std::string& item, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + item;
  return out;
}

// A bare member without its enclosing braces, so that a test can append further members after a
// comma and close the object itself.
const std::string kRed = R"("paint":{"kind":"color","color":[1,0,0,1]})";

}  // namespace

TEST(PathStyle, EveryRuleHasItsMessage) {
  // Two valid stops, again without braces. They complete the gradient whose matrix is a string, so
  // that the matrix is the only odd thing about that text.
  const std::string stops = R"("colors":[[1,0,0,1],[0,0,1,1]],"positions":[0,1])";
  // Each refused text breaks the rule under test while satisfying those checked before it; a
  // linear gradient with five matrix numbers and no colours thus reports the matrix. Wrong types
  // are not all treated alike: a matrix array of the wrong length is an error, but a matrix that
  // is a string is ignored, as are a dash pattern that is a string and a cap that is a number.
  // Limits are tested on both sides: 64 dashes pass and 65 fail, blend mode 28 passes and 29
  // fails.
  const std::pair<std::string, std::string> cases[] = {
      {"", "the path style is not JSON: unexpected end at 0"},
      {"{\"paint\":", "the path style is not JSON: unexpected end at 9"},
      {"[]", "a path style is an object"},
      {"{}", "a path style needs a paint with a kind"},
      {R"({"paint":[]})", "a path style needs a paint with a kind"},
      {R"({"paint":{"kind":3}})", "a path style needs a paint with a kind"},
      {R"({"paint":{"kind":"color"}})", "a colour paint needs four numbers"},
      {R"({"paint":{"kind":"color","color":[1,0,0]}})", "a colour paint needs four numbers"},
      {R"({"paint":{"kind":"color","color":[1,0,0,"1"]}})", "a colour paint needs four numbers"},
      {R"({"paint":{"kind":"Color","color":[1,0,0,1]}})", "a paint is a colour, a linear, radial or sweep gradient"},
      {R"({"paint":{"kind":"image"}})", "a paint is a colour, a linear, radial or sweep gradient"},
      {R"({"paint":{"kind":"linear","points":[0,0,10]}})", "a linear gradient lacks its geometry"},
      {R"({"paint":{"kind":"radial","radius":5,"center":[0,0]}})", "a radial gradient lacks its geometry"},
      {R"({"paint":{"kind":"radial","radius":-1,"center":[0,0],"focal":[0,0]}})",
       "a radial gradient lacks its geometry"},
      {R"({"paint":{"kind":"sweep","center":[0,0]}})", "a sweep gradient lacks its geometry"},
      {R"({"paint":{"kind":"linear","points":[0,0,10,0],"matrix":[1,0,0,1,0]}})", "a gradient's matrix is six numbers"},
      {R"({"paint":{"kind":"linear","points":[0,0,10,0]}})", "a gradient needs 1 to 256 colours, each with a position"},
      {R"({"paint":{"kind":"linear","points":[0,0,10,0],"colors":[],"positions":[]}})",
       "a gradient needs 1 to 256 colours, each with a position"},
      {R"({"paint":{"kind":"linear","points":[0,0,10,0],"colors":[[1,0,0,1],[0,0,1,1]],"positions":[0]}})",
       "a gradient needs 1 to 256 colours, each with a position"},
      {R"({"paint":{"kind":"linear","points":[0,0,10,0],"colors":[)" + repeated("[1,0,0,1]", 257) +
           R"(],"positions":[)" + repeated("0", 257) + "]}}",
       "a gradient needs 1 to 256 colours, each with a position"},
      {R"({"paint":{"kind":"linear","points":[0,0,10,0],"colors":[[1,0,0]],"positions":[0]}})",
       "a gradient's colours are four numbers and its positions numbers"},
      {R"({"paint":{"kind":"linear","points":[0,0,10,0],"colors":[[1,0,0,1]],"positions":["0"]}})",
       "a gradient's colours are four numbers and its positions numbers"},
      {"{" + kRed + R"(,"blendMode":3.5})", "a path style's blend mode is not one of SkBlendMode's"},
      {"{" + kRed + R"(,"blendMode":-1})", "a path style's blend mode is not one of SkBlendMode's"},
      {"{" + kRed + R"(,"blendMode":29})", "a path style's blend mode is not one of SkBlendMode's"},
      {"{" + kRed + R"(,"blendMode":1e300})", "a path style's blend mode is not one of SkBlendMode's"},
      {"{" + kRed + R"(,"stroke":{"cap":"Round"}})",
       "a stroke's width and miter limit are not negative, and its cap and join are known"},
      {"{" + kRed + R"(,"stroke":{"join":"square"}})",
       "a stroke's width and miter limit are not negative, and its cap and join are known"},
      {"{" + kRed + R"(,"stroke":{"width":-0.5}})",
       "a stroke's width and miter limit are not negative, and its cap and join are known"},
      {"{" + kRed + R"(,"stroke":{"miter":-1}})",
       "a stroke's width and miter limit are not negative, and its cap and join are known"},
      {"{" + kRed + R"(,"stroke":{"dashes":[)" + repeated("1", 65) + "]}}",
       "a dash pattern is at most 64 lengths, none negative"},
      {"{" + kRed + R"(,"stroke":{"dashes":[1,-1]}})", "a dash pattern is at most 64 lengths, none negative"},
      {"{" + kRed + R"(,"stroke":{"dashes":[1,"2"]}})", "a dash pattern is at most 64 lengths, none negative"},
      // The first broken rule in step order is the one reported.
      {R"({"paint":{"kind":"linear","points":[0]},"blendMode":99})", "a linear gradient lacks its geometry"},
      {"{" + kRed + R"(,"blendMode":99,"stroke":{"cap":"x"}})", "a path style's blend mode is not one of SkBlendMode's"},
      {"{" + kRed + R"(,"stroke":{"dashes":[-1],"width":-1}})",
       "a stroke's width and miter limit are not negative, and its cap and join are known"},
      // Accepted edges.
      {"{" + kRed + R"(,"blendMode":28})", "parsed"},
      {"{" + kRed + R"(,"blendMode":0})", "parsed"},
      {"{" + kRed + R"(,"stroke":{"dashes":[)" + repeated("1", 64) + "]}}", "parsed"},
      {"{" + kRed + R"(,"stroke":{"dashes":[1,2,3]}})", "parsed"},
      {"{" + kRed + R"(,"stroke":{"dashes":"1 2","cap":7}})", "parsed"},
      {R"({"paint":{"kind":"linear","points":[0,0,10,0],"matrix":"skew",)" + stops + "}}", "parsed"},
      {R"({"paint":{"kind":"radial","radius":0,"center":[0,0],"focal":[1,1],"colors":[[1,1,1,1]],"positions":[7]}})",
       "parsed"},
  };
  // The messages are compared whole, so rewording one in the parser means changing it here too.
  for (const auto& [text, expected] : cases) EXPECT_EQ(styleError(text), expected) << text;
}

// Only the paint is given, so every other value here is what the parser fills in for an absent
// member.
TEST(PathStyle, ColourPaintDefaults) {
  const PathStyle style = parsedStyle("{" + kRed + "}");
  EXPECT_EQ(style.kind, 0);
  EXPECT_EQ(style.color, (std::array<float, 4>{1, 0, 0, 1}));
  EXPECT_EQ(style.opacity, 1);
  EXPECT_FALSE(style.evenOdd);
  EXPECT_EQ(style.blendMode, 3);
  EXPECT_TRUE(style.antiAlias);
  // An absent stroke member means no stroke at all, which differs from an empty stroke object:
  // that one yields a stroke with default values.
  EXPECT_FALSE(style.stroke);
  EXPECT_FALSE(style.hasMatrix);
  EXPECT_TRUE(style.geometry.empty());
  EXPECT_TRUE(style.colors.empty());
}

TEST(PathStyle, GradientsKeepGeometryStopsAndMatrix) {
  const PathStyle linear = parsedStyle(
      R"({"paint":{"kind":"linear","points":[0,0,10,0],"colors":[[1,0,0,1],[0,0,1,1]],"positions":[0,1]}})");
  EXPECT_EQ(linear.kind, 1);
  EXPECT_EQ(linear.geometry, (std::vector<float>{0, 0, 10, 0}));
  // Fatal, since the next line indexes the second colour.
  ASSERT_EQ(linear.colors.size(), 2u);
  EXPECT_EQ(linear.colors[1], (std::array<float, 4>{0, 0, 1, 1}));
  EXPECT_EQ(linear.positions, (std::vector<float>{0, 1}));
  EXPECT_FALSE(linear.hasMatrix);

  const PathStyle radial = parsedStyle(
      R"({"paint":{"kind":"radial","radius":5,"center":[1,2],"focal":[3,4],"matrix":[2,0,0,2,5,6],)"
      R"("colors":[[1,1,1,1]],"positions":[1.5]}})");
  EXPECT_EQ(radial.kind, 2);
  // Geometry is one flat list in a fixed order, whatever the order of the JSON members: centre,
  // radius, then focal point. Radius 5, centre (1,2) and focal (3,4) become 1, 2, 5, 3, 4.
  EXPECT_EQ(radial.geometry, (std::vector<float>{1, 2, 5, 3, 4}));
  EXPECT_TRUE(radial.hasMatrix);
  EXPECT_EQ(radial.matrix, (std::array<float, 6>{2, 0, 0, 2, 5, 6}));
  EXPECT_EQ(radial.positions, (std::vector<float>{1.5f})) << "positions are not range-tested";

  const PathStyle sweep = parsedStyle(
      R"({"paint":{"kind":"sweep","startAngle":90,"center":[7,8],"colors":[[0,0,0,1]],"positions":[0]}})");
  EXPECT_EQ(sweep.kind, 3);
  // The centre comes first and the start angle last, stored as the number given, although the text
  // names the angle first.
  EXPECT_EQ(sweep.geometry, (std::vector<float>{7, 8, 90}));

  // 256 stops are the most a gradient takes.
  const PathStyle many = parsedStyle(R"({"paint":{"kind":"linear","points":[0,0,1,1],"colors":[)" +
                                     repeated("[0,1,0,1]", 256) + R"(],"positions":[)" + repeated("0.5", 256) + "]}}");
  EXPECT_EQ(many.colors.size(), 256u);
}

TEST(PathStyle, TopLevelMembersAndStroke) {
  struct Case {
    std::string members;
    float opacity;
    bool evenOdd;
    bool antiAlias;
  };
  // Out-of-range opacity is clamped, 2 to 1 and -1 to 0, while a value of the wrong type leaves
  // the default. The fill rule matches by exact case, and a numeric 0 is not the boolean false, so
  // anti-aliasing stays on.
  const Case cases[] = {
      {R"("opacity":2)", 1, false, true},       {R"("opacity":-1)", 0, false, true},
      {R"("opacity":0.25)", 0.25f, false, true}, {R"("opacity":"half")", 1, false, true},
      {R"("fillRule":"evenodd")", 1, true, true}, {R"("fillRule":"EvenOdd")", 1, false, true},
      {R"("antiAlias":false)", 1, false, false}, {R"("antiAlias":0)", 1, false, true},
  };
  for (const Case& c : cases) {
    const PathStyle style = parsedStyle("{" + kRed + "," + c.members + "}");
    // Exact comparison of floats holds here because 0, 0.25 and 1 have exact binary forms.
    EXPECT_EQ(style.opacity, c.opacity) << c.members;
    EXPECT_EQ(style.evenOdd, c.evenOdd) << c.members;
    EXPECT_EQ(style.antiAlias, c.antiAlias) << c.members;
  }

  const PathStyle plain = parsedStyle("{" + kRed + R"(,"stroke":{}})");
  // Fatal, because the checks below dereference the optional stroke.
  ASSERT_TRUE(plain.stroke);
  EXPECT_EQ(plain.stroke->width, 1);
  EXPECT_EQ(plain.stroke->cap, 0);
  EXPECT_EQ(plain.stroke->join, 0);
  EXPECT_EQ(plain.stroke->miter, 4);
  EXPECT_TRUE(plain.stroke->dashes.empty());
  EXPECT_EQ(plain.stroke->offset, 0);
  EXPECT_FALSE(plain.stroke->nonScaling);

  // A stroke that is not an object is passed over without an error, and the style has no stroke.
  EXPECT_FALSE(parsedStyle("{" + kRed + R"(,"stroke":true})").stroke);

  // Every stroke member differs from its default except the empty dash list, so a member the
  // parser skipped would show. A miter of 0 is accepted because only negative limits are refused.
  const PathStyle full = parsedStyle("{" + kRed +
                                     R"(,"blendMode":12,"stroke":{"width":3,"cap":"square","join":"bevel",)"
                                     R"("miter":0,"dashes":[],"offset":2.5,"nonScaling":true}})");
  ASSERT_TRUE(full.stroke);
  EXPECT_EQ(full.blendMode, 12);
  EXPECT_EQ(full.stroke->width, 3);
  EXPECT_EQ(full.stroke->cap, 2);
  EXPECT_EQ(full.stroke->join, 2);
  EXPECT_EQ(full.stroke->miter, 0);
  EXPECT_TRUE(full.stroke->dashes.empty()) << "an empty pattern is a solid stroke";
  EXPECT_EQ(full.stroke->offset, 2.5f);
  EXPECT_TRUE(full.stroke->nonScaling);

  const PathStyle rounded = parsedStyle("{" + kRed + R"(,"stroke":{"cap":"round","join":"round","dashes":[4,2,1],"nonScaling":1}})");
  EXPECT_EQ(rounded.stroke->cap, 1);
  EXPECT_EQ(rounded.stroke->join, 1);
  // An odd number of lengths is kept as given; the parser does not double the pattern to make it
  // even.
  EXPECT_EQ(rounded.stroke->dashes, (std::vector<float>{4, 2, 1}));
  EXPECT_FALSE(rounded.stroke->nonScaling) << "only the boolean true";
}

TEST(PathStyle, ReadNumbersTakesExactlyCountNumbers) {
  struct Case {
    const char* text;
    std::size_t count;
    bool ok;
    std::vector<float> appended;
  };
  // A wrong length is noticed before anything is appended, but a wrong element is noticed only on
  // reaching it: [1,"x",3] fails with the 1 already in the output. A caller must therefore not use
  // the output after a failure.
  const Case cases[] = {
      {"[1,2,3]", 3, true, {1, 2, 3}}, {"[]", 0, true, {}},     {"[1,2]", 3, false, {}},
      {"[1,2,3,4]", 3, false, {}},     {"[1,\"x\",3]", 3, false, {1}}, {"5", 1, false, {}},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto node = display::json::parse(c.text, error);
    ASSERT_TRUE(node) << c.text;
    // The leading -1 shows that numbers are added after existing contents and that those are
    // neither cleared nor overwritten.
    std::vector<float> out{-1};
    EXPECT_EQ(display::readNumbers(&*node, c.count, out), c.ok) << c.text;
    std::vector<float> expected{-1};
    expected.insert(expected.end(), c.appended.begin(), c.appended.end());
    EXPECT_EQ(out, expected) << c.text << ": numbers are appended";
  }
  std::vector<float> out;
  // A null node fails even when zero numbers are wanted, whereas an empty array with a count of 0
  // succeeds.
  EXPECT_FALSE(display::readNumbers(nullptr, 0, out));
}

TEST(PathCaches, BadStylesAreRememberedAndBadPathsAreNot) {
  display::PathStyleCache styles;
  EXPECT_EQ(styles.get("{\"paint\":{}}"), nullptr);
  // The second request also returns null but counts as a hit, so a refused style occupies an entry
  // and is not parsed again.
  EXPECT_EQ(styles.get("{\"paint\":{}}"), nullptr);
  auto s = styles.stats();
  EXPECT_EQ(s.misses, 1u);
  EXPECT_EQ(s.hits, 1u);
  EXPECT_EQ(s.entries, 1u);
  const PathStyle* red = styles.get("{" + kRed + "}");
  ASSERT_NE(red, nullptr);
  EXPECT_EQ(red->color[0], 1);
  // The same pointer comes back, so the second request is served from the stored style.
  EXPECT_EQ(styles.get("{" + kRed + "}"), red);
  EXPECT_EQ(styles.stats().hits, 2u);

  display::PathCache paths;
  EXPECT_EQ(paths.get("M 0 0 L"), nullptr);
  // A path that does not parse is not stored, so asking again is a second miss and the entry count
  // stays at zero.
  EXPECT_EQ(paths.get("M 0 0 L"), nullptr);
  s = paths.stats();
  EXPECT_EQ(s.misses, 2u);
  EXPECT_EQ(s.hits, 0u);
  EXPECT_EQ(s.entries, 0u);
  const display::Path* square = paths.get("M0 0 h1 v1 z");
  ASSERT_NE(square, nullptr);
  // One verb for each command: move, horizontal line, vertical line and close.
  EXPECT_EQ(square->verbs().size(), 4u);
  EXPECT_EQ(paths.get("M0 0 h1 v1 z"), square);
  // Texts that differ only in blanks are two entries.
  EXPECT_NE(paths.get("M0 0 h1  v1 z"), nullptr);
  s = paths.stats();
  EXPECT_EQ(s.entries, 2u);
  EXPECT_EQ(s.hits, 1u);
  // Two misses from the bad path, one from the square and one from its differently spaced twin.
  EXPECT_EQ(s.misses, 4u);
  // Clearing drops the entries but keeps the counters, so the misses still read 4.
  paths.clear();
  EXPECT_EQ(paths.stats().entries, 0u);
  EXPECT_EQ(paths.stats().misses, 4u);
}

TEST(PathCaches, CapacityIsFourThousandNinetySixTexts) {
  display::PathCache paths;
  // The bound is inclusive, so 4097 different texts are requested, one beyond the capacity, and
  // exactly one entry has to go.
  for (int i = 0; i <= 4096; ++i) ASSERT_NE(paths.get("M0 0 L" + std::to_string(i) + " 0"), nullptr);
  EXPECT_EQ(paths.stats().entries, 4096u);
  EXPECT_EQ(paths.stats().evictions, 1u);
  display::PathStyleCache styles;
  for (int i = 0; i <= 4096; ++i) styles.get("{\"paint\":{\"kind\":\"color\",\"color\":[" + std::to_string(i) + ",0,0,1]}}");
  EXPECT_EQ(styles.stats().entries, 4096u);
  EXPECT_EQ(styles.stats().evictions, 1u);
}
