// The display list as native code holds it: the op stream of 32-bit floats, the string table and the handle
// table, as read-only views over what the binding copied for one replay; its validation, which runs before
// anything is drawn; and the decoding of the whole-number fields that the replay reads from floats.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace tavrin::player {
class CostMeter;
}

namespace rnwgpu {
class GPUTexture;
}

namespace tavrin::player::display {

enum class DisplayOp : std::uint32_t {
  Save = 0,
  Restore = 1,
  Translate = 2,
  Concat = 3,
  ClipRect = 4,
  ClipRRect = 5,
  ClipPath = 6,
  SaveLayer = 7,
  DrawRect = 8,
  DrawRRect = 9,
  DrawDRRect = 10,
  DrawPath = 11,
  BoxShadow = 12,
  Paragraph = 13,
  Image = 14,
  Canvas = 15,
  GradientRect = 16,
  ImagePattern = 17,
  SaveLayerFilter = 18,
  BackdropFilter = 19,
  StyledPath = 20,
};

struct OpLayout {
  std::uint32_t opcode;
  std::uint32_t count;  // the argument count; gradientRect's is its least, 10 + 5 × its stop count
};

inline constexpr std::array<OpLayout, 21> kLayouts = {{{0, 0},   {1, 0},   {2, 2},   {3, 16},  {4, 5},   {5, 13},
                                                       {6, 3},   {7, 3},   {8, 12},  {9, 20},  {10, 32}, {11, 10},
                                                       {12, 21}, {13, 4},  {14, 11}, {15, 6},  {16, 10}, {17, 10},
                                                       {18, 7},  {19, 5},  {20, 2}}};

struct DisplayFilter {
  enum Kind : std::uint32_t { Blur = 0, DropShadow = 1, ColorMatrix = 2 };
  std::uint32_t kind = Blur;
  float sigmaX = 0, sigmaY = 0, dx = 0, dy = 0;
  std::array<float, 4> color{0, 0, 0, 1};
  std::array<float, 20> matrix{};
};

// A player canvas named by a list: its current texture, held for the replay, and its size.
struct DisplayTarget {
  std::shared_ptr<rnwgpu::GPUTexture> texture;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

using DisplayHandle = std::variant<std::monostate, DisplayFilter, DisplayTarget>;

struct DisplayList {
  std::span<const float> ops;
  std::span<const std::string> strings;
  std::span<const DisplayHandle> handles;
};

// What a replay answers when the caller's time ran out before the list was drawn.
inline constexpr const char* kDrawingStopped = "the drawing stopped at the time limit";

// The message of the first fault, with the position of its op; empty for a valid list. One pass; nothing
// is allocated but the message. The pass charges meter (when given) for every value it looks at, and ends
// with kDrawingStopped once the time is up.
std::optional<std::string> validateDisplayList(const DisplayList& list, CostMeter* meter = nullptr);

// Whole-number fields read from floats. Each is range-checked as a float before it becomes an integer, so
// infinities and huge values (which validation lets through) decode like any other value out of range.
enum class DisplaySampling { Nearest, Linear, LinearMipmap, Cubic };
// 0 to 28 in Skia's blend-mode order; anything else (29 and above, negative, infinite) is SrcOver, 3.
std::uint32_t decodeBlendMode(float value);
DisplaySampling decodeSampling(float value);
// 0 linear, 1 radial, 2 for everything else (a sweep).
std::uint32_t decodeGradientKind(float value);
// The gradient kinds of a gradientRect by their number.
inline constexpr std::array<const char*, 3> kGradientKinds = {"linear", "radial", "sweep"};

// The op's name as the program writes it ("drawRect", "styledPath" …), for messages.
const char* displayOpName(DisplayOp op);

// Saves, restores, transforms and clips: ops that change the drawing state and lay down no pixel.
constexpr bool changesStateOnly(DisplayOp op) {
  switch (op) {
    case DisplayOp::Save:
    case DisplayOp::Restore:
    case DisplayOp::Translate:
    case DisplayOp::Concat:
    case DisplayOp::ClipRect:
    case DisplayOp::ClipRRect:
    case DisplayOp::ClipPath: return true;
    default: return false;
  }
}

}  // namespace tavrin::player::display
