#include "display/DisplayPlayer.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

namespace tavrin::player::display {
namespace {

constexpr std::uint32_t kModulateMode = 13;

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

class OpPlayer {
 public:
  OpPlayer(const DisplayList& list, DisplayResources& resources, cairo_surface_t* target)
      : strings_(list.strings), resources_(resources), target_(target), cr_(cairo_create(target)) {
    applyMatrix();
  }
  ~OpPlayer() {
    // A list always closes what it opens; this only guards the context's own stack.
    while (!stack_.empty()) restore();
    cairo_destroy(cr_);
  }
  OpPlayer(const OpPlayer&) = delete;
  OpPlayer& operator=(const OpPlayer&) = delete;

  void play(DisplayOp op, std::span<const float> args);

 private:
  struct Level {
    Matrix44 matrix;
    bool layer = false;
    double alpha = 1;
    std::uint32_t mode = 3;
  };

  void save(bool layer = false, double alpha = 1, std::uint32_t mode = 3) {
    stack_.push_back({matrix_, layer, alpha, mode});
    if (layer) {
      cairo_push_group(cr_);
    } else {
      cairo_save(cr_);
    }
  }

  void restore() {
    if (stack_.empty()) return;
    const Level level = stack_.back();
    stack_.pop_back();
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
      compositeLayer(group, level.alpha, level.mode);
      cairo_restore(cr_);
      cairo_pattern_destroy(group);
    }
    matrix_ = level.matrix;
    applyMatrix();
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

  // Modulate: each premultiplied channel of the target times the source's, over the whole clip.
  void modulateWith(cairo_pattern_t* source, double alpha) {
    cairo_surface_t* layer = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width(), height());
    cairo_t* lc = cairo_create(layer);
    cairo_set_source(lc, source);
    cairo_paint_with_alpha(lc, alpha);
    cairo_destroy(lc);
    cairo_surface_t* result = productWithTarget(layer);
    cairo_surface_destroy(layer);
    cairo_set_source_surface(cr_, result, 0, 0);
    cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr_);
    cairo_surface_destroy(result);
  }

  // A copy of the target whose every channel is multiplied by the same channel of source.
  cairo_surface_t* productWithTarget(cairo_surface_t* source) {
    cairo_surface_flush(target_);
    cairo_surface_flush(source);
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width(), height());
    cairo_surface_flush(out);
    const int stride = cairo_image_surface_get_stride(out);
    const unsigned char* d = cairo_image_surface_get_data(target_);
    const unsigned char* s = cairo_image_surface_get_data(source);
    unsigned char* o = cairo_image_surface_get_data(out);
    const int dstride = cairo_image_surface_get_stride(target_), sstride = cairo_image_surface_get_stride(source);
    for (int y = 0; y < height(); ++y)
      for (int x = 0; x < width() * 4; ++x)
        o[y * stride + x] = static_cast<unsigned char>((d[y * dstride + x] * s[y * sstride + x] + 127) / 255);
    cairo_surface_mark_dirty(out);
    return out;
  }

  int width() const { return cairo_image_surface_get_width(target_); }
  int height() const { return cairo_image_surface_get_height(target_); }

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
    cairo_clip(cr_);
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
    cairo_clip(cr_);
  }

  // Fills or strokes the shape the builder makes with a paint block.
  template <typename Build>
  void draw(const OpPaint& paint, cairo_fill_rule_t rule, bool finite, Build&& build) {
    if (degenerate_ || !finite) return;
    cairo_save(cr_);
    cairo_set_antialias(cr_, paint.antiAlias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
    cairo_set_fill_rule(cr_, rule);
    cairo_set_source_rgba(cr_, paint.r, paint.g, paint.b, paint.a);
    cairo_new_path(cr_);
    build();
    if (!unboundedByShape(paint.mode)) {
      cairo_set_operator(cr_, kBlendOperators[paint.mode]);
      cover(paint);
    } else {
      // The shape's coverage as a mask, then the blended result laid over the target through it.
      cairo_push_group_with_content(cr_, CAIRO_CONTENT_ALPHA);
      cairo_set_source_rgba(cr_, 0, 0, 0, 1);
      cover(paint);
      cairo_pattern_t* mask = cairo_pop_group(cr_);
      cairo_surface_t* blended = blendedWithTarget(paint);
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

  // Fills or strokes the current path with the current source; a stroke width of 0 is one device pixel.
  void cover(const OpPaint& paint) {
    if (!paint.stroke) {
      cairo_fill_preserve(cr_);
      return;
    }
    if (paint.width == 0) {
      cairo_save(cr_);
      cairo_identity_matrix(cr_);
      cairo_set_line_width(cr_, 1);
      cairo_stroke_preserve(cr_);
      cairo_restore(cr_);
      return;
    }
    cairo_set_line_width(cr_, paint.width);
    cairo_stroke_preserve(cr_);
  }

  // The whole target as the paint's colour blended onto it.
  cairo_surface_t* blendedWithTarget(const OpPaint& paint) {
    if (paint.mode == kModulateMode) {
      cairo_surface_t* colour = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width(), height());
      cairo_t* cc = cairo_create(colour);
      cairo_set_source_rgba(cc, paint.r, paint.g, paint.b, paint.a);
      cairo_set_operator(cc, CAIRO_OPERATOR_SOURCE);
      cairo_paint(cc);
      cairo_destroy(cc);
      cairo_surface_t* out = productWithTarget(colour);
      cairo_surface_destroy(colour);
      return out;
    }
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width(), height());
    cairo_t* oc = cairo_create(out);
    cairo_set_source_surface(oc, target_, 0, 0);
    cairo_set_operator(oc, CAIRO_OPERATOR_SOURCE);
    cairo_paint(oc);
    cairo_set_source_rgba(oc, paint.r, paint.g, paint.b, paint.a);
    cairo_set_operator(oc, kBlendOperators[paint.mode]);
    cairo_paint(oc);
    cairo_destroy(oc);
    return out;
  }

  void drawImage(OpReader& in);
  void drawParagraph(OpReader& in);

  std::span<const std::string> strings_;
  DisplayResources& resources_;
  cairo_surface_t* target_;
  cairo_t* cr_;
  Matrix44 matrix_ = kIdentity44;
  bool degenerate_ = false;
  std::vector<Level> stack_;
};

void OpPlayer::drawParagraph(OpReader& in) {
  const std::string& description = strings_[std::size_t(in.next())];
  const double x = in.next(), y = in.next();
  const float layoutWidth = float(in.next());
  std::string error;
  const Paragraph* paragraph = resources_.paragraphs.get(description, layoutWidth, error);
  if (!paragraph || degenerate_ || !std::isfinite(x) || !std::isfinite(y)) return;
  cairo_save(cr_);
  paragraph->paint(cr_, x, y);
  cairo_restore(cr_);
}

void OpPlayer::drawImage(OpReader& in) {
  const std::string& key = strings_[std::size_t(in.next())];
  const OpRect source = in.rect();
  const OpRect destination = in.rect();
  const DisplaySampling sampling = decodeSampling(float(in.next()));
  const double alpha = std::clamp(in.next(), 0.0, 1.0);
  const std::shared_ptr<ImageTexture> image = resources_.images.texture(key);
  const double sourceWidth = source.right - source.left, sourceHeight = source.bottom - source.top;
  const double width = destination.right - destination.left, height = destination.bottom - destination.top;
  if (!image || degenerate_ || !source.finite() || !destination.finite() || sourceWidth <= 0 || sourceHeight <= 0 ||
      width <= 0 || height <= 0)
    return;
  // Image pixels per target pixel along each axis, through the transform's 2D part.
  const Matrix44& m = matrix_;
  const double scaleX = std::hypot(m[0], m[1]) * width / sourceWidth;
  const double scaleY = std::hypot(m[4], m[5]) * height / sourceHeight;
  std::size_t level = 0;
  if (sampling == DisplaySampling::LinearMipmap) {
    const double shrink = 1.0 / std::max(1e-12, std::max(scaleX, scaleY));
    if (shrink >= 2) level = std::min<std::size_t>(image->levels() - 1, std::size_t(std::floor(std::log2(shrink))));
  }
  cairo_surface_t* pixels = image->level(level);
  const double levelScaleX = double(cairo_image_surface_get_width(pixels)) / image->width();
  const double levelScaleY = double(cairo_image_surface_get_height(pixels)) / image->height();
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(pixels);
  // User space to the level's pixels: the destination rect onto the source rect.
  cairo_matrix_t toPixels;
  cairo_matrix_init_translate(&toPixels, source.left * levelScaleX, source.top * levelScaleY);
  cairo_matrix_scale(&toPixels, sourceWidth / width * levelScaleX, sourceHeight / height * levelScaleY);
  cairo_matrix_translate(&toPixels, -destination.left, -destination.top);
  cairo_pattern_set_matrix(pattern, &toPixels);
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  cairo_pattern_set_filter(pattern, sampling == DisplaySampling::Nearest ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_BILINEAR);
  cairo_save(cr_);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, destination.left, destination.top, width, height);
  cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
  cairo_clip(cr_);
  cairo_set_source(cr_, pattern);
  cairo_paint_with_alpha(cr_, alpha);
  cairo_restore(cr_);
  cairo_pattern_destroy(pattern);
}

void OpPlayer::play(DisplayOp op, std::span<const float> args) {
  OpReader in(args);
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
      const Path* path = resources_.paths.get(strings_[std::size_t(in.next())]);
      const bool evenOdd = in.flag();
      const bool aa = in.flag();
      if (!path) {
        clipNothing();
        break;
      }
      clipTo(aa, evenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING, true, [&] { path->applyTo(cr_); });
      break;
    }
    case DisplayOp::SaveLayer: {
      const double alpha = std::clamp(in.next(), 0.0, 1.0);
      const std::uint32_t mode = decodeBlendMode(float(in.next()));
      save(true, std::isnan(alpha) ? 0.0 : alpha, mode);
      break;
    }
    case DisplayOp::DrawRect: {
      const OpRect rect = in.rect();
      const OpPaint paint = in.paint();
      draw(paint, CAIRO_FILL_RULE_WINDING, rect.finite(), [&] {
        cairo_rectangle(cr_, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
      });
      break;
    }
    case DisplayOp::DrawRRect: {
      const OpRect rect = in.rect();
      const auto radii = in.radii();
      const OpPaint paint = in.paint();
      draw(paint, CAIRO_FILL_RULE_WINDING, rect.finite() && finiteRadii(radii), [&] { roundedRectPath(cr_, rect, radii); });
      break;
    }
    case DisplayOp::DrawDRRect: {
      const OpRect outer = in.rect();
      const auto outerRadii = in.radii();
      const OpRect inner = in.rect();
      const auto innerRadii = in.radii();
      const OpPaint paint = in.paint();
      const bool finite = outer.finite() && inner.finite() && finiteRadii(outerRadii) && finiteRadii(innerRadii);
      draw(paint, CAIRO_FILL_RULE_EVEN_ODD, finite, [&] {
        roundedRectPath(cr_, outer, outerRadii);
        roundedRectPath(cr_, inner, innerRadii);
      });
      break;
    }
    case DisplayOp::DrawPath: {
      const Path* path = resources_.paths.get(strings_[std::size_t(in.next())]);
      const bool evenOdd = in.flag();
      const OpPaint paint = in.paint();
      if (path) draw(paint, evenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING, true, [&] { path->applyTo(cr_); });
      break;
    }
    case DisplayOp::Paragraph: drawParagraph(in); break;
    case DisplayOp::Image: drawImage(in); break;
    // Not drawn yet; the ops that open a level still open one, so that their restores stay paired.
    case DisplayOp::SaveLayerFilter:
    case DisplayOp::BackdropFilter: save(); break;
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

void playDisplayList(const DisplayList& list, DisplayResources& resources, cairo_surface_t* target, std::uint64_t& ops) {
  OpPlayer player(list, resources, target);
  std::size_t position = 0;
  while (position < list.ops.size()) {
    const auto op = static_cast<DisplayOp>(std::uint32_t(list.ops[position]));
    const auto count = std::size_t(list.ops[position + 1]);
    ++ops;
    player.play(op, list.ops.subspan(position + 2, count));
    position += 2 + count;
  }
}

}  // namespace tavrin::player::display
