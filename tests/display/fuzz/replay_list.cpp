// Display lists from any bytes: raw floats, or ops built with their table counts from the bytes, with
// strings from a small set and handles of every kind. Every list goes through validation; the valid ones
// are played onto a 64 × 64 raster, and each counts exactly its ops.
#include <cairo.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../DisplayCaches.h"
#include "display/DisplayList.h"
#include "display/DisplayPlayer.h"
#include "display/PlayerFonts.h"

// fontconfig keeps the default configuration that Pango makes once per process.
extern "C" const char* __lsan_default_suppressions() { return "leak:FcInitLoadConfigAndFonts\nleak:libfontconfig.so\n"; }

namespace {

using namespace tavrin::player::display;

void require(bool condition) {
  if (!condition) std::abort();
}

// Whole and cut-short texts are mixed, so ops meet strings of the wrong sort as well as fitting
// ones. The second path, for one, ends before the y of its line. The entry point picks with % 8,
// which must match the number of entries.
const char* const kStrings[] = {
    "M0 0 L40 10 Q 50 50 10 60 Z",
    "M 0 0 L 5",
    R"({"paint":{"kind":"sweep","center":[32,32],"startAngle":45,"colors":[[1,0,0,1],[0,0,1,0.5]],"positions":[0.7,0.2]},"stroke":{"width":3,"dashes":[2,1],"nonScaling":true},"blendMode":13})",
    R"({"paint":{"kind":"radial","center":[10,10],"focal":[12,9],"radius":20,"colors":[[1,1,0,1]],"positions":[0]},"opacity":0.5})",
    R"({"runs":[{"text":"Fuzz ✓","size":12}],"maxLines":1,"ellipsis":"…"})",
    R"({"nodes":[{"kind":"source"},{"kind":"blur","input":0,"sigmaX":3,"sigmaY":1},{"kind":"image","key":"im"}],"output":1})",
    "im",
    "",
};

// The view is made from the caches of the base before the constructor body runs, and the body then
// adds the canvas reader and the image.
struct Resources : DisplayCaches {
  std::shared_ptr<ImageTexture> canvas;
  DisplayResources view = resources();

  Resources() {
    auto pixels = std::make_shared<RasterImage>(3, 2);
    // Six pixels for 3 × 2, each with no colour channel above its alpha, as premultiplied pixels
    // require: 0x80008000 is half-transparent green.
    pixels->pixels = {0xffff0000u, 0x80008000u, 0, 0xff0000ffu, 0x40404040u, 0xffffffffu};
    canvas = ImageTexture::make(pixels, false);
    // The reader captures this, so the object must stay where it was built. It gives the same
    // canvas for any target.
    view.readCanvas = [this](const DisplayTarget&) { return canvas; };
    // A 2 × 2 PNG for the image key, written by cairo.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 2, 2);
    std::vector<std::uint8_t> png;
    cairo_surface_write_to_png_stream(
        s,
        [](void* closure, const unsigned char* data, unsigned int length) {
          // Cairo hands over the PNG in pieces, so each call appends to the vector passed as the
          // closure.
          auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
          out->insert(out->end(), data, data + length);
          return CAIRO_STATUS_SUCCESS;
        },
        &png);
    cairo_surface_destroy(s);
    std::uint32_t w = 0, h = 0;
    // This is the key that the filter graph in kStrings names and that the "im" string gives to
    // ops.
    images.add("im", png.data(), png.size(), w, h);
  }
};

// Past the end, byte() gives 0 instead of failing, so any input, even an empty one, decodes to a
// complete and repeatable list.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  float number() {
    // Small whole numbers often, any float sometimes.
    const std::uint8_t kind = byte();
    // Kinds below 200 give whole numbers from -8 to 71: kind 85 becomes 5 - 8 = -3. The other 56
    // kinds take four more bytes as the bits of a float, which may be NaN or infinite.
    if (kind < 200) return float(int(kind % 80) - 8);
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits = bits << 8 | byte();
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
  }
  std::size_t left() const { return at_ < size_ ? size_ - at_ : 0; }
  const std::uint8_t* rest() const { return data_ + at_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Made once and never deleted, so the caches keep their contents from one input to the next.
  static Resources* resources = new Resources();
  Bytes in(data, size);
  // The lowest bit chooses the form of the ops: set for raw floats, clear for ops built from the
  // layout table.
  const std::uint8_t header = in.byte();
  std::vector<std::string> strings;
  for (int i = 0, n = in.byte() % 9; i < n; ++i) strings.push_back(kStrings[in.byte() % 8]);
  std::vector<DisplayHandle> handles;
  // Up to four handles, each empty, a filter or a target without a surface pointer. Ops may still
  // name handles or strings beyond these lists, which validation has to settle.
  for (int i = 0, n = in.byte() % 5; i < n; ++i) {
    switch (in.byte() % 3) {
      case 0: handles.emplace_back(); break;
      case 1: {
        DisplayFilter filter;
        filter.kind = in.byte() % 4;
        filter.sigmaX = in.number(), filter.sigmaY = in.number(), filter.dx = in.number(), filter.dy = in.number();
        for (float& v : filter.color) v = in.number();
        // Maps a byte to -1 up to about 2.98, in steps of 1/64: 128 becomes 1.
        for (float& v : filter.matrix) v = float(in.byte()) / 64.0f - 1.0f;
        handles.emplace_back(filter);
        break;
      }
      default: handles.emplace_back(DisplayTarget{nullptr, 3, 2}); break;
    }
  }
  std::vector<float> ops;
  std::size_t opCount = 0;
  if (header & 1) {
    // Up to three bytes left over are dropped: 7 bytes give one float. With none to copy, memcpy
    // is skipped, since the source pointer may be null.
    ops.resize(in.left() / 4);
    if (!ops.empty()) std::memcpy(ops.data(), in.rest(), ops.size() * 4);
  } else {
    // The limit is tested between ops, so the last op is always complete and may carry the list
    // past 4096 floats.
    while (!in.empty() && ops.size() < 4096) {
      // The opcode indexes kLayouts directly, so the table needs at least 21 entries.
      const std::uint32_t opcode = in.byte() % 21;
      std::uint32_t count = kLayouts[opcode].count;
      std::vector<float> args(count);
      for (float& v : args) v = in.number();
      // This op varies in length: argument 9 holds the number of stops, and five floats follow for
      // each. It is set after the random fill so that it agrees with them, and count is taken
      // again: three stops add 15 floats.
      if (opcode == 16) {
        const std::uint32_t stops = in.byte() % 4;
        args[9] = float(stops);
        for (std::uint32_t i = 0; i < stops * 5; ++i) args.push_back(in.number());
        count = std::uint32_t(args.size());
      }
      ops.push_back(float(opcode));
      ops.push_back(float(count));
      ops.insert(ops.end(), args.begin(), args.end());
      ++opCount;
    }
  }
  const DisplayList list{ops, strings, handles};
  const auto fault = validateDisplayList(list);
  if (fault) {
    // A rejected list must come with a reason, not just an empty message.
    require(!fault->empty());
    return 0;
  }
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
  std::uint64_t played = 0;
  const auto failed = playDisplayList(list, resources->view, target, played);
  // Only built lists are compared, because raw floats give no count of ops made apart from the
  // player's own.
  if (!(header & 1)) require(played == opCount);
  // A raster the drawing library gave up on is reported, never used.
  require(bool(failed) == (cairo_surface_status(target) != CAIRO_STATUS_SUCCESS));
  cairo_surface_destroy(target);
  return 0;
}
