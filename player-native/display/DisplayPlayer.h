// Plays the ops of a validated display list onto a cairo image surface (premultiplied ARGB32). The transform
// is kept as a full 4 × 4 matrix and drawn through its 2D part: cairo has no perspective. JS thread only.
#pragma once

#include <cairo.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display/DisplayList.h"
#include "display/FilterCache.h"
#include "display/ImageCache.h"
#include "display/Paragraph.h"
#include "display/PathStyle.h"

namespace tavrin::player::display {

// The caches a replay draws from, how it reads the pixels of a canvas that a list draws (null: such
// canvases draw nothing), and whom it tells of an op it left out because the op could not be drawn (may be
// null).
struct DisplayResources {
  PathCache& paths;
  PathStyleCache& styles;
  ParagraphCache& paragraphs;
  FilterCache& filters;
  ImageCache& images;
  std::function<std::shared_ptr<ImageTexture>(const DisplayTarget&)> readCanvas;
  std::function<void(DisplayOp op, const std::string& reason)> leftOut = nullptr;
  // True once the caller's time is up: the ops that follow are not drawn and the target is not to be used.
  std::function<bool()> stopped = nullptr;
  // Set for a band drawn on another thread (TiledRaster.h): by the index of the string an op names, the path
  // the JS thread resolved for it (null where none), held until the band is done; no cache is touched.
  const std::vector<const Path*>* resolvedPaths = nullptr;
  // Set for a band: the rows of the whole target, of which the band's surface holds some.
  int targetRows = 0;
};

// Column-major, as the concat op carries it: the translation sits at 12 and 13.
using Matrix44 = std::array<double, 16>;
Matrix44 multiply(const Matrix44& a, const Matrix44& b);
inline constexpr Matrix44 kIdentity44 = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The cairo operator of a blend mode number 0 to 28 (Skia's order); Modulate (13) has none in cairo and is
// drawn by our own code.
cairo_operator_t blendOperator(std::uint32_t mode);

// The edge-rows (edges times the rows each crosses) past which a fill is cut into bands of rows of its own.
inline constexpr std::uint64_t kWholeFillRows = std::uint64_t{1} << 21;

// Draws every op of list, which must have passed validateDisplayList, onto target over what it holds; adds 1
// to ops for each op. An op that cannot be drawn (numbers the drawing library refuses, a font it cannot
// scale) is left out alone and told to resources.leftOut; the rest of the list draws as if it were not there.
// A message when the target itself could not be drawn on, or when resources.stopped ended the list early; the
// target's pixels are then not to be used.
// A large target with enough to draw is drawn in bands of rows on a few threads (TiledRaster.h), with the
// same pixels but for a level here and there where anti-aliasing meets a band's edge.
std::optional<std::string> playDisplayList(const DisplayList& list, DisplayResources& resources,
                                           cairo_surface_t* target, std::uint64_t& ops);
// The same on this thread alone, whatever the list's size.
std::optional<std::string> playDisplayListWhole(const DisplayList& list, DisplayResources& resources,
                                                cairo_surface_t* target, std::uint64_t& ops);

}  // namespace tavrin::player::display
