// The pixels image filters read and write: premultiplied 8-bit RGBA over an integer rectangle of layer
// space; everything outside the rectangle is transparent.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tavrin::player::display {

// Half-open integer rectangle. Coordinates stay within ±2^30, so sums and widths never overflow.
struct IRect {
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;

  static constexpr std::int64_t kLimit = std::int64_t{1} << 30;

  std::int64_t width() const { return right - left; }
  std::int64_t height() const { return bottom - top; }
  bool empty() const { return right <= left || bottom <= top; }
  bool contains(std::int64_t x, std::int64_t y) const { return x >= left && x < right && y >= top && y < bottom; }
  bool operator==(const IRect&) const = default;

  IRect intersect(const IRect& o) const {
    IRect r{std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
    return r.empty() ? IRect{} : r;
  }
  IRect unite(const IRect& o) const {
    if (empty()) return o;
    if (o.empty()) return *this;
    return {std::min(left, o.left), std::min(top, o.top), std::max(right, o.right), std::max(bottom, o.bottom)};
  }
  IRect outset(std::int64_t dx, std::int64_t dy) const {
    if (empty()) return {};
    return clamped({left - dx, top - dy, right + dx, bottom + dy});
  }
  IRect translate(std::int64_t dx, std::int64_t dy) const {
    if (empty()) return {};
    return clamped({left + dx, top + dy, right + dx, bottom + dy});
  }
  static IRect clamped(IRect r) {
    const auto c = [](std::int64_t v) { return std::clamp(v, -kLimit, kLimit); };
    r = {c(r.left), c(r.top), c(r.right), c(r.bottom)};
    return r.empty() ? IRect{} : r;
  }
  // The smallest integer rectangle holding the float rectangle x, y, width, height.
  static IRect roundOut(float x, float y, float width, float height) {
    const auto lo = [](double v) { return static_cast<std::int64_t>(std::clamp(std::floor(v), -1e10, 1e10)); };
    const auto hi = [](double v) { return static_cast<std::int64_t>(std::clamp(std::ceil(v), -1e10, 1e10)); };
    if (!(std::isfinite(x) && std::isfinite(y))) return {};
    const double right = double(x) + width, bottom = double(y) + height;
    if (std::isnan(right) || std::isnan(bottom)) return {};
    return clamped({lo(x), lo(y), hi(right), hi(bottom)});
  }
};

struct Rgba8 {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba8&) const = default;
};

// Pixel storage is recycled per thread: a frame's intermediate images have the same sizes frame after
// frame, and fresh pages cost more to fault in than the filters cost to run. At most kKeptBytes stay kept.
namespace pixel_store {
inline constexpr std::size_t kKeptBytes = std::size_t{256} << 20;
// A buffer of count pixels, zeroed unless the caller writes every one (`cleared` false).
std::vector<Rgba8> take(std::size_t count, bool cleared = true);
void give(std::vector<Rgba8>&& pixels);
}  // namespace pixel_store

struct FilterImage {
  IRect bounds;
  std::vector<Rgba8> pixels;  // row after row, bounds.width() × bounds.height()

  FilterImage() = default;
  explicit FilterImage(IRect area, bool cleared = true)
      : bounds(area.empty() ? IRect{} : area),
        pixels(pixel_store::take(static_cast<std::size_t>(bounds.width() * bounds.height()), cleared)) {}
  // An image whose every pixel the caller writes: a kept buffer comes back as it was.
  static FilterImage overwritten(IRect area) { return FilterImage(area, false); }
  FilterImage(const FilterImage&) = default;
  FilterImage(FilterImage&& other) noexcept : bounds(other.bounds), pixels(std::move(other.pixels)) { other.bounds = {}; }
  FilterImage& operator=(const FilterImage&) = default;
  FilterImage& operator=(FilterImage&& other) noexcept {
    if (this != &other) {
      pixel_store::give(std::move(pixels));
      bounds = other.bounds;
      pixels = std::move(other.pixels);
      other.bounds = {};
    }
    return *this;
  }
  ~FilterImage() { pixel_store::give(std::move(pixels)); }
  bool empty() const { return bounds.empty(); }
  Rgba8* row(std::int64_t y) { return pixels.data() + (y - bounds.top) * bounds.width() - bounds.left; }
  const Rgba8* row(std::int64_t y) const { return pixels.data() + (y - bounds.top) * bounds.width() - bounds.left; }
  // Absolute coordinates; transparent outside the bounds.
  Rgba8 at(std::int64_t x, std::int64_t y) const { return bounds.contains(x, y) ? row(y)[x] : Rgba8{}; }
  Rgba8& at(std::int64_t x, std::int64_t y) { return row(y)[x]; }
};

}  // namespace tavrin::player::display
