// Geometry of a drawn path: moves, lines, cubic curves and closes, in user units. Quadratic curves and
// elliptical arcs are turned into cubics as they are added, so every consumer sees only these four verbs.
#pragma once

#include <cstddef>
#include <vector>

typedef struct _cairo cairo_t;

namespace tavrin::player::display {

struct PathPoint {
  double x = 0;
  double y = 0;
  bool operator==(const PathPoint&) const = default;
};

enum class PathVerb { Move, Line, Cubic, Close };

class Path {
 public:
  void moveTo(PathPoint point);
  void lineTo(PathPoint point);
  void cubicTo(PathPoint control1, PathPoint control2, PathPoint end);
  // Raised to the cubic that draws the same curve.
  void quadTo(PathPoint control, PathPoint end);
  // An SVG elliptical arc from the current point to end, as cubics of at most 45 degrees each (within
  // 1e-5 of the radius). Radii of zero draw a line; an end equal to the current point draws nothing.
  void arcTo(double rx, double ry, double xAxisRotationDegrees, bool largeArc, bool sweep, PathPoint end);
  void close();

  bool empty() const { return verbs_.empty(); }
  const std::vector<PathVerb>& verbs() const { return verbs_; }
  // One point for Move and Line, three for Cubic (two controls, then the end), none for Close.
  const std::vector<PathPoint>& points() const { return points_; }
  // Where the next segment starts: the last end point, or the subpath's start after a close.
  PathPoint currentPoint() const { return current_; }
  // The memory the path holds.
  std::size_t bytes() const {
    return sizeof(Path) + verbs_.capacity() * sizeof(PathVerb) + points_.capacity() * sizeof(PathPoint);
  }

  // Replaces the context's current path with this one.
  void applyTo(cairo_t* context) const;

 private:
  // A drawing verb after a close starts again from the closed subpath's start.
  void ensureSubpath();

  std::vector<PathVerb> verbs_;
  std::vector<PathPoint> points_;
  PathPoint current_;
  PathPoint subpathStart_;
  bool needsMove_ = true;
};

}  // namespace tavrin::player::display
