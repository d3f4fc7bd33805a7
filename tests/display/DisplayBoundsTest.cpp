// Display lists whose single ops are made to cost far more than the caller's time: each one gives up soon
// after the time is up, and what is drawn in bands or through a mask to that end matches the drawing
// library's own one-call result.
#include <cairo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "DisplayCaches.h"
#include "display/DisplayList.h"
#include "display/DisplayPlayer.h"
#include "display/Path.h"
#include "display/PlayerFonts.h"
#include "display/ImageFilter.h"
#include "runtime/CostMeter.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:FcInitLoadConfigAndFonts\nleak:libfontconfig.so\n"; }

namespace tavrin::player::display {
namespace {

using Clock = std::chrono::steady_clock;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kSlowdown = 3;
#else
constexpr int kSlowdown = 1;
#endif
#else
constexpr int kSlowdown = 1;
#endif

constexpr auto kLimit = std::chrono::milliseconds(1000);

std::string point(double x, double y) { return std::to_string(x) + " " + std::to_string(y); }

// `segments` pseudo-random lines over a width × height area: a path that crosses itself everywhere. With a
// reach, each line ends at most that far across from where it starts (wandering back at the sides).
std::string randomPath(int segments, double width, double height, double reach = 0) {
  std::uint64_t seed = 12345;
  const auto next = [&](double side) {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return double(seed) / 2147483648.0 * side;
  };
  double x = next(width);
  std::string data = "M" + point(x, next(height));
  for (int i = 0; i < segments; ++i) {
    x = reach > 0 ? std::abs(std::fmod(x + next(2 * reach) - reach + width, 2 * width) - width) : next(width);
    data += " L" + point(width - x, next(height));
  }
  return data;
}

struct Target : DisplayCaches {
  std::vector<std::string> strings;
  cairo_surface_t* surface;

  Target(int width, int height) : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)) {
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_destroy(cr);
  }
  ~Target() { cairo_surface_destroy(surface); }

  std::optional<std::string> play(const std::vector<float>& ops, std::function<bool()> stopped = nullptr) {
    DisplayResources resources = DisplayCaches::resources(nullptr, std::move(stopped));
    const DisplayList list{ops, strings, {}};
    if (auto fault = validateDisplayList(list)) return "invalid: " + *fault;
    std::uint64_t count = 0;
    return playDisplayList(list, resources, surface, count);
  }
};

std::vector<float> gradientRect(float kind, int stops, float side) {
  std::vector<float> ops{16, float(10 + 5 * stops), kind, 0, 0, side, side, 0, 0, side, side, float(stops)};
  for (int i = 0; i < stops; ++i) {
    const float t = float(i) / float(stops);
    ops.insert(ops.end(), {t, t, 1 - t, float(i % 2), 1});
  }
  if (kind == 1) ops[9] = side / 2;  // a radial gradient's radius
  if (kind == 2) ops[7] = ops[8] = side / 2, ops[9] = 0;  // a sweep's centre and start angle
  return ops;
}

// `segments` pseudo-random cubics over a side × side area, each reaching far across it.
std::string randomCurves(int segments, double side) {
  std::uint64_t seed = 777;
  const auto next = [&] {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return double(seed) / 2147483648.0 * side;
  };
  std::string data = "M" + point(next(), next());
  for (int i = 0; i < segments; ++i)
    data += " C" + point(next(), next()) + " " + point(next(), next()) + " " + point(next(), next());
  return data;
}

// `segments` pseudo-random smooth cubics: each takes its first control point from the one before.
std::string randomSmoothCurves(int segments, double side) {
  std::uint64_t seed = 4242;
  const auto next = [&] {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return double(seed) / 2147483648.0 * side;
  };
  std::string data = "M" + point(next(), next());
  for (int i = 0; i < segments; ++i) data += " S" + point(next(), next()) + " " + point(next(), next());
  return data;
}

// 256 nodes, each a merge of 64 copies of the one before.
std::string mergeChain() {
  std::string nodes = R"({"kind":"source"})";
  for (int i = 1; i < 256; ++i) {
    std::string inputs;
    for (int k = 0; k < 64; ++k) inputs += (k ? "," : "") + std::to_string(i - 1);
    nodes += R"(,{"kind":"merge","inputs":[)" + inputs + "]}";
  }
  return R"({"nodes":[)" + nodes + R"(],"output":255})";
}

struct Heavy {
  const char* name;
  int side;
  std::vector<std::string> strings;
  std::vector<float> ops;
};

const float kBlue[] = {0, 0, 1, 0.5f, 0, 0, 1, 3};  // paint: translucent blue fill, anti-aliased, source-over

std::vector<float> withPaint(std::vector<float> ops) {
  ops.insert(ops.end(), std::begin(kBlue), std::end(kBlue));
  return ops;
}

TEST(DisplayBounds, EveryHeavyOpGivesUpSoonAfterTheTimeIsUp) {
  const Heavy cases[] = {
      {"a fill of 300,000 random segments", 512, {randomPath(300000, 512, 512)}, withPaint({11, 10, 0, 0})},
      {"a fill of 300,000 random segments, even-odd", 512, {randomPath(300000, 512, 512)}, withPaint({11, 10, 0, 1})},
      // Rows that a million edges cross: one row was more than a second of the library's.
      {"a fill of 1,000,000 random segments on 64 rows", 512, {randomPath(1000000, 512, 64)}, withPaint({11, 10, 0, 0})},
      {"a fill of 20,000 random cubics", 512, {randomCurves(20000, 512)}, withPaint({11, 10, 0, 0})},
      {"a fill of 8,192 smooth cubics", 512, {randomSmoothCurves(8192, 512)}, withPaint({11, 10, 0, 0})},
      {"a clip path of 200,000 segments", 512, {randomPath(200000, 512, 512)},
       [] {
         std::vector<float> ops{6, 3, 0, 0, 1};
         for (int i = 0; i < 50; ++i) {
           const auto rect = withPaint({8, 12, 0, 0, 512, 512});
           ops.insert(ops.end(), rect.begin(), rect.end());
         }
         return ops;
       }()},
      // Found by the costly-replay fuzz target: the library cuts the stroke's outline by every crossing of the clip.
      {"a stroke under a clip of 8,000 crossing segments", 512, {randomPath(8000, 512, 512)},
       {0, 0, 6, 3, 0, 1, 1, 8, 12, 0, 0, 512, 512, 0.3f, 0.5f, 0.25f, 0, 1, 41, 1, 6, 1, 0}},
      {"a linear gradient of 100,000 stops", 512, {}, gradientRect(0, 100000, 512)},
      {"a radial gradient of 200,000 stops", 512, {}, gradientRect(1, 200000, 512)},
      {"a linear gradient of 1,000,000 stops", 512, {}, gradientRect(0, 1000000, 512)},
      {"a sweep of 200,000 stops", 512, {}, gradientRect(2, 200000, 512)},
      {"256 filter nodes of 64 merged inputs", 512, {mergeChain()},
       {18, 7, 0, 1, 3, 0, 0, -1, 0, 8, 12, 0, 0, 512, 512, 0, 0, 1, 0.01f, 0, 0, 1, 3, 1, 0}},
  };
  for (const Heavy& c : cases) {
    SCOPED_TRACE(c.name);
    Target target(c.side, c.side);
    target.strings = c.strings;
    const Clock::time_point start = Clock::now();
    const auto outcome = target.play(c.ops, [&] { return Clock::now() - start > kLimit; });
    const auto took = Clock::now() - start;
    std::printf("%s: %lld ms\n", c.name, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, kSlowdown * 2 * kLimit) << "held on "
                                            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                            << " ms past a limit of 1,000";
    if (outcome) {
      EXPECT_EQ(*outcome, kDrawingStopped);
    }
  }
}

// Every byte of two surfaces of one size: how many differ by more than one level, and by more than 24.
struct Apart {
  int near = 0, far = 0;
};
Apart compare(cairo_surface_t* a, cairo_surface_t* b) {
  cairo_surface_flush(a);
  cairo_surface_flush(b);
  const unsigned char* p = cairo_image_surface_get_data(a);
  const unsigned char* q = cairo_image_surface_get_data(b);
  const int bytes = cairo_image_surface_get_stride(a) * cairo_image_surface_get_height(a);
  Apart apart;
  for (int i = 0; i < bytes; ++i) {
    const int d = std::abs(int(p[i]) - int(q[i]));
    apart.near += d > 1;
    apart.far += d > 24;
  }
  return apart;
}

// Targets on which a path is drawn in pieces while the library's own fill of it stays quick: a narrow, tall
// one, where a few thousand long segments pass the size drawn in bands, and a wide, short one, where each
// band holds so many short edges that it is halved across its columns, and the halves again.
struct Shape {
  const char* name;
  int wide, tall, segments;
  double reach;
};
constexpr Shape kShapes[] = {{"in bands", 96, 3000, 4000, 0}, {"in bands halved across", 1024, 40, 40000, 12}};

TEST(DisplayBounds, AFillOrClipDrawnInBandsMatchesTheLibrarysWholeFill) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    const int kWide = shape.wide, kTall = shape.tall;
    const struct {
      const char* name;
      bool evenOdd, antiAlias, clip, layer;
    } cases[] = {
        {"non-zero fill", false, true, false, false},
        {"even-odd fill", true, true, false, false},
        {"fill without anti-aliasing", false, false, false, false},
        {"fill in a layer cut by a clip", false, true, false, true},
        {"non-zero clip", false, true, true, false},
        {"even-odd clip without anti-aliasing", true, false, true, false},
    };
    const std::string data = randomPath(shape.segments, kWide, kTall, shape.reach);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Target bands(kWide, kTall);
      bands.strings = {data};
      const float evenOdd = c.evenOdd ? 1 : 0, aa = c.antiAlias ? 1 : 0;
      std::vector<float> ops;
      // clipRect, then saveLayer
      if (c.layer) ops = {4, 5, 7, 11, float(kWide - 16), float(kTall - 22), 1, 7, 3, 1, 3, -1};
      if (c.clip) {
        ops.insert(ops.end(), {6, 3, 0, evenOdd, aa, 8, 12, 0, 0, float(kWide), float(kTall), 0, 0, 1, 0.5f, 0, 0, 1, 3});
      } else {
        ops.insert(ops.end(), {11, 10, 0, evenOdd, 0, 0, 1, 0.5f, 0, 0, aa, 3});
      }
      if (c.layer) ops.insert(ops.end(), {1, 0});
      const auto outcome = bands.play(ops);
      ASSERT_FALSE(outcome) << *outcome;

      Target whole(kWide, kTall);
      cairo_t* cr = cairo_create(whole.surface);
      if (c.layer) {
        cairo_rectangle(cr, 7, 11, kWide - 16, kTall - 22);
        cairo_clip(cr);
      }
      cairo_set_fill_rule(cr, c.evenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
      cairo_set_antialias(cr, c.antiAlias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
      PathCache paths;
      paths.get(data)->applyTo(cr);
      if (c.clip) {
        cairo_clip(cr);
        cairo_rectangle(cr, 0, 0, kWide, kTall);
      }
      cairo_set_source_rgba(cr, 0, 0, 1, 0.5);
      cairo_fill(cr);
      cairo_destroy(cr);

      const Apart apart = compare(bands.surface, whole.surface);
      // Points cut at a band's edge round to the library's fixed point a little apart from the edge they lie
      // on: a level here and there, and without anti-aliasing a pixel whose centre lies on an edge.
      EXPECT_LT(apart.near, kWide * kTall * 4 / 100) << "channels more than a level apart";
      EXPECT_LE(apart.far, c.antiAlias ? 0 : kWide * kTall / 10000) << "channels far apart";
    }
  }
}

TEST(DisplayBounds, AGradientOfMoreStopsThanItIsDrawnWithStaysCloseToItsStops) {
  // 5,000 stops alternating between two colours in runs of 500: thinned, each run's ends stay.
  constexpr int kStops = 5000;
  std::vector<float> ops{16, float(10 + 5 * kStops), 0, 0, 0, 500, 4, 0, 0, 500, 0, float(kStops)};
  for (int i = 0; i < kStops; ++i) {
    const float red = (i / 500) % 2 ? 1.0f : 0.0f;
    ops.insert(ops.end(), {float(i) / kStops, red, 0, 1 - red, 1});
  }
  Target target(500, 4);
  ASSERT_FALSE(target.play(ops));
  cairo_surface_flush(target.surface);
  const auto* row = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(target.surface));
  for (int x = 5; x < 500; x += 50) {
    SCOPED_TRACE(x);
    const bool red = (x / 50) % 2;
    EXPECT_EQ(row[x], red ? 0xffff0000u : 0xff0000ffu);
  }
}

}  // namespace
}  // namespace tavrin::player::display

namespace tavrin::player::display {
namespace {

TEST(DisplayBounds, AFilterNodeComputedInStripsMatchesItsWholeResult) {
  // 600 × 400 pixels of noise: above the strip size for every neighbourhood kind.
  FilterImage source(IRect{0, 0, 600, 400});
  std::uint32_t seed = 99;
  for (Rgba8& p : source.pixels) {
    seed = seed * 1664525 + 1013904223;
    const auto a = std::uint8_t(seed >> 24);
    p = {std::uint8_t(std::min<std::uint32_t>(a, seed >> 8 & 255)), std::uint8_t(std::min<std::uint32_t>(a, seed >> 16 & 255)),
         std::uint8_t(std::min<std::uint32_t>(a, seed & 255)), a};
  }
  std::vector<float> kernel(81);
  for (std::size_t i = 0; i < kernel.size(); ++i) kernel[i] = float(i % 7) / 200.0f - 0.01f;
  const struct {
    const char* name;
    ImageFilterRef filter;
  } cases[] = {
      {"convolution", ImageFilters::MatrixConvolution(9, 9, kernel, 1, 0.05f, 4, 3, TileMode::Repeat, true, nullptr)},
      {"lighting", ImageFilters::LitDiffuse(LightSource{}, 3, 1, nullptr)},
      {"displacement", ImageFilters::DisplacementMap(ColorChannel::R, ColorChannel::A, 30, nullptr, nullptr)},
  };
  const IRect clip{0, 0, 600, 400};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CostMeter meter([] { return false; });
    const FilterImage whole = applyImageFilter(c.filter, source, clip);
    const FilterImage strips = applyImageFilter(c.filter, source, clip, nullptr, &meter);
    ASSERT_EQ(strips.bounds, whole.bounds);
    EXPECT_TRUE(strips.pixels == whole.pixels) << "a strip's pixels differ from the whole node's";
  }
}

}  // namespace
}  // namespace tavrin::player::display
