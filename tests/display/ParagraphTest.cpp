/*
 * Checks how a JSON paragraph description becomes parsed members, text styles, laid-out lines and
 * finally pixels on a cairo surface. The first tests work on the parser and on toTextStyle; the
 * later ones go mostly through ParagraphCache, which builds a paragraph on a miss, lays it out at
 * the asked width and reports failure in an error string. Expected values come from a second route
 * where there is one: the same text made whole, a word measured alone, font units worked out by
 * hand, or hb-shape. A cached paragraph is laid out again in place, so its measures hold for the
 * width last asked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ParagraphTestSupport.h"
#include "display/DisplayPlayer.h"
#include "display/Paragraph.h"

namespace display = tavrin::player::display;
using display::ParagraphDescription;
using display::parseParagraphDescription;

namespace {

// Gives the word "parsed" on success and the parser's message otherwise, so that one table can
// hold accepted and rejected descriptions side by side.
std::string paragraphError(const std::string& text) {
  std::string error;
  const auto description = parseParagraphDescription(text, error);
  return description ? "parsed" : error;
}

// For descriptions that must parse. A failure is recorded with the parser's message, and the test
// then goes on with a default description instead of reading an empty optional.
ParagraphDescription parsedParagraph(const std::string& text) {
  std::string error;
  auto description = parseParagraphDescription(text, error);
  EXPECT_TRUE(description) << text << ": " << error;
  return description.value_or(ParagraphDescription{});
}

// Puts the members behind a text of "x", which every run needs. Something must follow the comma,
// so a caller with no member to test passes the text a second time.
display::TextRunDescription parsedRun(const std::string& members) {
  const ParagraphDescription description = parsedParagraph(R"({"runs":[{"text":"x",)" + members + "}]}");
  return description.runs.empty() ? display::TextRunDescription{} : description.runs[0];
}

// Joins copies with commas and no outer brackets: list("{}", 3) gives {},{},{} and a count of 0
// gives nothing.
std::string list(const std::string& item, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + item;
  return out;
}

}  // namespace

TEST(ParagraphDescription, EveryRuleHasItsMessage) {
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "the paragraph description is not JSON: bad value at 0"},
      {"", "the paragraph description is not JSON: unexpected end at 0"},
      {"[]", "a paragraph description needs a list of runs"},
      {"{}", "a paragraph description needs a list of runs"},
      {R"({"runs":{}})", "a paragraph description needs a list of runs"},
      {R"({"runs":[1]})", "each run of a paragraph needs its text"},
      {R"({"runs":[{}]})", "each run of a paragraph needs its text"},
      {R"({"runs":[{"text":5}]})", "each run of a paragraph needs its text"},
      {R"({"runs":[{"text":"a"},{"text":null}]})", "each run of a paragraph needs its text"},
      {R"({"runs":[{"text":"a","shadows":[)" + list("{}", 9) + "]}]}", "a run carries at most 8 shadows"},
      {R"({"runs":[{"text":"a","shadows":[{},3]}]})", "each text shadow is an object"},
      {R"({"runs":[{"text":"a","fontFeatures":[)" + list("\"liga\"", 17) + "]}]}",
       "a run turns on at most 16 font features"},
      {R"({"runs":[{"text":"a","fontFeatures":["lig"]}]})", "each font feature is a four-character OpenType tag"},
      {R"({"runs":[{"text":"a","fontFeatures":["liga5"]}]})", "each font feature is a four-character OpenType tag"},
      {R"({"runs":[{"text":"a","fontFeatures":["lig\u007f"]}]})", "each font feature is a four-character OpenType tag"},
      {R"({"runs":[{"text":"a","fontFeatures":["\u00e9ab"]}]})", "each font feature is a four-character OpenType tag"},
      {R"({"runs":[{"text":"a","fontFeatures":[1234]}]})", "each font feature is a four-character OpenType tag"},
      {R"({"runs":[]})", "parsed"},
      {R"({"runs":[{"text":""}]})", "parsed"},
      {R"({"runs":[{"text":"a","shadows":[)" + list("{}", 8) + "]}]}", "parsed"},
      {R"({"runs":[{"text":"a","fontFeatures":[)" + list("\"liga\"", 16) + "]}]}", "parsed"},
      {R"({"runs":[{"text":"a","fontFeatures":["liga","ss01","c2 ~"],"shadows":"none"}]})", "parsed"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(paragraphError(text), expected) << text;
}

TEST(ParagraphDescription, ParagraphMembersAndTheirConversions) {
  const ParagraphDescription defaults = parsedParagraph(R"({"runs":[]})");
  EXPECT_EQ(defaults.align, "start");
  EXPECT_EQ(defaults.direction, "ltr");
  EXPECT_EQ(defaults.maxLines, 0);
  EXPECT_EQ(defaults.ellipsis, "");
  EXPECT_FALSE(defaults.cssLeading);
  EXPECT_TRUE(defaults.runs.empty());

  // Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. A number that int32 cannot
  // hold becomes its minimum whatever its sign, so 1e300 turns negative, and a negative limit
  // means no limit at all when lines are laid out. A number in quotes is no number and leaves the
  // default 0.
  const std::pair<const char*, std::int32_t> maxLines[] = {
      {"0", 0}, {"-2", -2}, {"2.9", 2}, {"-2.9", -2}, {"-1e20", std::numeric_limits<std::int32_t>::min()},
      {"1e300", std::numeric_limits<std::int32_t>::min()}, {"2147483647", 2147483647}, {"\"3\"", 0},
  };
  for (const auto& [value, expected] : maxLines)
    EXPECT_EQ(parsedParagraph(std::string(R"({"runs":[],"maxLines":)") + value + "}").maxLines, expected) << value;

  // The parser keeps the alignment as written, without checking it against known names; what an
  // unmatched name does shows only when painting. Unknown members are passed over.
  const ParagraphDescription set = parsedParagraph(
      R"({"runs":[],"align":"Center","direction":"rtl","ellipsis":"..","cssLeading":1,"unknown":[]})");
  EXPECT_EQ(set.align, "Center");
  EXPECT_EQ(set.direction, "rtl");
  EXPECT_EQ(set.ellipsis, "..");
  EXPECT_FALSE(set.cssLeading) << "only the boolean true";
  EXPECT_TRUE(parsedParagraph(R"({"runs":[],"cssLeading":true})").cssLeading);
}

TEST(ParagraphDescription, RunMembersAndTheirStyles) {
  display::PlayerFonts fonts;
  // Goes through both the parser and toTextStyle, so each expectation below covers the two steps
  // together. The false leaves cssLeading off, which keeps the font's own measures out of
  // lineHeight.
  auto style = [&](const std::string& members) { return display::toTextStyle(fonts, parsedRun(members), false); };

  // Weights are held to 0 to 1000 and cut, not rounded, to a whole number: 650.9 gives 650. The
  // clamp must also hold for values far outside any integer's range, such as 1e300. A weight that
  // is no number falls back to 400.
  EXPECT_EQ(style(R"("fontWeight":1500)").weight, 1000);
  EXPECT_EQ(style(R"("fontWeight":-5)").weight, 0);
  EXPECT_EQ(style(R"("fontWeight":1e300)").weight, 1000);
  EXPECT_EQ(style(R"("fontWeight":-1e300)").weight, 0);
  EXPECT_EQ(style(R"("fontWeight":650.9)").weight, 650);
  EXPECT_EQ(style("\"fontWeight\":\"bold\"").weight, 400);
  EXPECT_TRUE(style(R"("fontStyle":"italic")").italic);
  EXPECT_FALSE(style(R"("fontStyle":"oblique")").italic);
  EXPECT_EQ(style(R"("fontSize":12.5)").size, 12.5);
  EXPECT_EQ(style("\"text\":\"x\"").size, 16);

  // Entries that are not strings are dropped, the rest are joined in order, and the fallback
  // family is put last so that letters missing from the named fonts still find one. A bare string
  // instead of a list names no family.
  EXPECT_EQ(style(R"("fontFamilies":["A",3,"B"])").families, "A,B,Tavrin Fallback");
  EXPECT_EQ(style(R"("fontFamilies":"A")").families, "Tavrin Fallback");

  // Packed as alpha, red, green, blue from the top byte down, each channel held to 0 to 1,
  // multiplied by 255 and rounded: 0.5 gives 127.5 and so 0x80, 0.002 gives 0.51 and so 1, 0.498
  // gives 126.99 and so 0x7F. A channel that is no number counts as 0, while a list of three or a
  // value that is no list gives opaque black.
  const std::pair<const char*, std::uint32_t> colors[] = {
      {R"("color":[1,0,0])", 0xFF000000},       {R"("color":[1,"x",0,1])", 0xFFFF0000},
      {R"("color":[2,-1,0.5,0.5])", 0x80FF0080}, {R"("color":[0.002,0.498,1,1])", 0xFF017FFF},
      {R"("color":"red")", 0xFF000000},
  };
  for (const auto& [members, packed] : colors) EXPECT_EQ(style(members).color, packed) << members;

  // A background that is present but null still counts as set, with a fully transparent colour;
  // only a missing member leaves hasBackground false.
  const auto nullBackground = style(R"("background":null)");
  EXPECT_TRUE(nullBackground.hasBackground);
  EXPECT_EQ(nullBackground.background, 0u);
  EXPECT_EQ(style(R"("background":[0,0,1,1])").background, 0xFF0000FFu);
  EXPECT_FALSE(style("\"text\":\"x\"").hasBackground);

  // Decorations are found as substrings, so one string can name both, and letters around a name do
  // not hide it.
  const auto both = style(R"("decoration":"underline line-through")");
  EXPECT_TRUE(both.underline && both.lineThrough);
  const auto none = style(R"("decoration":"none")");
  EXPECT_FALSE(none.underline || none.lineThrough);
  EXPECT_TRUE(style(R"("decoration":"xunderlinex")").underline);

  const auto shadows = style(R"("shadows":[{"dx":1,"blur":-3},{"dy":2,"blur":4,"color":[1,0,0,1]}])");
  ASSERT_EQ(shadows.shadows.size(), 2u);
  EXPECT_EQ(shadows.shadows[0].dy, 2) << "the last listed shadow comes first";
  EXPECT_EQ(shadows.shadows[0].blur, 4);
  EXPECT_EQ(shadows.shadows[1].dx, 1);
  EXPECT_EQ(shadows.shadows[1].blur, 0) << "a negative blur is none";
  // The first listed shadow names no colour and gets opaque black. Shadow colours stay four
  // floats, unlike the packed colours of the text and its background.
  EXPECT_EQ(shadows.shadows[1].color, (std::array<float, 4>{0, 0, 0, 1}));

  EXPECT_EQ(style(R"("fontFeatures":["liga","ss01"])").features, "'liga'=1,'ss01'=1");
  EXPECT_EQ(style(R"("lineHeight":1.5)").lineHeight, 1.5);
  // A negative line height becomes 0, the same value an unset one has.
  EXPECT_EQ(style(R"("lineHeight":-1)").lineHeight, 0);
  EXPECT_EQ(style(R"("letterSpacing":2)").letterSpacing, 2);
}

// With cssLeading on and no line height given, the font's ascent and descent are each taken to a
// whole pixel before they are added: 18.56 becomes 19 and 4.72 becomes 5. The sum is divided by
// the size because lineHeight is a multiple of it; unrounded it would be about 1.164 instead of
// 1.2.
TEST(ParagraphDescription, CssLeadingMeasuresTheFont) {
  display::PlayerFonts fonts;
  const auto run = parsedRun(R"("fontSize":20)");
  const auto measured = display::toTextStyle(fonts, run, true);
  // DejaVu Sans: ascent 0.928 and descent 0.236 of the size, no line gap: 19 + 5 + 0 = 24 at 20 px.
  EXPECT_NEAR(measured.lineHeight, 24.0 / 20.0, 1e-9);
  EXPECT_TRUE(measured.halfLeading);
  EXPECT_EQ(display::toTextStyle(fonts, run, false).lineHeight, 0);
  // A multiple of size 0 has no meaning, so the result must be 0 and not the outcome of a division
  // by zero.
  EXPECT_EQ(display::toTextStyle(fonts, parsedRun(R"("fontSize":0)"), true).lineHeight, 0);
  // A line height given in the run wins over the font's measures.
  EXPECT_EQ(display::toTextStyle(fonts, parsedRun(R"("lineHeight":2)"), true).lineHeight, 2);
}

TEST(ParagraphCache, WidthsHitsAndRelayout) {
  display::PlayerFonts fonts;
  display::ParagraphCache cache(fonts);
  const std::string text = R"({"runs":[{"text":"one two three four five six seven eight nine ten"}]})";
  std::string error;
  // NaN and infinity both stand for no width limit and are laid out at the largest finite float,
  // so the second call finds the paragraph the first one built.
  const auto wide = cache.measure(text, std::nanf(""), error);
  EXPECT_EQ(wide.width, 3.4028235e38f);
  EXPECT_EQ(wide.lineCount, 1u);
  EXPECT_EQ(cache.measure(text, INFINITY, error).width, 3.4028235e38f);
  auto stats = cache.stats();
  EXPECT_EQ(stats.misses, 1u);
  EXPECT_EQ(stats.hits, 1u);

  const auto narrow = cache.measure(text, 100, error);
  stats = cache.stats();
  EXPECT_EQ(stats.misses, 1u) << "another width is a relayout, not a rebuild";
  EXPECT_EQ(stats.hits, 2u);
  EXPECT_EQ(narrow.width, 100);
  EXPECT_GT(narrow.lineCount, 2u);
  EXPECT_GT(narrow.height, wide.height);
  EXPECT_LE(narrow.longestLine, 100);
  // The intrinsic widths describe the text and not its wrapping, so a new layout width must leave
  // them as they were.
  EXPECT_EQ(narrow.maxIntrinsicWidth, wide.maxIntrinsicWidth);
  EXPECT_EQ(narrow.minIntrinsicWidth, wide.minIntrinsicWidth);
  EXPECT_LT(narrow.minIntrinsicWidth, narrow.maxIntrinsicWidth);
  EXPECT_GT(narrow.alphabeticBaseline, 0);
  // The baseline is measured from the paragraph's top to the first line, so it has to lie within
  // one line's share of the height.
  EXPECT_LT(narrow.alphabeticBaseline, narrow.height / narrow.lineCount);

  // The same paragraph object answers at each width.
  display::Paragraph* first = cache.get(text, 100, error);
  EXPECT_EQ(cache.get(text, 300, error), first);
  EXPECT_EQ(first->layoutWidth(), 300);

  // A failed measure returns all zeros, so only the error string tells it from an empty paragraph,
  // which is a success with no lines and no height.
  const auto failed = cache.measure("not JSON", 100, error);
  // rfind from position 0 matches only at the start, which makes this a prefix check; the parser's
  // own detail after the prefix is left open.
  EXPECT_EQ(error.rfind("the paragraph description is not JSON: ", 0), 0u);
  EXPECT_EQ(failed.width, 0);
  EXPECT_EQ(failed.height, 0);
  EXPECT_EQ(failed.lineCount, 0u);
  EXPECT_EQ(cache.stats().entries, 1u) << "a failure is not stored";

  // The string still holds the failure's message, which would spoil the check after the next call.
  error.clear();
  const auto empty = cache.measure(R"({"runs":[]})", 100, error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(empty.lineCount, 0u);
  EXPECT_EQ(empty.height, 0);
  cache.clear();
  EXPECT_EQ(cache.stats().entries, 0u);
  // The four hits are the infinite width, the width of 100 and the two gets. The failure and the
  // empty paragraph added none, and clear drops the entries but keeps the count.
  EXPECT_EQ(cache.stats().hits, 4u);
}

TEST(ParagraphCache, MinimumIntrinsicWidthIsTheWidestWord) {
  display::PlayerFonts fonts;
  display::ParagraphCache cache(fonts);
  std::string error;
  // Unwrapped, a single word's full width is its own width, which serves as the reference. The
  // space after the word in the longer text does not count in the result.
  const float word = cache.measure(R"({"runs":[{"text":"extraordinary"}]})", 1e6f, error).maxIntrinsicWidth;
  const auto m = cache.measure(R"({"runs":[{"text":"a extraordinary b"}]})", 1e6f, error);
  EXPECT_NEAR(m.minIntrinsicWidth, word, 0.01);
  EXPECT_GT(m.maxIntrinsicWidth, word);
}

// A long text is measured in pieces: its widest word counts as it does in a short text, wherever it lies, in
// whichever run, with the letter spacing of its own run.
TEST(ParagraphCache, TheWidestWordOfALongTextCountsAsInAShortOne) {
  display::PlayerFonts fonts;
  display::ParagraphCache cache(fonts);
  std::string error;
  std::string filler;
  // 400 times 6 characters makes 2,400, enough for the text to be measured in several pieces.
  for (int i = 0; i < 400; ++i) filler += "ab cd ";
  // The wide word has a run of its own between two filler runs, and only that run carries letter
  // spacing. Spacing taken from a neighbouring run would change the result.
  auto narrowest = [&](const std::string& before, const std::string& after) {
    const auto m = cache.measure(R"({"runs":[{"text":")" + before +
                                     R"("},{"text":"extraordinary","letterSpacing":3},{"text":")" + after + R"("}]})",
                                 1e6f, error);
    EXPECT_EQ(error, "");
    return m.minIntrinsicWidth;
  };
  // The filler's words are narrower: a word the pieces missed would show.
  const float fillerOnly = cache.measure(R"({"runs":[{"text":")" + filler + R"("}]})", 1e6f, error).minIntrinsicWidth;
  // The word is placed at the start, inside and at the end. 702 is 117 times 6, so the filler is
  // cut between words; the space put before the rest keeps the word apart from what follows.
  for (const size_t at : {size_t(0), size_t(702), filler.size()}) {
    SCOPED_TRACE(at);
    const std::string before = filler.substr(0, at), after = " " + filler.substr(at);
    // The reference keeps up to 60 characters on each side, so the word has the same neighbours as
    // in the long text, which is cut down to a length measured in one go.
    const float shortText = narrowest(before.substr(before.size() - std::min<size_t>(before.size(), 60)), after.substr(0, 60));
    EXPECT_NEAR(narrowest(before, after), shortText, 0.01);
    // Shows that the wide word decides the result by a clear margin; otherwise a missed word could
    // pass unseen in the comparison above.
    EXPECT_GT(shortText, fillerOnly + 50);
  }
}

// A word longer than a piece is measured on its own, where Pango would shape it again for every letter: the
// narrowest width is still that word's (with the space after it, where one follows), before, inside and
// after other words.
TEST(ParagraphCache, AWordLongerThanAPieceIsTheNarrowestWidth) {
  display::PlayerFonts fonts;
  display::ParagraphCache cache(fonts);
  std::string error;
  const std::string word(3000, 'm');
  auto narrowest = [&](const std::string& text) {
    return cache.measure(R"({"runs":[{"text":")" + text + R"("}]})", 1e6f, error).minIntrinsicWidth;
  };
  // A word this long counts the space that follows it, unlike the short word in the earlier test,
  // so two references are needed. Which one applies below depends on whether anything comes after
  // the word.
  const float alone = narrowest(word), spaced = narrowest(word + " x");
  EXPECT_GT(spaced, alone);
  std::string filler;
  for (int i = 0; i < 200; ++i) filler += "ab cd ";
  // Where text follows, it begins with a space, which ends the long word there instead of
  // lengthening it.
  for (const auto& [before, after] : {std::pair{std::string(), std::string()}, std::pair{filler, std::string()},
                                      std::pair{std::string(), " " + filler}, std::pair{filler, " " + filler}}) {
    SCOPED_TRACE(before.size() + after.size());
    EXPECT_NEAR(narrowest(before + word + after), after.empty() ? alone : spaced, 0.01);
    EXPECT_EQ(error, "");
  }
}

// A text wrapped and measured a piece at a time has the lines, measures and pixels of the same text made
// whole: a long word wrapped at its letters, words across the pieces' ends, hard breaks, alignments, letter
// spacing, tabs and a cut at maxLines.
TEST(ParagraphLines, TextWrappedInPiecesIsTheTextWrappedWhole) {
  display::PlayerFonts fonts;
  std::string words;
  // The doubled backslash leaves a JSON escape in the description, so each 53rd step starting with
  // the first brings a hard break, 14 in all.
  for (int i = 0; i < 700; ++i) words += i % 53 == 0 ? "ab\\ncd " : "lorem ipsum ";
  const std::string word(3000, 'm');
  // Words long enough to be measured in parts cut between their letters (the pieces are small here): kerned
  // pairs and ligatures at the cuts, right to left, marks on letters, spaced letters, and hard breaks on
  // either side.
  const auto repeat = [](const std::string& part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
  };
  // These come to 1,700, 2,000 and 2,100 characters without a space, several times the piece size
  // of 256 used below, so each has to be cut inside the word.
  const std::string kerned = repeat("AVAWAToffiTeVaYoW", 100), hebrew = repeat("שלום", 500),
                    marked = repeat("e\\u0301a", 700);
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"one long word", R"({"runs":[{"text":")" + word + R"("}]})"},
      {"a kerned word cut in parts", R"({"runs":[{"text":")" + kerned + R"("}]})"},
      {"a kerned word between lines", R"({"runs":[{"text":")" + words + "\\n" + kerned + "\\n" + words + R"("}]})"},
      {"a word right to left", R"({"direction":"rtl","runs":[{"text":")" + hebrew + " " + words + R"("}]})"},
      {"a word of marks, spaced", R"({"runs":[{"text":")" + marked + R"(","letterSpacing":1.25}]})"},
      {"a word in two runs", R"({"runs":[{"text":")" + kerned + R"("},{"text":")" + kerned + R"(","fontSize":19}]})"},
      {"words", R"({"runs":[{"text":")" + words + R"("}]})"},
      {"words around a long word", R"({"align":"center","runs":[{"text":")" + words + word + " " + words + R"("}]})"},
      {"two runs, justified", R"({"align":"justify","runs":[{"text":")" + words + R"(","fontSize":20,"lineHeight":1.5},{"text":")" + word + R"("}]})"},
      {"cut at maxLines", R"({"maxLines":150,"ellipsis":"...","runs":[{"text":")" + words + word + R"("}]})"},
      {"right to left", R"({"direction":"rtl","runs":[{"text":")" + words + R"("}]})"},
      {"letter spacing", R"({"runs":[{"text":")" + words + R"(","letterSpacing":1.5}]})"},
      {"a tab", R"({"runs":[{"text":")" + words + "\\t" + words + R"("}]})"},
      {"a tab on the widest line", R"({"runs":[{"text":")" + repeat("lorem ipsum ", 300) + "x\\tx" + repeat("lorem ipsum ", 300) + "\\n" + words + R"("}]})"},
  };
  for (const auto& [name, text] : rows) {
    SCOPED_TRACE(name);
    // The surface is a little wider than the 300 px layout and its height is rounded up, so ink
    // just past the edge is compared too. The pixels are copied out before the surface is
    // destroyed, because it owns them, and the flush finishes pending drawing before they are
    // read.
    const auto painted = [&](const display::Paragraph& paragraph, float height) {
      cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 320, int(height) + 1);
      cairo_t* cr = cairo_create(surface);
      paragraph.paint(cr, 0, 0);
      cairo_destroy(cr);
      cairo_surface_flush(surface);
      const auto* data = cairo_image_surface_get_data(surface);
      std::vector<unsigned char> pixels(data, data + cairo_image_surface_get_stride(surface) * (int(height) + 1));
      cairo_surface_destroy(surface);
      return pixels;
    };
    // Both the constructor and layout take a piece size, and each paragraph gets the same one for
    // both. 2^30 is far more than any text here, so the second paragraph is measured and wrapped
    // in one go.
    constexpr std::size_t kPiece = 256;
    display::Paragraph pieces(fonts, parsedParagraph(text), {}, kPiece),
        whole(fonts, parsedParagraph(text), {}, std::size_t{1} << 30);
    pieces.layout(300, {}, kPiece);
    whole.layout(300, {}, std::size_t{1} << 30);
    const display::ParagraphMetrics a = pieces.metrics(), b = whole.metrics();
    // Makes sure that wrapping really took place; two paragraphs of a single line would agree too
    // easily.
    EXPECT_GT(a.lineCount, 20u);
    EXPECT_EQ(a.lineCount, b.lineCount);
    EXPECT_NEAR(a.height, b.height, 0.01);
    EXPECT_NEAR(a.longestLine, b.longestLine, 0.01);
    EXPECT_NEAR(a.alphabeticBaseline, b.alphabeticBaseline, 0.01);
    EXPECT_NEAR(a.maxIntrinsicWidth, b.maxIntrinsicWidth, 0.01);
    EXPECT_EQ(a.minIntrinsicWidth, b.minIntrinsicWidth);
    EXPECT_EQ(pieces.shownText(), whole.shownText());
    EXPECT_TRUE(painted(pieces, a.height) == painted(whole, b.height)) << "the pixels differ";
  }
}

// Making a paragraph gives up once the cache is told to stop, and nothing half made is kept.
TEST(ParagraphCache, AStopBetweenPiecesLeavesNoParagraph) {
  display::PlayerFonts fonts;
  bool stop = false;
  // The callback reads the flag by reference, so the test can switch stopping on and off for a
  // cache that already exists.
  display::ParagraphCache cache(fonts, [&] { return stop; });
  std::string words;
  for (int i = 0; i < 1000; ++i) words += "lorem ipsum ";
  const std::string description = R"({"runs":[{"text":")" + words + R"("}]})";
  std::string error;
  stop = true;
  EXPECT_EQ(cache.get(description, 200, error), nullptr);
  EXPECT_EQ(error, display::kDrawingStopped);
  stop = false;
  // The same cache and description succeed once the stop is lifted, so a stop is not remembered
  // against the description.
  error.clear();
  EXPECT_NE(cache.get(description, 200, error), nullptr) << error;
}

// Measuring one long word, unwrapped and as the narrowest width, is done in parts that a stop can come
// between: a new paragraph of it gives up as soon as the cache is told to stop, and none is kept.
TEST(ParagraphCache, AStopWhileALongWordIsMeasuredLeavesNoParagraph) {
  display::PlayerFonts fonts;
  // The counter is raised before it is compared, so it starts at 1 and a stopAt of 0 never
  // matches: the first measure runs to its end and counts how often the callback is asked.
  int asked = 0, stopAt = 0;
  display::ParagraphCache cache(fonts, [&] { return ++asked == stopAt; });
  // At 2 px the 100,000 letters stay well under the width of 1e6, so the word remains one line and
  // its widest and narrowest widths agree.
  const std::string description = R"({"runs":[{"text":")" + std::string(100000, 'm') + R"(","fontSize":2}]})";
  std::string error;
  const display::ParagraphMetrics metrics = cache.measure(description, 1e6f, error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(metrics.lineCount, 1u);
  EXPECT_NEAR(metrics.minIntrinsicWidth, metrics.maxIntrinsicWidth, 0.01);
  // 100,000 letters in parts of about 4,000 make 25 questions for each measure and about 50 for
  // the two, which the bound of 40 allows for.
  const int parts = asked;
  // Asked between parts of about four thousand letters, in each of the two measures.
  EXPECT_GT(parts, 40);
  // Stops at the first question, in the middle and at the last one, where nearly all the work is
  // done and a finished paragraph would be easiest to keep by mistake.
  for (const int at : {1, parts / 2, parts}) {
    asked = 0;
    stopAt = at;
    error.clear();
    // The space after the JSON changes the key but not the paragraph, so the entry stored above is
    // not found and a new one is built with the same number of questions. Each stop leaves nothing
    // behind, so the same key serves all three rounds.
    EXPECT_EQ(cache.get(description + " ", 1e6f, error), nullptr) << "stopped at " << at;
    EXPECT_EQ(error, display::kDrawingStopped);
    EXPECT_EQ(asked, at);
  }
}

// Wrapping a long word again at a new width gives up between its pieces once the cache is told to stop, and
// the paragraph keeps the lines it had.
TEST(ParagraphCache, AStopWhileALongWordIsWrappedLeavesTheLinesItHad) {
  display::PlayerFonts fonts;
  int asked = 0;
  bool stop = false;
  // The comma operator counts the question and then answers with the flag.
  display::ParagraphCache cache(fonts, [&] { return ++asked, stop; });
  const std::string description = R"({"runs":[{"text":")" + std::string(20000, 'm') + R"("}]})";
  std::string error;
  const display::ParagraphMetrics wide = cache.measure(description, 1e6f, error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(wide.lineCount, 1u);
  stop = true;
  asked = 0;
  // The paragraph is already stored, so only its wrapping is redone here, and that is the step the
  // stop interrupts.
  EXPECT_EQ(cache.get(description, 300, error), nullptr);
  EXPECT_EQ(error, display::kDrawingStopped);
  EXPECT_EQ(asked, 1) << "asked after the first piece";
  stop = false;
  error.clear();
  // Asking for the old width after the stop must give the old lines: the interrupted layout may
  // replace them only once it is complete.
  const display::ParagraphMetrics again = cache.measure(description, 1e6f, error);
  EXPECT_EQ(again.lineCount, 1u) << "the lines it had";
  EXPECT_EQ(again.height, wide.height);
  // The stopped width can still be laid out afterwards, so the failure did not leave the paragraph
  // marked as already wrapped at 300.
  const display::ParagraphMetrics narrow = cache.measure(description, 300, error);
  EXPECT_EQ(error, "");
  EXPECT_GT(narrow.lineCount, 100u);
}

TEST(ParagraphCache, MaxLinesCutsAndTheEllipsisIsOurs) {
  display::PlayerFonts fonts;
  display::ParagraphCache cache(fonts);
  std::string error;
  const std::string words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda";
  // The extra members go after the list of runs, so each caller's text begins with a comma.
  auto lines = [&](const std::string& extra) {
    return cache.measure(R"({"runs":[{"text":")" + words + "\"}]" + extra + "}", 120, error).lineCount;
  };
  // The count without a limit is the reference: zero and negative limits must give the same, -1e20
  // included, which the parser turns into the smallest int32. 2.9 is cut to 2.
  const auto all = lines("");
  EXPECT_GT(all, 3u);
  EXPECT_EQ(lines(R"(,"maxLines":0)"), all);
  EXPECT_EQ(lines(R"(,"maxLines":-2)"), all);
  EXPECT_EQ(lines(R"(,"maxLines":-1e20)"), all);
  EXPECT_EQ(lines(R"(,"maxLines":2.9)"), 2u);

  const display::Paragraph* cut =
      cache.get(R"({"maxLines":1,"ellipsis":" [more]","runs":[{"text":")" + words + "\"}]}", 120, error);
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->metrics().lineCount, 1u);
  // With an ellipsis the shown text is the part that was kept and then the ellipsis. The 7 used
  // below is the length of " [more]".
  const std::string shown = cut->shownText();
  ASSERT_GT(shown.size(), 7u);
  EXPECT_EQ(shown.substr(shown.size() - 7), " [more]");
  // What stands before the ellipsis must be a prefix of the original words, so nothing is dropped
  // from the middle.
  EXPECT_EQ(words.rfind(shown.substr(0, shown.size() - 7), 0), 0u) << shown;
  // The ellipsis counts in the width: the text is cut far enough back for both to fit in 120.
  EXPECT_LE(cut->metrics().longestLine, 120);
  // On pixels: the cut paragraph draws exactly what its shown text draws on its own, ellipsis included.
  {
    display::testing::Canvas drawn(160, 30), expected(160, 30), uncut(160, 30);
    cut->paint(drawn.context(), 0, 0);
    // The width of 1000 keeps the shown text on one line, so it is drawn without being cut or
    // wrapped itself.
    display::Paragraph* alone = cache.get(R"({"runs":[{"text":")" + shown + "\"}]}", 1000, error);
    ASSERT_NE(alone, nullptr);
    alone->paint(expected.context(), 0, 0);
    // The same cut without an ellipsis is a control: had the ellipsis not been drawn, the cut
    // paragraph could look like this one.
    display::Paragraph* first = cache.get(R"({"maxLines":1,"runs":[{"text":")" + words + "\"}]}", 120, error);
    first->paint(uncut.context(), 0, 0);
    int differing = 0, differingFromUncut = 0;
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 160; ++x) {
        differing += drawn.pixel(x, y) != expected.pixel(x, y);
        differingFromUncut += drawn.pixel(x, y) != uncut.pixel(x, y);
      }
    EXPECT_EQ(differing, 0);
    EXPECT_GT(differingFromUncut, 20) << "the ellipsis is drawn where the text went on";
  }
  // Without an ellipsis the lines past the limit are dropped.
  const display::Paragraph* dropped = cache.get(R"({"maxLines":1,"runs":[{"text":")" + words + "\"}]}", 120, error);
  // Without an ellipsis shownText still returns the whole text, so it does not tell what is
  // visible; the line count does.
  EXPECT_EQ(dropped->shownText(), words);
  EXPECT_EQ(dropped->metrics().lineCount, 1u);
}

// The peer: a one-line run measures as the advances hb-shape gives for the same font file and features.
namespace {

// Runs hb-shape on the fallback font file and adds up the "ax" advances by scanning its JSON
// output; the 5 skips the key and its colon. Advances come in font units, so 2,048 of them at size
// 20 make 20 px.
double hbShapeWidth(const std::string& text, double size, const std::string& features) {
  int status = 0;
  const std::string output = display::testing::runCommand(
      "hb-shape --output-format=json --no-glyph-names" + (features.empty() ? "" : " --features=" + features) + " " +
          TAVRIN_FALLBACK_FONT_FILE + " '" + text + "'",
      &status);
  EXPECT_EQ(status, 0) << "hb-shape failed (libharfbuzz-bin): " << output;
  double units = 0;
  for (std::size_t at = output.find("\"ax\":"); at != std::string::npos; at = output.find("\"ax\":", at + 1))
    units += std::stod(output.substr(at + 5));
  return units * size / 2048.0;  // DejaVu Sans has 2,048 units per em
}

// The width of 1e6 keeps the text on one line, and the unwrapped width is returned. The extra
// members follow the font size inside the run, so they begin with a comma.
float ourWidth(display::ParagraphCache& cache, const std::string& text, double size, const std::string& extra) {
  std::string error;
  const auto m = cache.measure(R"({"runs":[{"text":")" + text + R"(","fontSize":)" + std::to_string(size) + extra + "}]}",
                               1e6f, error);
  EXPECT_EQ(error, "");
  return m.maxIntrinsicWidth;
}

}  // namespace

TEST(ParagraphShaping, OneLineMeasuresAsHbShapeSays) {
  display::PlayerFonts fonts;
  display::ParagraphCache cache(fonts);
  const std::pair<const char*, double> cases[] = {
      {"Hamburgefonstiv", 20}, {"AVATAR Wave To", 33.5}, {"office fl", 16}, {"0123456789", 11},
  };
  for (const auto& [text, size] : cases)
    EXPECT_NEAR(ourWidth(cache, text, size, ""), hbShapeWidth(text, size, ""), 1.0 / 64) << text << " at " << size;

  // Ligatures are on by default; turning "liga" on keeps them, and hb-shape without them is wider.
  const double withLiga = hbShapeWidth("office fl", 24, "+liga");
  const double withoutLiga = hbShapeWidth("office fl", 24, "-liga");
  // If the font made no ligature in this text, both widths would be equal and the next check could
  // not tell the feature on from off.
  EXPECT_NE(withLiga, withoutLiga);
  EXPECT_NEAR(ourWidth(cache, "office fl", 24, R"(,"fontFeatures":["liga"])"), withLiga, 1.0 / 64);
  // Kerning: "AV" shapes tighter than its letters apart.
  EXPECT_NEAR(ourWidth(cache, "AV", 40, R"(,"fontFeatures":["kern"])"), hbShapeWidth("AV", 40, "+kern"), 1.0 / 64);

  // Letter spacing follows every letter, the last one included.
  const float spaced = ourWidth(cache, "Hamburg", 20, R"(,"letterSpacing":3)");
  // Seven letters at 3 px each add 21 px; leaving out the last letter's spacing would give 18.
  EXPECT_NEAR(spaced, hbShapeWidth("Hamburg", 20, "") + 7 * 3, 1.0 / 64);
}

TEST(ParagraphLines, ASetLineHeightIsAMultipleOfTheSizeSharedAsTheFontSharesIt) {
  display::PlayerFonts fonts;
  display::ParagraphCache cache(fonts);
  std::string error;
  // DejaVu Sans: ascent 1,901 and descent 483 of 2,048 units.
  const double ascent = 1901.0 / 2048 * 20, descent = 483.0 / 2048 * 20, height = 2 * 20;
  // A width of 50 leaves room for one word a line, which gives the three lines expected below.
  const auto measure = [&](const std::string& extra) {
    return cache.measure(R"({"runs":[{"text":"aaa bbb ccc","fontSize":20,"lineHeight":2}])" + extra + "}", 50, error);
  };
  const display::ParagraphMetrics proportional = measure(""), halved = measure(R"(,"cssLeading":true)");
  ASSERT_EQ(proportional.lineCount, 3u);
  EXPECT_NEAR(proportional.height, 3 * height, 0.01);
  EXPECT_NEAR(halved.height, 3 * height, 0.01);
  // The extra height is shared in the font's own proportion: 18.56 * 40 / 23.28 puts the baseline
  // near 31.9.
  EXPECT_NEAR(proportional.alphabeticBaseline, ascent * height / (ascent + descent), 0.05);
  // With cssLeading half of the extra goes above the text: 18.56 + (40 - 23.28) / 2 puts the
  // baseline near 26.9.
  EXPECT_NEAR(halved.alphabeticBaseline, ascent + (height - ascent - descent) / 2, 0.05);
  // A line height below the font's own height shrinks the line.
  EXPECT_NEAR(cache.measure(R"({"runs":[{"text":"aaa bbb ccc","fontSize":20,"lineHeight":0.75}]})", 50, error).height,
              3 * 15, 0.01);

  // The glyphs sit on that baseline: the first line's ink moves down by the difference.
  const auto inkTop = [&](const std::string& extra) {
    display::testing::Canvas canvas(60, 130);
    display::Paragraph* p =
        cache.get(R"({"runs":[{"text":"aaa bbb ccc","fontSize":20,"lineHeight":2}])" + extra + "}", 50, error);
    p->paint(canvas.context(), 0, 0);
    for (int y = 0; y < 130; ++y)
      if (canvas.inkedColumns(0, 60, y) > 0) return y;
    return -1;
  };
  // The two baselines lie about 5 px apart, and the ink has to move by that much, give or take a
  // row.
  const double shift = ascent * height / (ascent + descent) - (ascent + (height - ascent - descent) / 2);
  EXPECT_NEAR(inkTop("") - inkTop(R"(,"cssLeading":true)"), shift, 1.0);
}

TEST(ParagraphLines, TheLastLettersSpacingCountsInWidthsAndAlignment) {
  display::PlayerFonts fonts;
  display::ParagraphCache cache(fonts);
  std::string error;
  const auto rightmostInk = [&](const std::string& extra) {
    display::testing::Canvas canvas(300, 40);
    display::Paragraph* p = cache.get(R"({"align":"right","runs":[{"text":"Hamburg","fontSize":20)" + extra + "}]}", 300, error);
    p->paint(canvas.context(), 0, 0);
    int right = -1;
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 300; ++x)
        if (!canvas.isWhite(x, y)) right = std::max(right, x);
    return right;
  };
  // Right-aligned, the spacing after the last letter keeps the ink that far from the edge.
  EXPECT_NEAR(rightmostInk("") - rightmostInk(R"(,"letterSpacing":10)"), 10, 1);
  // Each line is one spacing wider than Pango makes it: the longest line, the widest word, and wrapping.
  const display::ParagraphMetrics plain =
      cache.measure(R"({"runs":[{"text":"ab cd","fontSize":20}]})", 1000, error);
  const display::ParagraphMetrics spaced =
      cache.measure(R"({"runs":[{"text":"ab cd","fontSize":20,"letterSpacing":4}]})", 1000, error);
  // The space is spaced like a letter, so "ab cd" gains 5 times 4 px.
  EXPECT_NEAR(spaced.longestLine, plain.longestLine + 5 * 4, 0.01);
  EXPECT_NEAR(spaced.maxIntrinsicWidth, plain.maxIntrinsicWidth + 5 * 4, 0.01);
  const display::ParagraphMetrics word =
      cache.measure(R"({"runs":[{"text":"ab","fontSize":20,"letterSpacing":4}]})", 1000, error);
  // The widest word carries the spacing of its own last letter, just as it does when it is the
  // whole text.
  EXPECT_NEAR(spaced.minIntrinsicWidth, word.maxIntrinsicWidth, 0.01);
  // Exactly the spaced line's width fits on one line; a little less does not (Pango already wraps so).
  EXPECT_EQ(cache.measure(R"({"runs":[{"text":"ab cd","fontSize":20,"letterSpacing":4}]})", spaced.longestLine + 0.01f, error).lineCount, 1u);
  EXPECT_EQ(cache.measure(R"({"runs":[{"text":"ab cd","fontSize":20,"letterSpacing":4}]})", spaced.longestLine - 1, error).lineCount, 2u);
}

// Pixel probes on a cairo surface.
TEST(ParagraphPainting, DecorationsShadowsBackgroundAndAlignment) {
  display::PlayerFonts fonts;
  display::ParagraphCache cache(fonts);
  std::string error;

  // Underline broken where the descender of "g" crosses it: the underline's own pixels are those that only
  // the underlined paragraph inks.
  {
    display::testing::Canvas plain(200, 60), underlined(200, 60);
    display::Paragraph* a = cache.get(R"({"runs":[{"text":"—g—","fontSize":40}]})", 200, error);
    display::Paragraph* b = cache.get(R"({"runs":[{"text":"—g—","fontSize":40,"decoration":"underline"}]})", 200, error);
    ASSERT_TRUE(a && b) << error;
    a->paint(plain.context(), 0, 0);
    b->paint(underlined.context(), 0, 0);
    // The line is divided by width: the dashes are wider than the g, so the first third lies under
    // the left dash and the middle third takes in the whole g.
    const int third = static_cast<int>(b->metrics().longestLine / 3);
    // Counts pixels that are white without the underline and inked with it, so the ink of the
    // letters themselves is left out.
    auto underlinePixels = [&](int x0, int x1) {
      int count = 0;
      for (int y = 0; y < 60; ++y)
        for (int x = x0; x < x1; ++x) count += plain.isWhite(x, y) && !underlined.isWhite(x, y) ? 1 : 0;
      return count;
    };
    // The probe is four columns narrower than a third, so a single row cannot reach this count:
    // with a third of 35, a row gives at most 31. Passing needs an underline on at least two rows.
    EXPECT_GT(underlinePixels(2, third - 2), third) << "drawn under the dash";
    // On every row of the underline, the part under the g has a gap: columns that neither the line nor the
    // glyph inks, beside the ink that crosses it.
    int rows = 0;
    for (int y = 0; y < 60; ++y) {
      // With no underline at all the loop ends at once, and the check on rows after it fails.
      if (underlinePixels(2, third - 2) == 0) break;
      bool underlineRow = false;
      for (int x = 2; x < third - 2; ++x) underlineRow |= plain.isWhite(x, y) && !underlined.isWhite(x, y);
      if (!underlineRow) continue;
      ++rows;
      int gap = 0;
      // Counted on the underlined canvas alone, so a column inked by the g is no gap either.
      for (int x = third; x < 2 * third; ++x) gap += underlined.isWhite(x, y) ? 1 : 0;
      EXPECT_GT(gap, 0) << "row " << y;
    }
    // Keeps the gap check from passing because no row was looked at.
    EXPECT_GT(rows, 0);
    display::testing::Canvas solid(200, 60);
    // Three dashes have nothing below the baseline, so this is the control for the broken line
    // above.
    display::Paragraph* c = cache.get(R"({"runs":[{"text":"———","fontSize":40,"decoration":"underline"}]})", 200, error);
    c->paint(solid.context(), 0, 0);
    EXPECT_EQ(solid.inkedColumns(2, static_cast<int>(c->metrics().longestLine) - 2,
                                 static_cast<int>(c->metrics().alphabeticBaseline) + 1),
              static_cast<int>(c->metrics().longestLine) - 4)
        << "without a crossing glyph the underline is whole";
  }
  // The line-through crosses the gaps between letters.
  {
    display::testing::Canvas plain(200, 60), struck(200, 60);
    display::Paragraph* a = cache.get(R"({"runs":[{"text":"o  o","fontSize":30}]})", 200, error);
    display::Paragraph* b = cache.get(R"({"runs":[{"text":"o  o","fontSize":30,"decoration":"line-through"}]})", 200, error);
    ASSERT_TRUE(a && b);
    a->paint(plain.context(), 0, 0);
    b->paint(struck.context(), 0, 0);
    // The two spaces put the middle column in the gap between the letters, so ink there can only
    // come from the line.
    const int middle = static_cast<int>(b->metrics().longestLine / 2);
    int rows = 0;
    for (int y = 0; y < 60; ++y) {
      EXPECT_TRUE(plain.isWhite(middle, y)) << "the probe column is between the letters";
      rows += struck.isWhite(middle, y) ? 0 : 1;
    }
    EXPECT_GE(rows, 1);
    // The upper bound keeps a thick bar or a filled box from passing as a line.
    EXPECT_LE(rows, 4);
  }
  // Background box over the whole line height, behind the glyph cells.
  {
    display::testing::Canvas canvas(200, 60);
    display::Paragraph* p =
        cache.get(R"({"runs":[{"text":"Hi","fontSize":30,"background":[0,0,1,1],"color":[1,1,1,1]}]})", 200, error);
    ASSERT_NE(p, nullptr);
    p->paint(canvas.context(), 10, 5);
    // Painted at (10, 5), the box begins there: this pixel and the one at the far corner lie just
    // inside it, and the two white ones lie just outside its left and right edges.
    EXPECT_EQ(canvas.pixel(11, 6), 0xFF0000FFu);
    EXPECT_EQ(canvas.pixel(10 + static_cast<int>(p->metrics().longestLine) - 1, 5 + static_cast<int>(p->metrics().height) - 1), 0xFF0000FFu);
    EXPECT_TRUE(canvas.isWhite(9, 6));
    EXPECT_TRUE(canvas.isWhite(10 + static_cast<int>(p->metrics().longestLine) + 1, 6));
  }
  // A shadow is offset and spread by its blur.
  {
    display::testing::Canvas sharp(200, 80), soft(200, 80);
    // The text colour is fully transparent, so all the ink on the canvas belongs to the shadow; it
    // must be drawn even though its letter is not.
    display::Paragraph* a = cache.get(
        R"({"runs":[{"text":"I","fontSize":40,"color":[0,0,0,0],"shadows":[{"dx":30,"dy":10,"color":[1,0,0,1]}]}]})",
        200, error);
    display::Paragraph* b = cache.get(
        R"({"runs":[{"text":"I","fontSize":40,"color":[0,0,0,0],"shadows":[{"dx":30,"dy":10,"blur":8,"color":[1,0,0,1]}]}]})",
        200, error);
    ASSERT_TRUE(a && b);
    a->paint(sharp.context(), 0, 0);
    b->paint(soft.context(), 0, 0);
    // 5 px above the baseline the row crosses the stem of the letter, and the 10 added is the
    // shadow's own dy.
    const int y = static_cast<int>(a->metrics().alphabeticBaseline) - 5 + 10;
    const int sharpInk = sharp.inkedColumns(0, 200, y);
    const int softInk = soft.inkedColumns(0, 200, y);
    EXPECT_GT(sharpInk, 0);
    EXPECT_GT(softInk, sharpInk + 4) << "blur spreads the shadow";
    // The glyph itself (transparent) leaves its own place clear; the shadow sits 30 px to the right.
    int first = -1;
    for (int x = 0; x < 200 && first < 0; ++x)
      if (!sharp.isWhite(x, y)) first = x;
    EXPECT_GE(first, 30);
    // One column past the first inked one, since the edge column may be partly covered and mixed
    // with the white behind it. The mask keeps green and blue, which must both be 0 in pure red.
    const std::uint32_t red = sharp.pixel(first + 1, y);
    EXPECT_EQ(red & 0x00FFFF, 0u) << std::hex << red;
  }
  // Right to left, start alignment puts the line at the right edge; "Center" in other case is start.
  {
    display::testing::Canvas rtl(300, 40), center(300, 40);
    display::Paragraph* a =
        cache.get(R"({"direction":"rtl","runs":[{"text":"שלום עולם","fontSize":20}]})", 300, error);
    display::Paragraph* b = cache.get(R"({"align":"Center","runs":[{"text":"Hello","fontSize":20}]})", 300, error);
    ASSERT_TRUE(a && b);
    a->paint(rtl.context(), 0, 0);
    b->paint(center.context(), 0, 0);
    // The starting values lie outside what ink could give, so an empty canvas fails the check on
    // the right edge.
    int right = -1, left = 300;
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 300; ++x)
        if (!rtl.isWhite(x, y)) right = std::max(right, x), left = std::min(left, x);
    EXPECT_GT(right, 290);
    // The left bound shows that the short line really sits at the right and does not merely reach
    // it, as a line across the whole width would.
    EXPECT_GT(left, 150);
    int centerLeft = 300;
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 300; ++x)
        if (!center.isWhite(x, y)) centerLeft = std::min(centerLeft, x);
    // Centred, five letters of 20 px would begin somewhere past x = 100, so ink this close to the
    // left edge means start alignment.
    EXPECT_LT(centerLeft, 5);
  }
}
