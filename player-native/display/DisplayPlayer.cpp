#include "display/DisplayPlayer.h"

#include <pixman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "display/ImageFilter.h"
#include "display/ImagePaint.h"
#include "display/TiledRaster.h"
#include "runtime/CostMeter.h"

namespace tavrin::player::display {
namespace {

constexpr std::uint32_t kModulateMode = 13;
constexpr const char* kCannotBeDrawn = "the display list could not be drawn: ";
constexpr const char* kPastDeviceRange = "its path reaches past what the drawing library holds on the target";
// Device coordinates the drawing library holds in its fixed point (2^23), with room to spare.
constexpr double kMaxDevice = 4e6;
constexpr const char* kShadowPastDeviceRange = "its shadow reaches past what the drawing library holds on the target";
constexpr const char* kBeyondSampling = "its gradient would be sampled past what the drawing library holds";

constexpr cairo_operator_t kBlendOperators[29] = {
    CAIRO_OPERATOR_CLEAR,       CAIRO_OPERATOR_SOURCE,       CAIRO_OPERATOR_DEST,        CAIRO_OPERATOR_OVER,
    CAIRO_OPERATOR_DEST_OVER,   CAIRO_OPERATOR_IN,           CAIRO_OPERATOR_DEST_IN,     CAIRO_OPERATOR_OUT,
    CAIRO_OPERATOR_DEST_OUT,    CAIRO_OPERATOR_ATOP,         CAIRO_OPERATOR_DEST_ATOP,   CAIRO_OPERATOR_XOR,
    CAIRO_OPERATOR_ADD,         CAIRO_OPERATOR_MULTIPLY,     CAIRO_OPERATOR_SCREEN,      CAIRO_OPERATOR_OVERLAY,
    CAIRO_OPERATOR_DARKEN,      CAIRO_OPERATOR_LIGHTEN,      CAIRO_OPERATOR_COLOR_DODGE, CAIRO_OPERATOR_COLOR_BURN,
    CAIRO_OPERATOR_HARD_LIGHT,  CAIRO_OPERATOR_SOFT_LIGHT,   CAIRO_OPERATOR_DIFFERENCE,  CAIRO_OPERATOR_EXCLUSION,
    CAIRO_OPERATOR_MULTIPLY,    CAIRO_OPERATOR_HSL_HUE,      CAIRO_OPERATOR_HSL_SATURATION, CAIRO_OPERATOR_HSL_COLOR,
    CAIRO_OPERATOR_HSL_LUMINOSITY};

// Operators that cairo applies outside the shape too (treating the source as transparent there); the
// list's blend modes change only what the shape covers.
bool unboundedByShape(std::uint32_t mode) {
  const cairo_operator_t op = kBlendOperators[mode];
  return mode == kModulateMode || op == CAIRO_OPERATOR_IN || op == CAIRO_OPERATOR_OUT || op == CAIRO_OPERATOR_DEST_IN ||
         op == CAIRO_OPERATOR_DEST_ATOP;
}

struct OpRect {
  double left, top, right, bottom;
  bool finite() const { return std::isfinite(left) && std::isfinite(top) && std::isfinite(right) && std::isfinite(bottom); }
};

struct OpPaint {
  double r, g, b, a;
  bool stroke;
  double width;
  bool antiAlias;
  std::uint32_t mode;
};

// A cursor over the arguments of one op.
class OpReader {
 public:
  explicit OpReader(std::span<const float> args) : args_(args) {}
  double next() { return args_[at_++]; }
  bool flag() { return next() != 0; }
  // x, y, width, height; sorted, as the drawing library sorts what it is given.
  OpRect rect() {
    const double x = next(), y = next(), w = next(), h = next();
    return {std::min(x, x + w), std::min(y, y + h), std::max(x, x + w), std::max(y, y + h)};
  }
  // The arguments not read yet.
  std::span<const float> rest() const { return args_.subspan(at_); }
  std::array<double, 8> radii() {
    std::array<double, 8> r;
    for (double& v : r) v = next();
    return r;
  }
  OpPaint paint() {
    OpPaint p;
    p.r = next(), p.g = next(), p.b = next(), p.a = next();
    p.stroke = next() == 1.0;
    p.width = next();
    p.antiAlias = flag();
    p.mode = decodeBlendMode(float(next()));
    return p;
  }

 private:
  std::span<const float> args_;
  std::size_t at_ = 0;
};

// Corner radii as a rounded rect takes them: negative radii and a corner with one zero radius become square,
// and all radii shrink by one factor when two on a side would overlap.
std::array<double, 8> fittedRadii(const OpRect& rect, std::array<double, 8> r) {
  for (int corner = 0; corner < 4; ++corner) {
    double& rx = r[2 * corner];
    double& ry = r[2 * corner + 1];
    if (!(rx > 0 && ry > 0) || !std::isfinite(rx) || !std::isfinite(ry)) rx = ry = 0;
  }
  const double width = rect.right - rect.left, height = rect.bottom - rect.top;
  double scale = 1;
  const auto limit = [&](double side, double a, double b) {
    if (a + b > side && a + b > 0) scale = std::min(scale, side / (a + b));
  };
  limit(width, r[0], r[2]);   // top: upper-left, upper-right
  limit(height, r[3], r[5]);  // right: upper-right, lower-right
  limit(width, r[4], r[6]);   // bottom: lower-right, lower-left
  limit(height, r[7], r[1]);  // left: lower-left, upper-left
  if (scale < 1)
    for (double& v : r) v *= scale;
  return r;
}

// Whether a list handle's filter keeps finite numbers once the transform scales and turns them, as the layer
// uses them.
bool finiteUnder(const DisplayFilter& f, const Matrix44& m) {
  const double sx = std::hypot(m[0], m[1]), sy = std::hypot(m[4], m[5]);
  switch (f.kind) {
    case DisplayFilter::Blur: return std::isfinite(f.sigmaX * sx) && std::isfinite(f.sigmaY * sy);
    case DisplayFilter::DropShadow:
      return std::isfinite(f.sigmaX * sx) && std::isfinite(f.sigmaY * sy) && std::isfinite(m[0] * f.dx + m[4] * f.dy) &&
             std::isfinite(m[1] * f.dx + m[5] * f.dy);
    default: return true;
  }
}

// How far a gradient's points and radii reach, and their differences.
double gradientReach(std::initializer_list<double> values) {
  double reach = 0;
  for (double a : values)
    for (double b : values) reach = std::max({reach, std::abs(a), std::abs(a - b)});
  return reach;
}

// The most dashes one stroke may have.
constexpr double kMaxDashes = 1e6;

// The length of the current path in user space, curves flattened.
double flatLength(cairo_t* cr) {
  cairo_path_t* flat = cairo_copy_path_flat(cr);
  double length = 0, x = 0, y = 0, startX = 0, startY = 0;
  for (int i = 0; i < flat->num_data; i += flat->data[i].header.length) {
    const cairo_path_data_t* d = &flat->data[i];
    switch (d->header.type) {
      case CAIRO_PATH_MOVE_TO:
        x = startX = d[1].point.x;
        y = startY = d[1].point.y;
        break;
      case CAIRO_PATH_LINE_TO:
        length += std::hypot(d[1].point.x - x, d[1].point.y - y);
        x = d[1].point.x;
        y = d[1].point.y;
        break;
      case CAIRO_PATH_CLOSE_PATH:
        length += std::hypot(startX - x, startY - y);
        x = startX;
        y = startY;
        break;
      default: break;
    }
  }
  cairo_path_destroy(flat);
  return length;
}

// The rounded rect as a closed path, clockwise from the top edge.
void roundedRectPath(cairo_t* cr, const OpRect& rect, const std::array<double, 8>& given) {
  const std::array<double, 8> r = fittedRadii(rect, given);
  // A quarter ellipse through cubics; kappa places the controls.
  constexpr double k = 0.5522847498307936;
  const double l = rect.left, t = rect.top, rt = rect.right, b = rect.bottom;
  cairo_move_to(cr, l + r[0], t);
  cairo_line_to(cr, rt - r[2], t);
  cairo_curve_to(cr, rt - r[2] + k * r[2], t, rt, t + r[3] - k * r[3], rt, t + r[3]);
  cairo_line_to(cr, rt, b - r[5]);
  cairo_curve_to(cr, rt, b - r[5] + k * r[5], rt - r[4] + k * r[4], b, rt - r[4], b);
  cairo_line_to(cr, l + r[6], b);
  cairo_curve_to(cr, l + r[6] - k * r[6], b, l, b - r[7] + k * r[7], l, b - r[7]);
  cairo_line_to(cr, l, t + r[1]);
  cairo_curve_to(cr, l, t + r[1] - k * r[1], l + r[0] - k * r[0], t, l + r[0], t);
  cairo_close_path(cr);
}

bool finiteRadii(const std::array<double, 8>& r) {
  return std::all_of(r.begin(), r.end(), [](double v) { return std::isfinite(v); });
}

// The pixels of an ARGB32 surface whose pixel (0, 0) sits at area's top left, as a filter image over area.
FilterImage toFilterImage(cairo_surface_t* surface, const IRect& area) {
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  FilterImage image(area);
  for (std::int64_t y = 0; y < area.height(); ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(stride) * std::size_t(y));
    Rgba8* out = image.row(area.top + y) + area.left;
    for (std::int64_t x = 0; x < area.width(); ++x) {
      const std::uint32_t p = row[x];
      out[x] = {std::uint8_t(p >> 16), std::uint8_t(p >> 8), std::uint8_t(p), std::uint8_t(p >> 24)};
    }
  }
  return image;
}

// A filter image's pixels over area into an ARGB32 surface of area's size; transparent outside the image.
void fromFilterImage(const FilterImage& image, cairo_surface_t* surface, const IRect& area) {
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (std::int64_t y = 0; y < area.height(); ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + std::size_t(stride) * std::size_t(y));
    for (std::int64_t x = 0; x < area.width(); ++x) {
      const Rgba8 p = image.at(area.left + x, area.top + y);
      row[x] = std::uint32_t(p.a) << 24 | std::uint32_t(p.r) << 16 | std::uint32_t(p.g) << 8 | p.b;
    }
  }
  cairo_surface_mark_dirty(surface);
}

// The graph with every read of its source going through a clamp to area, so that a filter reaching past the
// layer it filters finds the layer's edge pixels repeated rather than transparency. Shared nodes stay shared.
ImageFilterRef readSourceClamped(const ImageFilterRef& node, const ImageFilterRef& clamped,
                                 std::vector<std::pair<const ImageFilter*, ImageFilterRef>>& copied) {
  if (!node) return clamped;
  for (const auto& [original, copy] : copied)
    if (original == node.get()) return copy;
  auto copy = std::make_shared<ImageFilter>(*node);
  for (ImageFilterRef& input : copy->inputs) input = readSourceClamped(input, clamped, copied);
  copied.emplace_back(node.get(), copy);
  return copy;
}

// How a shape is covered: its blend mode, anti-aliasing, fill or stroke with the stroke's geometry, and a
// function that sets the source on a context under that context's current matrix.
struct Brush {
  std::uint32_t mode = 3;
  bool antiAlias = true;
  bool stroke = false;
  double width = 0;
  cairo_line_cap_t cap = CAIRO_LINE_CAP_BUTT;
  cairo_line_join_t join = CAIRO_LINE_JOIN_MITER;
  double miter = 4;
  std::vector<double> dashes;
  double dashOffset = 0;
  bool deviceStroke = false;
  std::function<void(cairo_t*)> source;
};

Brush brushOf(const OpPaint& paint) {
  Brush brush;
  brush.mode = paint.mode;
  brush.antiAlias = paint.antiAlias;
  brush.stroke = paint.stroke;
  brush.width = paint.width;
  brush.source = [r = paint.r, g = paint.g, b = paint.b, a = paint.a](cairo_t* cr) { cairo_set_source_rgba(cr, r, g, b, a); };
  return brush;
}

// A gradient's colours (unpremultiplied) at their positions, as written: neither sorted nor checked.
struct GradientStops {
  std::vector<std::array<double, 4>> colors;
  std::vector<double> positions;
};

// The most stops a gradient is drawn with. The drawing library inserts each stop by a walk over those before
// it and its pixels step through them, so its cost grows with their square; past this many, stops closer than
// a 1,024th of the gradient apart are thinned to the first and last of each such span, which no gradient of
// fewer than a thousand pixels shows.
constexpr std::size_t kMostGradientStops = 1024;

// The stops in order of position (positions clamped to 0..1 as the library clamps them, ties kept in their
// written order), thinned when there are more than kMostGradientStops; fewer are left as written. The stops
// are read where the op or the style holds them, through positionAt(i) and colourAt(i): one pass over the
// positions sorts them into their spans, so thinning a million costs about a million steps and no copy of
// them. The pass charges meter, and gives up with no stops once the time is up.
template <class PositionAt, class ColourAt>
GradientStops boundedStops(std::size_t n, const PositionAt& positionAt, const ColourAt& colourAt, CostMeter& meter) {
  GradientStops kept;
  const auto keep = [&](std::size_t i, double position) {
    kept.colors.push_back(colourAt(i));
    kept.positions.push_back(position);
  };
  if (n <= kMostGradientStops) {
    if (meter.charge(n * 8)) return {};
    for (std::size_t i = 0; i < n; ++i) keep(i, positionAt(i));
    return kept;
  }
  const auto clamped = [&](std::size_t i) {
    const double p = positionAt(i);
    return std::isfinite(p) ? std::clamp(p, 0.0, 1.0) : 0.0;
  };
  constexpr std::size_t kNone = SIZE_MAX;
  struct Span {
    std::size_t first = kNone, last = kNone;
    double low = 0, high = 0;  // the positions of first and last
  };
  // The first and last stop in position order of each span; 1.0 has a span of its own.
  std::vector<Span> spans(kMostGradientStops + 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (meter.charge(4)) return {};
    const double p = clamped(i);
    Span& span = spans[std::size_t(p * double(kMostGradientStops))];
    if (span.first == kNone || p < span.low) span.first = i, span.low = p;
    if (span.last == kNone || p >= span.high) span.last = i, span.high = p;
  }
  for (const Span& span : spans) {
    if (span.first == kNone) continue;
    keep(span.first, span.low);
    if (span.last != span.first) keep(span.last, span.high);
  }
  return kept;
}

// The stop colour at t, premultiplied: the first colour before the first position, the last after the last,
// and between two neighbouring positions the mix of their colours (the first such pair that holds t).
std::uint32_t colourAt(const GradientStops& stops, double t, bool sorted) {
  const std::size_t n = stops.colors.size();
  std::array<double, 4> c = stops.colors[n - 1];
  const auto mix = [&](std::size_t i) {
    const double a = stops.positions[i], b = stops.positions[i + 1];
    const double f = b > a ? (t - a) / (b - a) : 1.0;
    for (int k = 0; k < 4; ++k) c[k] = stops.colors[i][k] + (stops.colors[i + 1][k] - stops.colors[i][k]) * f;
  };
  if (!(t > stops.positions[0])) {
    c = stops.colors[0];
  } else if (sorted) {
    // The first position at or past t closes the first pair that holds it.
    const auto past = std::lower_bound(stops.positions.begin(), stops.positions.end(), t);
    if (past != stops.positions.end()) mix(std::size_t(past - stops.positions.begin()) - 1);
  } else {
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const double a = stops.positions[i], b = stops.positions[i + 1];
      if (t >= a && t <= b) {
        mix(i);
        break;
      }
    }
  }
  const auto unit = [](double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); };
  const double alpha = unit(c[3]);
  const auto byte = [](double v) { return std::uint32_t(std::lround(v * 255)); };
  return byte(alpha) << 24 | byte(unit(c[0]) * alpha) << 16 | byte(unit(c[1]) * alpha) << 8 | byte(unit(c[2]) * alpha);
}

bool inOrder(const GradientStops& stops) {
  return std::all_of(stops.positions.begin(), stops.positions.end(), [](double p) { return std::isfinite(p); }) &&
         std::is_sorted(stops.positions.begin(), stops.positions.end());
}

// A sweep around (cx, cy) of the gradient's own space, starting at startDegrees and turning clockwise on
// screen, as device pixels of a width × height target: local maps gradient space to user space, user maps
// user space to the device. Colours are scaled by alpha. Transparent when the mapping cannot be inverted.
cairo_surface_t* sweepPixels(const cairo_matrix_t& local, const cairo_matrix_t& user, double cx, double cy,
                             double startDegrees, const GradientStops& stops, int width, int height, double alpha,
                             CostMeter& meter) {
  cairo_surface_t* sweep = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_matrix_t toGradient;
  cairo_matrix_multiply(&toGradient, &local, &user);
  if (cairo_matrix_invert(&toGradient) != CAIRO_STATUS_SUCCESS) return sweep;
  cairo_surface_flush(sweep);
  unsigned char* data = cairo_image_surface_get_data(sweep);
  const int stride = cairo_image_surface_get_stride(sweep);
  const bool sorted = inOrder(stops);
  for (int y = 0; y < height && !meter.charge(std::uint64_t(width) * 8); ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + std::size_t(stride) * y);
    for (int x = 0; x < width; ++x) {
      double gx = x + 0.5, gy = y + 0.5;
      cairo_matrix_transform_point(&toGradient, &gx, &gy);
      double degrees = std::fmod(std::atan2(gy - cy, gx - cx) * 180.0 / M_PI - startDegrees, 360.0);
      if (degrees < 0) degrees += 360.0;
      if (!std::isfinite(degrees)) degrees = 0;
      std::uint32_t pixel = colourAt(stops, degrees / 360.0, sorted);
      if (alpha < 1) {
        std::uint32_t scaled = 0;
        for (int shift = 0; shift < 32; shift += 8)
          scaled |= std::uint32_t(std::lround(((pixel >> shift) & 255) * alpha)) << shift;
        pixel = scaled;
      }
      row[x] = pixel;
    }
  }
  cairo_surface_mark_dirty(sweep);
  return sweep;
}

void addStops(cairo_pattern_t* pattern, const GradientStops& stops) {
  for (std::size_t i = 0; i < stops.colors.size(); ++i) {
    const auto& c = stops.colors[i];
    cairo_pattern_add_color_stop_rgba(pattern, std::isfinite(stops.positions[i]) ? stops.positions[i] : 0.0, c[0], c[1],
                                      c[2], c[3]);
  }
}

// A linear or radial gradient's premultiplied colour at a position, as the drawing library's gradient code
// works it out at each pixel: stops clamped to [0, 1], sorted in written order among equals and held in 16.16
// fixed point, colours in 16 bits; between neighbours the unpremultiplied colour mixed in single precision
// and then premultiplied, the first and last colour past the ends. Stops that share a position (a colour
// that jumps there) make no walker: the library's own gradient draws them.
class GradientWalker {
 public:
  static std::optional<GradientWalker> of(const GradientStops& stops) {
    const std::size_t n = stops.colors.size();
    if (n < 2) return std::nullopt;
    const auto position = [&](std::size_t i) {
      const double p = stops.positions[i];
      return std::isfinite(p) ? std::clamp(p, 0.0, 1.0) : 0.0;
    };
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return position(a) < position(b); });
    GradientWalker walker;
    const auto unit = [](double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); };
    // A 16-bit colour channel, on the scale of 255.
    const auto channel = [&](double v) { return float(std::uint16_t(unit(v) * 65535.0 + 0.5)) * (1.0f / 257.0f); };
    for (std::size_t i : order) {
      const auto& c = stops.colors[i];
      const std::int32_t x = std::int32_t(position(i) * 65536.0);
      if (!walker.stops_.empty() && walker.stops_.back().x == x) return std::nullopt;
      walker.stops_.push_back({x, {channel(c[3]), channel(c[0]), channel(c[1]), channel(c[2])}});
    }
    walker.select(0);
    return walker;
  }

  // A position as the walker reads it: 16.16 fixed point, held to a little past [0, 1] (NaN reads as before it).
  static std::int32_t fixed(double t) { return t > -2 ? (t < 2 ? std::int32_t(t * 65536.0) : 1 << 17) : -(1 << 17); }

  // The premultiplied ARGB colours at n positions, each from fixed().
  void colours(const std::int32_t* xs, std::uint32_t* out, int n) {
    for (int i = 0; i < n;) {
      if (xs[i] < left_ || xs[i] >= right_) select(xs[i]);
      int end = i + 1;
      while (end < n && xs[end] >= left_ && xs[end] < right_) ++end;
      // One pair of stops: a loop the compiler makes wide.
      const float sa = slope_[0], sr = slope_[1], sg = slope_[2], sb = slope_[3];
      const float ba = base_[0], br = base_[1], bg = base_[2], bb = base_[3];
      // Every channel lies in [0, 255] here, give or take rounding.
      const auto level = [](float v) { return std::uint32_t(std::int32_t(v + 0.5f)) & 0xff; };
      for (int k = i; k < end; ++k) {
        const float y = float(xs[k]) * (1.0f / 65536.0f);
        const float alpha = sa * y + ba;
        out[k] = level(alpha) << 24 | level(alpha * (sr * y + br)) << 16 | level(alpha * (sg * y + bg)) << 8 |
                 level(alpha * (sb * y + bb));
      }
      i = end;
    }
  }

 private:
  struct Stop {
    std::int32_t x;
    std::array<float, 4> argb;  // on the scale of 255
  };
  static constexpr std::int32_t kBefore = INT32_MIN, kAfter = INT32_MAX;

  // The pair of stops whose span holds x, the first and last colour reaching out past the ends.
  void select(std::int32_t x) {
    // A search, not a walk: a row may cross thousands of spans, each pixel in one of its own.
    const auto past =
        std::upper_bound(stops_.begin(), stops_.end(), x, [](std::int32_t v, const Stop& s) { return v < s.x; });
    const auto next = std::size_t(past - stops_.begin());
    const bool before = next == 0, after = next == stops_.size();
    const Stop& l = stops_[before ? 0 : next - 1];
    const Stop& r = stops_[after ? next - 1 : next];
    left_ = before ? kBefore : l.x;
    right_ = after ? kAfter : r.x;
    if (before || after) {
      for (int k = 0; k < 4; ++k) {
        slope_[k] = 0;
        base_[k] = k == 0 ? (l.argb[0] + r.argb[0]) / 2.0f : (l.argb[k] + r.argb[k]) / 510.0f;
      }
      return;
    }
    const float lx = float(l.x) * (1.0f / 65536.0f), rx = float(r.x) * (1.0f / 65536.0f);
    const float w = 1.0f / (rx - lx);
    for (int k = 0; k < 4; ++k) {
      const float scale = k == 0 ? 1.0f : 1.0f / 255.0f;
      base_[k] = (l.argb[k] * rx - r.argb[k] * lx) * w * scale;
      slope_[k] = (r.argb[k] - l.argb[k]) * w * scale;
    }
  }

  std::vector<Stop> stops_;
  std::int32_t left_ = 0, right_ = 0;
  std::array<float, 4> slope_{}, base_{};
};

// ---- fills in bands of rows ----

// The drawing library fills a path in one call whose cost is the sum, over the rows it covers, of the edges
// that cross each row (300,000 random segments on 512 rows took 48 seconds), and it cannot be stopped once
// begun. A path past kWholeFillRows of that sum (or kWholeFillEdges edges) is filled in bands of whole device
// rows instead, each with the path cut to its band, so the time limit is looked at between bands. Cut to a
// band, a path keeps its winding number at every point inside it (what lies above or below is pressed onto the
// band's edges, where it crosses no row of the band), so both fill rules and the anti-aliasing of every pixel
// come out as the whole fill's.
constexpr std::uint64_t kBandRows = std::uint64_t{1} << 18;
// Each edge costs the library about this many edge-rows besides its rows (it sorts and steps through every
// edge it is given), so a path of many short edges is cut too: one of more than kWholeFillEdges.
constexpr std::uint64_t kEdgeRows = 8;
constexpr std::size_t kWholeFillEdges = std::size_t{1} << 16;

struct DevicePoint {
  double x, y;
};

// The current path of cr flattened into closed polygons in device space; false when it cannot be read.
struct DevicePolygons {
  std::vector<DevicePoint> points;
  std::vector<std::size_t> starts;  // each polygon's first point; the last entry is points.size()
  std::vector<double> top, bottom;  // each polygon's extent in y (a path's polygons; not those cut to a cell)
};

bool devicePolygons(cairo_t* cr, DevicePolygons& out) {
  cairo_path_t* flat = cairo_copy_path_flat(cr);
  if (flat->status != CAIRO_STATUS_SUCCESS) {
    cairo_path_destroy(flat);
    return false;
  }
  cairo_matrix_t user;
  cairo_get_matrix(cr, &user);
  std::size_t start = 0;
  // Ends the polygon begun at start; one of fewer than two points covers nothing.
  const auto finish = [&] {
    if (out.points.size() - start < 2) {
      out.points.resize(start);
      return;
    }
    double top = INFINITY, bottom = -INFINITY;
    for (std::size_t i = start; i < out.points.size(); ++i)
      top = std::min(top, out.points[i].y), bottom = std::max(bottom, out.points[i].y);
    out.starts.push_back(start);
    out.top.push_back(top);
    out.bottom.push_back(bottom);
    start = out.points.size();
  };
  for (int i = 0; i < flat->num_data; i += flat->data[i].header.length) {
    const cairo_path_data_t* d = &flat->data[i];
    if (d->header.type == CAIRO_PATH_CLOSE_PATH) continue;
    if (d->header.type == CAIRO_PATH_MOVE_TO) finish();
    DevicePoint p{d[1].point.x, d[1].point.y};
    cairo_matrix_transform_point(&user, &p.x, &p.y);
    out.points.push_back(p);
  }
  finish();
  cairo_path_destroy(flat);
  out.starts.push_back(out.points.size());
  return true;
}

// A rectangle of device space.
struct Cell {
  double left, top, right, bottom;
};

// The polygon from..to cut to cell, appended to out (whose starts, if it has any, end with its size). A point
// outside is pressed onto the cell's nearest edge, and a point is put where each segment crosses the line of
// an edge, so that each piece between two of them is pressed whole onto one edge or corner; a run along one
// edge keeps only its ends. Inside the cell the winding number is the polygon's own: what lies outside now
// lies on the cell's edges, which cross no pixel of it.
void cutToCell(const DevicePoint* from, const DevicePoint* to, const Cell& cell, DevicePolygons& out) {
  const std::size_t start = out.points.size();
  if (out.starts.empty()) out.starts.push_back(start);
  std::vector<DevicePoint>& cut = out.points;
  const auto onOneEdge = [&](DevicePoint a, DevicePoint b, DevicePoint c) {
    return (a.x == b.x && b.x == c.x && (a.x == cell.left || a.x == cell.right)) ||
           (a.y == b.y && b.y == c.y && (a.y == cell.top || a.y == cell.bottom));
  };
  const auto add = [&](DevicePoint p) {
    p = {std::clamp(p.x, cell.left, cell.right), std::clamp(p.y, cell.top, cell.bottom)};
    const std::size_t n = cut.size() - start;
    if (n >= 1 && cut.back().x == p.x && cut.back().y == p.y) return;
    if (n >= 2 && onOneEdge(cut[cut.size() - 2], cut.back(), p)) {
      cut.back() = p;
      return;
    }
    cut.push_back(p);
  };
  const std::size_t count = std::size_t(to - from);
  add(from[0]);
  for (std::size_t i = 0; i < count; ++i) {
    const DevicePoint p = from[i], q = from[(i + 1) % count];
    // Where the segment crosses each edge's line, in the order it meets them.
    std::pair<double, DevicePoint> crossings[4];
    int found = 0;
    const auto crossX = [&](double x) {
      if ((p.x < x) == (q.x < x) || p.x == q.x) return;
      const double t = (x - p.x) / (q.x - p.x);
      crossings[found++] = {t, {x, p.y + (q.y - p.y) * t}};
    };
    const auto crossY = [&](double y) {
      if ((p.y < y) == (q.y < y) || p.y == q.y) return;
      const double t = (y - p.y) / (q.y - p.y);
      crossings[found++] = {t, {p.x + (q.x - p.x) * t, y}};
    };
    crossX(cell.left), crossX(cell.right), crossY(cell.top), crossY(cell.bottom);
    std::sort(crossings, crossings + found, [](const auto& a, const auto& b) { return a.first < b.first; });
    for (int k = 0; k < found; ++k) add(crossings[k].second);
    add(q);
  }
  const std::size_t n = cut.size() - start;
  if (n >= 3 && onOneEdge(cut[cut.size() - 2], cut.back(), cut[start])) cut.pop_back();
  if (cut.size() - start < 3) {
    cut.resize(start);
    return;
  }
  out.starts.push_back(cut.size());
}

// Appends the polygons to cr's path (in cr's user space, which the caller made device space).
void appendPolygons(cairo_t* cr, const DevicePolygons& polygons) {
  for (std::size_t k = 0; k + 1 < polygons.starts.size(); ++k) {
    const std::size_t from = polygons.starts[k], to = polygons.starts[k + 1];
    cairo_move_to(cr, polygons.points[from].x, polygons.points[from].y);
    for (std::size_t i = from + 1; i < to; ++i) cairo_line_to(cr, polygons.points[i].x, polygons.points[i].y);
    cairo_close_path(cr);
  }
}

// A large fill's polygons and how many of their edges cross each row of the rows it may touch.
struct FillPlan {
  DevicePolygons polygons;
  std::int64_t firstRow = 0, rows = 0;  // device rows firstRow .. firstRow + rows
  double left = 0, columns = 0;         // device columns
  std::vector<std::int64_t> crossing;   // +1 where an edge's rows begin, -1 past where they end
  std::vector<std::uint32_t> starting;  // the edges whose rows begin at each row
  std::uint64_t total = 0;              // edges times the rows each crosses
};

// The plan of filling cr's current path over the given device rows and columns; false when the path is
// small enough for one fill of the library's (or cannot be read): at most kWholeFillRows edge-rows and at most
// mostPoints points.
bool planLargeFill(cairo_t* cr, std::int64_t firstRow, std::int64_t rows, double left, double columns, FillPlan& plan,
                   CostMeter& meter, std::size_t mostPoints = SIZE_MAX) {
  if (rows <= 0 || columns <= 0) return false;
  {
    cairo_path_t* path = cairo_copy_path(cr);
    const bool small = path->status != CAIRO_STATUS_SUCCESS || path->num_data < 256;
    cairo_path_destroy(path);
    if (small) return false;
  }
  if (!devicePolygons(cr, plan.polygons)) return false;
  meter.charge(plan.polygons.points.size());
  plan.firstRow = firstRow, plan.rows = rows, plan.left = left, plan.columns = columns;
  plan.crossing.assign(std::size_t(rows) + 1, 0);
  plan.starting.assign(std::size_t(rows) + 1, 0);
  const auto rowOf = [&](double y) { return std::clamp<double>(std::floor(y) - double(firstRow), 0, double(rows)); };
  const DevicePolygons& polygons = plan.polygons;
  for (std::size_t k = 0; k + 1 < polygons.starts.size(); ++k) {
    const std::size_t from = polygons.starts[k], count = polygons.starts[k + 1] - from;
    for (std::size_t i = 0; i < count; ++i) {
      const DevicePoint p = polygons.points[from + i], q = polygons.points[from + (i + 1) % count];
      if (!std::isfinite(p.y) || !std::isfinite(q.y)) continue;
      const auto a = std::size_t(rowOf(std::min(p.y, q.y)));
      const std::size_t end = std::min(std::size_t(rowOf(std::max(p.y, q.y)) + 1), std::size_t(rows));
      if (end <= a) continue;
      ++plan.crossing[a];
      --plan.crossing[end];
      ++plan.starting[a];
      plan.total += end - a;
    }
  }
  return plan.total > kWholeFillRows || plan.polygons.points.size() > mostPoints ||
         plan.polygons.points.size() > kWholeFillEdges;
}

// Fills polygons, cut to cell already, into cr, and charges meter for it; false once the meter says the time
// is up. The library's cost for one fill grows faster than its edges where many of them cross one row (a row
// of 150,000 took about a second), so a cell of more than kCellEdges points is halved across its columns, again
// and again, each half filled with the polygons cut to it.
constexpr std::size_t kCellEdges = std::size_t{1} << 14;

bool fillCell(cairo_t* cr, const DevicePolygons& polygons, const Cell& cell, CostMeter& meter) {
  const double middle = std::floor((cell.left + cell.right) / 2);
  if (polygons.points.size() > kCellEdges && middle > cell.left && middle < cell.right) {
    const Cell halves[] = {{cell.left, cell.top, middle, cell.bottom}, {middle, cell.top, cell.right, cell.bottom}};
    DevicePolygons parts[2];
    for (int h = 0; h < 2; ++h)
      for (std::size_t k = 0; k + 1 < polygons.starts.size(); ++k)
        cutToCell(polygons.points.data() + polygons.starts[k], polygons.points.data() + polygons.starts[k + 1], halves[h],
                  parts[h]);
    if (meter.charge(2 * polygons.points.size())) return false;
    // Halves that hold half as many points again as the whole are edges that cross it from side to side,
    // which halving only cuts into more points: such a cell is filled whole.
    if (parts[0].points.size() + parts[1].points.size() < polygons.points.size() * 3 / 2)
      return fillCell(cr, parts[0], halves[0], meter) && fillCell(cr, parts[1], halves[1], meter);
  }
  // The cell's own pixels only, so that an operator that clears outside the shape clears no other cell.
  cairo_save(cr);
  cairo_new_path(cr);
  cairo_rectangle(cr, cell.left, cell.top, cell.right - cell.left, cell.bottom - cell.top);
  cairo_clip(cr);
  appendPolygons(cr, polygons);
  cairo_fill(cr);
  cairo_restore(cr);
  return !meter.charge(kEdgeRows * polygons.points.size());
}

// Fills the plan's polygons into cr (its source, operator, fill rule and anti-aliasing) band by band, charging
// each band to meter and giving up when the meter says so; only the bands that reach device rows fromRow to
// toRow are filled. cr's path is used and left empty.
void fillPlanned(cairo_t* cr, const FillPlan& plan, CostMeter& meter, std::int64_t fromRow = INT64_MIN,
                 std::int64_t toRow = INT64_MAX) {
  cairo_save(cr);
  cairo_identity_matrix(cr);
  DevicePolygons band;
  std::int64_t active = 0;
  const DevicePolygons& polygons = plan.polygons;
  for (std::int64_t row = 0; row < plan.rows;) {
    // Rows until the band's edge-rows would pass kBandRows; at least one.
    const std::int64_t bandStart = row;
    std::uint64_t edgeRows = 0;
    while (row < plan.rows) {
      const std::int64_t next = active + plan.crossing[std::size_t(row)];
      const std::uint64_t cost = std::uint64_t(std::max<std::int64_t>(next, 0)) + kEdgeRows * plan.starting[std::size_t(row)];
      if (row > bandStart && edgeRows + cost > kBandRows) break;
      active = next;
      edgeRows += cost;
      ++row;
    }
    if (edgeRows == 0 || plan.firstRow + row <= fromRow || plan.firstRow + bandStart >= toRow) continue;
    const Cell cell{plan.left, double(plan.firstRow + bandStart), plan.left + plan.columns, double(plan.firstRow + row)};
    std::uint64_t visited = 0;
    band.points.clear(), band.starts.clear();
    for (std::size_t k = 0; k + 1 < polygons.starts.size(); ++k) {
      if (!(polygons.bottom[k] > cell.top) || !(polygons.top[k] < cell.bottom)) continue;
      const std::size_t from = polygons.starts[k], to = polygons.starts[k + 1];
      visited += to - from;
      cutToCell(polygons.points.data() + from, polygons.points.data() + to, cell, band);
    }
    if (meter.charge(edgeRows + visited) || !fillCell(cr, band, cell, meter)) break;
  }
  cairo_restore(cr);
  cairo_new_path(cr);
}

// Fills cr's current path in bands when it is large (see kWholeFillRows); the path is left as it was. False
// when the path is small enough for one fill, which is left to the caller. targetRows: the rows of the whole
// target when cr draws on a band of it (0 when on the whole), which is then cut where the whole target is
// (each cut may move a level or so of the pixels beside it) and filled where it reaches the band's rows.
bool fillInBands(cairo_t* cr, CostMeter& meter, int targetRows) {
  cairo_surface_t* surface = cairo_get_group_target(cr);
  double offsetX = 0, offsetY = 0;
  cairo_surface_get_device_offset(surface, &offsetX, &offsetY);
  const std::int64_t top = std::int64_t(-offsetY), rows = cairo_image_surface_get_height(surface);
  FillPlan plan;
  if (!planLargeFill(cr, targetRows > 0 ? 0 : top, targetRows > 0 ? targetRows : rows, -offsetX,
                     cairo_image_surface_get_width(surface), plan, meter))
    return false;
  cairo_path_t* path = cairo_copy_path(cr);
  fillPlanned(cr, plan, meter, top, top + rows);
  cairo_append_path(cr, path);
  cairo_path_destroy(path);
  return true;
}

class OpPlayer {
 public:
  OpPlayer(const DisplayList& list, DisplayResources& resources, cairo_surface_t* target)
      : strings_(list.strings), handles_(list.handles), resources_(resources), target_(target), cr_(cairo_create(target)),
        meter_(resources.stopped) {
    applyMatrix();
  }
  ~OpPlayer() {
    // A list always closes what it opens; this only guards the context's own stack.
    while (!stack_.empty()) restore();
    cairo_destroy(cr_);
  }
  OpPlayer(const OpPlayer&) = delete;
  OpPlayer& operator=(const OpPlayer&) = delete;

  // Plays one op. An op that leaves the context in an error state is reported as left out, and the context is
  // made again with the transform, clips and layers of the ops before it: cairo never leaves an error state.
  void play(DisplayOp op, std::span<const float> args);
  // The meter every loop of the replay charges; its answer ends the list.
  CostMeter& meter() { return meter_; }

 private:
  void playOp(DisplayOp op, OpReader& in);

  // One clip as it was made: the path in the user space of its matrix, its fill rule and anti-aliasing; or,
  // for a path too large for the library to clip by at every op, its coverage in target pixels, which the ops
  // drawn under it are laid through instead (see withClipMasks).
  struct ClipRecord {
    std::shared_ptr<cairo_path_t> path;
    cairo_matrix_t matrix;
    cairo_fill_rule_t rule;
    cairo_antialias_t antialias;
    std::shared_ptr<cairo_surface_t> mask = nullptr;
  };

  // A layer's filter: a list handle's (its numbers follow the transform) or a compiled description's.
  struct LayerFilter {
    const DisplayFilter* handle;
    ImageFilterRef compiled;
  };

  struct Level {
    Matrix44 matrix;
    bool layer = false;
    double alpha = 1;
    std::uint32_t mode = 3;
    LayerFilter filter;
    // A layer's surface, held (one reference) so that a context made again can carry on with what it holds.
    cairo_surface_t* group = nullptr;
    // The clips made since this level began.
    std::vector<ClipRecord> clips;
  };

  void save(bool layer = false, double alpha = 1, std::uint32_t mode = 3, LayerFilter filter = {}) {
    stack_.push_back({matrix_, layer, alpha, mode, std::move(filter), nullptr, {}});
    if (layer) {
      cairo_push_group(cr_);
      stack_.back().group = cairo_surface_reference(cairo_get_group_target(cr_));
    } else {
      cairo_save(cr_);
    }
  }

  void restore() {
    if (stack_.empty()) return;
    Level level = std::move(stack_.back());
    stack_.pop_back();
    if (level.group) cairo_surface_destroy(level.group);
    if (!level.layer) {
      cairo_restore(cr_);
    } else {
      cairo_pattern_t* group = cairo_pop_group(cr_);
      cairo_save(cr_);
      cairo_identity_matrix(cr_);
      // The group was made in device space while the user matrix was the level's own.
      cairo_matrix_t identity;
      cairo_matrix_init_identity(&identity);
      cairo_pattern_set_matrix(group, &identity);
      const ImageFilterRef filter = layerFilter(level);
      cairo_surface_t* groupSurface = nullptr;
      if (filter && cairo_pattern_get_surface(group, &groupSurface) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_t* filtered = filteredSurface(groupSurface, filter);
        cairo_pattern_destroy(group);
        group = cairo_pattern_create_for_surface(filtered);
        cairo_surface_destroy(filtered);
      }
      withClipMasks(stack_.size(), [&] { compositeLayer(group, level.alpha, level.mode); });
      cairo_restore(cr_);
      cairo_pattern_destroy(group);
    }
    matrix_ = level.matrix;
    applyMatrix();
  }

  // The level's filter with a handle's numbers scaled by the level's transform; null for none.
  ImageFilterRef layerFilter(const Level& level) const {
    if (level.filter.compiled) return level.filter.compiled;
    const DisplayFilter* f = level.filter.handle;
    if (!f) return nullptr;
    const Matrix44& m = level.matrix;
    const float sx = float(std::hypot(m[0], m[1])), sy = float(std::hypot(m[4], m[5]));
    switch (f->kind) {
      case DisplayFilter::Blur:
        return ImageFilters::Blur(f->sigmaX * sx, f->sigmaY * sy, TileMode::Decal, nullptr);
      case DisplayFilter::DropShadow: {
        // The offset through the transform's linear part; the colour in 8 bits.
        const float dx = float(m[0] * f->dx + m[4] * f->dy), dy = float(m[1] * f->dx + m[5] * f->dy);
        Color4f colour;
        for (std::size_t i = 0; i < 4; ++i)
          colour[i] = std::round(std::clamp(std::isnan(f->color[i]) ? 0.0f : f->color[i], 0.0f, 1.0f) * 255) / 255;
        return ImageFilters::DropShadow(dx, dy, f->sigmaX * sx, f->sigmaY * sy, colour, nullptr);
      }
      case DisplayFilter::ColorMatrix: return ImageFilters::ColorFilter(ColorFilter::Matrix(f->matrix), nullptr);
      default: return nullptr;
    }
  }

  // The surface drawing goes to now (the target, or the innermost layer) and where it sits in the target.
  struct Current {
    cairo_surface_t* surface;
    double offsetX, offsetY;  // cairo's device offset: minus the surface's origin in target pixels
    int width, height;
  };
  Current current() const {
    Current c{cairo_get_group_target(cr_), 0, 0, 0, 0};
    cairo_surface_get_device_offset(c.surface, &c.offsetX, &c.offsetY);
    c.width = cairo_image_surface_get_width(c.surface);
    c.height = cairo_image_surface_get_height(c.surface);
    return c;
  }
  static cairo_surface_t* similarTo(const Current& c) {
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, c.width, c.height);
    cairo_surface_set_device_offset(out, c.offsetX, c.offsetY);
    return out;
  }

  void compositeLayer(cairo_pattern_t* group, double alpha, std::uint32_t mode) {
    if (mode == kModulateMode) {
      modulateWith(group, alpha);
      return;
    }
    cairo_set_source(cr_, group);
    cairo_set_operator(cr_, kBlendOperators[mode]);
    cairo_paint_with_alpha(cr_, alpha);
  }

  // Modulate: each premultiplied channel of what is drawn on times the source's, over the whole clip.
  void modulateWith(cairo_pattern_t* source, double alpha) {
    const Current now = current();
    cairo_surface_t* layer = similarTo(now);
    cairo_t* lc = cairo_create(layer);
    cairo_set_source(lc, source);
    cairo_paint_with_alpha(lc, alpha);
    cairo_destroy(lc);
    cairo_surface_t* result = productWithCurrent(layer);
    cairo_surface_destroy(layer);
    cairo_set_source_surface(cr_, result, 0, 0);
    cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr_);
    cairo_surface_destroy(result);
  }

  // A copy of what is drawn on whose every channel is multiplied by the same channel of source, a surface
  // made by similarTo(current()).
  cairo_surface_t* productWithCurrent(cairo_surface_t* source) {
    const Current now = current();
    cairo_surface_flush(now.surface);
    cairo_surface_flush(source);
    cairo_surface_t* out = similarTo(now);
    cairo_surface_flush(out);
    const int stride = cairo_image_surface_get_stride(out);
    const unsigned char* d = cairo_image_surface_get_data(now.surface);
    const unsigned char* s = cairo_image_surface_get_data(source);
    unsigned char* o = cairo_image_surface_get_data(out);
    const int dstride = cairo_image_surface_get_stride(now.surface), sstride = cairo_image_surface_get_stride(source);
    for (int y = 0; y < now.height; ++y)
      for (int x = 0; x < now.width * 4; ++x)
        o[y * stride + x] = static_cast<unsigned char>((d[y * dstride + x] * s[y * sstride + x] + 127) / 255);
    cairo_surface_mark_dirty(out);
    return out;
  }

  // surface (a group or the target) through filter, computed over the surface's own area.
  cairo_surface_t* filteredSurface(cairo_surface_t* surface, const ImageFilterRef& filter) {
    double ox = 0, oy = 0;
    cairo_surface_get_device_offset(surface, &ox, &oy);
    const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
    const IRect area{std::int64_t(-ox), std::int64_t(-oy), std::int64_t(-ox) + w, std::int64_t(-oy) + h};
    const FilterImage result = applyImageFilter(filter, toFilterImage(surface, area), area, nullptr, &meter_);
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_surface_set_device_offset(out, ox, oy);
    fromFilterImage(result, out, area);
    return out;
  }

  int width() const { return cairo_image_surface_get_width(target_); }
  int height() const { return cairo_image_surface_get_height(target_); }

  void saveLayerFilter(OpReader& in);
  void backdropFilter(OpReader& in);
  // Device bounds of a user-space rect under the current transform.
  IRect deviceBounds(double left, double top, double right, double bottom) const;
  FilterImageLookup imageLookup();

  // Sets cairo's matrix from the 2D part of ours; a part that cannot be inverted (or is not finite) draws
  // nothing and clips everything away.
  void applyMatrix() {
    const Matrix44& m = matrix_;
    cairo_matrix_t two;
    cairo_matrix_init(&two, m[0], m[1], m[4], m[5], m[12], m[13]);
    const double det = m[0] * m[5] - m[1] * m[4];
    degenerate_ = !(std::isfinite(det) && det != 0 && std::isfinite(m[12]) && std::isfinite(m[13]) &&
                    std::isfinite(m[0]) && std::isfinite(m[1]) && std::isfinite(m[4]) && std::isfinite(m[5]));
    if (degenerate_) {
      cairo_identity_matrix(cr_);
    } else {
      cairo_set_matrix(cr_, &two);
    }
  }

  void concat(const Matrix44& by) {
    matrix_ = multiply(matrix_, by);
    applyMatrix();
  }

  void clipNothing() {
    cairo_save(cr_);
    cairo_identity_matrix(cr_);
    cairo_new_path(cr_);
    cairo_rectangle(cr_, 0, 0, 0, 0);
    cairo_restore(cr_);
    clipCurrentPath();
  }

  // Clips to the current path and keeps it for a context made again.
  void clipCurrentPath() {
    ClipRecord record{std::shared_ptr<cairo_path_t>(cairo_copy_path(cr_), cairo_path_destroy), {}, cairo_get_fill_rule(cr_),
                      cairo_get_antialias(cr_)};
    cairo_get_matrix(cr_, &record.matrix);
    (stack_.empty() ? baseClips_ : stack_.back().clips).push_back(std::move(record));
    cairo_clip(cr_);
  }

  void applyClips(const std::vector<ClipRecord>& clips) {
    for (const ClipRecord& clip : clips) {
      if (clip.mask) continue;
      cairo_set_matrix(cr_, &clip.matrix);
      cairo_new_path(cr_);
      cairo_append_path(cr_, clip.path.get());
      cairo_set_fill_rule(cr_, clip.rule);
      cairo_set_antialias(cr_, clip.antialias);
      cairo_clip(cr_);
    }
  }

  // A new context on the target with the clips, saves and layers of the stack; each layer starts as what its
  // surface held.
  void rebuild() {
    cairo_destroy(cr_);
    cr_ = cairo_create(target_);
    applyClips(baseClips_);
    for (Level& level : stack_) {
      if (level.layer) {
        cairo_push_group(cr_);
        cairo_surface_t* fresh = cairo_get_group_target(cr_);
        if (cairo_surface_status(level.group) == CAIRO_STATUS_SUCCESS) {
          cairo_identity_matrix(cr_);
          cairo_set_source_surface(cr_, level.group, 0, 0);
          cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
          cairo_paint(cr_);
          cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
        }
        cairo_surface_destroy(level.group);
        level.group = cairo_surface_reference(fresh);
      } else {
        cairo_save(cr_);
      }
      applyClips(level.clips);
    }
    applyMatrix();
  }

  // The path the string at index holds: resolved for a band, or the cache's.
  const Path* pathAt(double index) {
    if (resources_.resolvedPaths) return (*resources_.resolvedPaths)[std::size_t(index)];
    return resources_.paths.get(strings_[std::size_t(index)], &meter_);
  }

  void leaveOut(const std::string& reason) {
    if (resources_.leftOut) resources_.leftOut(op_, reason);
  }

  // Clips to the path the builder makes; the path is built in user space.
  template <typename Build>
  void clipTo(bool antiAlias, cairo_fill_rule_t rule, bool finite, Build&& build) {
    if (degenerate_ || !finite) {
      clipNothing();
      return;
    }
    cairo_new_path(cr_);
    build();
    cairo_set_antialias(cr_, antiAlias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
    cairo_set_fill_rule(cr_, rule);
    if (!clipByMask()) clipCurrentPath();
  }

  // The drawing library clips every op by cutting the op's outline with the clip's path, which costs about
  // the square of a path's segments where they cross (8,000 random segments: minutes and gigabytes for one
  // stroke under them), at every op. A path of more than kMostClipPoints points is filled once, in bands, into
  // a mask of target pixels kept as the clip, and the library clips to the mask's bounds only. False when the
  // path is small enough for the library to clip by.
  static constexpr std::size_t kMostClipPoints = 256;
  bool clipByMask() {
    FillPlan plan;
    if (!planLargeFill(cr_, 0, height(), 0, width(), plan, meter_, kMostClipPoints)) return false;
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (const DevicePoint& p : plan.polygons.points)
      x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
    std::shared_ptr<cairo_surface_t> mask(cairo_image_surface_create(CAIRO_FORMAT_A8, width(), height()),
                                          cairo_surface_destroy);
    cairo_t* mc = cairo_create(mask.get());
    cairo_set_antialias(mc, cairo_get_antialias(cr_));
    cairo_set_fill_rule(mc, cairo_get_fill_rule(cr_));
    cairo_set_source_rgba(mc, 0, 0, 0, 1);
    fillPlanned(mc, plan, meter_);
    const bool made = cairo_status(mc) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(mc);
    cairo_new_path(cr_);
    if (!made) return false;
    cairo_surface_mark_dirty(mask.get());
    ClipRecord record{nullptr, {}, cairo_get_fill_rule(cr_), cairo_get_antialias(cr_), std::move(mask)};
    cairo_get_matrix(cr_, &record.matrix);
    (stack_.empty() ? baseClips_ : stack_.back().clips).push_back(std::move(record));
    // The library's own clip to the mask's whole pixels keeps the copies each op under it makes small.
    cairo_save(cr_);
    cairo_identity_matrix(cr_);
    cairo_new_path(cr_);
    if (x0 <= x1 && y0 <= y1) {
      const double left = std::floor(std::max(x0, 0.0)), top = std::floor(std::max(y0, 0.0));
      cairo_rectangle(cr_, left, top, std::ceil(std::min(x1, double(width()))) - left + 1,
                      std::ceil(std::min(y1, double(height()))) - top + 1);
    }
    cairo_restore(cr_);
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
    clipCurrentPath();
    return true;
  }

  // Runs draw so that what it draws reaches the surface only through the clip masks of the base and of the
  // first `levels` levels of the stack: it draws onto a copy of the surface, which is then laid back through
  // their product (the library's own clips still apply on both ways). Without masks, draw runs as it is.
  template <typename Draw>
  void withClipMasks(std::size_t levels, Draw&& draw) {
    std::vector<cairo_surface_t*> masks;
    const auto gather = [&masks](const std::vector<ClipRecord>& clips) {
      for (const ClipRecord& clip : clips)
        if (clip.mask) masks.push_back(clip.mask.get());
    };
    gather(baseClips_);
    for (std::size_t i = 0; i < levels && i < stack_.size(); ++i) gather(stack_[i].clips);
    if (masks.empty()) {
      draw();
      return;
    }
    std::shared_ptr<cairo_surface_t> product;
    cairo_surface_t* mask = masks.front();
    if (masks.size() > 1) {
      product.reset(cairo_image_surface_create(CAIRO_FORMAT_A8, width(), height()), cairo_surface_destroy);
      cairo_t* pc = cairo_create(product.get());
      cairo_set_source_surface(pc, masks.front(), 0, 0);
      cairo_set_operator(pc, CAIRO_OPERATOR_SOURCE);
      cairo_paint(pc);
      cairo_set_operator(pc, CAIRO_OPERATOR_DEST_IN);
      for (std::size_t i = 1; i < masks.size(); ++i) {
        cairo_set_source_surface(pc, masks[i], 0, 0);
        cairo_paint(pc);
        meter_.charge(std::uint64_t(width()) * std::uint64_t(height()));
      }
      cairo_destroy(pc);
      mask = product.get();
    }
    cairo_surface_t* under = cairo_get_group_target(cr_);
    cairo_push_group(cr_);
    cairo_save(cr_);
    cairo_identity_matrix(cr_);
    cairo_set_source_surface(cr_, under, 0, 0);
    cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr_);
    cairo_restore(cr_);
    draw();
    cairo_pattern_t* drawn = cairo_pop_group(cr_);
    cairo_save(cr_);
    cairo_identity_matrix(cr_);
    cairo_matrix_t identity;
    cairo_matrix_init_identity(&identity);
    cairo_pattern_set_matrix(drawn, &identity);
    cairo_set_source(cr_, drawn);
    cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
    cairo_mask_surface(cr_, mask, 0, 0);
    cairo_restore(cr_);
    cairo_pattern_destroy(drawn);
    meter_.charge(3 * std::uint64_t(width()) * std::uint64_t(height()));
  }

  // Fills or strokes the shape the builder makes; the builder adds it to the context it is given, in user space.
  template <typename Build>
  void draw(const Brush& brush, cairo_fill_rule_t rule, bool finite, Build&& build) {
    if (degenerate_ || !finite) return;
    cairo_save(cr_);
    cairo_set_antialias(cr_, brush.antiAlias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
    cairo_set_fill_rule(cr_, rule);
    cairo_new_path(cr_);
    build(cr_);
    if (brush.stroke && !strokeWithinDeviceRange(brush)) {
      leaveOut(kPastDeviceRange);
      cairo_restore(cr_);
      return;
    }
    if (!unboundedByShape(brush.mode) && outsideBand(brush)) {
      cairo_restore(cr_);
      return;
    }
    if (!unboundedByShape(brush.mode)) {
      brush.source(cr_);
      cairo_set_operator(cr_, kBlendOperators[brush.mode]);
      if (!coverThroughMask(brush, build)) cover(cr_, brush);
    } else {
      // The shape's coverage as a mask, then the blended result laid over the target through it.
      cairo_push_group_with_content(cr_, CAIRO_CONTENT_ALPHA);
      cairo_set_source_rgba(cr_, 0, 0, 0, 1);
      cover(cr_, brush);
      cairo_pattern_t* mask = cairo_pop_group(cr_);
      cairo_surface_t* blended = blendedWithTarget(brush);
      cairo_identity_matrix(cr_);
      cairo_matrix_t identity;
      cairo_matrix_init_identity(&identity);
      cairo_pattern_set_matrix(mask, &identity);
      cairo_set_source_surface(cr_, blended, 0, 0);
      cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
      cairo_mask(cr_, mask);
      cairo_surface_destroy(blended);
      cairo_pattern_destroy(mask);
    }
    cairo_restore(cr_);
  }

  // Whether the current path, filled or stroked with brush, covers no row of the band this replay draws (never
  // when it draws the whole target): every band plays every op, and most lie in other bands.
  bool outsideBand(const Brush& brush) const {
    if (resources_.targetRows == 0) return false;
    double x1, y1, x2, y2;
    cairo_path_extents(cr_, &x1, &y1, &x2, &y2);
    double top = INFINITY, bottom = -INFINITY;
    for (auto [x, y] : {std::pair{x1, y1}, {x2, y1}, {x1, y2}, {x2, y2}}) {
      cairo_user_to_device(cr_, &x, &y);
      top = std::min(top, y), bottom = std::max(bottom, y);
    }
    // Past the library's flattening and anti-aliasing, and a stroke's reach.
    const double pad = 2 + (brush.stroke ? strokeReach(brush) : 0);
    const Current band = current();
    return bottom + pad < -band.offsetY || top - pad > -band.offsetY + band.height;
  }

  // Fills or strokes the current path of cr with its current source. A stroke width of 0 is one device pixel;
  // a stroke in device space measures its width and dashes in target pixels.
  void cover(cairo_t* cr, const Brush& brush) {
    if (!brush.stroke) {
      // Only a band's own rows are cut as the whole target's; a mask or a layer is cut as itself.
      const bool onBand = resources_.targetRows > 0 && cairo_get_group_target(cr) == target_;
      if (!fillInBands(cr, meter_, onBand ? resources_.targetRows : 0)) cairo_fill_preserve(cr);
      return;
    }
    cairo_save(cr);
    if (brush.width == 0 || brush.deviceStroke) cairo_identity_matrix(cr);
    cairo_set_line_width(cr, brush.width == 0 ? 1.0 : brush.width);
    cairo_set_line_cap(cr, brush.cap);
    cairo_set_line_join(cr, brush.join);
    cairo_set_miter_limit(cr, brush.miter);
    if (!brush.dashes.empty()) cairo_set_dash(cr, brush.dashes.data(), int(brush.dashes.size()), brush.dashOffset);
    if (!brush.dashes.empty() || !strokeInPieces(cr)) cairo_stroke_preserve(cr);
    cairo_restore(cr);
  }

  // The drawing library's stroke of one long path grows about as the square of its segments' count (30,000
  // random segments took ten seconds, 100,000 ninety), and it cannot be stopped once begun. A path of many
  // segments is stroked a piece at a time instead, each piece's coverage kept by its maximum with the pieces
  // before it in one mask, which the source is then laid through; the caller's time is checked between
  // pieces. Each piece begins with the last segment of the one before, so the join there is drawn, and the
  // repeated segment adds nothing to the maximum. A dashed path would start its pattern again at every piece,
  // so it stays whole. False when the path is left to the library.
  bool strokeInPieces(cairo_t* cr) {
    constexpr int kPieceSegments = 256;
    cairo_path_t* path = cairo_copy_path(cr);
    // A line segment takes two entries of the path's data: pieces for paths above about 1,024 segments.
    if (path->status != CAIRO_STATUS_SUCCESS || path->num_data < 2 * 4 * kPieceSegments) {
      cairo_path_destroy(path);
      return false;
    }
    cairo_pattern_t* source = cairo_pattern_reference(cairo_get_source(cr));
    const cairo_operator_t op = cairo_get_operator(cr);
    cairo_push_group_with_content(cr, CAIRO_CONTENT_ALPHA);
    cairo_surface_t* coverage = cairo_get_group_target(cr);
    const bool image = cairo_surface_get_type(coverage) == CAIRO_SURFACE_TYPE_IMAGE &&
                       cairo_image_surface_get_format(coverage) == CAIRO_FORMAT_A8;
    const int width = image ? cairo_image_surface_get_width(coverage) : 0;
    const int height = image ? cairo_image_surface_get_height(coverage) : 0;
    cairo_surface_t* piece = cairo_image_surface_create(CAIRO_FORMAT_A8, std::max(width, 1), std::max(height, 1));
    if (!image || cairo_surface_status(piece) != CAIRO_STATUS_SUCCESS ||
        cairo_image_surface_get_stride(piece) != cairo_image_surface_get_stride(coverage)) {
      cairo_surface_destroy(piece);
      cairo_pattern_destroy(cairo_pop_group(cr));
      cairo_pattern_destroy(source);
      cairo_path_destroy(path);
      return false;
    }
    double offsetX = 0, offsetY = 0;
    cairo_surface_get_device_offset(coverage, &offsetX, &offsetY);
    cairo_surface_set_device_offset(piece, offsetX, offsetY);
    cairo_t* pc = cairo_create(piece);
    cairo_matrix_t user;
    cairo_get_matrix(cr, &user);
    cairo_set_matrix(pc, &user);
    cairo_set_line_width(pc, cairo_get_line_width(cr));
    cairo_set_line_cap(pc, cairo_get_line_cap(cr));
    cairo_set_line_join(pc, cairo_get_line_join(cr));
    cairo_set_miter_limit(pc, cairo_get_miter_limit(cr));
    cairo_set_antialias(pc, cairo_get_antialias(cr));
    cairo_set_tolerance(pc, cairo_get_tolerance(cr));
    cairo_set_source_rgba(pc, 0, 0, 0, 1);
    const std::size_t bytes = std::size_t(cairo_image_surface_get_stride(piece)) * std::size_t(height);
    const auto strokePiece = [&] {
      cairo_stroke(pc);
      cairo_surface_flush(piece);
      cairo_surface_flush(coverage);
      unsigned char* into = cairo_image_surface_get_data(coverage);
      unsigned char* from = cairo_image_surface_get_data(piece);
      for (std::size_t i = 0; i < bytes; ++i) into[i] = std::max(into[i], from[i]);
      std::fill(from, from + bytes, 0);
      cairo_surface_mark_dirty(piece);
      cairo_surface_mark_dirty(coverage);
    };
    // The last segment added: where it starts, its kind and its points.
    cairo_path_data_type_t lastKind = CAIRO_PATH_MOVE_TO;
    double from[2] = {0, 0}, points[6] = {0, 0, 0, 0, 0, 0}, current[2] = {0, 0}, start[2] = {0, 0};
    bool startInPiece = true;
    int segments = 0;
    bool stopped = false;
    const auto addSegment = [&](cairo_path_data_type_t kind, const double* at) {
      from[0] = current[0], from[1] = current[1];
      lastKind = kind;
      if (kind == CAIRO_PATH_LINE_TO) {
        cairo_line_to(pc, at[0], at[1]);
        points[0] = current[0] = at[0], points[1] = current[1] = at[1];
      } else {
        cairo_curve_to(pc, at[0], at[1], at[2], at[3], at[4], at[5]);
        std::copy(at, at + 6, points);
        current[0] = at[4], current[1] = at[5];
      }
      if (++segments < kPieceSegments) return;
      strokePiece();
      if (meter_.charge(std::uint64_t(kPieceSegments) * 64)) {
        stopped = true;
        return;
      }
      cairo_move_to(pc, from[0], from[1]);
      if (lastKind == CAIRO_PATH_LINE_TO)
        cairo_line_to(pc, points[0], points[1]);
      else
        cairo_curve_to(pc, points[0], points[1], points[2], points[3], points[4], points[5]);
      startInPiece = false;
      segments = 0;
    };
    for (int i = 0; i < path->num_data && !stopped; i += path->data[i].header.length) {
      const cairo_path_data_t* element = &path->data[i];
      switch (element->header.type) {
        case CAIRO_PATH_MOVE_TO:
          cairo_move_to(pc, element[1].point.x, element[1].point.y);
          current[0] = start[0] = element[1].point.x, current[1] = start[1] = element[1].point.y;
          startInPiece = true;
          break;
        case CAIRO_PATH_LINE_TO: {
          const double at[2] = {element[1].point.x, element[1].point.y};
          addSegment(CAIRO_PATH_LINE_TO, at);
          break;
        }
        case CAIRO_PATH_CURVE_TO: {
          const double at[6] = {element[1].point.x, element[1].point.y, element[2].point.x,
                                element[2].point.y, element[3].point.x, element[3].point.y};
          addSegment(CAIRO_PATH_CURVE_TO, at);
          break;
        }
        case CAIRO_PATH_CLOSE_PATH:
          // A subpath begun in an earlier piece is closed by a segment back to its start.
          if (startInPiece) {
            cairo_close_path(pc);
            current[0] = start[0], current[1] = start[1];
          } else {
            addSegment(CAIRO_PATH_LINE_TO, start);
          }
          break;
      }
    }
    if (!stopped) strokePiece();
    cairo_destroy(pc);
    cairo_surface_destroy(piece);
    cairo_pattern_t* mask = cairo_pop_group(cr);
    cairo_set_source(cr, source);
    cairo_set_operator(cr, op);
    if (!stopped) cairo_mask(cr, mask);
    cairo_pattern_destroy(mask);
    cairo_pattern_destroy(source);
    cairo_new_path(cr);
    cairo_append_path(cr, path);
    cairo_path_destroy(path);
    return true;
  }

  // A translucent colour filled source-over a curved shape, or a gradient or image filled or stroked over a
  // shape with slanted or curved edges: the drawing library composites it row by row, a call into pixman per
  // run of each row, which costs more than the pixels. The shape's coverage drawn once into a mask over its
  // bounds and one composite through it gives the same pixels, but for a linear gradient's colour, which may
  // round one level apart where the library's runs began its steps elsewhere. Only where that holds: no clip,
  // a target already drawn on (on a clear one the library blends by itself); a colour only for fills (a thin
  // stroke's rows are short, and the mask would cost more than the library's solid spans) within the surface.
  // False when the shape is left to cover().
  template <typename Build>
  bool coverThroughMask(const Brush& brush, Build& build) {
    if (brush.mode != 3 || !clipsEmpty()) return false;
    cairo_pattern_t* source = cairo_get_source(cr_);
    const bool colour = cairo_pattern_get_type(source) == CAIRO_PATTERN_TYPE_SOLID;
    if (colour) {
      double r, g, b, a;
      // Opaque colours and clear ones take other paths in the library; they stay with it.
      if (brush.stroke || cairo_pattern_get_rgba(source, &r, &g, &b, &a) != CAIRO_STATUS_SUCCESS ||
          !(a > 0.01 && a < 0.99))
        return false;
    }
    IRect box;
    const PathEdges edges = pathEdges(brush.stroke ? strokeReach(brush) : 0, box);
    if (!edges.bounded || !(brush.stroke ? edges.slanted : edges.curved)) return false;
    const Current now = current();
    const IRect area{std::int64_t(-now.offsetX), std::int64_t(-now.offsetY), std::int64_t(-now.offsetX) + now.width,
                     std::int64_t(-now.offsetY) + now.height};
    // What reaches past the target is cut off there, as the library cuts its outline.
    if (!colour && (box = box.intersect(area)).empty()) return false;
    if (box.left < area.left || box.top < area.top || box.right > area.right || box.bottom > area.bottom) return false;
    if (!drawnOnWithin(now, box)) return false;
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, int(box.width()), int(box.height()));
    if (cairo_surface_status(mask) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(mask);
      return false;
    }
    cairo_surface_set_device_offset(mask, double(-box.left), double(-box.top));
    cairo_t* mc = cairo_create(mask);
    cairo_matrix_t user;
    cairo_get_matrix(cr_, &user);
    cairo_set_matrix(mc, &user);
    cairo_set_antialias(mc, cairo_get_antialias(cr_));
    cairo_set_fill_rule(mc, cairo_get_fill_rule(cr_));
    cairo_set_tolerance(mc, cairo_get_tolerance(cr_));
    build(mc);
    cairo_set_source_rgba(mc, 0, 0, 0, 1);
    cover(mc, brush);
    const bool drawn = cairo_status(mc) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(mc);
    if (drawn) {
      cairo_save(cr_);
      cairo_identity_matrix(cr_);
      cairo_mask_surface(cr_, mask, 0, 0);
      cairo_restore(cr_);
    }
    cairo_surface_destroy(mask);
    return drawn;
  }

  bool clipsEmpty() const {
    return baseClips_.empty() && std::all_of(stack_.begin(), stack_.end(), [](const Level& l) { return l.clips.empty(); });
  }

  struct PathEdges {
    bool bounded = false;  // box is set
    bool curved = false;
    bool slanted = false;  // an edge neither level nor upright in target pixels, or a curve
  };

  // Device bounds (in target pixels) holding all the current path covers, filled or stroked reaching this far
  // from it: the path's own bounds, curves by their extremes. A path of straight edges may be boxes, which the
  // library fills and strokes its own way and the mask would not match: a fill through the mask needs a curve
  // and a stroke a slanted edge.
  PathEdges pathEdges(double reach, IRect& box) const {
    cairo_path_t* path = cairo_copy_path(cr_);
    cairo_matrix_t user;
    cairo_get_matrix(cr_, &user);
    PathEdges edges;
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    const auto add = [&](double x, double y) {
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    };
    double atX = 0, atY = 0, startX = 0, startY = 0;  // the current point and its subpath's start, in device space
    for (int i = 0; path->status == CAIRO_STATUS_SUCCESS && i < path->num_data; i += path->data[i].header.length) {
      const cairo_path_data_t* d = &path->data[i];
      std::array<double, 6> p{};
      for (int k = 1; k < d->header.length && k <= 3; ++k) {
        p[2 * (k - 1)] = d[k].point.x, p[2 * (k - 1) + 1] = d[k].point.y;
        cairo_matrix_transform_point(&user, &p[2 * (k - 1)], &p[2 * (k - 1) + 1]);
      }
      switch (d->header.type) {
        case CAIRO_PATH_MOVE_TO:
          startX = atX = p[0], startY = atY = p[1];
          add(atX, atY);
          break;
        case CAIRO_PATH_LINE_TO:
          if (p[0] != atX && p[1] != atY) edges.slanted = true;
          atX = p[0], atY = p[1];
          add(atX, atY);
          break;
        case CAIRO_PATH_CURVE_TO:
          edges.curved = edges.slanted = true;
          addCubicExtremes(atX, p[0], p[2], p[4], atY, p[1], p[3], p[5], add);
          atX = p[4], atY = p[5];
          break;
        case CAIRO_PATH_CLOSE_PATH:
          if (startX != atX && startY != atY) edges.slanted = true;
          atX = startX, atY = startY;
          break;
      }
    }
    cairo_path_destroy(path);
    // Past the library's flattening and anti-aliasing, and the points' rounding to its fixed point.
    const double pad = 2 + reach;
    if (!(x0 <= x1 && y0 <= y1) || !std::isfinite(x0 - pad) || !std::isfinite(x1 + pad) ||
        !std::isfinite(y0 - pad) || !std::isfinite(y1 + pad))
      return edges;
    box = {std::int64_t(std::floor(x0 - pad)), std::int64_t(std::floor(y0 - pad)), std::int64_t(std::ceil(x1 + pad)),
           std::int64_t(std::ceil(y1 + pad))};
    edges.bounded = box.width() > 0 && box.height() > 0;
    return edges;
  }

  // How far the brush's stroke reaches from its path, in target pixels: half its width under the transform's
  // greatest stretch, as far again as the miter limit at miter joins and by the diagonal at square caps.
  double strokeReach(const Brush& brush) const {
    const double width = brush.width == 0 ? 1.0 : brush.width;
    double stretch = 1;
    if (brush.width != 0 && !brush.deviceStroke) {
      cairo_matrix_t m;
      cairo_get_matrix(cr_, &m);
      // The larger singular value of the 2x2 part.
      const double p = m.xx * m.xx + m.yx * m.yx, q = m.xy * m.xy + m.yy * m.yy, r = m.xx * m.xy + m.yx * m.yy;
      stretch = std::sqrt(0.5 * (p + q) + std::sqrt(0.25 * (p - q) * (p - q) + r * r));
    }
    double factor = 1;
    if (brush.join == CAIRO_LINE_JOIN_MITER) factor = std::max(factor, brush.miter);
    if (brush.cap == CAIRO_LINE_CAP_SQUARE) factor = std::max(factor, M_SQRT2);
    return 0.5 * width * stretch * factor;
  }

  // The cubic's end points and the points where it turns in x or in y.
  template <typename Add>
  static void addCubicExtremes(double x0, double x1, double x2, double x3, double y0, double y1, double y2, double y3,
                               Add& add) {
    const auto at = [](double a, double b, double c, double d, double t) {
      const double u = 1 - t;
      return u * u * u * a + 3 * u * u * t * b + 3 * u * t * t * c + t * t * t * d;
    };
    add(x0, y0);
    add(x3, y3);
    // Roots in (0, 1) of the derivative of each coordinate: a quadratic a t² + b t + c.
    const auto roots = [](double p0, double p1, double p2, double p3, double out[2]) {
      const double a = -p0 + 3 * p1 - 3 * p2 + p3, b = 2 * (p0 - 2 * p1 + p2), c = p1 - p0;
      // The form without cancellation: q = -(b ± √disc) / 2, the roots q / a and c / q.
      int n = 0;
      const double disc = b * b - 4 * a * c;
      if (disc < 0) return n;
      const double q = -0.5 * (b + std::copysign(std::sqrt(disc), b));
      if (a != 0) out[n++] = q / a;
      if (q != 0) out[n++] = c / q;
      return n;
    };
    double ts[4];
    const int nx = roots(x0, x1, x2, x3, ts);
    const int n = nx + roots(y0, y1, y2, y3, ts + nx);
    for (int i = 0; i < n; ++i)
      if (ts[i] > 0 && ts[i] < 1) add(at(x0, x1, x2, x3, ts[i]), at(y0, y1, y2, y3, ts[i]));
  }

  // Whether the surface holds a pixel that is not transparent black among the first pixels of box (target
  // pixels): proof the library does not take it for clear. A region still empty gives up after a few rows'
  // worth rather than reading all of it.
  static bool drawnOnWithin(const Current& now, const IRect& box) {
    constexpr std::int64_t kMostRead = 8192;
    cairo_surface_flush(now.surface);
    const unsigned char* data = cairo_image_surface_get_data(now.surface);
    const int stride = cairo_image_surface_get_stride(now.surface);
    if (!data) return false;
    const std::int64_t dx = std::int64_t(now.offsetX), dy = std::int64_t(now.offsetY);
    std::int64_t read = 0;
    for (std::int64_t y = box.top; y < box.bottom && read < kMostRead; ++y, read += box.width()) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(stride) * std::size_t(y + dy));
      for (std::int64_t x = box.left; x < box.right; ++x)
        if (row[x + dx] != 0) return true;
    }
    return false;
  }

  // The whole target with the brush's source blended onto it by its mode.
  cairo_surface_t* blendedWithTarget(const Brush& brush) {
    cairo_matrix_t user;
    cairo_get_matrix(cr_, &user);
    if (brush.mode == kModulateMode) {
      cairo_surface_t* colour = similarTo(current());
      cairo_t* cc = cairo_create(colour);
      cairo_set_matrix(cc, &user);
      brush.source(cc);
      cairo_set_operator(cc, CAIRO_OPERATOR_SOURCE);
      cairo_paint(cc);
      cairo_destroy(cc);
      cairo_surface_t* out = productWithCurrent(colour);
      cairo_surface_destroy(colour);
      return out;
    }
    const Current now = current();
    cairo_surface_t* out = similarTo(now);
    cairo_t* oc = cairo_create(out);
    cairo_set_source_surface(oc, now.surface, 0, 0);
    cairo_set_operator(oc, CAIRO_OPERATOR_SOURCE);
    cairo_paint(oc);
    cairo_set_matrix(oc, &user);
    brush.source(oc);
    cairo_set_operator(oc, kBlendOperators[brush.mode]);
    cairo_paint(oc);
    cairo_destroy(oc);
    return out;
  }

  void drawStyledPath(OpReader& in);
  void drawImage(OpReader& in);
  void drawCanvas(OpReader& in);
  void drawImagePattern(OpReader& in);
  void drawGradientRect(OpReader& in);
  void drawBoxShadow(OpReader& in);
  std::size_t levelFor(const ImageTexture& image, DisplaySampling sampling, double scaleX, double scaleY) const;
  cairo_pattern_t* imagePattern(const ImageTexture& image, std::size_t level, cairo_matrix_t toImage,
                                DisplaySampling sampling, cairo_extend_t extend) const;
  void drawPixels(const ImageTexture& image, const OpRect& source, const OpRect& destination, DisplaySampling sampling,
                  double alpha);
  cairo_surface_t* cubicPixels(const ImageTexture& image, const cairo_matrix_t& toImage, pixman_repeat_t repeat) const;
  bool paintSampled(const ImageTexture& image, std::size_t level, const cairo_matrix_t& toImage, DisplaySampling sampling,
                    const OpRect& destination, double alpha);
  bool withinPixmanRange(const cairo_matrix_t& toPattern) const;
  bool gradientSamplable(const cairo_matrix_t& toPattern, double reach) const;
  // Whether every point lands within the drawing library's fixed-point range on the target; past it the
  // library fails the whole target, or worse.
  bool withinDeviceRange(std::span<const PathPoint> points) const {
    cairo_matrix_t user;
    cairo_get_matrix(cr_, &user);
    for (PathPoint p : points) {
      cairo_matrix_transform_point(&user, &p.x, &p.y);
      if (!(std::abs(p.x) < kMaxDevice && std::abs(p.y) < kMaxDevice)) return false;
    }
    return true;
  }
  bool withinDeviceRange(std::initializer_list<PathPoint> points) const {
    return withinDeviceRange(std::span<const PathPoint>(points.begin(), points.size()));
  }
  bool withinDeviceRange(const Path& path) const { return withinDeviceRange(std::span<const PathPoint>(path.points())); }
  // Whether a stroke's outline stays within that range about its path: it reaches half the width past it, and
  // further at miter joins and square caps. Past it the library draws nothing, or a part, without a word.
  bool strokeWithinDeviceRange(const Brush& brush) const {
    cairo_matrix_t user;
    cairo_get_matrix(cr_, &user);
    const bool inDevice = brush.width == 0 || brush.deviceStroke;
    const double scale = inDevice ? 1 : std::max(std::hypot(user.xx, user.yx), std::hypot(user.xy, user.yy));
    const double spread = std::max(brush.join == CAIRO_LINE_JOIN_MITER ? brush.miter : 1.0, M_SQRT2);
    const double reach = (brush.width == 0 ? 1.0 : std::abs(brush.width)) / 2 * spread * scale;
    return reach < kMaxDevice / 2;
  }
  // Paints the current path (built in user space) with source at alpha, without anti-aliasing.
  void paintPathWith(cairo_pattern_t* source, double alpha);

  // Fills the current path (built in user space) with pattern, plain source-over without anti-aliasing.
  void fillWithPattern(cairo_pattern_t* pattern) {
    cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
    cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
    cairo_set_source(cr_, pattern);
    cairo_fill(cr_);
  }

  // Fills the current path as fillWithPattern does with a gradient of `stops` stops, its work charged first and
  // not begun once the time is up: the library's gradient code looks for a pixel's stops by a walk from the
  // first wherever the colour leaves a pair of them, and its fill cannot be stopped.
  void fillWithGradient(cairo_pattern_t* pattern, std::size_t stops) {
    double x1, y1, x2, y2;
    cairo_save(cr_);
    cairo_identity_matrix(cr_);
    cairo_path_extents(cr_, &x1, &y1, &x2, &y2);
    cairo_restore(cr_);
    const auto within = [](double v, int most) { return v > 0 ? (v < most ? int(v) : most) : 0; };
    const std::uint64_t wide = std::uint64_t(within(std::ceil(x2), width()) - within(std::floor(x1), width()));
    const std::uint64_t tall = std::uint64_t(within(std::ceil(y2), height()) - within(std::floor(y1), height()));
    // A pixel's work: its composite, and a sixteenth of a step for each stop it may walk past.
    if (!meter_.charge(wide * tall * (1 + stops / 16))) fillWithPattern(pattern);
  }

  // Fills the current path (built in user space) as fillWithPattern would with a linear gradient from (x, y)
  // along (dx, dy), or a radial one about (x, y) of radius dx, padded, at each device pixel centre the path's
  // device bounds and the clip share; the library's own gradient code works out the general cone of two
  // circles at every pixel and composites it through its slowest path.
  void fillWithWalker(GradientWalker& walker, bool linear, double x, double y, double dx, double dy) {
    cairo_matrix_t toUser;
    cairo_get_matrix(cr_, &toUser);
    if (cairo_matrix_invert(&toUser) != CAIRO_STATUS_SUCCESS) return;
    double x1, y1, x2, y2, cx1, cy1, cx2, cy2;
    cairo_save(cr_);
    cairo_identity_matrix(cr_);
    cairo_path_extents(cr_, &x1, &y1, &x2, &y2);
    cairo_clip_extents(cr_, &cx1, &cy1, &cx2, &cy2);
    cairo_restore(cr_);
    // Held to the target before they become whole numbers: a rect may reach far past it.
    const auto within = [](double v, int most) { return v > 0 ? (v < most ? int(v) : most) : 0; };
    const int left = within(std::floor(std::max(x1, cx1)), width()), top = within(std::floor(std::max(y1, cy1)), height());
    const int right = within(std::ceil(std::min(x2, cx2)), width()), bottom = within(std::ceil(std::min(y2, cy2)), height());
    if (right <= left || bottom <= top) return;
    const int w = right - left, h = bottom - top;
    gradientPixels_.resize(std::size_t(w) * std::size_t(h));
    // Position along the gradient per device pixel: linear in x and y for a linear gradient, the user-space
    // point for a radial one.
    const double scale = linear ? 1 / (dx * dx + dy * dy) : 1 / dx;
    gradientPositions_.resize(std::size_t(w));
    std::int32_t* xs = gradientPositions_.data();
    for (int row = 0; row < h; ++row) {
      if (meter_.charge(std::uint64_t(w))) return;
      double ux = left + 0.5, uy = top + row + 0.5;
      cairo_matrix_transform_point(&toUser, &ux, &uy);
      ux -= x;
      uy -= y;
      if (linear) {
        const double t = (ux * dx + uy * dy) * scale, step = (toUser.xx * dx + toUser.yx * dy) * scale;
        for (int i = 0; i < w; ++i) xs[i] = GradientWalker::fixed(t + step * i);
      } else {
        for (int i = 0; i < w; ++i) {
          const double px = ux + toUser.xx * i, py = uy + toUser.yx * i;
          xs[i] = GradientWalker::fixed(std::sqrt(px * px + py * py) * scale);
        }
      }
      walker.colours(xs, gradientPixels_.data() + std::size_t(row) * std::size_t(w), w);
    }
    cairo_surface_t* pixels = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(gradientPixels_.data()), CAIRO_FORMAT_ARGB32, w, h, w * 4);
    cairo_save(cr_);
    cairo_identity_matrix(cr_);
    cairo_set_source_surface(cr_, pixels, left, top);
    cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_NEAREST);
    cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
    cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
    cairo_fill(cr_);
    cairo_restore(cr_);
    cairo_surface_finish(pixels);
    cairo_surface_destroy(pixels);
  }

  // A sweep around the user-space centre, starting at startDegrees and turning clockwise on screen, as
  // pixels over the device bounds of the current path; the path is filled with them. local maps the
  // gradient's own space into user space.
  void fillWithSweep(double cx, double cy, double startDegrees, const GradientStops& stops, const cairo_matrix_t& local) {
    double x1, y1, x2, y2;
    cairo_save(cr_);
    cairo_identity_matrix(cr_);
    cairo_path_extents(cr_, &x1, &y1, &x2, &y2);
    cairo_restore(cr_);
    const int left = std::max(0, int(std::floor(x1))), top = std::max(0, int(std::floor(y1)));
    const int right = std::min(width(), int(std::ceil(x2))), bottom = std::min(height(), int(std::ceil(y2)));
    if (right <= left || bottom <= top) return;
    // Device pixel centres back to the gradient's space.
    cairo_matrix_t toGradient;
    cairo_get_matrix(cr_, &toGradient);
    cairo_matrix_multiply(&toGradient, &local, &toGradient);
    if (cairo_matrix_invert(&toGradient) != CAIRO_STATUS_SUCCESS) return;
    cairo_surface_t* sweep = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, right - left, bottom - top);
    cairo_surface_flush(sweep);
    unsigned char* data = cairo_image_surface_get_data(sweep);
    const int stride = cairo_image_surface_get_stride(sweep);
    const bool sorted = inOrder(stops);
    for (int y = top; y < bottom && !meter_.charge(std::uint64_t(right - left) * 8); ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(data + std::size_t(stride) * (y - top));
      for (int x = left; x < right; ++x) {
        double gx = x + 0.5, gy = y + 0.5;
        cairo_matrix_transform_point(&toGradient, &gx, &gy);
        double degrees = std::atan2(gy - cy, gx - cx) * 180.0 / M_PI - startDegrees;
        degrees = std::fmod(degrees, 360.0);
        if (degrees < 0) degrees += 360.0;
        row[x - left] = colourAt(stops, degrees / 360.0, sorted);
      }
    }
    cairo_surface_mark_dirty(sweep);
    cairo_save(cr_);
    cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
    cairo_clip(cr_);
    cairo_identity_matrix(cr_);
    cairo_set_source_surface(cr_, sweep, left, top);
    cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
    cairo_paint(cr_);
    cairo_restore(cr_);
    cairo_surface_destroy(sweep);
  }
  void drawParagraph(OpReader& in);

  std::span<const std::string> strings_;
  std::span<const DisplayHandle> handles_;
  DisplayResources& resources_;
  cairo_surface_t* target_;
  cairo_t* cr_;
  Matrix44 matrix_ = kIdentity44;
  bool degenerate_ = false;
  std::vector<Level> stack_;
  std::vector<ClipRecord> baseClips_;
  // A gradient's pixels and one row's positions along it, kept from op to op.
  std::vector<std::uint32_t> gradientPixels_;
  std::vector<std::int32_t> gradientPositions_;
  std::vector<std::uint32_t> sampledPixels_;  // an image's pixels as paintSampled samples them
  DisplayOp op_ = DisplayOp::Save;  // the op being played
  CostMeter meter_;
  std::unordered_map<const void*, std::shared_ptr<ImageTexture>> canvasReads_;
};

void OpPlayer::drawParagraph(OpReader& in) {
  const std::string& description = strings_[std::size_t(in.next())];
  const double x = in.next(), y = in.next();
  const float layoutWidth = float(in.next());
  std::string error;
  const Paragraph* paragraph = resources_.paragraphs.get(description, layoutWidth, error);
  // A description that does not parse is left out quietly; one the font engine cannot draw is told.
  if (!paragraph && error == kFontSizeUnscalable) leaveOut(error);
  if (!paragraph || degenerate_ || !std::isfinite(x) || !std::isfinite(y)) return;
  // The transform scales the glyphs too; the font engine's limit holds for what reaches the target.
  const Matrix44& m = matrix_;
  const double scale = std::max({std::hypot(m[0], m[1]), std::hypot(m[4], m[5]), std::hypot(m[0], m[4]),
                                 std::hypot(m[1], m[5])});
  if (paragraph->largestFontSize() * scale > kMaxFontSize) {
    leaveOut(std::string(kFontSizeUnscalable) + " under the transform");
    return;
  }
  cairo_save(cr_);
  paragraph->paint(cr_, x, y);
  cairo_restore(cr_);
}

void OpPlayer::drawGradientRect(OpReader& in) {
  const double kind = in.next();
  const OpRect rect = in.rect();
  const double p0 = in.next(), p1 = in.next(), p2 = in.next(), p3 = in.next();
  const std::size_t count = std::size_t(in.next());
  // One op holds up to about three million stops: they are read where they lie, never copied whole.
  const std::span<const float> written = in.rest();
  const GradientStops stops = boundedStops(
      count, [&](std::size_t i) { return double(written[5 * i]); },
      [&](std::size_t i) {
        const float* c = &written[5 * i + 1];
        return std::array<double, 4>{c[0], c[1], c[2], c[3]};
      },
      meter_);
  if (meter_.hasStopped()) return;
  const bool finite = rect.finite() && std::isfinite(p0) && std::isfinite(p1) && std::isfinite(p2);
  if (count == 0 || degenerate_ || !finite) return;
  const std::uint32_t gradient = decodeGradientKind(float(kind));
  cairo_matrix_t identity;
  cairo_matrix_init_identity(&identity);
  if (gradient != 2 && !gradientSamplable(identity, gradientReach({p0, p1, p2, gradient == 0 ? p3 : 0}))) {
    leaveOut(kBeyondSampling);
    return;
  }
  cairo_save(cr_);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
  if (gradient == 2) {
    cairo_matrix_t identity;
    cairo_matrix_init_identity(&identity);
    fillWithSweep(p0, p1, p2, stops, identity);
  } else if (gradient == 0 || p2 > 0) {
    if (gradient == 0 && !std::isfinite(p3)) {
      cairo_restore(cr_);
      return;
    }
    const double dx = p2 - p0, dy = p3 - p1;
    std::optional<GradientWalker> walker =
        gradient == 0 && !(dx * dx + dy * dy > 0) ? std::nullopt : GradientWalker::of(stops);
    if (walker) {
      fillWithWalker(*walker, gradient == 0, p0, p1, gradient == 0 ? dx : p2, dy);
      cairo_restore(cr_);
      return;
    }
    cairo_pattern_t* pattern = gradient == 0 ? cairo_pattern_create_linear(p0, p1, p2, p3)
                                             : cairo_pattern_create_radial(p0, p1, 0, p0, p1, p2);
    addStops(pattern, stops);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    fillWithGradient(pattern, stops.colors.size());
    cairo_pattern_destroy(pattern);
  }
  cairo_restore(cr_);
}

// The level a sampling reads for the given target pixels per image pixel: the image itself, except for
// linear sampling with mipmaps, which reads the level nearest above the size drawn.
std::size_t OpPlayer::levelFor(const ImageTexture& image, DisplaySampling sampling, double scaleX, double scaleY) const {
  if (sampling != DisplaySampling::LinearMipmap) return 0;
  const double shrink = 1.0 / std::max(1e-12, std::max(std::abs(scaleX), std::abs(scaleY)));
  if (!(shrink >= 2)) return 0;
  return std::min<std::size_t>(image.levels() - 1, std::size_t(std::floor(std::log2(std::min(shrink, 1e9)))));
}

// A pattern over one level of image whose matrix maps user space to image pixels through toImage (user
// space to level-0 pixels).
// Whether a pattern's mapping, joined to the current transform, stays within what pixman's 16.16 fixed-point
// transforms hold; past it the drawing library fails the whole target.
bool OpPlayer::withinPixmanRange(const cairo_matrix_t& toPattern) const {
  cairo_matrix_t deviceToPattern;
  cairo_get_matrix(cr_, &deviceToPattern);
  if (cairo_matrix_invert(&deviceToPattern) != CAIRO_STATUS_SUCCESS) return false;
  cairo_matrix_multiply(&deviceToPattern, &deviceToPattern, &toPattern);
  const double limit = 16384;
  const double parts[] = {deviceToPattern.xx, deviceToPattern.xy, deviceToPattern.yx, deviceToPattern.yy};
  for (double v : parts)
    if (!(std::abs(v) < limit)) return false;
  return std::abs(deviceToPattern.x0) < 1e9 && std::abs(deviceToPattern.y0) < 1e9;
}

// Whether the drawing library can sample a gradient whose pattern space toPattern maps user space into, its
// points and radii reaching reach from the origin: it scales a gradient down until that reach fits its
// fixed-point range, and past that range for the scaled mapping it fails the whole target.
bool OpPlayer::gradientSamplable(const cairo_matrix_t& toPattern, double reach) const {
  constexpr double kFixedReach = 16383, kFixedMax = 32767;
  cairo_matrix_t deviceToPattern;
  cairo_get_matrix(cr_, &deviceToPattern);
  if (cairo_matrix_invert(&deviceToPattern) != CAIRO_STATUS_SUCCESS) return false;
  cairo_matrix_multiply(&deviceToPattern, &deviceToPattern, &toPattern);
  const double scale = reach > kFixedReach ? kFixedReach / reach : 1;
  for (double v : {deviceToPattern.xx, deviceToPattern.xy, deviceToPattern.yx, deviceToPattern.yy})
    if (!(std::abs(v * scale) < kFixedMax)) return false;
  return true;
}

// toImage (user space to level-0 pixels) continued to the pixels of the level.
cairo_matrix_t toLevelPixels(const ImageTexture& image, std::size_t level, cairo_matrix_t toImage) {
  cairo_surface_t* pixels = image.level(level);
  cairo_matrix_t toLevel;
  cairo_matrix_init_scale(&toLevel, double(cairo_image_surface_get_width(pixels)) / image.width(),
                          double(cairo_image_surface_get_height(pixels)) / image.height());
  cairo_matrix_multiply(&toImage, &toImage, &toLevel);
  return toImage;
}

// An image drawn through our own sampling where it takes the case; true when nothing is left to draw.
bool OpPlayer::paintSampled(const ImageTexture& image, std::size_t level, const cairo_matrix_t& toImage,
                            DisplaySampling sampling, const OpRect& destination, double alpha) {
  const cairo_matrix_t toPixels = toLevelPixels(image, level, toImage);
  if (!withinPixmanRange(toPixels)) return true;  // as the library's pattern would, draws nothing
  cairo_surface_t* pixels = image.level(level);
  cairo_surface_flush(pixels);
  const SamplerImage source{reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(pixels)),
                            cairo_image_surface_get_width(pixels), cairo_image_surface_get_height(pixels),
                            std::size_t(cairo_image_surface_get_stride(pixels)) / 4};
  return paintSampledImage(cr_, source, toPixels, sampling != DisplaySampling::Nearest, destination.left,
                           destination.top, destination.right, destination.bottom, alpha, meter_, sampledPixels_);
}

cairo_pattern_t* OpPlayer::imagePattern(const ImageTexture& image, std::size_t level, cairo_matrix_t toImage,
                                        DisplaySampling sampling, cairo_extend_t extend) const {
  cairo_surface_t* pixels = image.level(level);
  toImage = toLevelPixels(image, level, toImage);
  if (!withinPixmanRange(toImage)) return nullptr;
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(pixels);
  cairo_pattern_set_matrix(pattern, &toImage);
  cairo_pattern_set_extend(pattern, extend);
  cairo_pattern_set_filter(pattern, sampling == DisplaySampling::Nearest ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_BILINEAR);
  return pattern;
}

// The source rect of image into the destination rect; the source rect is no strict limit.
void OpPlayer::drawPixels(const ImageTexture& image, const OpRect& source, const OpRect& destination,
                          DisplaySampling sampling, double alpha) {
  const double sourceWidth = source.right - source.left, sourceHeight = source.bottom - source.top;
  const double width = destination.right - destination.left, height = destination.bottom - destination.top;
  if (degenerate_ || !source.finite() || !destination.finite() || sourceWidth <= 0 || sourceHeight <= 0 || width <= 0 ||
      height <= 0)
    return;
  const Matrix44& m = matrix_;
  const std::size_t level = levelFor(image, sampling, std::hypot(m[0], m[1]) * width / sourceWidth,
                                     std::hypot(m[4], m[5]) * height / sourceHeight);
  cairo_matrix_t toImage;
  cairo_matrix_init_translate(&toImage, source.left, source.top);
  cairo_matrix_scale(&toImage, sourceWidth / width, sourceHeight / height);
  cairo_matrix_translate(&toImage, -destination.left, -destination.top);
  if (sampling != DisplaySampling::Cubic && paintSampled(image, level, toImage, sampling, destination, alpha)) return;
  cairo_pattern_t* pattern = sampling == DisplaySampling::Cubic ? nullptr
                                                                 : imagePattern(image, level, toImage, sampling, CAIRO_EXTEND_PAD);
  cairo_save(cr_);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, destination.left, destination.top, width, height);
  if (sampling == DisplaySampling::Cubic) {
    cairo_surface_t* cubic = cubicPixels(image, toImage, PIXMAN_REPEAT_PAD);
    if (cubic) {
      pattern = cairo_pattern_create_for_surface(cubic);
      cairo_matrix_t user;
      cairo_get_matrix(cr_, &user);
      cairo_pattern_set_matrix(pattern, &user);  // the pixels are in device space
      cairo_surface_destroy(cubic);
    }
  }
  if (pattern) paintPathWith(pattern, alpha);
  cairo_restore(cr_);
  if (pattern) cairo_pattern_destroy(pattern);
}

void OpPlayer::paintPathWith(cairo_pattern_t* source, double alpha) {
  cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
  cairo_clip(cr_);
  cairo_set_source(cr_, source);
  cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
  cairo_paint_with_alpha(cr_, alpha);
}

// The image resampled with the cubic kernel of B = C = 1/3 (pixman's Mitchell kernel, as a separable
// convolution) into device pixels of a surface the size of the target; null when the mapping fails.
cairo_surface_t* OpPlayer::cubicPixels(const ImageTexture& image, const cairo_matrix_t& toImage,
                                       pixman_repeat_t repeat) const {
  cairo_matrix_t deviceToImage;
  cairo_get_matrix(cr_, &deviceToImage);
  if (cairo_matrix_invert(&deviceToImage) != CAIRO_STATUS_SUCCESS) return nullptr;
  cairo_matrix_multiply(&deviceToImage, &deviceToImage, &toImage);
  pixman_f_transform f{};
  f.m[0][0] = deviceToImage.xx, f.m[0][1] = deviceToImage.xy, f.m[0][2] = deviceToImage.x0;
  f.m[1][0] = deviceToImage.yx, f.m[1][1] = deviceToImage.yy, f.m[1][2] = deviceToImage.y0;
  f.m[2][2] = 1;
  pixman_transform transform;
  if (!pixman_transform_from_pixman_f_transform(&transform, &f)) return nullptr;
  const RasterImage& raster = image.raster();
  pixman_image_t* source = pixman_image_create_bits(
      PIXMAN_a8r8g8b8, int(raster.width), int(raster.height),
      const_cast<std::uint32_t*>(raster.pixels.data()),  // read only: a composite's source
      int(raster.stride()));
  if (!source) return nullptr;
  pixman_image_set_transform(source, &transform);
  pixman_image_set_repeat(source, repeat);
  int count = 0;
  pixman_fixed_t* params = pixman_filter_create_separable_convolution(
      &count, pixman_int_to_fixed(1), pixman_int_to_fixed(1), PIXMAN_KERNEL_CUBIC, PIXMAN_KERNEL_CUBIC,
      PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_IMPULSE, 8, 8);
  pixman_image_set_filter(source, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, count);
  std::free(params);
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width(), height());
  cairo_surface_flush(out);
  pixman_image_t* destination = pixman_image_create_bits(
      PIXMAN_a8r8g8b8, width(), height(), reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(out)),
      cairo_image_surface_get_stride(out));
  if (destination) {
    pixman_image_composite32(PIXMAN_OP_SRC, source, nullptr, destination, 0, 0, 0, 0, 0, 0, width(), height());
    pixman_image_unref(destination);
  }
  pixman_image_unref(source);
  cairo_surface_mark_dirty(out);
  return out;
}

// A target-sized ARGB32 surface through a blur of sigma device pixels, in place.
void blurSurface(cairo_surface_t* surface, double sigma) {
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const IRect area{0, 0, width, height};
  FilterImage image(area);
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(stride) * y);
    for (int x = 0; x < width; ++x) {
      const std::uint32_t p = row[x];
      image.at(x, y) = {std::uint8_t(p >> 16), std::uint8_t(p >> 8), std::uint8_t(p), std::uint8_t(p >> 24)};
    }
  }
  const FilterImage blurred = blurImage(image, float(sigma), float(sigma), area);
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + std::size_t(stride) * y);
    for (int x = 0; x < width; ++x) {
      const Rgba8 p = blurred.at(x, y);
      row[x] = std::uint32_t(p.a) << 24 | std::uint32_t(p.r) << 16 | std::uint32_t(p.g) << 8 | p.b;
    }
  }
  cairo_surface_mark_dirty(surface);
}

// A rounded rect shrunk by d on every side (grown when d is negative): only corners that are round change.
std::pair<OpRect, std::array<double, 8>> insetRoundedRect(const OpRect& rect, std::array<double, 8> radii, double d) {
  const OpRect inset{rect.left + d, rect.top + d, rect.right - d, rect.bottom - d};
  for (double& r : radii)
    if (r != 0) r = std::max(0.0, r - d);
  return {inset, radii};
}

void OpPlayer::drawBoxShadow(OpReader& in) {
  const OpRect box = in.rect();
  const std::array<double, 8> radii = in.radii();
  const double dx = in.next(), dy = in.next(), blur = in.next(), spread = in.next();
  std::array<double, 4> colour;
  for (double& c : colour) c = in.next();
  const bool inset = in.flag();
  const bool finite = box.finite() && finiteRadii(radii) && std::isfinite(dx) && std::isfinite(dy) &&
                      std::isfinite(blur) && std::isfinite(spread);
  if (degenerate_ || !finite) return;
  // Everything the shadow draws or clips lies within the box grown by this much.
  const double reach = std::abs(dx) + std::abs(dy) + 2 * std::abs(blur) + std::abs(spread) + 1;
  if (!withinDeviceRange({{box.left - reach, box.top - reach}, {box.right + reach, box.top - reach},
                          {box.right + reach, box.bottom + reach}, {box.left - reach, box.bottom + reach}})) {
    leaveOut(kShadowPastDeviceRange);
    return;
  }
  cairo_matrix_t user;
  cairo_get_matrix(cr_, &user);
  cairo_save(cr_);
  cairo_new_path(cr_);
  cairo_set_antialias(cr_, CAIRO_ANTIALIAS_DEFAULT);
  if (!inset) {
    // Everything but the box.
    cairo_identity_matrix(cr_);
    cairo_rectangle(cr_, 0, 0, width(), height());
    cairo_set_matrix(cr_, &user);
    roundedRectPath(cr_, box, radii);
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);
  } else {
    roundedRectPath(cr_, box, radii);
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
  }
  cairo_clip(cr_);
  // The shadow drawn on its own, in device space, so that its blur follows the transform.
  cairo_surface_t* shadow = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width(), height());
  cairo_t* sc = cairo_create(shadow);
  cairo_set_matrix(sc, &user);
  cairo_set_source_rgba(sc, colour[0], colour[1], colour[2], colour[3]);
  const auto [shape, shapeRadii] = insetRoundedRect(box, radii, inset ? spread : -spread);
  const OpRect moved{shape.left + dx, shape.top + dy, shape.right + dx, shape.bottom + dy};
  if (!inset) {
    if (moved.right > moved.left && moved.bottom > moved.top) roundedRectPath(sc, moved, shapeRadii);
  } else {
    const double grow = std::abs(dx) + std::abs(dy) + 2 * blur + std::abs(spread) + 1;
    cairo_rectangle(sc, box.left - grow, box.top - grow, box.right - box.left + 2 * grow, box.bottom - box.top + 2 * grow);
    if (moved.right > moved.left && moved.bottom > moved.top) roundedRectPath(sc, moved, shapeRadii);
    cairo_set_fill_rule(sc, CAIRO_FILL_RULE_EVEN_ODD);
  }
  cairo_fill(sc);
  cairo_destroy(sc);
  if (blur > 0) blurSurface(shadow, blur * 0.5 * std::sqrt(std::abs(user.xx * user.yy - user.xy * user.yx)));
  cairo_identity_matrix(cr_);
  cairo_set_source_surface(cr_, shadow, 0, 0);
  cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
  cairo_paint(cr_);
  cairo_restore(cr_);
  cairo_surface_destroy(shadow);
}

void OpPlayer::drawStyledPath(OpReader& in) {
  const Path* path = resources_.paths.get(strings_[std::size_t(in.next())], &meter_);
  const PathStyle* style = resources_.styles.get(strings_[std::size_t(in.next())], &meter_);
  if (!path || !style || degenerate_) return;
  if (!withinDeviceRange(*path)) {
    leaveOut(kPastDeviceRange);
    return;
  }
  Brush brush;
  brush.antiAlias = style->antiAlias;
  brush.mode = decodeBlendMode(float(style->blendMode));
  // The style's matrix maps the gradient's own space into user space.
  cairo_matrix_t local;
  const auto& m = style->matrix;
  if (style->hasMatrix) {
    cairo_matrix_init(&local, m[0], m[1], m[2], m[3], m[4], m[5]);
    cairo_matrix_t inverse = local;
    const bool finite = std::all_of(m.begin(), m.end(), [](float v) { return std::isfinite(v); });
    if (style->kind >= 1 && style->kind <= 3 && (!finite || cairo_matrix_invert(&inverse) != CAIRO_STATUS_SUCCESS)) {
      leaveOut("its gradient's matrix cannot be inverted");
      return;
    }
  } else {
    cairo_matrix_init_identity(&local);
  }
  const std::size_t count = style->colors.size();
  const bool spaced = style->positions.size() != count;
  const GradientStops stops = boundedStops(
      count,
      [&](std::size_t i) {
        if (!spaced) return double(style->positions[i]);
        return count > 1 ? double(i) / double(count - 1) : 0.0;
      },
      [&](std::size_t i) {
        const auto& c = style->colors[i];
        return std::array<double, 4>{c[0], c[1], c[2], c[3]};
      },
      meter_);
  if (meter_.hasStopped()) return;
  const double opacity = style->opacity;
  const auto& g = style->geometry;
  const auto gradientSource = [local, stops, opacity](cairo_pattern_t* made) {
    return [local, stops, opacity, pattern = std::shared_ptr<cairo_pattern_t>(made, cairo_pattern_destroy)](cairo_t* cr) {
      // Pattern space to user space is local: cairo's pattern matrix goes the other way.
      cairo_matrix_t toPattern = local;
      if (cairo_matrix_invert(&toPattern) != CAIRO_STATUS_SUCCESS) cairo_matrix_init_scale(&toPattern, 0, 0);
      cairo_pattern_set_matrix(pattern.get(), &toPattern);
      if (opacity >= 1) {
        cairo_set_source(cr, pattern.get());
        return;
      }
      // The gradient at the style's opacity.
      cairo_push_group(cr);
      cairo_set_source(cr, pattern.get());
      cairo_paint_with_alpha(cr, std::max(0.0, opacity));
      cairo_pop_group_to_source(cr);
    };
  };
  switch (style->kind) {
    case 0:
      brush.source = [c = style->color, opacity](cairo_t* cr) { cairo_set_source_rgba(cr, c[0], c[1], c[2], c[3] * opacity); };
      break;
    case 1:
    case 2: {
      if (stops.colors.empty()) return;
      cairo_matrix_t toPattern = local;
      cairo_matrix_invert(&toPattern);
      const double reach = style->kind == 1 ? gradientReach({g[0], g[1], g[2], g[3]})
                                            : gradientReach({g[0], g[1], g[2], g[3], g[4]});
      if (!gradientSamplable(toPattern, reach)) {
        leaveOut(kBeyondSampling);
        return;
      }
      cairo_pattern_t* pattern = nullptr;
      if (style->kind == 1) {
        pattern = cairo_pattern_create_linear(g[0], g[1], g[2], g[3]);
      } else if (!(g[2] > 0)) {
        return;
      } else if (g[3] == g[0] && g[4] == g[1]) {
        pattern = cairo_pattern_create_radial(g[0], g[1], 0, g[0], g[1], g[2]);
      } else {
        // Two-point conical: from the focal point with radius 0 to the centre circle.
        pattern = cairo_pattern_create_radial(g[3], g[4], 0, g[0], g[1], g[2]);
      }
      addStops(pattern, stops);
      cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
      brush.source = gradientSource(pattern);
      break;
    }
    case 3: {
      if (stops.colors.empty()) return;
      // Rotated by the start angle about the centre first, then the style's matrix.
      const double cx = g[0], cy = g[1];
      cairo_matrix_t sweepLocal;
      cairo_matrix_init_translate(&sweepLocal, cx, cy);
      cairo_matrix_rotate(&sweepLocal, g[2] * M_PI / 180.0);
      cairo_matrix_translate(&sweepLocal, -cx, -cy);
      cairo_matrix_multiply(&sweepLocal, &sweepLocal, &local);
      const int w = width(), h = height();
      brush.source = [sweepLocal, stops, opacity, cx, cy, w, h, &meter = meter_](cairo_t* cr) {
        cairo_matrix_t user;
        cairo_get_matrix(cr, &user);
        cairo_surface_t* sweep = sweepPixels(sweepLocal, user, cx, cy, 0, stops, w, h, std::clamp(opacity, 0.0, 1.0), meter);
        cairo_pattern_t* pattern = cairo_pattern_create_for_surface(sweep);
        cairo_pattern_set_matrix(pattern, &user);  // user space to the device pixels the sweep was made in
        cairo_set_source(cr, pattern);
        cairo_pattern_destroy(pattern);
        cairo_surface_destroy(sweep);
      };
      break;
    }
    default: return;
  }
  const cairo_fill_rule_t rule = style->evenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING;
  if (const auto& stroke = style->stroke) {
    brush.stroke = true;
    brush.width = stroke->width;
    brush.miter = stroke->miter;
    brush.cap = stroke->cap == 1 ? CAIRO_LINE_CAP_ROUND : stroke->cap == 2 ? CAIRO_LINE_CAP_SQUARE : CAIRO_LINE_CAP_BUTT;
    brush.join = stroke->join == 1 ? CAIRO_LINE_JOIN_ROUND : stroke->join == 2 ? CAIRO_LINE_JOIN_BEVEL : CAIRO_LINE_JOIN_MITER;
    // An odd count draws no dashes.
    if (stroke->dashes.size() >= 2 && stroke->dashes.size() % 2 == 0) {
      double period = 0;
      for (float length : stroke->dashes) period += length;
      if (!(period > 0) || !std::isfinite(period) || !std::isfinite(stroke->offset)) {
        leaveOut(period == 0 ? "its dash lengths are all zero" : "its dash pattern is not finite");
        return;
      }
      // The drawing library walks every dash: a pattern far finer than its path would stall the frame.
      cairo_new_path(cr_);
      path->applyTo(cr_);
      double length = flatLength(cr_);
      cairo_new_path(cr_);
      if (stroke->nonScaling) {
        cairo_matrix_t user;
        cairo_get_matrix(cr_, &user);
        length *= std::sqrt(std::abs(user.xx * user.yy - user.xy * user.yx));
      }
      if (!(length / period * double(stroke->dashes.size()) <= kMaxDashes)) {
        leaveOut("its dashes are too fine for its length");
        return;
      }
      brush.dashes.assign(stroke->dashes.begin(), stroke->dashes.end());
      brush.dashOffset = stroke->offset;
    }
    brush.deviceStroke = stroke->nonScaling;
  }
  draw(brush, rule, true, [&](cairo_t* cr) { path->applyTo(cr); });
}

IRect OpPlayer::deviceBounds(double left, double top, double right, double bottom) const {
  cairo_matrix_t user;
  cairo_get_matrix(cr_, &user);
  double xs[4] = {left, right, right, left}, ys[4] = {top, top, bottom, bottom};
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (int i = 0; i < 4; ++i) {
    cairo_matrix_transform_point(&user, &xs[i], &ys[i]);
    x0 = std::min(x0, xs[i]), y0 = std::min(y0, ys[i]), x1 = std::max(x1, xs[i]), y1 = std::max(y1, ys[i]);
  }
  return IRect::roundOut(float(x0), float(y0), float(x1 - x0), float(y1 - y0));
}

FilterImageLookup OpPlayer::imageLookup() {
  return [this](const std::string& key) -> std::shared_ptr<const FilterImage> {
    const std::shared_ptr<ImageTexture> image = resources_.images.texture(key);
    if (!image) return nullptr;
    cairo_surface_t* level = image->surface();
    return std::make_shared<const FilterImage>(
        toFilterImage(level, {0, 0, std::int64_t(image->width()), std::int64_t(image->height())}));
  };
}

void OpPlayer::saveLayerFilter(OpReader& in) {
  const std::string& description = strings_[std::size_t(in.next())];
  const double alpha = std::clamp(in.next(), 0.0, 1.0);
  const std::uint32_t mode = decodeBlendMode(float(in.next()));
  const double x = in.next(), y = in.next(), w = in.next(), h = in.next();
  LayerFilter filter{};
  filter.compiled = resources_.filters.get(description, imageLookup(), &meter_);
  save(true, alpha, mode, filter);
  // Bounds limit what the layer takes; a negative width leaves it unbounded.
  if (!(w < 0)) {
    if (degenerate_ || !(std::isfinite(x) && std::isfinite(y) && std::isfinite(w) && std::isfinite(h))) {
      clipNothing();
    } else {
      cairo_new_path(cr_);
      cairo_rectangle(cr_, x, y, w, h);
      cairo_set_antialias(cr_, CAIRO_ANTIALIAS_DEFAULT);
      cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
      clipCurrentPath();
    }
  }
}

void OpPlayer::backdropFilter(OpReader& in) {
  const std::string& description = strings_[std::size_t(in.next())];
  const OpRect bounds = in.rect();
  const ImageFilterRef compiled = resources_.filters.get(description, imageLookup(), &meter_);
  // What lies under the bounds, filtered and cut to them, is where the layer starts.
  const Current under = current();
  const IRect area{std::int64_t(-under.offsetX), std::int64_t(-under.offsetY), std::int64_t(-under.offsetX) + under.width,
                   std::int64_t(-under.offsetY) + under.height};
  cairo_surface_t* start = nullptr;
  if (!degenerate_ && bounds.finite()) {
    const IRect box = deviceBounds(bounds.left, bounds.top, bounds.right, bounds.bottom);
    const FilterRect crop{float(box.left), float(box.top), float(box.width()), float(box.height())};
    const FilterRect layer{float(area.left), float(area.top), float(area.width()), float(area.height())};
    std::vector<std::pair<const ImageFilter*, ImageFilterRef>> copied;
    const ImageFilterRef clampedSource =
        compiled ? readSourceClamped(compiled, ImageFilters::Crop(layer, TileMode::Clamp, nullptr), copied) : nullptr;
    const ImageFilterRef backdrop = ImageFilters::Crop(crop, TileMode::Decal, clampedSource);
    start = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, under.width, under.height);
    cairo_surface_set_device_offset(start, under.offsetX, under.offsetY);
    fromFilterImage(applyImageFilter(backdrop, toFilterImage(under.surface, area), area, nullptr, &meter_), start, area);
  }
  save(true);
  if (!start) {
    clipNothing();
    return;
  }
  cairo_new_path(cr_);
  cairo_rectangle(cr_, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top);
  cairo_set_antialias(cr_, CAIRO_ANTIALIAS_DEFAULT);
  clipCurrentPath();
  cairo_save(cr_);
  cairo_identity_matrix(cr_);
  cairo_set_source_surface(cr_, start, 0, 0);
  cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr_);
  cairo_restore(cr_);
  cairo_surface_destroy(start);
}

void OpPlayer::drawImage(OpReader& in) {
  const std::string& key = strings_[std::size_t(in.next())];
  const OpRect source = in.rect();
  const OpRect destination = in.rect();
  const DisplaySampling sampling = decodeSampling(float(in.next()));
  const double alpha = std::clamp(in.next(), 0.0, 1.0);
  if (const std::shared_ptr<ImageTexture> image = resources_.images.texture(key))
    drawPixels(*image, source, destination, sampling, alpha);
}

void OpPlayer::drawCanvas(OpReader& in) {
  const DisplayTarget& canvas = std::get<DisplayTarget>(handles_[std::size_t(in.next())]);
  const OpRect destination = in.rect();
  const DisplaySampling sampling = decodeSampling(float(in.next()));
  if (!resources_.readCanvas) return;
  // No canvas changes while a list plays: each is read back once however often the list draws it.
  auto [read, first] = canvasReads_.try_emplace(canvas.texture.get());
  if (first) read->second = resources_.readCanvas(canvas);
  const std::shared_ptr<ImageTexture> pixels = read->second;
  if (!pixels) return;
  drawPixels(*pixels, {0, 0, double(canvas.width), double(canvas.height)}, destination, sampling, 1.0);
}

void OpPlayer::drawImagePattern(OpReader& in) {
  const std::string& key = strings_[std::size_t(in.next())];
  const OpRect fill = in.rect();
  // The tile keeps its sign: a tile without width or height draws nothing.
  const double tileX = in.next(), tileY = in.next(), tileWidth = in.next(), tileHeight = in.next();
  const DisplaySampling sampling = decodeSampling(float(in.next()));
  const std::shared_ptr<ImageTexture> image = resources_.images.texture(key);
  if (!image || !(tileWidth > 0) || !(tileHeight > 0) || degenerate_ || !fill.finite()) return;
  // Image bounds onto the tile; the identity when that cannot be made.
  cairo_matrix_t toImage;
  cairo_matrix_init_identity(&toImage);
  if (std::isfinite(tileX) && std::isfinite(tileY) && std::isfinite(tileWidth) && std::isfinite(tileHeight)) {
    cairo_matrix_init_scale(&toImage, image->width() / tileWidth, image->height() / tileHeight);
    cairo_matrix_translate(&toImage, -tileX, -tileY);
  }
  const Matrix44& m = matrix_;
  const std::size_t level = levelFor(*image, sampling, std::hypot(m[0], m[1]) * tileWidth / image->width(),
                                     std::hypot(m[4], m[5]) * tileHeight / image->height());
  cairo_pattern_t* pattern = nullptr;
  if (sampling != DisplaySampling::Cubic) {
    pattern = imagePattern(*image, level, toImage, sampling, CAIRO_EXTEND_REPEAT);
  } else if (cairo_surface_t* cubic = cubicPixels(*image, toImage, PIXMAN_REPEAT_NORMAL)) {
    pattern = cairo_pattern_create_for_surface(cubic);
    cairo_matrix_t user;
    cairo_get_matrix(cr_, &user);
    cairo_pattern_set_matrix(pattern, &user);
    cairo_surface_destroy(cubic);
  }
  if (!pattern) return;
  cairo_save(cr_);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, fill.left, fill.top, fill.right - fill.left, fill.bottom - fill.top);
  fillWithPattern(pattern);
  cairo_restore(cr_);
  cairo_pattern_destroy(pattern);
}

void OpPlayer::play(DisplayOp op, std::span<const float> args) {
  op_ = op;
  OpReader in(args);
  switch (op) {
    // What changes the state draws nothing; a layer's restore lays its layer through the masks below it.
    case DisplayOp::Save:
    case DisplayOp::Restore:
    case DisplayOp::Translate:
    case DisplayOp::Concat:
    case DisplayOp::ClipRect:
    case DisplayOp::ClipRRect:
    case DisplayOp::ClipPath:
    case DisplayOp::SaveLayer:
    case DisplayOp::SaveLayerFilter:
    case DisplayOp::BackdropFilter: playOp(op, in); break;
    default: withClipMasks(stack_.size(), [&] { playOp(op, in); });
  }
  const cairo_status_t status = cairo_status(cr_);
  // A target the drawing library gave up on ends the replay's use of it; that is reported as the replay's fault.
  if (status == CAIRO_STATUS_SUCCESS || cairo_surface_status(target_) != CAIRO_STATUS_SUCCESS) return;
  leaveOut(cairo_status_to_string(status));
  rebuild();
}

void OpPlayer::playOp(DisplayOp op, OpReader& in) {
  switch (op) {
    case DisplayOp::Save: save(); break;
    case DisplayOp::Restore: restore(); break;
    case DisplayOp::Translate: {
      Matrix44 by = kIdentity44;
      by[12] = in.next();
      by[13] = in.next();
      concat(by);
      break;
    }
    case DisplayOp::Concat: {
      Matrix44 by;
      for (double& v : by) v = in.next();
      concat(by);
      break;
    }
    case DisplayOp::ClipRect: {
      const OpRect rect = in.rect();
      const bool aa = in.flag();
      clipTo(aa, CAIRO_FILL_RULE_WINDING, rect.finite(), [&] {
        cairo_rectangle(cr_, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
      });
      break;
    }
    case DisplayOp::ClipRRect: {
      const OpRect rect = in.rect();
      const auto radii = in.radii();
      const bool aa = in.flag();
      clipTo(aa, CAIRO_FILL_RULE_WINDING, rect.finite() && finiteRadii(radii), [&] { roundedRectPath(cr_, rect, radii); });
      break;
    }
    case DisplayOp::ClipPath: {
      const Path* path = pathAt(in.next());
      const bool evenOdd = in.flag();
      const bool aa = in.flag();
      if (!path) {
        clipNothing();
        break;
      }
      if (!degenerate_ && !withinDeviceRange(*path)) {
        leaveOut(kPastDeviceRange);
        clipNothing();
        break;
      }
      clipTo(aa, evenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING, true, [&] { path->applyTo(cr_); });
      break;
    }
    case DisplayOp::SaveLayer: {
      const double alpha = std::clamp(in.next(), 0.0, 1.0);
      const std::uint32_t mode = decodeBlendMode(float(in.next()));
      const double handle = in.next();
      LayerFilter filter{};
      if (handle != -1) filter.handle = &std::get<DisplayFilter>(handles_[std::size_t(handle)]);
      if (filter.handle && !finiteUnder(*filter.handle, matrix_)) {
        // The layer itself still draws, without its filter.
        leaveOut("its filter's numbers are not finite under the transform");
        filter.handle = nullptr;
      }
      save(true, alpha, mode, filter);
      break;
    }
    case DisplayOp::DrawRect: {
      const OpRect rect = in.rect();
      const OpPaint paint = in.paint();
      draw(brushOf(paint), CAIRO_FILL_RULE_WINDING, rect.finite(), [&](cairo_t* cr) {
        cairo_rectangle(cr, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
      });
      break;
    }
    case DisplayOp::DrawRRect: {
      const OpRect rect = in.rect();
      const auto radii = in.radii();
      const OpPaint paint = in.paint();
      draw(brushOf(paint), CAIRO_FILL_RULE_WINDING, rect.finite() && finiteRadii(radii),
           [&](cairo_t* cr) { roundedRectPath(cr, rect, radii); });
      break;
    }
    case DisplayOp::DrawDRRect: {
      const OpRect outer = in.rect();
      const auto outerRadii = in.radii();
      const OpRect inner = in.rect();
      const auto innerRadii = in.radii();
      const OpPaint paint = in.paint();
      const bool finite = outer.finite() && inner.finite() && finiteRadii(outerRadii) && finiteRadii(innerRadii);
      draw(brushOf(paint), CAIRO_FILL_RULE_EVEN_ODD, finite, [&](cairo_t* cr) {
        roundedRectPath(cr, outer, outerRadii);
        roundedRectPath(cr, inner, innerRadii);
      });
      break;
    }
    case DisplayOp::DrawPath: {
      const Path* path = pathAt(in.next());
      const bool evenOdd = in.flag();
      const OpPaint paint = in.paint();
      if (path && !degenerate_ && !withinDeviceRange(*path)) {
        leaveOut(kPastDeviceRange);
        break;
      }
      if (path)
        draw(brushOf(paint), evenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING, true,
             [&](cairo_t* cr) { path->applyTo(cr); });
      break;
    }
    case DisplayOp::Paragraph: drawParagraph(in); break;
    case DisplayOp::Image: drawImage(in); break;
    case DisplayOp::GradientRect: drawGradientRect(in); break;
    case DisplayOp::Canvas: drawCanvas(in); break;
    case DisplayOp::BoxShadow: drawBoxShadow(in); break;
    case DisplayOp::StyledPath: drawStyledPath(in); break;
    case DisplayOp::ImagePattern: drawImagePattern(in); break;
    case DisplayOp::SaveLayerFilter: saveLayerFilter(in); break;
    case DisplayOp::BackdropFilter: backdropFilter(in); break;
    default: break;
  }
}

}  // namespace

Matrix44 multiply(const Matrix44& a, const Matrix44& b) {
  Matrix44 out{};
  for (int column = 0; column < 4; ++column)
    for (int row = 0; row < 4; ++row) {
      double sum = 0;
      for (int k = 0; k < 4; ++k) sum += a[k * 4 + row] * b[column * 4 + k];
      out[column * 4 + row] = sum;
    }
  return out;
}

cairo_operator_t blendOperator(std::uint32_t mode) { return mode < 29 ? kBlendOperators[mode] : CAIRO_OPERATOR_OVER; }

std::optional<std::string> playDisplayList(const DisplayList& list, DisplayResources& resources,
                                           cairo_surface_t* target, std::uint64_t& ops) {
  if (const BandSplit split = bandsFor(list, target); split.bands > 1) {
    const int rows = cairo_image_surface_get_height(target);
    if (std::optional<ResolvedBands> resolved = resolveForBands(list, resources, rows))
      return playInBands(list, resources, *resolved, target, ops, split);
  }
  return playDisplayListWhole(list, resources, target, ops);
}

std::optional<std::string> playDisplayListWhole(const DisplayList& list, DisplayResources& resources,
                                                cairo_surface_t* target, std::uint64_t& ops) {
  {
    OpPlayer player(list, resources, target);
    std::size_t position = 0;
    // Every op looks at the limit: the cheapest draws whole rows of pixels.
    const auto stopped = [&player] { return player.meter().stopped(); };
    while (position < list.ops.size()) {
      if (stopped()) return std::string(kDrawingStopped);
      const auto op = static_cast<DisplayOp>(std::uint32_t(list.ops[position]));
      const auto count = std::size_t(list.ops[position + 1]);
      ++ops;
      player.play(op, list.ops.subspan(position + 2, count));
      position += 2 + count;
    }
    if (stopped()) return std::string(kDrawingStopped);
  }
  // A layer or an intermediate that cannot be had fails the target for good: the replay ends with it.
  if (const cairo_status_t status = cairo_surface_status(target); status != CAIRO_STATUS_SUCCESS)
    return std::string(kCannotBeDrawn) + cairo_status_to_string(status);
  return std::nullopt;
}

}  // namespace tavrin::player::display
