/*
 * Records a path as a list of verbs and a separate list of points, which applyTo replays into a
 * cairo context. Quadratics and arcs are reduced to calls of cubicTo or lineTo, and these two
 * first call ensureSubpath. That gives each subpath an explicit Move, even after a close or on an
 * empty path. The current point, the subpath's start and needsMove_ carry the state from one call
 * to the next.
 */
#include "display/Path.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavrin::player::display {
namespace {

bool finite(PathPoint p) { return std::isfinite(p.x) && std::isfinite(p.y); }

}  // namespace

void Path::ensureSubpath() {
  if (!needsMove_) return;
  // Like moveTo, without moving: a segment after a close (or on an empty path) starts where it stands.
  verbs_.push_back(PathVerb::Move);
  // On an empty path current_ is still (0, 0); after a close it is the closed subpath's start.
  points_.push_back(current_);
  subpathStart_ = current_;
  needsMove_ = false;
}

void Path::moveTo(PathPoint point) {
  verbs_.push_back(PathVerb::Move);
  points_.push_back(point);
  current_ = subpathStart_ = point;
  needsMove_ = false;
}

void Path::lineTo(PathPoint point) {
  ensureSubpath();
  verbs_.push_back(PathVerb::Line);
  points_.push_back(point);
  current_ = point;
}

void Path::cubicTo(PathPoint control1, PathPoint control2, PathPoint end) {
  ensureSubpath();
  verbs_.push_back(PathVerb::Cubic);
  points_.insert(points_.end(), {control1, control2, end});
  current_ = end;
}

void Path::quadTo(PathPoint control, PathPoint end) {
  // With start (0, 0), control (3, 3) and end (6, 0) the controls become (2, 2) and (4, 2).
  const PathPoint start = current_;
  // The cubic through the same points: each control two thirds of the way to the quadratic's control.
  const PathPoint c1{start.x + 2.0 / 3.0 * (control.x - start.x), start.y + 2.0 / 3.0 * (control.y - start.y)};
  const PathPoint c2{end.x + 2.0 / 3.0 * (control.x - end.x), end.y + 2.0 / 3.0 * (control.y - end.y)};
  cubicTo(c1, c2, end);
}

void Path::arcTo(double rx, double ry, double xAxisRotationDegrees, bool largeArc, bool sweep, PathPoint end) {
  const PathPoint start = current_;
  rx = std::fabs(rx);
  ry = std::fabs(ry);
  // Leaving here avoids dividing by a zero radius below. An end equal to the start still adds a
  // Line verb, of zero length.
  if (rx == 0 || ry == 0 || start == end) {
    lineTo(end);
    return;
  }
  // Endpoint to centre parameterisation, with radii scaled up when they cannot reach the end point.
  const double phi = std::fmod(xAxisRotationDegrees, 360.0) * std::numbers::pi / 180.0;
  const double cosPhi = std::cos(phi);
  const double sinPhi = std::sin(phi);
  const double dx = (start.x - end.x) / 2;
  const double dy = (start.y - end.y) / 2;
  // Half the chord, turned into the ellipse's own axes.
  const double x1 = cosPhi * dx + sinPhi * dy;
  const double y1 = -sinPhi * dx + cosPhi * dy;
  // In units of the radii, so that large radii do not overflow when squared.
  double a = x1 / rx;
  double b = y1 / ry;
  const double lambda = a * a + b * b;
  // Above 1 the chord is longer than the ellipse can span. From (0, 0) to (20, 0) with radii of 5,
  // lambda is 4, so the radii double to 10 and the centre falls on the chord's midpoint.
  if (lambda > 1) {
    const double scale = std::sqrt(lambda);
    rx *= scale;
    ry *= scale;
    a = x1 / rx;
    b = y1 / ry;
  }
  const double spread = a * a + b * b;
  // Rounding can push spread just past 1, hence the max; spread can be 0 when huge radii make a
  // and b underflow.
  double coefficient = spread > 0 ? std::sqrt(std::max(0.0, (1 - spread) / spread)) : 0;
  // Two ellipses pass through both end points; the sign picks the centre that suits the two flags.
  if (largeArc == sweep) coefficient = -coefficient;
  const double cxPrime = coefficient * rx * b;
  const double cyPrime = -coefficient * ry * a;
  const double cx = cosPhi * cxPrime - sinPhi * cyPrime + (start.x + end.x) / 2;
  const double cy = sinPhi * cxPrime + cosPhi * cyPrime + (start.y + end.y) / 2;
  const double theta1 = std::atan2((y1 - cyPrime) / ry, (x1 - cxPrime) / rx);
  const double theta2 = std::atan2((-y1 - cyPrime) / ry, (-x1 - cxPrime) / rx);
  double delta = theta2 - theta1;
  // Both angles lie within half a turn of zero, so one full turn is enough to correct the
  // direction: from 170 to -170 degrees, a sweep of -340 becomes 20.
  if (sweep && delta < 0) delta += 2 * std::numbers::pi;
  if (!sweep && delta > 0) delta -= 2 * std::numbers::pi;
  if (!std::isfinite(delta) || !std::isfinite(cx) || !std::isfinite(cy)) {
    lineTo(end);
    return;
  }

  // A quarter turn gives two pieces. The small subtraction keeps rounding noise from adding a
  // third, and the clamp keeps at least one piece for a tiny angle.
  const int count = std::clamp(static_cast<int>(std::ceil(std::fabs(delta) / (std::numbers::pi / 4) - 1e-9)), 1, 8);
  const double step = delta / count;
  // The control distance on a unit circle, about 0.265 for 45 degrees; it is negative for a
  // negative step, which turns the tangents around.
  const double k = 4.0 / 3.0 * std::tan(step / 4);
  auto map = [&](double ux, double uy) {
    const double x = rx * ux;
    const double y = ry * uy;
    return PathPoint{cosPhi * x - sinPhi * y + cx, sinPhi * x + cosPhi * y + cy};
  };
  // Gathered apart from the path, so that an overflow in any piece can still be answered with the
  // chord before a verb is stored.
  std::vector<PathPoint> pieces;
  pieces.reserve(static_cast<std::size_t>(count) * 3);
  for (int i = 0; i < count; ++i) {
    const double t0 = theta1 + step * i;
    const double t1 = i + 1 == count ? theta1 + delta : t0 + step;
    const double c0 = std::cos(t0), s0 = std::sin(t0), c1 = std::cos(t1), s1 = std::sin(t1);
    pieces.push_back(map(c0 - k * s0, s0 + k * c0));
    pieces.push_back(map(c1 + k * s1, s1 - k * c1));
    // The last piece ends on the exact end given, not on a rounded one, so the next segment joins
    // without a gap.
    pieces.push_back(i + 1 == count ? end : map(c1, s1));
  }
  // Coordinates near the limits of a double can overflow on the way; such an arc is drawn as its chord.
  if (!std::all_of(pieces.begin(), pieces.end(), finite)) {
    lineTo(end);
    return;
  }
  for (std::size_t i = 0; i < pieces.size(); i += 3) cubicTo(pieces[i], pieces[i + 1], pieces[i + 2]);
}

void Path::close() {
  // With no open subpath there is nothing to close, so a repeated close adds no verb.
  if (needsMove_) return;
  verbs_.push_back(PathVerb::Close);
  current_ = subpathStart_;
  needsMove_ = true;
}

void Path::applyTo(cairo_t* context) const {
  cairo_new_path(context);
  // Index of the next unread point; each case must advance it by exactly the number of points its
  // verb stored.
  std::size_t p = 0;
  for (const PathVerb verb : verbs_) {
    switch (verb) {
      case PathVerb::Move:
        cairo_move_to(context, points_[p].x, points_[p].y);
        p += 1;
        break;
      case PathVerb::Line:
        cairo_line_to(context, points_[p].x, points_[p].y);
        p += 1;
        break;
      case PathVerb::Cubic:
        cairo_curve_to(context, points_[p].x, points_[p].y, points_[p + 1].x, points_[p + 1].y, points_[p + 2].x,
                       points_[p + 2].y);
        p += 3;
        break;
      case PathVerb::Close:
        cairo_close_path(context);
        break;
    }
  }
}

}  // namespace tavrin::player::display
