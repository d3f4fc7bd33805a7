// A stroke of a path long enough to be drawn in pieces: its pixels against the drawing library's own stroke of
// the whole path, and a stroke that stops at the caller's time limit leaves the target alone.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "DisplayCaches.h"
#include "display/DisplayList.h"
#include "display/DisplayPlayer.h"
#include "display/Path.h"
#include "display/PlayerFonts.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:FcInitLoadConfigAndFonts\nleak:libfontconfig.so\n"; }

namespace tavrin::player::display {
namespace {

constexpr int kSide = 256;

std::string point(double x, double y) { return std::to_string(x) + " " + std::to_string(y); }

// `segments` pseudo-random lines across the target: a path that crosses itself everywhere.
std::string randomPath(int segments) {
  std::uint64_t seed = 12345;
  const auto next = [&] {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return double(seed) / 2147483648.0 * kSide;
  };
  std::string data = "M" + point(next(), next());
  for (int i = 0; i < segments; ++i) data += " L" + point(next(), next());
  return data;
}

// A spiral of `segments` lines, its arms 4 pixels apart, as a long chart line is drawn; closed back to its
// start across the arms when `closed`.
std::string spiralPath(int segments, bool closed) {
  std::string data;
  for (int i = 0; i <= segments; ++i) {
    const double angle = 2 * M_PI * i / 100, radius = 4 + 4.0 * i / 100;
    data += (i == 0 ? "M" : " L") + point(kSide / 2 + radius * std::cos(angle), kSide / 2 + radius * std::sin(angle));
  }
  return closed ? data + " Z" : data;
}

cairo_surface_t* blank() {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSide, kSide);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_destroy(cr);
  return surface;
}

struct Played {
  cairo_surface_t* surface = blank();
  std::optional<std::string> outcome;
  ~Played() { cairo_surface_destroy(surface); }
};

// The path stroked by a drawPath op: blue at the given alpha, width 2, anti-aliased, source-over.
void playStroke(Played& played, const std::string& data, float alpha, std::function<bool()> stopped) {
  DisplayCaches caches;
  DisplayResources resources = caches.resources(nullptr, std::move(stopped));
  const std::vector<float> ops{11, 10, 0, 0, 0, 0, 1, alpha, 1, 2, 1, 3};
  const std::vector<std::string> strings{data};
  std::uint64_t count = 0;
  played.outcome = playDisplayList(DisplayList{ops, strings, {}}, resources, played.surface, count);
}

TEST(StrokePieces, ALongStrokeDrawnInPiecesMatchesTheLibrarysWholeStroke) {
  const struct {
    const char* name;
    int segments;
    bool closed;
    float alpha;
  } cases[] = {{"opaque", 3000, false, 1}, {"translucent", 3000, false, 0.5f}, {"closed", 2900, true, 0.5f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = spiralPath(c.segments, c.closed);
    Played pieces;
    playStroke(pieces, data, c.alpha, nullptr);
    ASSERT_FALSE(pieces.outcome) << *pieces.outcome;

    cairo_surface_t* whole = blank();
    cairo_t* cr = cairo_create(whole);
    PathCache paths;
    paths.get(data)->applyTo(cr);
    cairo_set_source_rgba(cr, 0, 0, 1, c.alpha);
    cairo_set_line_width(cr, 2);
    cairo_set_miter_limit(cr, 4);
    cairo_stroke(cr);
    cairo_destroy(cr);

    cairo_surface_flush(pieces.surface);
    cairo_surface_flush(whole);
    const auto* a = cairo_image_surface_get_data(pieces.surface);
    const auto* b = cairo_image_surface_get_data(whole);
    const int bytes = cairo_image_surface_get_stride(whole) * kSide;
    int apart = 0, far = 0;
    for (int i = 0; i < bytes; ++i) {
      const int d = std::abs(int(a[i]) - int(b[i]));
      apart += d > 1;
      far += d > 24;
    }
    cairo_surface_destroy(whole);
    // The pieces' coverage joins by its maximum where the library takes the union's area: a line that does
    // not cross itself comes out as the library draws it; where the closing line crosses arms drawn in
    // earlier pieces, the crossings' edge pixels may differ.
    EXPECT_LT(apart, bytes / 500) << "channels more than a level apart";
    EXPECT_LE(far, c.closed ? 8 : 0) << "channels far apart";
  }
}

TEST(StrokePieces, AStrokeStoppedBetweenPiecesLeavesTheTargetAsItWas) {
  const std::string data = randomPath(3000);
  Played played;
  int asked = 0;
  playStroke(played, data, 1, [&] { return ++asked > 1; });
  ASSERT_TRUE(played.outcome);
  EXPECT_EQ(*played.outcome, kDrawingStopped);
  EXPECT_GT(asked, 1) << "the stroke was not checked between its pieces";
  cairo_surface_flush(played.surface);
  const auto* pixels = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(played.surface));
  for (int i = 0; i < kSide * kSide; ++i) ASSERT_EQ(pixels[i], 0xffffffffu) << "pixel " << i;
}

}  // namespace
}  // namespace tavrin::player::display
