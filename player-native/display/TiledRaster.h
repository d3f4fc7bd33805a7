// A large target drawn in bands of rows on a few threads. The JS thread stays the only reader of the list
// and the only user of the caches: it resolves the paths the ops name, which never change once parsed, and
// holds them for the bands; then every band plays the whole list onto a surface over its own rows, so that
// nothing it draws reaches another band's, and the JS thread draws bands too and waits for the others.
// Each band charges its work to a meter of its own that looks at the caller's time limit; once one of them
// finds the time up, every band stops, and the target is not to be used.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display/DisplayList.h"
#include "display/DisplayPlayer.h"

namespace tavrin::player::display {

// Threads that draw one list at most, the JS thread among them, and the bands each thread draws: more bands
// than threads lets a thread that finishes early (its rows held less, or it had its core to itself) take
// another.
inline constexpr int kMostRasterThreads = 4;
inline constexpr int kBandsPerThread = 2;
// Rows a band holds at least, and the pixels a target holds at least for bands to pay.
inline constexpr int kLeastBandRows = 64;
inline constexpr std::int64_t kLeastBandedPixels = std::int64_t{1} << 18;
// The work a list holds at least for bands to pay (a unit is about one small curved shape's, whose outline
// the drawing library rasters in every band it reaches), in ops that draw, bytes of the path data they name
// and pixels of the rects they fill: a rect is laid as whole pixels and runs, quicker than a band's own work
// for an op (each band plays every op), so a list of small rects is drawn whole.
inline constexpr std::uint64_t kLeastBandedWork = 512;
inline constexpr std::uint64_t kPathBytesPerUnit = 64;
inline constexpr double kRectPixelsPerUnit = 4096;

// How many bands the list pays to be drawn in on target, on how many threads: 1 (drawn whole, on the JS
// thread) for a small
// target, a list of little work, a process allowed a single core, or a list holding an op that reads pixels
// of other rows (filters, shadows), reads a cache a band cannot (paragraphs, images, canvases, styled paths)
// or whose pixels depend on where the drawn area begins (gradients and images: the drawing library fixes
// its sampling's rounding at the centre of what it composites, so a band's sample positions differ from
// the whole target's by a rounding, a whole pixel with nearest sampling).
struct BandSplit {
  int bands = 1;
  int threads = 1;
};
BandSplit bandsFor(const DisplayList& list, cairo_surface_t* target);

// What the JS thread resolved for the bands: the path of each string index that names one.
struct ResolvedBands {
  std::vector<std::shared_ptr<const Path>> paths;
};

// The points a path drawn in bands holds at most, a curve counting as the segments it may be flattened into:
// every band flattens the whole path and holds what it made of it while it draws it, and a large fill is cut
// into pieces by the replay already.
inline constexpr std::size_t kMostBandedPathPoints = std::size_t{1} << 14;
inline constexpr std::size_t kCurvePoints = 32;

// The paths the list's ops name, from resources' cache (their reading charged to a meter of
// resources.stopped); none when an op is one bandsFor keeps whole, a clip path is large enough that the
// replay lays it through a mask of the whole target, a path holds more than kMostBandedPathPoints, or the
// list has a layer and a path whose fill could be large enough to be cut into rows (kWholeFillRows, each
// point crossing all targetRows): a band's layer holds only the band's rows, where the whole target's layer
// begins, so its fill would be cut at other rows than the whole target's.
std::optional<ResolvedBands> resolveForBands(const DisplayList& list, DisplayResources& resources, int targetRows);

// playDisplayList's answer, drawn in split.bands bands of rows (at least 1) on split.threads threads (at most
// kMostRasterThreads). The ops' count is the count of the band that played the most; what the bands left out is told to
// resources.leftOut once each, and what escaped a band's replay (no memory) is thrown, on the calling thread.
std::optional<std::string> playInBands(const DisplayList& list, DisplayResources& resources,
                                       const ResolvedBands& resolved, cairo_surface_t* target, std::uint64_t& ops,
                                       BandSplit split);

}  // namespace tavrin::player::display
