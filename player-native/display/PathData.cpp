/*
 * Reads SVG path data in one pass and reports each segment to a PathDataSink in absolute
 * coordinates. In the reader, read() takes the command letters, arguments() repeats a command over
 * its argument sets, and oneSet() parses one set and calls the sink. The reader tracks the current
 * point, the subpath's start and the last control point itself, since relative and smooth commands
 * depend on them. A failure can come after earlier segments have reached the sink; parsePathData
 * then drops the path it was building.
 */
#include "display/PathData.h"

#include <cmath>

#include "display/DecimalNumber.h"

namespace tavrin::player::display {
namespace {

bool isWsp(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Holds a view of the data, not a copy, and its position is not reset, so an instance serves a
// single read().
class PathDataReader {
 public:
  PathDataReader(std::string_view data, PathDataSink& sink, CostMeter* meter)
      : data_(data), sink_(sink), meter_(meter) {}

  bool read() {
    skipWsp();
    // Blank data is valid and makes no sink call; anything else must open with a moveto.
    if (atEnd()) return true;
    if (data_[at_] != 'M' && data_[at_] != 'm') return false;
    for (;;) {
      skipWsp();
      if (atEnd()) return true;
      if (timeUp()) return false;
      const char command = data_[at_++];
      if (command == 'Z' || command == 'z') {
        // A close takes no arguments, so in "Z 5" the 5 is taken for a command and fails. The
        // current point returns to the subpath's start, from which a following relative command
        // counts.
        sink_.close();
        current_ = subpathStart_;
        previous_ = 'Z';
        continue;
      }
      if (!arguments(command)) return false;
    }
  }

 private:
  bool atEnd() const { return at_ >= data_.size(); }
  void skipWsp() {
    while (!atEnd() && isWsp(data_[at_])) ++at_;
  }
  bool startsNumber() const {
    if (atEnd()) return false;
    const char c = data_[at_];
    return isDigit(c) || c == '+' || c == '-' || c == '.';
  }

  // Accepts one comma at most; in "1,,2" the second comma is left for number() to refuse.
  void skipCommaWsp() {
    skipWsp();
    if (!atEnd() && data_[at_] == ',') {
      ++at_;
      skipWsp();
    }
  }

  // sign? (digits ("." digits?)? | "." digits) (("e" | "E") sign? digits)?
  bool number(double& out) {
    // A number ends where the next character cannot continue it, so "10-5" reads as 10 and -5, and
    // "1.5.5" as 1.5 and .5.
    skipWsp();
    const std::size_t start = at_;
    if (!atEnd() && (data_[at_] == '+' || data_[at_] == '-')) ++at_;
    std::size_t digits = 0;
    while (!atEnd() && isDigit(data_[at_])) ++at_, ++digits;
    if (!atEnd() && data_[at_] == '.') {
      ++at_;
      while (!atEnd() && isDigit(data_[at_])) ++at_, ++digits;
    }
    // Digits on both sides of the point are counted together: "5." and ".5" pass, a lone sign or
    // point does not.
    if (digits == 0) return false;
    if (!atEnd() && (data_[at_] == 'e' || data_[at_] == 'E')) {
      // Looks ahead with its own index, so an "e" without digits after it stays unread and the
      // number ends before it.
      std::size_t exponent = at_ + 1;
      if (exponent < data_.size() && (data_[exponent] == '+' || data_[exponent] == '-')) ++exponent;
      if (exponent < data_.size() && isDigit(data_[exponent])) {
        while (exponent < data_.size() && isDigit(data_[exponent])) ++exponent;
        at_ = exponent;
      }
    }
    return readDecimal(data_.substr(start, at_ - start), out);
  }

  bool flag(bool& out) {
    skipWsp();
    if (atEnd() || (data_[at_] != '0' && data_[at_] != '1')) return false;
    // Takes exactly one character, so flags may run into what follows: "0110" is flag 0, flag 1
    // and then the number 10.
    out = data_[at_++] == '1';
    return true;
  }

  // Numbers of one argument set, separated by optional comma and white space.
  bool numbers(double* out, int count) {
    for (int i = 0; i < count; ++i) {
      if (i > 0) skipCommaWsp();
      if (!number(out[i])) return false;
    }
    return true;
  }

  PathPoint point(double x, double y, bool relative) const {
    return relative ? PathPoint{current_.x + x, current_.y + y} : PathPoint{x, y};
  }

  // Mirrors the control through the point: (2, 3) about (5, 5) gives (8, 7).
  static PathPoint reflect(PathPoint control, PathPoint about) {
    return {2 * about.x - control.x, 2 * about.y - control.y};
  }

  // The sink is called only once the whole set has been parsed. Relative points are all measured
  // from current_ as it stood before the set, so it must not change until they are computed.
  bool oneSet(char command) {
    const bool relative = command >= 'a';
    const char upper = relative ? static_cast<char>(command - 'a' + 'A') : command;
    double v[7];
    switch (upper) {
      case 'M': {
        if (!numbers(v, 2)) return false;
        const PathPoint p = point(v[0], v[1], relative);
        sink_.moveTo(p);
        current_ = subpathStart_ = p;
        break;
      }
      case 'L': {
        if (!numbers(v, 2)) return false;
        current_ = point(v[0], v[1], relative);
        sink_.lineTo(current_);
        break;
      }
      case 'H': {
        if (!numbers(v, 1)) return false;
        current_ = {relative ? current_.x + v[0] : v[0], current_.y};
        sink_.lineTo(current_);
        break;
      }
      case 'V': {
        if (!numbers(v, 1)) return false;
        current_ = {current_.x, relative ? current_.y + v[0] : v[0]};
        sink_.lineTo(current_);
        break;
      }
      case 'C':
      case 'S': {
        PathPoint c1;
        if (upper == 'C') {
          if (!numbers(v, 6)) return false;
          c1 = point(v[0], v[1], relative);
        } else {
          // Stored from v[2] on, so that the second control and the end sit in the same slots for
          // both forms.
          if (!numbers(v + 2, 4)) return false;
          // Only a cubic just before gives a control to reflect; otherwise the first control is
          // the current point.
          c1 = previous_ == 'C' ? reflect(control_, current_) : current_;
        }
        const PathPoint c2 = point(v[2], v[3], relative);
        const PathPoint end = point(v[4], v[5], relative);
        sink_.cubicTo(c1, c2, end);
        control_ = c2;
        current_ = end;
        // Stored for both forms, so that a chain of S commands keeps reflecting. The early return
        // keeps the assignment after the switch from overwriting it with 'S'.
        previous_ = 'C';
        return true;
      }
      case 'Q':
      case 'T': {
        PathPoint control;
        if (upper == 'Q') {
          if (!numbers(v, 4)) return false;
          control = point(v[0], v[1], relative);
        } else {
          if (!numbers(v + 2, 2)) return false;
          control = previous_ == 'Q' ? reflect(control_, current_) : current_;
        }
        const PathPoint end = point(v[2], v[3], relative);
        sink_.quadTo(control, end);
        // A T keeps its reflected control as well, so the next T reflects that one in turn.
        control_ = control;
        current_ = end;
        previous_ = 'Q';
        return true;
      }
      case 'A': {
        bool largeArc = false, sweep = false;
        if (!numbers(v, 3)) return false;
        skipCommaWsp();
        if (!flag(largeArc)) return false;
        skipCommaWsp();
        if (!flag(sweep)) return false;
        skipCommaWsp();
        // The end goes after the two radii and the rotation in v; the flags are kept apart.
        if (!numbers(v + 3, 2)) return false;
        current_ = point(v[3], v[4], relative);
        sink_.arcTo(v[0], v[1], v[2], largeArc, sweep, current_);
        break;
      }
      default:
        return false;
    }
    previous_ = upper;
    return true;
  }

  // One or more argument sets; after a moveto the further pairs are linetos of the same case.
  bool arguments(char command) {
    if (!oneSet(command)) return false;
    // "M0 0 10 10" is thus a move to (0, 0) and a line to (10, 10).
    if (command == 'M') command = 'L';
    if (command == 'm') command = 'l';
    for (;;) {
      skipWsp();
      if (!atEnd() && data_[at_] == ',') {
        // A comma promises another set, so "L1 2," fails.
        ++at_;
        if (!oneSet(command)) return false;
        continue;
      }
      if (!startsNumber()) return true;
      if (timeUp() || !oneSet(command)) return false;
    }
  }

  // Charges the bytes read since the last charge and the building of one command or argument set.
  bool timeUp() {
    if (!meter_) return false;
    // Moving the mark keeps a byte from being charged twice: ten new bytes cost 10 + 32 = 42
    // units. Without a meter there is no limit.
    const std::size_t read = at_ - charged_;
    charged_ = at_;
    return meter_->charge(read + kUnitsPerSet);
  }
  static constexpr std::uint64_t kUnitsPerSet = 32;

  std::string_view data_;
  PathDataSink& sink_;
  CostMeter* meter_;
  std::size_t at_ = 0;
  std::size_t charged_ = 0;
  PathPoint current_;
  PathPoint subpathStart_;
  // The last cubic's second control or the last quadratic's control, for the smooth forms.
  PathPoint control_;
  // 0 before the first command, and 'C' or 'Q' after either form of a cubic or quadratic.
  char previous_ = 0;
};

class PathBuilder final : public PathDataSink {
 public:
  Path path;
  void moveTo(PathPoint p) override { path.moveTo(p); }
  void lineTo(PathPoint p) override { path.lineTo(p); }
  void cubicTo(PathPoint c1, PathPoint c2, PathPoint end) override { path.cubicTo(c1, c2, end); }
  void quadTo(PathPoint c, PathPoint end) override { path.quadTo(c, end); }
  void arcTo(double rx, double ry, double rotation, bool largeArc, bool sweep, PathPoint end) override {
    path.arcTo(rx, ry, rotation, largeArc, sweep, end);
  }
  void close() override { path.close(); }
};

}  // namespace

bool readPathData(std::string_view data, PathDataSink& sink, CostMeter* meter) {
  return PathDataReader(data, sink, meter).read();
}

std::optional<Path> parsePathData(std::string_view data, CostMeter* meter) {
  PathBuilder builder;
  // False covers both bad syntax and a spent meter; the caller cannot tell them apart from the
  // result.
  if (!readPathData(data, builder, meter)) return std::nullopt;
  // Relative steps and raised quadratics can overflow finite numbers; such data draws nothing sensible.
  for (const PathPoint& p : builder.path.points())
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return.
  return std::move(builder.path);
}

}  // namespace tavrin::player::display
