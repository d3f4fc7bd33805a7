#include "display/ImagePaint.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tavrin::player::display {
namespace {

struct CornerPoint {
  double x, y;
};

// The least and most x of the convex polygon within the strip of rows [top, bottom]: its edges' crossings of
// the strip's two lines and its corners inside the strip. False when the polygon misses the strip.
bool stripSpan(const std::array<CornerPoint, 4>& polygon, double top, double bottom, double& least, double& most) {
  least = INFINITY;
  most = -INFINITY;
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    const CornerPoint p = polygon[i], q = polygon[(i + 1) % polygon.size()];
    if (p.y >= top && p.y <= bottom) least = std::min(least, p.x), most = std::max(most, p.x);
    if (p.y == q.y) continue;
    for (const double y : {top, bottom}) {
      if (y < std::min(p.y, q.y) || y > std::max(p.y, q.y)) continue;
      const double x = p.x + (y - p.y) * (q.x - p.x) / (q.y - p.y);
      least = std::min(least, x), most = std::max(most, x);
    }
  }
  return least <= most;
}

}  // namespace

bool paintSampledImage(cairo_t* cr, const SamplerImage& image, const cairo_matrix_t& userToImage, bool bilinear,
                       double left, double top, double right, double bottom, double alpha, CostMeter& meter,
                       std::vector<std::uint32_t>& scratch) {
  if (!(alpha > 0)) return true;  // the library's paint at no alpha draws nothing
  cairo_surface_t* target = cairo_get_group_target(cr);
  if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE ||
      cairo_image_surface_get_format(target) != CAIRO_FORMAT_ARGB32 || image.width <= 0 || image.height <= 0)
    return false;
  // Device pixels must be the surface's pixels moved by whole numbers, so that their centres are the ones the
  // library samples at.
  double offsetX, offsetY;
  cairo_surface_get_device_offset(target, &offsetX, &offsetY);
  if (offsetX != std::floor(offsetX) || offsetY != std::floor(offsetY)) return false;
  const int surfaceLeft = int(-offsetX), surfaceTop = int(-offsetY);
  const int surfaceRight = surfaceLeft + cairo_image_surface_get_width(target);
  const int surfaceBottom = surfaceTop + cairo_image_surface_get_height(target);

  cairo_matrix_t userToDevice, deviceToImage;
  cairo_get_matrix(cr, &userToDevice);
  deviceToImage = userToDevice;
  if (cairo_matrix_invert(&deviceToImage) != CAIRO_STATUS_SUCCESS) return false;
  cairo_matrix_multiply(&deviceToImage, &deviceToImage, &userToImage);
  const SamplerMap map{deviceToImage.xx, deviceToImage.yx, deviceToImage.xy,
                       deviceToImage.yy, deviceToImage.x0, deviceToImage.y0};

  std::array<CornerPoint, 4> corners = {{{left, top}, {right, top}, {right, bottom}, {left, bottom}}};
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (CornerPoint& p : corners) {
    cairo_matrix_transform_point(&userToDevice, &p.x, &p.y);
    x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
  }
  double clipX0, clipY0, clipX1, clipY1;
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_clip_extents(cr, &clipX0, &clipY0, &clipX1, &clipY1);
  cairo_restore(cr);
  // A pixel more on every side than the library could cover; held to the surface before it becomes a whole number.
  const auto within = [](double v, int least, int most) { return int(std::clamp(v, double(least), double(most))); };
  const int boxLeft = within(std::floor(std::max(x0, clipX0)) - 1, surfaceLeft, surfaceRight);
  const int boxTop = within(std::floor(std::max(y0, clipY0)) - 1, surfaceTop, surfaceBottom);
  const int boxRight = within(std::ceil(std::min(x1, clipX1)) + 1, surfaceLeft, surfaceRight);
  const int boxBottom = within(std::ceil(std::min(y1, clipY1)) + 1, surfaceTop, surfaceBottom);
  if (boxRight <= boxLeft || boxBottom <= boxTop) return true;
  if (!samplerMapFits(map, boxLeft, boxTop, boxRight, boxBottom)) return false;
  const int width = boxRight - boxLeft, height = boxBottom - boxTop;
  scratch.resize(std::size_t(width) * std::size_t(height));

  // Each row is sampled only across the destination's span in it, widened by a pixel each way.
  for (int row = 0; row < height; ++row) {
    const int y = boxTop + row;
    double least, most;
    if (!stripSpan(corners, y, y + 1, least, most)) continue;
    const int from = within(std::floor(least) - 1, boxLeft, boxRight);
    const int to = within(std::ceil(most) + 1, boxLeft, boxRight);
    if (to <= from) continue;
    if (meter.charge(std::uint64_t(to - from))) return true;
    sampleImageRow(image, map, bilinear, from, y, to - from,
                   scratch.data() + std::size_t(row) * std::size_t(width) + std::size_t(from - boxLeft));
  }

  cairo_surface_t* pixels = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(scratch.data()),
                                                                CAIRO_FORMAT_ARGB32, width, height, width * 4);
  cairo_save(cr);
  cairo_new_path(cr);
  cairo_rectangle(cr, left, top, right - left, bottom - top);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo_clip(cr);
  cairo_identity_matrix(cr);
  cairo_set_source_surface(cr, pixels, boxLeft, boxTop);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_paint_with_alpha(cr, alpha);
  cairo_restore(cr);
  cairo_surface_finish(pixels);
  cairo_surface_destroy(pixels);
  return true;
}

}  // namespace tavrin::player::display
