// A CPU raster that display lists are played onto, with the caches a replay uses and the ops it left out.
#pragma once

#include <cairo.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "DisplayCaches.h"
#include "display/DisplayList.h"

namespace tavrin::player::display {

// A PNG of premultiplied ARGB words, rows packed, for the image cache to decode.
inline std::vector<std::uint8_t> pngOfPixels(const std::uint32_t* words, int width, int height) {
  std::vector<std::uint8_t> png;
  cairo_surface_t* s = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(words)), CAIRO_FORMAT_ARGB32, width, height, width * 4);
  cairo_surface_write_to_png_stream(
      s,
      [](void* closure, const unsigned char* data, unsigned int length) {
        auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
        out->insert(out->end(), data, data + length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(s);
  return png;
}

struct PlayTarget : DisplayCaches {
  // The ops the replay left out, with its reasons.
  std::vector<std::pair<DisplayOp, std::string>> leftOut;
  DisplayResources resources =
      DisplayCaches::resources([this](DisplayOp op, const std::string& reason) { leftOut.emplace_back(op, reason); });
  std::vector<std::string> strings;
  cairo_surface_t* surface;
  std::uint64_t ops = 0;

  PlayTarget(int width, int height, std::array<double, 4> fill = {0, 0, 0, 0})
      : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)) {
    cairo_t* cr = cairo_create(surface);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, fill[0], fill[1], fill[2], fill[3]);
    cairo_paint(cr);
    cairo_destroy(cr);
  }
  ~PlayTarget() { cairo_surface_destroy(surface); }

  void play(const std::vector<float>& list, const std::vector<DisplayHandle>& handles = {}) {
    const DisplayList view{list, strings, handles};
    const auto fault = validateDisplayList(view);
    ASSERT_FALSE(fault) << *fault;
    EXPECT_FALSE(playDisplayList(view, resources, surface, ops));
  }
  // Premultiplied ARGB word of one pixel.
  std::uint32_t at(int x, int y) {
    cairo_surface_flush(surface);
    const auto* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    return reinterpret_cast<const std::uint32_t*>(row)[x];
  }
  unsigned alphaAt(int x, int y) { return at(x, y) >> 24; }
};

}  // namespace tavrin::player::display
