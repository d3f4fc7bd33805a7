// Images drawn through our own sampling against the drawing library's own paint of the same image: a pattern
// of the image, padded, under the destination rect's clip without anti-aliasing, at the op's alpha. Every
// channel of every pixel stays within a level of it, over transforms, flips, clips, layers and edges.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "PlayTarget.h"
#include "display/DisplayPlayer.h"
#include "display/ImageSampler.h"
#include "display/RasterImage.h"

namespace tavrin::player::display {
namespace {

std::vector<float> samplingOp(float opcode, std::vector<float> args) {
  args.insert(args.begin(), {opcode, float(args.size())});
  return args;
}

// 24 × 16 pixels that change by a few levels from one to the next, translucent towards the bottom, and far
// apart at opposite edges: a wrong filter moves a channel by several levels, a wrong edge by many.
RasterImage samplingImage() {
  RasterImage image(24, 16);
  for (std::uint32_t y = 0; y < 16; ++y)
    for (std::uint32_t x = 0; x < 24; ++x)
      image.row(y)[x] = premultipliedPixel(std::uint8_t(10 * x), std::uint8_t(15 * y), std::uint8_t(128 + 4 * x - 3 * y),
                                           std::uint8_t(255 - 6 * y));
  return image;
}

struct SamplingRow {
  const char* name;
  std::array<double, 6> transform;  // a, b, c, d, e, f: (x, y) to (a·x + c·y + e, b·x + d·y + f)
  std::array<float, 4> source, destination;
  float sampling;  // 0 nearest, 1 linear, 2 linear between mipmap levels
  std::size_t level;  // the level that sampling reads
  float alpha;
  std::vector<float> clip = {};  // a clipRect's arguments, laid before the image
  float layerAlpha = 1;          // under a layer of this alpha when below 1
};

std::array<double, 6> rotation(double degrees, double scale, double e, double f) {
  const double r = degrees * M_PI / 180, c = std::cos(r) * scale, s = std::sin(r) * scale;
  return {c, s, -s, c, e, f};
}

// The library's own drawing of the row, as the replay drew images before our sampling.
void libraryDraws(cairo_surface_t* target, const ImageTexture& image, const SamplingRow& row) {
  cairo_t* cr = cairo_create(target);
  const auto& t = row.transform;
  if (row.layerAlpha < 1) cairo_push_group(cr);
  cairo_matrix_t ctm;
  cairo_matrix_init(&ctm, t[0], t[1], t[2], t[3], t[4], t[5]);
  cairo_set_matrix(cr, &ctm);
  if (!row.clip.empty()) {
    cairo_rectangle(cr, row.clip[0], row.clip[1], row.clip[2], row.clip[3]);
    cairo_set_antialias(cr, row.clip[4] != 0 ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
    cairo_clip(cr);
  }
  const auto [sx, sy, sw, sh] = row.source;
  const auto [dx, dy, dw, dh] = row.destination;
  cairo_matrix_t toImage;
  cairo_matrix_init_translate(&toImage, sx, sy);
  cairo_matrix_scale(&toImage, double(sw) / dw, double(sh) / dh);
  cairo_matrix_translate(&toImage, -dx, -dy);
  cairo_surface_t* pixels = image.level(row.level);
  cairo_matrix_t toLevel;
  cairo_matrix_init_scale(&toLevel, double(cairo_image_surface_get_width(pixels)) / image.width(),
                          double(cairo_image_surface_get_height(pixels)) / image.height());
  cairo_matrix_multiply(&toImage, &toImage, &toLevel);
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(pixels);
  cairo_pattern_set_matrix(pattern, &toImage);
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  cairo_pattern_set_filter(pattern, row.sampling == 0 ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_BILINEAR);
  cairo_rectangle(cr, dx, dy, dw, dh);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo_clip(cr);
  cairo_set_source(cr, pattern);
  cairo_paint_with_alpha(cr, row.alpha);
  cairo_pattern_destroy(pattern);
  if (row.layerAlpha < 1) {
    cairo_pop_group_to_source(cr);
    cairo_identity_matrix(cr);
    cairo_reset_clip(cr);
    cairo_paint_with_alpha(cr, row.layerAlpha);
  }
  cairo_destroy(cr);
}

TEST(ImageSampling, ImagesMatchTheLibrarysOwnPaintWithinALevel) {
  const RasterImage image = samplingImage();
  const std::vector<std::uint8_t> png = pngOfPixels(image.pixels.data(), int(image.width), int(image.height));
  const std::array<float, 4> whole = {0, 0, 24, 16};
  const SamplingRow rows[] = {
      {"at whole pixels, nearest", {1, 0, 0, 1, 5, 7}, whole, {0, 0, 24, 16}, 0, 0, 1},
      {"at whole pixels, linear", {1, 0, 0, 1, 5, 7}, whole, {0, 0, 24, 16}, 1, 0, 1},
      {"moved by parts of a pixel", {1, 0, 0, 1, 0.3, 0.6}, whole, {2.25, 3.5, 24, 16}, 1, 0, 1},
      {"scaled up", {1, 0, 0, 1, 0, 0}, whole, {2.3, 3.7, 61, 37}, 1, 0, 1},
      {"scaled down", {1, 0, 0, 1, 0, 0}, whole, {10.2, 6.1, 14.5, 9.3}, 1, 0, 1},
      {"scaled unevenly, nearest", {1, 0, 0, 1, 0, 0}, whole, {3.1, 2.7, 50.5, 11.2}, 0, 0, 1},
      {"rotated and scaled up", rotation(30, 1.7, 30, 2), whole, {0, 0, 24, 16}, 1, 0, 1},
      {"rotated past half a turn and shrunk", rotation(200, 0.8, 40, 40), whole, {-3, -5, 28, 19}, 1, 0, 1},
      {"rotated, nearest", rotation(-47, 1.3, 10, 30), whole, {0, 0, 24, 16}, 0, 0, 1},
      {"flipped across", {-1, 0, 0, 1, 60, 3}, whole, {1.5, 0.5, 40, 30}, 1, 0, 1},
      {"flipped over and turned", {0.2, -1.1, 1.3, 0.1, 5, 44}, whole, {0, 0, 24, 16}, 1, 0, 1},
      {"a part of the image, read past its edge", {1, 0, 0, 1, 0, 0}, {5, 3, 9, 6}, {4, 4, 40, 30}, 1, 0, 1},
      {"at an alpha", rotation(12, 1.4, 8, 1), whole, {0, 0, 24, 16}, 1, 0, 0.45f},
      {"under a clip", rotation(20, 2, 12, -4), whole, {0, 0, 24, 16}, 1, 0, 1, {14.5, 8.25, 30, 22, 0}},
      {"under an anti-aliased clip", rotation(-15, 1.5, 6, 12), whole, {0, 0, 24, 16}, 1, 0, 1, {9.3, 4.6, 27, 31, 1}},
      {"under a layer", rotation(65, 1.2, 36, 0), whole, {0, 0, 24, 16}, 1, 0, 0.8f, {}, 0.5f},
      {"past every edge of the canvas", rotation(8, 4, -20, -14), whole, {0, 0, 24, 16}, 1, 0, 1},
      {"a mipmap level", rotation(33, 1, 20, 5), whole, {0, 0, 7.2, 4.8}, 2, 1, 1},
  };
  for (const SamplingRow& row : rows) {
    SCOPED_TRACE(row.name);
    PlayTarget ours(64, 48, {0.2, 0.4, 0.6, 0.75});
    PlayTarget library(64, 48, {0.2, 0.4, 0.6, 0.75});
    std::uint32_t width = 0, height = 0;
    ASSERT_EQ(ours.images.add("im", png.data(), png.size(), width, height), ImageCache::AddStatus::Added);
    ours.strings = {"im"};
    const auto& t = row.transform;
    std::vector<float> list = samplingOp(0, {});
    if (row.layerAlpha < 1) list = samplingOp(7, {row.layerAlpha, 3, -1});
    const auto add = [&list](const std::vector<float>& op) { list.insert(list.end(), op.begin(), op.end()); };
    add(samplingOp(3, {float(t[0]), float(t[1]), 0, 0, float(t[2]), float(t[3]), 0, 0, 0, 0, 1, 0, float(t[4]),
                       float(t[5]), 0, 1}));
    if (!row.clip.empty()) add(samplingOp(4, row.clip));
    add(samplingOp(14, {0, row.source[0], row.source[1], row.source[2], row.source[3], row.destination[0],
                        row.destination[1], row.destination[2], row.destination[3], row.sampling, row.alpha}));
    add(samplingOp(1, {}));
    ours.play(list);
    const std::shared_ptr<ImageTexture> texture = ours.images.texture("im");
    ASSERT_TRUE(texture);
    ASSERT_GT(texture->levels(), row.level);
    // The library's numbers are the float arguments as the replay reads them.
    SamplingRow asRead = row;
    for (double& v : asRead.transform) v = float(v);
    libraryDraws(library.surface, *texture, asRead);
    int far = 0, changed = 0;
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) {
        const std::uint32_t a = ours.at(x, y), b = library.at(x, y);
        if (b != library.at(0, 0) || a != b) ++changed;
        for (int shift = 0; shift < 32; shift += 8) {
          const int d = std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff));
          if (d > 1 && far++ < 3)
            ADD_FAILURE() << "pixel " << x << ", " << y << ": ours " << std::hex << a << ", the library's " << b;
        }
      }
    EXPECT_EQ(far, 0) << "channels more than a level apart";
    EXPECT_GT(changed, 20) << "the image reached the canvas";
  }
}

TEST(ImageSampling, AnImagePastTheTimeLimitStopsAmongItsRowsAndPaintsNothing) {
  const RasterImage image = samplingImage();
  const std::vector<std::uint8_t> png = pngOfPixels(image.pixels.data(), int(image.width), int(image.height));
  PlayTarget target(1024, 1024);
  std::uint32_t width = 0, height = 0;
  ASSERT_EQ(target.images.add("im", png.data(), png.size(), width, height), ImageCache::AddStatus::Added);
  target.strings = {"im"};
  int looks = 0;
  target.resources.stopped = [&looks] { return ++looks > 1; };  // the limit passes once the op has begun
  const std::vector<float> list = samplingOp(14, {0, 0, 0, 24, 16, 0, 0, 1024, 1024, 1, 1});
  std::uint64_t ops = 0;
  EXPECT_EQ(playDisplayList({list, target.strings, {}}, target.resources, target.surface, ops),
            std::string(kDrawingStopped));
  EXPECT_LE(looks, 3) << "the meter looked at the limit among the image's rows";
  for (const int y : {0, 511, 1023}) EXPECT_EQ(target.at(511, y), 0u) << "nothing half sampled was painted";
}

TEST(ImageSampling, RowsSampledOnManyThreadsAtOnceAgreeWithOneThread) {
  // The sampler keeps nothing between calls: tiles on worker threads get what one thread gets.
  const RasterImage image = samplingImage();
  const SamplerImage source{image.pixels.data(), 24, 16, 24};
  const SamplerMap map{0.37, 0.21, -0.18, 0.44, 3.1, -2.4};
  const auto sampleAll = [&](std::vector<std::uint32_t>& out, bool bilinear) {
    for (int y = 0; y < 40; ++y) sampleImageRow(source, map, bilinear, 0, y, 60, out.data() + std::size_t(y) * 60);
  };
  for (const bool bilinear : {false, true}) {
    std::vector<std::uint32_t> alone(2400);
    sampleAll(alone, bilinear);
    std::vector<std::vector<std::uint32_t>> each(4, std::vector<std::uint32_t>(2400));
    std::vector<std::thread> threads;
    for (auto& out : each) threads.emplace_back([&, bilinear] { sampleAll(out, bilinear); });
    for (auto& thread : threads) thread.join();
    for (const auto& out : each) EXPECT_EQ(out, alone);
  }
}

}  // namespace
}  // namespace tavrin::player::display
