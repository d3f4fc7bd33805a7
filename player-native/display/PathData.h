// SVG path data ("M 10 10 h 5 a 2 2 0 0 1 4 4 z"): the path-data grammar of SVG 2 with every command in
// both cases, implicit repetition, lineto after moveto, and numbers read like the description reader's.
#pragma once

#include <optional>
#include <string_view>

#include "display/Path.h"
#include "runtime/CostMeter.h"

namespace tavrin::player::display {

// The commands of path data, in upper case; each is read in both cases, and Z takes no arguments.
inline constexpr std::string_view kPathCommands = "MLHVCSQTAZ";

// Receives the commands of path data in absolute coordinates: H and V as lines, the smooth forms with
// their reflected control points, arcs as written.
class PathDataSink {
 public:
  virtual ~PathDataSink() = default;
  virtual void moveTo(PathPoint point) = 0;
  virtual void lineTo(PathPoint point) = 0;
  virtual void cubicTo(PathPoint control1, PathPoint control2, PathPoint end) = 0;
  virtual void quadTo(PathPoint control, PathPoint end) = 0;
  virtual void arcTo(double rx, double ry, double rotationDegrees, bool largeArc, bool sweep, PathPoint end) = 0;
  virtual void close() = 0;
};

// Reads data into sink; false at the first fault, after the commands before it were already handed on. The
// bytes read and the commands handed on are charged to `meter` (may be null): false too once its time is up.
bool readPathData(std::string_view data, PathDataSink& sink, CostMeter* meter = nullptr);

// The whole path, or nothing when any part of the data is malformed, a point overflows to infinity or the
// meter's time is up. Empty data gives an empty path.
std::optional<Path> parsePathData(std::string_view data, CostMeter* meter = nullptr);

}  // namespace tavrin::player::display
