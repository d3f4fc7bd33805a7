// Display lists drawn in bands of rows on several threads against the same lists drawn whole on one: the
// benchmark's workloads that bands draw and a list of every op a band draws, within a level per channel;
// which lists are banded at all; and a banded list past the time limit.
#include <cairo.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "DisplayCaches.h"
#include "display/DisplayList.h"
#include "display/DisplayPlayer.h"
#include "display/TiledRaster.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:FcInitLoadConfigAndFonts\nleak:libfontconfig.so\n"; }

namespace tavrin::player::display {
namespace {

// The benchmark's frame.
constexpr int kWidth = 1280, kHeight = 720;

// The same pseudo-random numbers every run, in [0, 1).
struct Numbers {
  std::uint64_t seed;
  double operator()() {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return double(seed) / 2147483648.0;
  }
};

struct List {
  std::vector<float> ops;
  std::vector<std::string> strings;
  std::vector<DisplayHandle> handles;

  void op(DisplayOp code, std::vector<float> args) {
    ops.push_back(float(code));
    ops.push_back(float(args.size()));
    ops.insert(ops.end(), args.begin(), args.end());
  }
  float string(std::string s) {
    strings.push_back(std::move(s));
    return float(strings.size() - 1);
  }
};

// A paint block: colour, stroke or fill, width, anti-aliasing, blend mode.
std::vector<float> paint(std::array<double, 4> c, bool stroke = false, float width = 0, bool aa = true, float mode = 3) {
  return {float(c[0]), float(c[1]), float(c[2]), float(c[3]), stroke ? 1.0f : 0.0f, width, aa ? 1.0f : 0.0f, mode};
}
std::vector<float> join(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
void white(List& list) { list.op(DisplayOp::DrawRect, join({0, 0, kWidth, kHeight}, paint({1, 1, 1, 1}))); }
void circle(List& list, double x, double y, double r, std::array<double, 4> c, float mode = 3) {
  std::vector<float> args{float(x - r), float(y - r), float(2 * r), float(2 * r)};
  args.insert(args.end(), 8, float(r));
  list.op(DisplayOp::DrawRRect, join(args, paint(c, false, 0, true, mode)));
}

List circles(int count) {
  List list;
  white(list);
  Numbers r{1};
  for (int i = 0; i < count; ++i) {
    const double x = r() * kWidth, y = r() * kHeight, radius = 2 + r() * 18;
    circle(list, x, y, radius, {r(), r(), r(), 0.7});
  }
  return list;
}

List beziers(int count) {
  List list;
  white(list);
  Numbers r{2};
  for (int i = 0; i < count; ++i) {
    std::string data = "M";
    for (int k = 0; k < 8; ++k) data += (k == 2 ? "C" : " ") + std::to_string(k % 2 ? r() * kHeight : r() * kWidth);
    const float path = list.string(data);
    list.op(DisplayOp::DrawPath, join({path, 0}, paint({r(), r(), r(), 1}, true, 3)));
  }
  return list;
}

// One filled path of jagged spiral turns, the benchmark's big path.
List bigPath(int segments) {
  List list;
  white(list);
  Numbers r{3};
  std::string data;
  for (int i = 0; i <= segments; ++i) {
    const double angle = double(i) / segments * 20 * M_PI, radius = 60 + 280.0 * i / segments + 8 * r();
    data += (i ? "L" : "M") + std::to_string(kWidth / 2 + radius * std::cos(angle)) + " " +
            std::to_string(kHeight / 2 + radius * std::sin(angle));
  }
  const float path = list.string(data + "Z");
  list.op(DisplayOp::DrawPath, join({path, 0}, paint({0.2, 0.3, 0.8, 1})));
  return list;
}

// Lines from the top to the bottom and back, side by side: edges that cross enough rows for the replay to fill
// them in pieces of rows of its own, the whole target's and each band's alike.
List zigzag(int segments) {
  List list;
  white(list);
  std::string data = "M0 0";
  for (int i = 1; i <= segments; ++i)
    data += " L" + std::to_string(double(i) * kWidth / segments) + " " + std::to_string(i % 2 ? kHeight : 0);
  const float path = list.string(data + " Z");
  list.op(DisplayOp::DrawPath, join({path, 0}, paint({0.8, 0.3, 0.2, 0.6})));
  return list;
}

List clippedCircles(int count) {
  List list;
  white(list);
  Numbers r{9};
  for (int i = 0; i < count; ++i) {
    const double x = r() * kWidth, y = r() * kHeight, radius = 5 + r() * 25;
    list.op(DisplayOp::Save, {});
    list.op(DisplayOp::ClipRect, {float(x - radius), float(y - radius / 2), float(radius * 1.5), float(radius * 1.5), 1});
    circle(list, x, y, radius, {r(), r(), r(), 1});
    list.op(DisplayOp::Restore, {});
  }
  return list;
}

List tiles() {
  List list;
  white(list);
  Numbers r{10};
  for (int j = 0; j < 36; ++j)
    for (int i = 0; i < 64; ++i)
      list.op(DisplayOp::DrawRect, join({float(i * 20), float(j * 20), 19, 19}, paint({r(), r(), r(), 0.5}, false, 0, false)));
  return list;
}

// Every op a band draws, over the bands' edges: blend modes that reach past the shape (source-in, clear,
// modulate), layers with alpha and a blend mode, rounded and path clips, rings, strokes thin and hairline,
// turned and scaled shapes, a path left out for its size.
List everyBandedOp() {
  List list;
  white(list);
  Numbers r{11};
  const float star = list.string("M 0 -60 L 18 -18 L 60 0 L 18 18 L 0 60 L -18 18 L -60 0 L -18 -18 Z");
  const float curl = list.string("M 10 10 C 200 -40 300 300 40 200 S 400 100 300 20 Q 150 90 10 10 Z");
  const float far = list.string("M 0 0 L 9000000 10 L 10 20 Z");
  const float modes[] = {3, 5, 0, 13, 24, 12, 14, 9};
  for (int i = 0; i < 160; ++i) {
    const double x = r() * kWidth, y = r() * kHeight;
    list.op(DisplayOp::Save, {});
    list.op(DisplayOp::Translate, {float(x), float(y)});
    const float turn = float(r() * 2 * M_PI), scale = float(0.5 + r());
    list.op(DisplayOp::Concat, {scale * std::cos(turn), scale * std::sin(turn), 0, 0, -scale * std::sin(turn),
                                scale * std::cos(turn), 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    const std::array<double, 4> colour{r(), r(), r(), 0.3 + 0.7 * r()};
    switch (i % 8) {
      case 0: list.op(DisplayOp::DrawPath, join({star, float(i % 16 == 0)}, paint(colour, false, 0, true, modes[i / 8 % 8]))); break;
      case 1: list.op(DisplayOp::DrawPath, join({curl, 1}, paint(colour, true, float(r() * 6)))); break;
      case 2:
        list.op(DisplayOp::ClipRRect, {-50, -40, 100, 80, 20, 20, 10, 30, 20, 20, 5, 5, 1});
        list.op(DisplayOp::DrawRect, join({-80, -80, 160, 160}, paint(colour, false, 0, true, modes[i / 8 % 8])));
        break;
      case 3:
        list.op(DisplayOp::ClipPath, {star, 0, 1});
        circle(list, 10, 10, 50, colour);
        break;
      case 4:
        list.op(DisplayOp::SaveLayer, {0.6f, float(i / 8 % 2 ? 24 : 3), -1});
        circle(list, 0, 0, 40, colour);
        circle(list, 30, 0, 30, {colour[2], colour[0], colour[1], 1}, 5);
        list.op(DisplayOp::Restore, {});
        break;
      case 5: {
        std::vector<float> args{-60, -50, 120, 100};
        args.insert(args.end(), 8, 25);
        args.insert(args.end(), {-30, -20, 60, 40});
        args.insert(args.end(), 8, 10);
        list.op(DisplayOp::DrawDRRect, join(args, paint(colour)));
        break;
      }
      case 6: list.op(DisplayOp::DrawRect, join({-40, -30, 80, 60}, paint(colour, true, float(i % 3)))); break;
      default: list.op(DisplayOp::DrawPath, join({far, 0}, paint(colour))); break;
    }
    list.op(DisplayOp::Restore, {});
  }
  return list;
}

// A target the size of the benchmark's, with the caches it draws from and what they were told was left out.
struct Canvas : DisplayCaches {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
  std::vector<std::pair<DisplayOp, std::string>> leftOut;

  ~Canvas() { cairo_surface_destroy(surface); }

  DisplayResources with(std::function<bool()> stopped = nullptr) {
    return resources([this](DisplayOp op, const std::string& reason) { leftOut.emplace_back(op, reason); },
                     std::move(stopped));
  }
  const unsigned char* pixels() {
    cairo_surface_flush(surface);
    return cairo_image_surface_get_data(surface);
  }
};

struct Case {
  const char* name;
  List list;
};

std::vector<Case> cases() {
  return {{"circles", circles(3000)},        {"beziers", beziers(600)},
          {"a fill the replay cuts into rows", zigzag(3200)},
          {"clipped circles", clippedCircles(400)},      {"tiles", tiles()},
          {"every op a band draws", everyBandedOp()}};
}

TEST(TiledRaster, BandsDrawTheListsPixelsWithinALevelAndTellTheSameOpsLeftOut) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const DisplayList list{c.list.ops, c.list.strings, c.list.handles};
    ASSERT_FALSE(validateDisplayList(list));
    Canvas whole;
    std::uint64_t wholeOps = 0;
    DisplayResources one = whole.with();
    ASSERT_FALSE(playDisplayListWhole(list, one, whole.surface, wholeOps));
    // Bands of uneven heights, more of them than threads, and one band alone (the split with no helper).
    for (const BandSplit split : {BandSplit{1, 1}, BandSplit{7, 4}}) {
      SCOPED_TRACE(std::to_string(split.bands) + " bands");
      Canvas banded;
      DisplayResources resources = banded.with();
      const std::optional<ResolvedBands> resolved = resolveForBands(list, resources, kHeight);
      ASSERT_TRUE(resolved);
      std::uint64_t ops = 0;
      ASSERT_FALSE(playInBands(list, resources, *resolved, banded.surface, ops, split));
      EXPECT_EQ(ops, wholeOps);
      EXPECT_EQ(banded.leftOut, whole.leftOut);
      const unsigned char *a = whole.pixels(), *b = banded.pixels();
      int worst = 0, apart = 0;
      for (std::size_t i = 0; i < std::size_t(kWidth) * kHeight * 4; ++i) {
        const int d = std::abs(int(a[i]) - int(b[i]));
        worst = std::max(worst, d);
        apart += d > 0;
      }
      EXPECT_LE(worst, 1) << apart << " channels apart";
    }
  }
}

TEST(TiledRaster, OnlyLargeTargetsWithEnoughWorkOfOpsThatStayInTheirRowsAreBanded) {
  const List heavy = circles(3000);
  cairo_surface_t* large = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
  cairo_surface_t* small = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 256, 256);
  const auto bands = [&](const List& list, cairo_surface_t* target) {
    return bandsFor(DisplayList{list.ops, list.strings, list.handles}, target).bands;
  };
  // As many threads as the cores the process may use, up to the most: none on a single core.
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int threads = std::min(CPU_COUNT(&set), kMostRasterThreads);
  const BandSplit split = bandsFor(DisplayList{heavy.ops, heavy.strings, heavy.handles}, large);
  EXPECT_EQ(split.threads, threads);
  EXPECT_EQ(split.bands, threads > 1 ? kBandsPerThread * threads : 1);
  EXPECT_EQ(bands(heavy, small), 1) << "a small target";
  EXPECT_EQ(bands(circles(100), large), 1) << "little work";
  EXPECT_EQ(bands(tiles(), large), 1) << "small rects, quicker to lay whole than to play in every band";
  struct Row {
    const char* name;
    DisplayOp op;
    std::vector<float> args;
  };
  const Row unbanded[] = {
      {"a paragraph", DisplayOp::Paragraph, {0, 0, 0, 100}},
      {"a blurred layer", DisplayOp::SaveLayer, {1, 3, 0}},
      {"a gradient", DisplayOp::GradientRect, {0, 0, 0, 10, 10, 0, 0, 10, 10, 0}},
      {"an image", DisplayOp::Image, {1, 0, 0, 2, 2, 0, 0, 9, 9, 1, 1}},
      {"a styled path", DisplayOp::StyledPath, {2, 3}},
      {"a box shadow", DisplayOp::BoxShadow, {0, 0, 10, 10, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 4, 0, 0, 0, 0, 1, 0}},
  };
  for (const Row& row : unbanded) {
    List list = heavy;
    list.strings = {R"({"runs":[{"text":"a","size":12}]})", "texture", "M0 0 L9 9", R"({"paint":{"kind":"color"}})"};
    list.handles = {DisplayFilter{DisplayFilter::Blur, 4, 4}};
    list.op(row.op, row.args);
    if (row.op == DisplayOp::SaveLayer) list.op(DisplayOp::Restore, {});
    ASSERT_FALSE(validateDisplayList(DisplayList{list.ops, list.strings, list.handles})) << row.name;
    EXPECT_EQ(bands(list, large), 1) << row.name;
  }
  cairo_surface_destroy(large);
  cairo_surface_destroy(small);
}

TEST(TiledRaster, AClipLaidThroughAWholeTargetMaskPathsTooLargeToFlattenInEveryBandAndLayeredCutFillsAreDrawnWhole) {
  List clipped = circles(3000);
  std::string clip = "M0 0";
  for (int i = 0; i < 200; ++i) clip += " L" + std::to_string(i * 6) + " " + std::to_string(i % 2 ? 700 : 20);
  const float large = clipped.string(clip + " Z");
  clipped.op(DisplayOp::DrawPath, join({large, 0}, paint({0, 0, 0, 1})));  // drawn first, then clipped by
  clipped.op(DisplayOp::Save, {});
  clipped.op(DisplayOp::ClipPath, {large, 0, 1});
  clipped.op(DisplayOp::Restore, {});
  List curves = bigPath(100);
  std::string data = "M0 0";
  for (int i = 0; i < 600; ++i) data += " C1280 0 0 720 " + std::to_string(i) + " 360";
  curves.strings[0] = data;
  List layered = zigzag(3200);
  layered.ops.insert(layered.ops.begin(), {7, 3, 0.5f, 3, -1});
  layered.op(DisplayOp::Restore, {});
  const Case rows[] = {{"a clip path of 200 segments", clipped},
                       {"a path of 100,000 segments", bigPath(100000)},
                       {"a path of 600 curves", curves},
                       {"a fill the replay cuts into rows, in a layer", layered}};
  for (const Case& row : rows) {
    const DisplayList view{row.list.ops, row.list.strings, row.list.handles};
    ASSERT_FALSE(validateDisplayList(view)) << row.name;
    Canvas canvas;
    DisplayResources resources = canvas.with();
    EXPECT_FALSE(resolveForBands(view, resources, kHeight)) << row.name;
  }
}

TEST(TiledRaster, BandsPastTheTimeLimitAllStopAndSayTheDrawingStopped) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const DisplayList list{c.list.ops, c.list.strings, c.list.handles};
    Canvas canvas;
    // The limit passes after a few looks, whichever band looks.
    std::atomic<int> looks{0};
    DisplayResources resources = canvas.with([&looks] { return ++looks > 12; });
    const std::optional<ResolvedBands> resolved = resolveForBands(list, resources, kHeight);
    ASSERT_TRUE(resolved);
    std::uint64_t ops = 0;
    const std::optional<std::string> outcome = playInBands(list, resources, *resolved, canvas.surface, ops, {8, 4});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, kDrawingStopped);
    std::uint64_t count = 0;
    for (std::size_t at = 0; at < c.list.ops.size(); at += 2 + std::size_t(c.list.ops[at + 1])) ++count;
    if (count > 16) EXPECT_LT(ops, count) << "no band played on to the end";
  }
}

TEST(TiledRaster, WhatEscapesABandsReplayIsThrownOnTheCallingThread) {
  const List list = circles(3000);
  const DisplayList view{list.ops, list.strings, list.handles};
  Canvas canvas;
  std::atomic<int> looks{0};
  DisplayResources resources = canvas.with([&looks]() -> bool {
    if (++looks > 12) throw std::bad_alloc();
    return false;
  });
  const std::optional<ResolvedBands> resolved = resolveForBands(view, resources, kHeight);
  ASSERT_TRUE(resolved);
  std::uint64_t ops = 0;
  EXPECT_THROW(playInBands(view, resources, *resolved, canvas.surface, ops, {8, 4}), std::bad_alloc);
}

}  // namespace
}  // namespace tavrin::player::display
