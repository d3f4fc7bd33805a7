// Paragraphs whose lines pass what Pango measures in its int (2^21 px): measured and drawn true, not as an
// empty line, and in agreement with the same text measured in parts that Pango holds.
#include <gtest/gtest.h>

#include <cairo.h>

#include <string>

#include "display/Paragraph.h"
#include "display/PlayerFonts.h"

namespace tavrin::player::display {
namespace {

std::string describe(const std::string& text, int size) {
  return R"({"runs":[{"text":")" + text + R"(","fontSize":)" + std::to_string(size) + "}]}";
}

std::string repeated(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// Whether any pixel of a 400 x 200 surface is inked after painting the paragraph at (x, y).
bool inks(const Paragraph& paragraph, double x, double y) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 400, 200);
  cairo_t* cr = cairo_create(surface);
  paragraph.paint(cr, x, y);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  bool inked = false;
  for (int i = 0; i < cairo_image_surface_get_stride(surface) * 200 && !inked; ++i) inked = data[i] != 0;
  cairo_surface_destroy(surface);
  return inked;
}

// Wrapped text whose whole would pass that range, unwrapped or stacked: its lines and height are those of a
// part of it, times the parts it holds (Pango measures what is left of a paragraph as it wraps it).
TEST(ParagraphRange, WrappedTextPastPangosRangeKeepsTheLinesAndHeightOfItsParts) {
  struct Row {
    const char* name;
    std::string piece;
    int times;
    int parts;
    int size;
    float width;
  } rows[] = {
      {"350,000 characters wrapped at 400 px", "abcd ", 70000, 2000, 12, 400},
      {"2,000 characters of 1,000 px, one a line", "x", 2000, 200, 1000, 10},
  };
  PlayerFonts fonts;
  for (const Row& row : rows) {
    ParagraphCache paragraphs(fonts);
    std::string error;
    const ParagraphMetrics part = paragraphs.measure(describe(repeated(row.piece, row.parts), row.size), row.width, error);
    ASSERT_TRUE(error.empty()) << row.name << ": " << error;
    const double lines = double(part.lineCount) * row.times / row.parts;
    const double height = double(part.height) * row.times / row.parts;
    const ParagraphMetrics m = paragraphs.measure(describe(repeated(row.piece, row.times), row.size), row.width, error);
    ASSERT_TRUE(error.empty()) << row.name << ": " << error;
    // The part's last line may be short: that is at most a line for each time the whole holds the part.
    const double slack = double(row.times) / row.parts;
    EXPECT_NEAR(double(m.lineCount), lines, slack) << row.name;
    EXPECT_NEAR(m.height, height, slack * part.height / double(part.lineCount)) << row.name;
    EXPECT_NEAR(m.longestLine, part.longestLine, 1) << row.name;
  }
}

TEST(ParagraphRange, LinesPastPangosRangeMeasureAsTheirPartsAndAreDrawnToTheirEnd) {
  struct Row {
    const char* name;
    std::string piece;  // repeated `times` times; `parts` is how many pieces one part holds
    int times;
    int parts;
    int size;
    double inkAbove;  // how far above the baseline ink is sure at the middle of a piece
  } rows[] = {
      {"60 full blocks at the largest size", "\u2588", 60, 10, int(kMaxFontSize), 0.3 * kMaxFontSize},
      {"350,000 characters at 12 px", "abcde fghi", 35000, 1000, 12, 4},
  };
  PlayerFonts fonts;
  for (const Row& row : rows) {
    ParagraphCache paragraphs(fonts);
    std::string error;
    const ParagraphMetrics part = paragraphs.measure(describe(repeated(row.piece, row.parts), row.size), NAN, error);
    ASSERT_TRUE(error.empty()) << row.name << ": " << error;
    ASSERT_GT(part.longestLine, 0) << row.name;
    const double expected = part.longestLine * row.times / row.parts;
    ASSERT_GT(expected, 2097152) << row.name << ": the whole must pass Pango's range";

    const std::string whole = describe(repeated(row.piece, row.times), row.size);
    const ParagraphMetrics m = paragraphs.measure(whole, NAN, error);
    ASSERT_TRUE(error.empty()) << row.name << ": " << error;
    EXPECT_EQ(m.lineCount, 1u) << row.name;
    EXPECT_NEAR(m.longestLine, expected, expected * 1e-4) << row.name;
    EXPECT_NEAR(m.maxIntrinsicWidth, expected, expected * 1e-4) << row.name;
    EXPECT_NEAR(m.height, part.height, 1) << row.name;
    EXPECT_NEAR(m.alphabeticBaseline, part.alphabeticBaseline, 1) << row.name;

    const Paragraph* drawn = paragraphs.get(whole, NAN, error);
    ASSERT_NE(drawn, nullptr) << row.name;
    // The surface's middle on the first piece, on the last, and past the end.
    const double y = 100 - (m.alphabeticBaseline - row.inkAbove);
    const double piece = m.longestLine / row.times;
    EXPECT_TRUE(inks(*drawn, 200 - piece / 2, y)) << row.name << ": its start";
    EXPECT_TRUE(inks(*drawn, 200 - (m.longestLine - piece / 2), y)) << row.name << ": its end";
    EXPECT_FALSE(inks(*drawn, 200 - (m.longestLine + 1000), y)) << row.name << ": past its end";
  }
}

}  // namespace
}  // namespace tavrin::player::display
