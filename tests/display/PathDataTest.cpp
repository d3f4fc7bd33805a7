/*
 * Checks the reading of SVG path data and the geometry built from it, as two layers. readPathData
 * drives a sink, and the recorder here turns those calls into text, kinds and end points that a
 * table or an outside reader can be compared with. parsePathData yields a Path, whose verbs and
 * points are compared directly, replayed into cairo, or flattened to a polyline so that distances
 * to a known curve can be measured. The last test runs svgelements in a Python process over fixed
 * and generated strings, and matches its report segment by segment.
 */
#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "display/PathData.h"
#include "TestPaths.h"

using tavrin::player::display::parsePathData;
using tavrin::player::display::Path;
using tavrin::player::display::PathDataSink;
using tavrin::player::display::PathPoint;
using tavrin::player::display::PathVerb;
using tavrin::player::display::readPathData;

namespace {

// %g keeps six significant digits and drops trailing zeros, so 2E2 prints as 200 and 1e-3 as
// 0.001. Differences beyond the sixth digit don't show in the recorded text.
std::string formatNumber(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", v);
  return buffer;
}

// Writes each command as a letter and its absolute numbers: "M0,0 L10,0 C1,2,3,4,5,6 Z".
class CommandRecorder final : public PathDataSink {
 public:
  std::string text;
  // ends and kinds grow together, one entry per command, so one index serves both.
  std::vector<PathPoint> ends;
  std::vector<char> kinds;
  // The sink is told only where an arc ends; start is kept here so that the arc can be rebuilt
  // alone later.
  struct Arc {
    double rx, ry, rotation;
    bool large, sweep;
    PathPoint start, end;
  };
  // Holds arcs only, so its index runs separately from that of kinds and ends.
  std::vector<Arc> arcs;

  void moveTo(PathPoint p) override {
    add('M', {p.x, p.y}, p);
    // Remembered because a close returns here, and the command after it may start from this point.
    start_ = p;
  }
  void lineTo(PathPoint p) override { add('L', {p.x, p.y}, p); }
  void cubicTo(PathPoint a, PathPoint b, PathPoint p) override { add('C', {a.x, a.y, b.x, b.y, p.x, p.y}, p); }
  void quadTo(PathPoint a, PathPoint p) override { add('Q', {a.x, a.y, p.x, p.y}, p); }
  void arcTo(double rx, double ry, double rotation, bool large, bool sweep, PathPoint p) override {
    // Must come before add, which overwrites current_ with the arc's end; in the other order each
    // arc would seem to start where it ends.
    arcs.push_back({rx, ry, rotation, large, sweep, current_, p});
    add('A', {rx, ry, rotation, double(large), double(sweep), p.x, p.y}, p);
  }
  void close() override { add('Z', {}, start_); }

 private:
  void add(char kind, std::initializer_list<double> numbers, PathPoint end) {
    if (!text.empty()) text += ' ';
    text += kind;
    bool first = true;
    for (double v : numbers) {
      text += first ? "" : ",";
      text += formatNumber(v);
      first = false;
    }
    // A close records the subpath's start as its end, which is also the point svgelements is
    // expected to report for it.
    kinds.push_back(kind);
    ends.push_back(end);
    current_ = end;
  }
  PathPoint start_, current_;
};

// A failed read yields just "error", dropping whatever commands the recorder received before the
// fault.
std::string commandsOf(const std::string& data) {
  CommandRecorder recorder;
  if (!readPathData(data, recorder)) return "error";
  return recorder.text;
}

// p holds the two controls and the end; the start is passed apart because a Path stores it as the
// last point of the preceding verb. The four weights sum to 1, with t = 0 giving start and t = 1
// giving p[2].
PathPoint cubicAt(const PathPoint* p, PathPoint start, double t) {
  const double u = 1 - t;
  const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
  return {a * start.x + b * p[0].x + c * p[1].x + d * p[2].x, a * start.y + b * p[0].y + c * p[1].y + d * p[2].y};
}

// The path's cubics and lines sampled densely into a polyline, with the start of each subpath.
std::vector<PathPoint> flatten(const Path& path) {
  std::vector<PathPoint> out;
  // Index of the first unread point. Points are stored without their verbs, so each case must
  // advance by exactly what its verb owns: one for a move or line, three for a cubic, none for a
  // close.
  std::size_t p = 0;
  PathPoint current;
  for (PathVerb verb : path.verbs()) {
    const PathPoint* points = path.points().data() + p;
    switch (verb) {
      case PathVerb::Move:
      case PathVerb::Line:
        current = points[0];
        out.push_back(current);
        p += 1;
        break;
      case PathVerb::Cubic:
        // Starts at 1 because the cubic's start is already in the list; i = 256 gives t = 1, the
        // end itself.
        for (int i = 1; i <= 256; ++i) out.push_back(cubicAt(points, current, i / 256.0));
        current = points[2];
        p += 3;
        break;
      // The closing edge is not added, and nothing marks a break between subpaths: a later move is
      // simply the next point. Distances are therefore measured only on paths with a single open
      // subpath.
      case PathVerb::Close: break;
    }
  }
  return out;
}

// Projects q onto each segment and keeps the nearest distance. Fewer than two points give
// infinity, which fails an upper bound instead of passing it.
double distanceToPolyline(PathPoint q, const std::vector<PathPoint>& line) {
  double best = INFINITY;
  for (std::size_t i = 1; i < line.size(); ++i) {
    const PathPoint a = line[i - 1], b = line[i];
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double length = dx * dx + dy * dy;
    // length is the squared length, so the quotient is a fraction of the segment; a segment of
    // zero length uses its start. For q = (3,4) and a segment from (0,0) to (2,0), t = 6/4 = 1.5
    // is clamped to 1, and the distance is taken to (2,0).
    double t = length > 0 ? ((q.x - a.x) * dx + (q.y - a.y) * dy) / length : 0;
    t = std::clamp(t, 0.0, 1.0);
    best = std::min(best, std::hypot(q.x - (a.x + t * dx), q.y - (a.y + t * dy)));
  }
  return best;
}

}  // namespace

// Pairs of input and recorded text. Smooth commands show the reflection worked out: after Q 1 1 2
// 0, T mirrors (1,1) about (2,0) into (3,-1), and the next T mirrors that about (4,0) into (5,1).
// After a command of another family the control is the current point.
TEST(PathData, GrammarTable) {
  const std::pair<const char*, const char*> cases[] = {
      // empty data is an empty path
      {"", ""},
      {" \t\r\n\f", ""},
      // implicit commands: pairs after a moveto are linetos of the same case
      {"M 10 20", "M10,20"},
      {"M10,20L30,40", "M10,20 L30,40"},
      {"M 10 20 5 5", "M10,20 L5,5"},
      {"m 10 20 5 5 5 5", "M10,20 L15,25 L20,30"},
      {"M 1 2 3 4, 5 6", "M1,2 L3,4 L5,6"},
      {"M0 0 L1 1 2 2", "M0,0 L1,1 L2,2"},
      {"M0 0 h 10 v 10 H 0 V 0 z", "M0,0 L10,0 L10,10 L0,10 L0,0 Z"},
      {"M0 0 h1 2 3", "M0,0 L1,0 L3,0 L6,0"},
      // numbers: signs and points as separators, exponents, a trailing point
      {"M-.5.5", "M-0.5,0.5"},
      {"M 1 2 +3-4", "M1,2 L3,-4"},
      {"M1e-3 2E2", "M0.001,200"},
      {"M 1e+2,1.5e1", "M100,15"},
      {"M5. 6.", "M5,6"},
      {"M.5e1-.5e-1", "M5,-0.05"},
      // relative coordinates after Z start from the closed subpath's start
      {"M10 10 l 5 5 z l 1 1", "M10,10 L15,15 Z L11,11"},
      {"M10 10 l 5 5 z m 5 5", "M10,10 L15,15 Z M15,15"},
      {"M10 10 L 20 20 Z Z", "M10,10 L20,20 Z Z"},
      {"m 1 1 z m 1 1", "M1,1 Z M2,2"},
      // curves, with the smooth forms' reflected controls
      {"M0 0 C 1 2 3 4 5 6 S 7 8 9 10", "M0,0 C1,2,3,4,5,6 C7,8,7,8,9,10"},
      {"M0 0 S 1 1 2 2", "M0,0 C0,0,1,1,2,2"},
      {"M0 0 c 1 1 2 2 3 3 s 1 1 2 2", "M0,0 C1,1,2,2,3,3 C4,4,4,4,5,5"},
      {"M0 0 Q 1 1 2 0 T 4 0 T 6 0", "M0,0 Q1,1,2,0 Q3,-1,4,0 Q5,1,6,0"},
      {"M0 0 L 1 1 T 2 2", "M0,0 L1,1 Q1,1,2,2"},
      {"M0 0 Q 1 1 2 0 S 3 3 4 4", "M0,0 Q1,1,2,0 C2,0,3,3,4,4"},
      {"M0 0 C 1 1 2 2 3 3 T 4 4", "M0,0 C1,1,2,2,3,3 Q3,3,4,4"},
      // arcs: flags without separators, zero radii and equal end points pass to the geometry as written
      {"M0 0 a1 1 0 00 1 1", "M0,0 A1,1,0,0,0,1,1"},
      {"M0 0 a1 1 0 1,1 2 0", "M0,0 A1,1,0,1,1,2,0"},
      {"M0 0 A1 1 0 111 1", "M0,0 A1,1,0,1,1,1,1"},
      {"M0 0 A 0 5 0 0 1 10 0", "M0,0 A0,5,0,0,1,10,0"},
      {"M0 0 A 5 5 0 0 1 0 0", "M0,0 A5,5,0,0,1,0,0"},
      {"M0 0 a 5 5 30 1 0 10 0 5 5 0 0 0 1 1", "M0,0 A5,5,30,1,0,10,0 A5,5,0,0,0,11,1"},
      // faults: no partial path is ever kept
      {"M", "error"},
      {"M 10", "error"},
      {"L 10 10", "error"},
      {"z", "error"},
      {"M 0 0 L 10", "error"},
      {"M 0 0 X 1 1", "error"},
      {"M 0 0 L 1 1 ;", "error"},
      {"M 0 0 L 1 1 garbage", "error"},
      {"M 0 0,", "error"},
      {"M,0 0", "error"},
      {"M 0 0 L,1 1", "error"},
      {"M 0 0 L 1,,2", "error"},
      {"M 0 0 L . 2", "error"},
      {"M 0 0 L - 2", "error"},
      {"M 1e 2", "error"},
      {"M 0 0 L 1e999 0", "error"},
      {"M0 0 z 5 5", "error"},
      {"M 0 0 a 1 1 0 2 0 5 5", "error"},
      {"M 0 0 a 1 1 0 0", "error"},
      {"M 0 0 C 1 2 3 4 5", "error"},
      {"M 0 0\x01", "error"},
  };
  for (const auto& [data, expected] : cases) {
    EXPECT_EQ(commandsOf(data), expected) << '"' << data << '"';
    // Both entry points must agree on what is valid. Empty data counts as valid, so only "error"
    // stands for no value; the std::string makes this a comparison of text rather than of
    // pointers.
    EXPECT_EQ(parsePathData(data).has_value(), std::string(expected) != "error") << '"' << data << '"';
  }
}

TEST(PathData, GeometryHasOnlyMovesLinesCubicsAndCloses) {
  // A quadratic becomes the exact cubic: controls two thirds of the way to its control.
  const auto quad = parsePathData("M0 0 Q 3 3 6 0");
  ASSERT_TRUE(quad);
  EXPECT_EQ(quad->verbs(), (std::vector<PathVerb>{PathVerb::Move, PathVerb::Cubic}));
  // From (0,0), two thirds of the way to (3,3) is (2,2); from (6,0) it is (4,2).
  EXPECT_EQ(quad->points(), (std::vector<PathPoint>{{0, 0}, {2, 2}, {4, 2}, {6, 0}}));

  // Zero radii and an arc back to its start both become a line to the end.
  for (const char* data : {"M1 2 A 0 5 0 0 1 10 0", "M1 2 A 5 0 0 0 1 10 0", "M1 2 A 5 5 0 0 1 1 2"}) {
    // The sink receives such arcs as written, as the table shows; the reduction to a line happens
    // in Path. The third arc still leaves a line, of zero length, rather than nothing.
    const auto path = parsePathData(data);
    ASSERT_TRUE(path) << data;
    EXPECT_EQ(path->verbs(), (std::vector<PathVerb>{PathVerb::Move, PathVerb::Line})) << data;
    EXPECT_EQ(path->points().back(), path->currentPoint()) << data;
  }

  // A segment after a close starts a new subpath at the closed one's start.
  const auto closed = parsePathData("M10 10 L 20 20 Z L 30 30");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->verbs(), (std::vector<PathVerb>{PathVerb::Move, PathVerb::Line, PathVerb::Close, PathVerb::Move,
                                                     PathVerb::Line}));
  // Five verbs but four points, since a close has none. The second (10,10) belongs to the move
  // inserted before the line.
  EXPECT_EQ(closed->points(), (std::vector<PathPoint>{{10, 10}, {20, 20}, {10, 10}, {30, 30}}));

  EXPECT_TRUE(parsePathData("")->empty());
  EXPECT_FALSE(parsePathData("M 0 0 L 1"));
}

// Picks angles on a known ellipse, derives the end points and flags from them, and checks that
// arcTo finds the same ellipse again from those alone.
TEST(PathData, ArcsStayOnTheirEllipse) {
  struct Ellipse {
    double cx, cy, rx, ry, rotation, from, to;  // angles in degrees, sweeping from -> to
  };
  const Ellipse cases[] = {
      {0, 0, 10, 10, 0, 0, 180},     {5, -3, 40, 10, 30, 10, 300},  {0, 0, 1, 3, -70, 350, 10},
      {100, 50, 200, 1, 90, 45, 46}, {0, 0, 1e4, 5e3, 15, 0, -270}, {2, 2, 0.001, 0.002, 0, -90, 90},
  };
  for (const Ellipse& e : cases) {
    const double phi = e.rotation * std::numbers::pi / 180;
    // The angle is the ellipse's parameter, applied before scaling and rotation, so it is not in
    // general the direction from the centre to the point.
    auto at = [&](double degrees) {
      const double t = degrees * std::numbers::pi / 180;
      const double x = e.rx * std::cos(t), y = e.ry * std::sin(t);
      return PathPoint{e.cx + std::cos(phi) * x - std::sin(phi) * y, e.cy + std::sin(phi) * x + std::cos(phi) * y};
    };
    Path path;
    path.moveTo(at(e.from));
    // Rising angles mean sweep 1. From 350 to 10 the span is -340 degrees, so sweep is off and
    // large is on.
    const bool sweep = e.to > e.from;
    const bool large = std::fabs(e.to - e.from) > 180;
    path.arcTo(e.rx, e.ry, e.rotation, large, sweep, at(e.to));
    ASSERT_EQ(path.verbs().front(), PathVerb::Move);
    const std::vector<PathPoint> samples = flatten(path);
    double worst = 0;
    for (const PathPoint& q : samples) {
      // Back into the unit circle of the ellipse.
      const double dx = q.x - e.cx, dy = q.y - e.cy;
      // Undoes the rotation, then divides by the radii, so a point on the ellipse has length 1.
      // The error is thus relative, and one bound suits radii from 0.001 to 10000.
      const double x = (std::cos(phi) * dx + std::sin(phi) * dy) / e.rx;
      const double y = (-std::sin(phi) * dx + std::cos(phi) * dy) / e.ry;
      worst = std::max(worst, std::fabs(std::hypot(x, y) - 1));
    }
    EXPECT_LT(worst, 1e-5) << "arc about (" << e.cx << ", " << e.cy << ") from " << e.from << " to " << e.to;
    // It ends exactly where it was asked to, and sweeps the right way (its middle is on the arc's side).
    EXPECT_EQ(path.currentPoint(), at(e.to));
    // The complementary arc lies on the same ellipse and would pass the check above; only the
    // middle angle tells them apart. For 10 to 300 degrees that is 155.
    EXPECT_LT(distanceToPolyline(at((e.from + e.to) / 2), samples), 1e-4 * std::max(e.rx, e.ry));
  }
}

TEST(PathData, RadiiTooSmallGrowToReachTheEnd) {
  // A radius of 1 cannot span 20 units: it grows to 10, a half circle about the midpoint.
  const auto path = parsePathData("M0 0 A 1 1 0 0 1 20 0");
  ASSERT_TRUE(path);
  for (const PathPoint& q : flatten(*path)) EXPECT_NEAR(std::hypot(q.x - 10, q.y), 10, 1e-4);
  // Sweep 1 runs through positive angles, clockwise on a y-down screen: over the top of the chord.
  const std::vector<PathPoint> samples = flatten(*path);
  // The half circle runs from 180 to 360 degrees, where the sine is negative, so its middle is at
  // y = -10.
  EXPECT_LT(distanceToPolyline({10, -10}, samples), 1e-4);
  // The nearest points of the upper half are the chord's ends, about 14.14 away; a path on the
  // wrong side would give nearly 0.
  EXPECT_GT(distanceToPolyline({10, 10}, samples), 10);
}

// These numbers are finite doubles, so they must parse, unlike 1e999 in the table. Sums and
// squares of them need not be: the first chord spans 2e308, beyond the largest double of about
// 1.8e308.
TEST(PathData, HugeCoordinatesNeverMakeNonFiniteGeometry) {
  for (const char* data : {"M-1e308 0 A 1e308 1e308 0 1 1 1e308 0", "M0 0 A 1e-300 1e-300 0 0 1 1e308 1e308",
                           "M1e308 1e308 a 1e308 1 45 1 0 -1e308 -1e308"}) {
    const auto path = parsePathData(data);
    ASSERT_TRUE(path) << data;
    for (const PathPoint& p : path->points()) EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y)) << data;
  }
}

TEST(PathData, AppliesToACairoContext) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 40);
  cairo_t* cr = cairo_create(surface);
  const auto path = parsePathData("M 5 5 h 20 v 20 h -20 z M 30 30 Q 35 30 35 35 A 2 2 0 0 1 31 35");
  ASSERT_TRUE(path);
  path->applyTo(cr);
  cairo_path_t* copy = cairo_copy_path(cr);
  std::vector<int> kinds;
  // header.length counts the header and its points, so adding it lands on the next header.
  for (int i = 0; i < copy->num_data; i += copy->data[i].header.length) kinds.push_back(copy->data[i].header.type);
  cairo_path_destroy(copy);
  // One cairo element per verb: cairo's own move after a close merges with ours.
  std::vector<int> expected;
  for (PathVerb verb : path->verbs())
    expected.push_back(verb == PathVerb::Move    ? CAIRO_PATH_MOVE_TO
                       : verb == PathVerb::Line  ? CAIRO_PATH_LINE_TO
                       : verb == PathVerb::Cubic ? CAIRO_PATH_CURVE_TO
                                                 : CAIRO_PATH_CLOSE_PATH);
  EXPECT_EQ(kinds, expected);
  // The arc's chord from x = 35 to 31 is twice its radius of 2, hence 180 degrees in four pieces,
  // plus one cubic for the quadratic.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), CAIRO_PATH_CURVE_TO), 5) << "a quadratic, and a half circle in quarters of 45 degrees";

  cairo_set_source_rgba(cr, 1, 0, 0, 1);
  // cairo_copy_path left the context's path in place. Should the outline now be present twice,
  // cairo's default winding rule still fills the square, as both copies run the same way.
  path->applyTo(cr);
  cairo_fill(cr);
  // Pending drawing must reach the memory before the pixels are read directly.
  cairo_surface_flush(surface);
  const unsigned char* pixels = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  // ARGB32 is a 32-bit word in native byte order, so alpha is byte 3 on a little-endian host. Rows
  // are stride bytes apart, which may exceed width * 4.
  auto alpha = [&](int x, int y) { return pixels[y * stride + x * 4 + 3]; };
  // The square covers 5 to 25 on both axes: one probe inside, one before its corner, one just past
  // its right edge. The surface starts transparent, so untouched pixels have alpha 0.
  EXPECT_EQ(alpha(15, 15), 255);
  EXPECT_EQ(alpha(2, 2), 0);
  EXPECT_EQ(alpha(27, 15), 0);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

// The peer: svgelements reads the same valid path data to the same absolute end points, and its arcs pass
// through our cubics.
namespace {

// Builds random but valid path data, opening with a moveto as the grammar demands. A seed repeats
// its strings within one build; the distribution's algorithm and the order in which operands of +
// are evaluated may differ between toolchains.
class PathDataMaker {
 public:
  explicit PathDataMaker(unsigned seed) : random_(seed) {}

  std::string make() {
    std::string out = pick(2) ? "M" : "m";
    out += pair();
    const int count = 1 + pick(12);
    for (int i = 0; i < count; ++i) {
      static const char commands[] = "MmLlHhVvCcSsQqTtAaZz";
      // The bound must equal the number of letters in commands; a larger one would reach the
      // terminating null.
      const char command = commands[pick(20)];
      out += blanks();
      out += command;
      if (command == 'Z' || command == 'z') continue;
      // One time in three this draws 1 to 3 argument sets, otherwise one. Extra sets exercise
      // implicit repetition, such as linetos after a moveto.
      const int sets = 1 + (pick(3) == 0 ? pick(3) : 0);
      for (int s = 0; s < sets; ++s) {
        if (s) out += pick(2) ? "," : " ";
        out += arguments(command);
      }
    }
    return out + blanks();
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  // No line breaks: the peer reads one data string per line.
  std::string blanks() {
    static const char* const kinds[] = {"", " ", "  ", " \t", "\t"};
    return kinds[pick(5)];
  }
  // Numbers in the forms svgelements and we both read, always separated by a blank or comma.
  std::string number(bool positive = false) {
    // positive only bars the minus sign. The value can still be 0, so generated arcs may have zero
    // radii.
    std::string out = !positive && pick(3) == 0 ? "-" : "";
    switch (pick(5)) {
      case 0: out += std::to_string(pick(200)); break;
      case 1: out += std::to_string(pick(200)) + "." + std::to_string(pick(1000)); break;
      case 2: out += "." + std::to_string(1 + pick(999)); break;
      // An integer with an exponent: 57e1 is 570 here, and 57e-2 in the next case is 0.57.
      case 3: out += std::to_string(1 + pick(99)) + "e" + std::to_string(pick(2)); break;
      default: out += std::to_string(1 + pick(999)) + "e-" + std::to_string(1 + pick(2)); break;
    }
    return out;
  }
  std::string sep() { return pick(3) == 0 ? "," : " "; }
  // The leading blank keeps the pair apart from whatever precedes it, so callers can join pairs
  // directly.
  std::string pair() { return " " + number() + sep() + number(); }
  std::string arguments(char command) {
    switch (command) {
      case 'H': case 'h': case 'V': case 'v': return " " + number();
      case 'C': case 'c': return pair() + pair() + pair();
      case 'S': case 's': case 'Q': case 'q': return pair() + pair();
      case 'A': case 'a': {
        // Half the time the two flags are written together, as in " 01", which a reader must split
        // into 0 and 1 rather than take as one number.
        std::string flags = pick(2) ? std::string(" ") + char('0' + pick(2)) + " " + char('0' + pick(2))
                                    : std::string(" ") + char('0' + pick(2)) + char('0' + pick(2));
        return " " + number(true) + sep() + number(true) + " " + number() + flags + pair();
      }
      default: return pair();
    }
  }
  std::mt19937 random_;
};

std::vector<std::string> peerCorpus() {
  std::vector<std::string> corpus = {
      "M 10 20 5 5", "m 10 20 5 5 5 5", "M0 0 h 10 v 10 H 0 V 0 z", "M-.5.5", "M 1 2 +3-4", "M1e-3 2E2",
      "M10 10 l 5 5 z l 1 1", "M10 10 l 5 5 z m 5 5", "M0 0 C 1 2 3 4 5 6 S 7 8 9 10", "M0 0 S 1 1 2 2",
      "M0 0 c 1 1 2 2 3 3 s 1 1 2 2", "M0 0 Q 1 1 2 0 T 4 0 T 6 0", "M0 0 L 1 1 T 2 2", "M0 0 a1 1 0 00 1 1",
      "M0 0 A1 1 0 111 1", "M0 0 A 1 1 0 0 1 20 0", "M0 0 a 5 5 30 1 0 10 0 5 5 0 0 0 1 1",
      "M 3 4 A 10 4 -45 1 1 -6 2", "M0 0 A 0 5 0 0 1 10 0", "M0 0 A 5 5 0 0 1 0 0",
  };
  // The fixed seed keeps a failing string reproducible from run to run.
  PathDataMaker maker(31);
  for (int i = 0; i < 400; ++i) corpus.push_back(maker.make());
  return corpus;
}

}  // namespace

TEST(PathData, AgreesWithSvgelements) {
  const std::vector<std::string> corpus = peerCorpus();
  const auto dir = std::filesystem::temp_directory_path();
  // The process id keeps test processes running at the same time from overwriting each other's
  // input.
  const auto input = dir / ("tavrin-paths-" + std::to_string(::getpid()) + ".txt");
  {
    // The enclosing block closes the stream, so the data is flushed to the file before the peer
    // opens it.
    std::ofstream out(input);
    for (const auto& data : corpus) out << data << '\n';
  }
  const std::string command =
      std::string(TAVRIN_PYTHON3) + " " + tavrin::test::testPath(TAVRIN_SVG_PEER) + " " + input.string();
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_TRUE(pipe);
  std::string output;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // Called only after the output is read to its end; closing earlier could cut the peer off while
  // it is still writing. It also waits for the peer to exit, so the input can then be removed.
  const int status = pclose(pipe);
  if (std::getenv("TAVRIN_KEEP_PEER_INPUT") == nullptr) std::filesystem::remove(input);
  ASSERT_EQ(status, 0) << "the peer failed (is python3-svgelements installed?)";

  std::istringstream lines(output);
  for (const std::string& data : corpus) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << "the peer said nothing about " << data;
    ASSERT_NE(line, "error") << "the peer refused " << data;
    std::size_t count = 0;
    // For each string the peer prints "path N" and then N segment lines, in corpus order. Both
    // sides must consume exactly that many lines or every later string would be misaligned.
    ASSERT_EQ(std::sscanf(line.c_str(), "path %zu", &count), 1) << line;
    CommandRecorder ours;
    ASSERT_TRUE(readPathData(data, ours)) << data;
    // Has to stop the test on a mismatch, because count bounds the indexing of kinds and ends
    // below.
    ASSERT_EQ(ours.kinds.size(), count) << data;
    std::size_t arc = 0;
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(std::getline(lines, line));
      std::istringstream fields(line);
      std::string kind;
      PathPoint end;
      fields >> kind >> end.x >> end.y;
      static const std::pair<const char*, char> kinds[] = {{"Move", 'M'},           {"Line", 'L'},
                                                           {"CubicBezier", 'C'},    {"QuadraticBezier", 'Q'},
                                                           {"Arc", 'A'},            {"Close", 'Z'}};
      // A name missing from the table leaves '?', which the recorder never produces, so it shows
      // up as a mismatch.
      char expectedKind = '?';
      for (const auto& [name, letter] : kinds)
        if (kind == name) expectedKind = letter;
      EXPECT_EQ(ours.kinds[i], expectedKind) << data << " segment " << i;
      // Relative for large coordinates and absolute below 1: an end at 990 may differ by 0.00099,
      // one at 0.5 by 0.000001.
      const double tolerance = 1e-6 * std::max({1.0, std::fabs(end.x), std::fabs(end.y)});
      EXPECT_NEAR(ours.ends[i].x, end.x, tolerance) << data << " segment " << i;
      EXPECT_NEAR(ours.ends[i].y, end.y, tolerance) << data << " segment " << i;
      if (kind == "Arc") {
        double rx = 0, ry = 0;
        fields >> rx >> ry;
        const auto& ourArc = ours.arcs[arc++];
        // By design a zero radius or an arc back to its start is a line for us (and for the dependency
        // this replaces); svgelements keeps a degenerate arc whose samples mean nothing.
        const bool degenerate = ourArc.rx == 0 || ourArc.ry == 0 || ourArc.start == ourArc.end;
        // The arc is rebuilt by itself so that a sample can't match a neighbouring segment of the
        // full path by chance.
        Path path;
        path.moveTo(ourArc.start);
        path.arcTo(ourArc.rx, ourArc.ry, ourArc.rotation, ourArc.large, ourArc.sweep, ourArc.end);
        const std::vector<PathPoint> polyline = flatten(path);
        for (int s = 0; s < 9; ++s) {
          PathPoint sample;
          fields >> sample.x >> sample.y;
          // Degenerate arcs skip only the samples; their kind and end point were already compared
          // above.
          if (degenerate) continue;
          EXPECT_LT(distanceToPolyline(sample, polyline), 1e-4 * std::max(rx, ry))
              << data << " arc sample " << s;
        }
      }
    }
    // Mismatches within one string are all reported, then the loop stops so that one fault doesn't
    // flood the log with the rest of the corpus.
    if (HasFailure()) break;
  }
}
