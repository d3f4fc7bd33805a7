/*
 * Replays lists of drawing ops into cairo image surfaces and times the whole frame, one kind of op
 * alone, rotated images, and validation by itself. A list is a flat float vector of records, each
 * an opcode, an argument count and the arguments, so the walkers here can step over records they
 * don't interpret. Scene owns the list, the strings its ops refer to, and the caches a replay
 * uses; the benchmarks swap its ops or strings before their timed loops. Building the DisplayList
 * happens inside those loops and is timed with the rest.
 */
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cmath>
#include <string>
#include <vector>

#include "display/DisplayList.h"
#include "display/DisplayPlayer.h"
#include "display/PlayerFonts.h"

namespace display = tavrin::player::display;

namespace {

// Appends one record. push(ops, 20, {0, 1}) adds 20, 2, 0, 1: the count in second place is what
// lets a reader find the next record.
void push(std::vector<float>& ops, float opcode, std::vector<float> args) {
  ops.push_back(opcode);
  ops.push_back(float(args.size()));
  ops.insert(ops.end(), args.begin(), args.end());
}

// 200 ops over a 1920 × 1080 frame: rects, rounded rects, paths, styled paths, text, gradients and one image,
// no filter layer.
std::vector<float> frameList() {
  std::vector<float> ops;
  // Forty cells in 8 columns and 5 rows, the last starting at x 1610, y 800, so the 200-wide rects
  // stay inside the frame. Five ops a cell make 200; cell 39 leaves one out and the image after
  // the loop brings the total back to 200.
  for (int i = 0; i < 40; ++i) {
    const float x = float(i % 8) * 230, y = float(i / 8) * 200;
    push(ops, 8, {x, y, 200, 150, 0.2f, 0.4f, float(i) / 40, 1, 0, 0, 1, 3});                       // rect
    push(ops, 9, {x + 10, y + 10, 180, 120, 12, 12, 12, 12, 12, 12, 12, 12, 1, 1, 1, 0.5f, 1, 2, 1, 3});  // stroked rrect
    if (i != 39) push(ops, 11, {0, 0, 0.9f, 0.3f, 0.1f, 0.8f, 0, 0, 1, 3});  // path (one fewer, for the image)
    push(ops, 20, {0, 1});                                                                           // styled path
    if (i % 2 == 0) {
      push(ops, 13, {2, x + 20, y + 20, 160});  // paragraph
    } else {
      push(ops, 16, {0, x, y + 150, 200, 40, x, 0, x + 200, 0, 2, 0, 1, 0, 0, 1, 1, 0, 0, 1, 1});  // gradient
    }
  }
  push(ops, 14, {3, 0, 0, 64, 64, 800, 400, 256, 256, 2, 1});  // the image
  return ops;
}

// Members initialise in declaration order. paragraphs takes fonts, and resources takes the five
// caches, so those must stay declared ahead of their users.
struct Scene {
  display::PlayerFonts fonts;
  display::ParagraphCache paragraphs{fonts};
  display::PathCache paths;
  display::PathStyleCache styles;
  display::FilterCache filters;
  display::ImageCache images;
  display::DisplayResources resources{paths, styles, paragraphs, filters, images, nullptr, nullptr};
  // Order matters: the ops from frameList name these entries by index, the path as 0, its style as
  // 1, the paragraph as 2 and the image as 3.
  std::vector<std::string> strings = {
      "M 20 20 C 80 0 120 90 180 40 S 260 160 100 180 Z",
      R"({"paint":{"kind":"linear","points":[0,0,200,0],"colors":[[1,0,0,1],[0,0,1,1]],"positions":[0,1]},"stroke":{"width":3}})",
      R"({"runs":[{"text":"The quick brown fox jumps over the lazy dog","size":16,"color":[0,0,0,1]}]})",
      "img"};
  std::vector<float> ops = frameList();

  // Paints a flat 64 × 64 surface, encodes it as PNG in memory and registers it under "img", the
  // name in the last string, so the image op has something to draw without a file on disk.
  Scene() {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 0.3, 0.6, 0.9);
    cairo_paint(cr);
    cairo_destroy(cr);
    std::vector<std::uint8_t> png;
    // Cairo may hand over the PNG in several pieces, so the callback appends. It captures nothing,
    // as a C function pointer requires, and reaches the vector through closure.
    cairo_surface_write_to_png_stream(
        s,
        [](void* closure, const unsigned char* data, unsigned int length) {
          auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
          out->insert(out->end(), data, data + length);
          return CAIRO_STATUS_SUCCESS;
        },
        &png);
    cairo_surface_destroy(s);
    std::uint32_t w = 0, h = 0;
    images.add("img", png.data(), png.size(), w, h);
  }
  // Made afresh on each call from the current ops and strings, so a benchmark that replaces either
  // changes what the next replay draws.
  display::DisplayList list() const { return {ops, strings, {}}; }
};

// Counts records by jumping from header to header: 20, 2, 0, 1 advances by 4. An empty vector
// gives 0. The records must be complete, since the count is read without a check against the end.
std::size_t opCount(const std::vector<float>& ops) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < ops.size(); at += 2 + std::size_t(ops[at + 1])) ++count;
  return count;
}

void BM_ReplayRaster1080p(benchmark::State& state) {
  Scene scene;
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1920, 1080);
  std::uint64_t ops = 0;
  display::playDisplayList(scene.list(), scene.resources, target, ops);  // the caches warm, as frame after frame
  for (auto _ : state) display::playDisplayList(scene.list(), scene.resources, target, ops);
  // Counted from the list itself, apart from the ops variable handed to the player: 200 for the
  // full frame.
  state.counters["ops"] = double(opCount(scene.ops));
  cairo_surface_destroy(target);
}
BENCHMARK(BM_ReplayRaster1080p)->Unit(benchmark::kMillisecond);

// Where the frame's time goes: its ops of one kind alone, on a target the whole frame drew first.
void BM_ReplayRaster1080pOneKind(benchmark::State& state) {
  Scene scene;
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1920, 1080);
  std::uint64_t ops = 0;
  display::playDisplayList(scene.list(), scene.resources, target, ops);
  std::vector<float> kind;
  // next is worked out before the test, so a record that doesn't match is still stepped over
  // whole. A matching one is copied with its header, which keeps the filtered vector a valid list.
  // Opcodes are small whole numbers, so comparing them as floats is exact.
  for (std::size_t at = 0, next = 0; at < scene.ops.size(); at = next) {
    next = at + 2 + std::size_t(scene.ops[at + 1]);
    if (scene.ops[at] == float(state.range(0)))
      kind.insert(kind.end(), scene.ops.begin() + std::ptrdiff_t(at), scene.ops.begin() + std::ptrdiff_t(next));
  }
  // Swapped in only after the full replay above. The counter below then reports this kind alone,
  // for example 39 for op 11, 20 for op 13 and 1 for op 14.
  scene.ops = kind;
  for (auto _ : state) display::playDisplayList(scene.list(), scene.resources, target, ops);
  state.counters["ops"] = double(opCount(scene.ops));
  cairo_surface_destroy(target);
}
// Rects, stroked rounded rects, paths, styled paths, paragraphs, the image, gradient rects.
BENCHMARK(BM_ReplayRaster1080pOneKind)
    ->Arg(8)->Arg(9)->Arg(11)->Arg(20)->Arg(13)->Arg(14)->Arg(16)
    ->Unit(benchmark::kMicrosecond);

// 200 images of 256², scaled and rotated, over 1280 × 720, as against-canvas.sh's "images" draws them: through
// the replay, and (Arg 1) through the library's own transformed paint of each, as the replay drew them before
// its own sampling.
void BM_ReplayRotatedImages(benchmark::State& state) {
  Scene scene;
  cairo_surface_t* pixels = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 256, 256);
  cairo_t* pc = cairo_create(pixels);
  cairo_pattern_t* ramp = cairo_pattern_create_linear(0, 0, 256, 256);
  cairo_pattern_add_color_stop_rgba(ramp, 0, 0.9, 0.2, 0.1, 1);
  cairo_pattern_add_color_stop_rgba(ramp, 1, 0.1, 0.3, 0.9, 0.6);
  cairo_set_source(pc, ramp);
  cairo_paint(pc);
  cairo_pattern_destroy(ramp);
  cairo_destroy(pc);
  std::vector<std::uint8_t> png;
  cairo_surface_write_to_png_stream(
      pixels,
      [](void* closure, const unsigned char* data, unsigned int length) {
        auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
        out->insert(out->end(), data, data + length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(pixels);
  std::uint32_t w = 0, h = 0;
  scene.images.add("rotated", png.data(), png.size(), w, h);
  // Replaces the scene's strings, so index 0 in the image ops below means "rotated".
  scene.strings = {"rotated"};
  scene.ops.clear();
  // A fixed seed gives the same 200 placements in each run and for both arguments, so the two
  // timings cover the same drawing.
  std::uint32_t seed = 5;
  // Dropping the low 8 bits leaves 24, which a float holds exactly; divided by 2^24 they give a
  // value from 0 up to but not including 1.
  const auto next = [&seed] { return float((seed = seed * 1664525u + 1013904223u) >> 8) / float(1 << 24); };
  for (int i = 0; i < 200; ++i) {
    const float angle = next() * 6.2831853f, scale = 0.3f + next() * 0.9f, c = std::cos(angle), s = std::sin(angle);
    const float tx = next() * 1280, ty = next() * 720, size = 256 * scale;
    // Four records an image, in this order. libraryPaint counts on the image record standing
    // directly after the transform.
    push(scene.ops, 0, {});
    push(scene.ops, 3, {c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, tx, ty, 0, 1});
    // The destination is centred on the origin, so the image turns about its own middle, which the
    // transform then puts at tx, ty.
    push(scene.ops, 14, {0, 0, 0, 256, 256, -size / 2, -size / 2, size, size, 1, 1});
    push(scene.ops, 1, {});
  }
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1280, 720);
  const auto image = scene.images.texture("rotated");
  const auto libraryPaint = [&] {
    cairo_t* cr = cairo_create(target);
    for (std::size_t at = 0; at < scene.ops.size(); at += 2 + std::size_t(scene.ops[at + 1])) {
      if (scene.ops[at] != 3) continue;
      const float* m = &scene.ops[at + 2];
      // Skips the transform's two header floats, its 16 arguments and the image record's own
      // header, landing on the image's first argument. op[5] to op[8] are then the destination's
      // x, y, width and height.
      const float* op = &scene.ops[at + 2 + 16 + 2];
      cairo_matrix_t ctm, toImage;
      // The 16 values are a column-major 4 × 4 matrix; the six picked here are its 2D part, in
      // cairo's order xx, yx, xy, yy, x0, y0.
      cairo_matrix_init(&ctm, m[0], m[1], m[4], m[5], m[12], m[13]);
      cairo_save(cr);
      cairo_set_matrix(cr, &ctm);
      // A pattern matrix maps user space to image space, the reverse of a drawing transform. The
      // translate applies first: with a size of 128, x = -64 goes to 0 and x = 64 goes to 128,
      // then to 256 after scaling by 2.
      cairo_matrix_init_scale(&toImage, 256 / double(op[7]), 256 / double(op[8]));
      cairo_matrix_translate(&toImage, -op[5], -op[6]);
      cairo_pattern_t* pattern = cairo_pattern_create_for_surface(image->surface());
      cairo_pattern_set_matrix(pattern, &toImage);
      // Bilinear samples at the border reach past the image; padding repeats the edge pixels there
      // instead of mixing in transparency.
      cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
      cairo_pattern_set_filter(pattern, CAIRO_FILTER_BILINEAR);
      cairo_rectangle(cr, op[5], op[6], op[7], op[8]);
      // Must come before cairo_clip, which takes the antialias mode in force when it is called.
      cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
      cairo_clip(cr);
      cairo_set_source(cr, pattern);
      cairo_paint_with_alpha(cr, 1);
      cairo_pattern_destroy(pattern);
      // Drops the clip along with the matrix; without it the next image would be cut to this one's
      // rectangle.
      cairo_restore(cr);
    }
    cairo_destroy(cr);
  };
  std::uint64_t ops = 0;
  for (auto _ : state) {
    if (state.range(0) == 1)
      libraryPaint();
    else
      display::playDisplayList(scene.list(), scene.resources, target, ops);
  }
  cairo_surface_destroy(target);
}
BENCHMARK(BM_ReplayRotatedImages)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ValidateList(benchmark::State& state) {
  Scene scene;
  const std::size_t count = opCount(scene.ops);
  for (auto _ : state) benchmark::DoNotOptimize(display::validateDisplayList(scene.list()));
  // Counts ops rather than lists, so the reported rate is ops validated per second.
  state.SetItemsProcessed(std::int64_t(state.iterations() * count));
}
BENCHMARK(BM_ValidateList)->Unit(benchmark::kNanosecond);

}  // namespace
