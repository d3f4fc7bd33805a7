// What a paragraph costs in the text it holds: texts that a text library lays out in one call of a cost
// growing as the square of their length (one grapheme under thousands of marks, thousands of lines without a
// space) cost about four times as much at four times their length, and are still laid out as whole.
#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "display/DisplayPlayer.h"
#include "display/Paragraph.h"
#include "display/PlayerFonts.h"

namespace tavrin::player::display {
namespace {

constexpr const char* kAcute = "\xCC\x81";  // U+0301, a mark the fallback font stacks on the mark before it

std::string repeatedPiece(const std::string& piece, int times) {
  std::string text;
  text.reserve(piece.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

std::string oneRun(const std::string& text, int size = 16) {
  return R"({"runs":[{"text":")" + text + R"(","fontSize":)" + std::to_string(size) + "}]}";
}

// The least of three runs, in seconds, of measuring a new paragraph of the description.
double measureSeconds(const PlayerFonts& fonts, const std::string& description, float width) {
  double least = 1e9;
  for (int run = 0; run < 3; ++run) {
    ParagraphCache cache(fonts);
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    cache.measure(description, width, error);
    least = std::min(least, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    EXPECT_EQ(error, "");
  }
  return least;
}

// Linear costs about 4 times as much at 4 times the length, the square 16 times.
TEST(ParagraphCost, FourTimesTheTextCostsAboutFourTimesAsMuch) {
  struct Case {
    const char* name;
    std::function<std::string(int)> text;
    int n;
    float width;
  };
  const Case cases[] = {
      {"one grapheme of marks, wrapped", [](int n) { return "a" + repeatedPiece(kAcute, n); }, 4000, 100},
      {"one grapheme of marks, unwrapped", [](int n) { return "a" + repeatedPiece(kAcute, n); }, 4000, 1e7f},
      {"lines without a space", [](int n) { return repeatedPiece("a\\n", n); }, 8000, 100},
  };
  PlayerFonts fonts;
  for (const Case& c : cases) {
    const double once = measureSeconds(fonts, oneRun(c.text(c.n)), c.width);
    const double four = measureSeconds(fonts, oneRun(c.text(4 * c.n)), c.width);
    std::printf("%s: %d in %.1f ms, %d in %.1f ms\n", c.name, c.n, once * 1e3, 4 * c.n, four * 1e3);
    EXPECT_LT(four, 9 * once) << c.name << ": " << once * 1e3 << " ms at " << c.n << ", " << four * 1e3
                              << " ms at " << 4 * c.n;
  }
}

// A grapheme past what its letter's lookups see whole measures as the letter with one mark: it stays one line
// at any width, and its marks add no width.
TEST(ParagraphCost, AGraphemeOfManyMarksMeasuresAsItsLetter) {
  PlayerFonts fonts;
  ParagraphCache cache(fonts);
  std::string error;
  const ParagraphMetrics one = cache.measure(oneRun(std::string("a") + kAcute), 1e7f, error);
  ASSERT_EQ(error, "");
  for (const int marks : {int(Paragraph::kAttachedClusterCharacters) + 8, 20000}) {
    for (const float width : {1.0f, 100.0f, 1e7f}) {
      const ParagraphMetrics many = cache.measure(oneRun("a" + repeatedPiece(kAcute, marks)), width, error);
      ASSERT_EQ(error, "");
      EXPECT_EQ(many.lineCount, 1u) << marks << " marks at width " << width;
      EXPECT_NEAR(many.maxIntrinsicWidth, one.maxIntrinsicWidth, 0.01) << marks << " marks";
      EXPECT_NEAR(many.minIntrinsicWidth, one.minIntrinsicWidth, 0.01) << marks << " marks";
      EXPECT_NEAR(many.longestLine, one.longestLine, 0.01) << marks << " marks at width " << width;
      EXPECT_NEAR(many.height, one.height, 0.01) << marks << " marks at width " << width;
    }
  }
}

// A long grapheme is measured in parts that a stop can come between, as a long word is: a new paragraph of it
// gives up as soon as the cache is told to stop, and none is kept.
TEST(ParagraphCost, AStopBetweenThePartsOfALongGraphemeLeavesNoParagraph) {
  PlayerFonts fonts;
  int asked = 0, stopAt = 0;
  ParagraphCache cache(fonts, [&] { return ++asked == stopAt; });
  const std::string description = oneRun("a" + repeatedPiece(kAcute, 100000));
  std::string error;
  EXPECT_EQ(cache.measure(description, 1e6f, error).lineCount, 1u);
  EXPECT_EQ(error, "");
  const int parts = asked;
  // Asked between parts of a few thousand marks, in each of the two measures.
  EXPECT_GT(parts, 30);
  for (const int at : {1, parts / 2, parts}) {
    asked = 0;
    stopAt = at;
    error.clear();
    EXPECT_EQ(cache.get(description + " ", 1e6f, error), nullptr) << "stopped at " << at;
    EXPECT_EQ(error, kDrawingStopped);
    EXPECT_EQ(asked, at);
  }
}

// The topmost row of ink, drawn with its baseline at `baseline` on a surface 400 px tall.
int inkTop(const Paragraph& paragraph, double baseline) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 100, 400);
  cairo_t* cr = cairo_create(surface);
  paragraph.paint(cr, 10, baseline - paragraph.metrics().alphabeticBaseline);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  int top = 400;
  for (int y = 0; y < 400 && top == 400; ++y)
    for (int x = 0; x < 100 * 4; ++x)
      if (data[y * stride + x] != 0) {
        top = y;
        break;
      }
  cairo_surface_destroy(surface);
  return top;
}

// The marks past those looked up against their letter still stack on the mark before each: twice the marks
// stand about twice as high, as in the whole cluster.
TEST(ParagraphCost, TheMarksPastTheLookedUpOnesStillStack) {
  PlayerFonts fonts;
  ParagraphCache cache(fonts);
  std::string error;
  constexpr double kBaseline = 380;
  const auto heightOf = [&](int marks) {
    const Paragraph* paragraph = cache.get(oneRun("a" + repeatedPiece(kAcute, marks), 4), 1e7f, error);
    EXPECT_NE(paragraph, nullptr) << error;
    return paragraph ? kBaseline - inkTop(*paragraph, kBaseline) : 0;
  };
  const double letter = heightOf(0);
  const int looked = int(Paragraph::kAttachedClusterCharacters);
  const double within = heightOf(looked) - letter, past = heightOf(2 * looked) - letter;
  ASSERT_GT(within, 20) << "the marks stack";
  EXPECT_NEAR(past, 2 * within, 0.1 * within) << looked << " marks stand " << within << " px, " << 2 * looked
                                              << " stand " << past << " px";
}

}  // namespace
}  // namespace tavrin::player::display
