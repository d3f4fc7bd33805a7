/*
 * Walks the op stream header by header and reports its first fault, and turns single floats into
 * the small numbers a replay uses. An op is an opcode, an argument count and that many arguments,
 * so each step is 2 + count floats. The checks run in a fixed order, each making the casts and
 * reads after it defined. The replay casts opcodes and counts without repeating them, so a list
 * has to pass here first. The decoders give a fallback to values validation lets through, such as
 * a blend mode of 40.
 */
#include "display/DisplayList.h"

#include <algorithm>
#include <cmath>

#include "runtime/CostMeter.h"

namespace tavrin::player::display {
namespace {

constexpr const char* kEndsInHeader = "the display list ends inside an op's header";
constexpr const char* kUnknownOp = "the display list has an unknown op at ";
constexpr const char* kEndsInOp = "the display list ends inside an op at ";
constexpr const char* kOpAt = "an op at ";
constexpr const char* kWrongCount = " has the wrong number of arguments";
constexpr const char* kNotANumber = " has an argument that is not a number";
constexpr const char* kNamesNothing = " names a string or handle the list does not hold";
constexpr const char* kRestoresMore = "the display list restores more than it saves";
constexpr const char* kSavesMore = "the display list saves more than it restores";

bool isWhole(float value) { return std::isfinite(value) && value >= 0 && std::trunc(value) == value; }

// Compared as doubles because a float rounds large counts: 16777217 entries would become 16777216,
// and the last index would be refused.
bool isIndex(float value, std::size_t count) { return isWhole(value) && double(value) < double(count); }

bool isHandle(float value, std::span<const DisplayHandle> handles, std::size_t alternative) {
  return isIndex(value, handles.size()) && handles[std::size_t(value)].index() == alternative;
}

std::string at(const char* text, std::size_t position) { return text + std::to_string(position); }
// The position is the header's index in the float stream, not the op's ordinal: a faulty op after
// one save is "an op at 2".
std::string opAt(std::size_t position, const char* rest) { return kOpAt + std::to_string(position) + rest; }

// Places of the alternatives in the DisplayHandle variant, where 0 is the empty one; they must
// follow its order.
constexpr std::size_t kFilter = 1, kTarget = 2;

}  // namespace

std::optional<std::string> validateDisplayList(const DisplayList& list, CostMeter* meter) {
  const std::span<const float> ops = list.ops;
  const std::size_t size = ops.size();
  std::int64_t depth = 0;
  std::size_t position = 0;
  while (position < size) {
    if (meter && meter->charge(2)) return kDrawingStopped;
    if (size - position < 2) return kEndsInHeader;
    const float opcode = ops[position], count = ops[position + 1];
    // The count is held to size before its cast, since converting a float such as 1e30 to an
    // integer is undefined. In a stream of 6 floats, a first op claiming 7 arguments stops here;
    // one claiming 5 stops at the length check below, as only 4 remain.
    if (!isWhole(opcode) || opcode > 20 || !isWhole(count) || double(count) > double(size))
      return at(kUnknownOp, position);
    const auto op = static_cast<DisplayOp>(std::uint32_t(opcode));
    const std::size_t arguments = std::size_t(count);
    if (arguments > size - position - 2) return at(kEndsInOp, position);
    const std::span<const float> args = ops.subspan(position + 2, arguments);
    if (op == DisplayOp::GradientRect) {
      // args[9] is the stop count and a stop takes 5 floats, so 2 stops need exactly 20 arguments.
      // Bounding it first keeps the multiplication in range.
      const bool fits = arguments >= 10 && isWhole(args[9]) && double(args[9]) <= double(arguments) &&
                        10 + 5 * std::size_t(args[9]) == arguments;
      if (!fits) return opAt(position, kWrongCount);
    } else if (arguments != kLayouts[std::size_t(op)].count) {
      return opAt(position, kWrongCount);
    }
    // A gradient's op may hold millions of stops: its values are looked at a piece at a time.
    for (std::size_t from = 0; from < arguments; from += CostMeter::kUnitsPerLook) {
      const std::span<const float> piece =
          args.subspan(from, std::min<std::size_t>(CostMeter::kUnitsPerLook, arguments - from));
      if (meter && meter->charge(piece.size())) return kDrawingStopped;
      for (float value : piece)
        if (std::isnan(value)) return opAt(position, kNotANumber);
    }
    bool named = true;
    switch (op) {
      case DisplayOp::Save: ++depth; break;
      case DisplayOp::SaveLayer:
        ++depth;
        // A handle of -1 means a layer without a filter.
        named = args[2] == -1.0f || isHandle(args[2], list.handles, kFilter);
        break;
      case DisplayOp::Restore:
        // Tested at each restore, so a restore followed by a save is refused although the two
        // balance.
        if (--depth < 0) return kRestoresMore;
        break;
      case DisplayOp::ClipPath:
      case DisplayOp::DrawPath:
      case DisplayOp::Paragraph:
      case DisplayOp::Image:
      case DisplayOp::ImagePattern: named = isIndex(args[0], list.strings.size()); break;
      case DisplayOp::Canvas: named = isHandle(args[0], list.handles, kTarget); break;
      case DisplayOp::SaveLayerFilter:
      case DisplayOp::BackdropFilter:
        ++depth;
        named = isIndex(args[0], list.strings.size());
        break;
      case DisplayOp::StyledPath:
        named = isIndex(args[0], list.strings.size()) && isIndex(args[1], list.strings.size());
        break;
      default: break;
    }
    if (!named) return opAt(position, kNamesNothing);
    position += 2 + arguments;
  }
  if (depth != 0) return kSavesMore;
  return std::nullopt;
}

// NaN fails the comparison and gives 3 as well; 28.9 gives 28 and -0.5 gives 0.
std::uint32_t decodeBlendMode(float value) {
  // Truncation toward zero: everything above -1 and below 29 is a mode.
  if (!(value > -1.0f && value < 29.0f)) return 3;
  return std::uint32_t(std::trunc(value));
}

// Values from 1 up to 2 share the last line with everything out of range: 1.5, 4 and NaN all give
// Linear, while 2.7 gives LinearMipmap.
DisplaySampling decodeSampling(float value) {
  if (value > -1.0f && value < 1.0f) return DisplaySampling::Nearest;
  if (value >= 2.0f && value < 3.0f) return DisplaySampling::LinearMipmap;
  if (value >= 3.0f && value < 4.0f) return DisplaySampling::Cubic;
  return DisplaySampling::Linear;
}

const char* displayOpName(DisplayOp op) {
  // Indexed by opcode, so the names must stay in the order of DisplayOp.
  static constexpr const char* kNames[] = {
      "save",     "restore",   "translate", "concat",       "clipRect",     "clipRRect",       "clipPath",
      "saveLayer", "drawRect", "drawRRect", "drawDRRect",   "drawPath",     "boxShadow",       "paragraph",
      "image",    "canvas",    "gradientRect", "imagePattern", "saveLayerFilter", "backdropFilter", "styledPath"};
  const auto index = std::size_t(op);
  return index < std::size(kNames) ? kNames[index] : "unknown";
}

std::uint32_t decodeGradientKind(float value) {
  if (value > -1.0f && value < 1.0f) return 0;
  if (value >= 1.0f && value < 2.0f) return 1;
  return 2;
}

}  // namespace tavrin::player::display
