#include "display/TiledRaster.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

namespace tavrin::player::display {
namespace {

// The ops a band draws as the whole target would: each changes only the pixels it covers, through the
// drawing library or from the surface it is drawn on, and reads no cache but the paths resolved for it.
bool drawsInBands(DisplayOp op, std::span<const float> args) {
  if (changesStateOnly(op)) return true;
  switch (op) {
    case DisplayOp::DrawRect:
    case DisplayOp::DrawRRect:
    case DisplayOp::DrawDRRect:
    case DisplayOp::DrawPath: return true;
    case DisplayOp::SaveLayer: return args[2] == -1;  // a filter reads the layer's neighbouring pixels
    default: return false;
  }
}

// Calls f(op, args) for every op of the list, in order.
template <typename Visit>
void forEachOp(const DisplayList& list, Visit&& visit) {
  for (std::size_t position = 0; position < list.ops.size();) {
    const auto op = static_cast<DisplayOp>(std::uint32_t(list.ops[position]));
    const auto count = std::size_t(list.ops[position + 1]);
    visit(op, list.ops.subspan(position + 2, count));
    position += 2 + count;
  }
}

// The cores this process may run on.
int allowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// The elements the drawing library makes of a path: a clip path of 256 or more is laid through a mask of
// the whole target (see clipByMask in the replay).
std::size_t libraryElements(const Path& path) {
  std::size_t elements = 0;
  for (PathVerb verb : path.verbs()) elements += verb == PathVerb::Cubic ? 4 : verb == PathVerb::Close ? 3 : 2;
  return elements;
}
constexpr std::size_t kLeastMaskedClipElements = 256;

std::size_t flattenedPoints(const Path& path) {
  std::size_t points = 0;
  for (PathVerb verb : path.verbs()) points += verb == PathVerb::Cubic ? kCurvePoints : verb == PathVerb::Close ? 0 : 1;
  return points;
}

// One band's rows of the target and what its replay made of them: written by the thread that draws it, read
// by the calling thread once every band is done.
struct Band {
  int top = 0, rows = 0;
  std::vector<std::pair<DisplayOp, std::string>> leftOut;
  std::uint64_t ops = 0;
  std::optional<std::string> outcome;
  std::exception_ptr failure;  // what escaped its replay (no memory), raised again on the calling thread
};

// What every band's meter asks: whether the caller's time is up, asked of the caller's function one band at
// a time (it need not be safe to call from two threads), and remembered for all once it is.
class SharedLimit {
 public:
  explicit SharedLimit(std::function<bool()> timeUp) : timeUp_(std::move(timeUp)) {}
  bool operator()() {
    if (up_.load(std::memory_order_relaxed)) return true;
    if (!timeUp_) return false;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (timeUp_()) up_.store(true, std::memory_order_relaxed);
    return up_.load(std::memory_order_relaxed);
  }
  void stop() { up_.store(true, std::memory_order_relaxed); }

 private:
  std::function<bool()> timeUp_;
  std::mutex mutex_;
  std::atomic<bool> up_{false};
};

}  // namespace

BandSplit bandsFor(const DisplayList& list, cairo_surface_t* target) {
  const int width = cairo_image_surface_get_width(target), height = cairo_image_surface_get_height(target);
  const int threads = std::min(allowedCores(), kMostRasterThreads);
  if (threads < 2 || std::int64_t(width) * height < kLeastBandedPixels || height < 2 * kLeastBandRows) return {};
  bool banded = true;
  std::uint64_t work = 0;
  forEachOp(list, [&](DisplayOp op, std::span<const float> args) {
    if (!banded || !(banded = drawsInBands(op, args))) return;
    switch (op) {
      case DisplayOp::DrawRect: {
        const double pixels = std::abs(double(args[2]) * double(args[3])) / kRectPixelsPerUnit;
        work += pixels < double(kLeastBandedWork) ? std::uint64_t(pixels) : kLeastBandedWork;
        break;
      }
      case DisplayOp::DrawRRect:
      case DisplayOp::DrawDRRect: ++work; break;
      case DisplayOp::DrawPath: work += 1 + list.strings[std::size_t(args[0])].size() / kPathBytesPerUnit; break;
      default: break;
    }
  });
  if (!banded || work < kLeastBandedWork) return {};
  const int bands = std::min(kBandsPerThread * threads, height / kLeastBandRows);
  return {bands, std::min(threads, bands)};
}

std::optional<ResolvedBands> resolveForBands(const DisplayList& list, DisplayResources& resources, int targetRows) {
  CostMeter meter(resources.stopped);
  ResolvedBands resolved;
  resolved.paths.resize(list.strings.size());
  std::vector<bool> masked(list.strings.size());  // a clip of the path would be laid through a mask
  bool banded = true, layered = false;
  std::size_t mostPoints = 0;
  forEachOp(list, [&](DisplayOp op, std::span<const float> args) {
    if (!banded) return;
    if (!drawsInBands(op, args)) {
      banded = false;
      return;
    }
    layered = layered || op == DisplayOp::SaveLayer;
    if (op != DisplayOp::ClipPath && op != DisplayOp::DrawPath) return;
    const auto index = std::size_t(args[0]);
    std::shared_ptr<const Path>& path = resolved.paths[index];
    if (!path) {
      if (!(path = resources.paths.share(list.strings[index], &meter))) return;
      masked[index] = libraryElements(*path) >= kLeastMaskedClipElements;
      const std::size_t points = flattenedPoints(*path);
      mostPoints = std::max(mostPoints, points);
      banded = points <= kMostBandedPathPoints;
    }
    // A path drawn first and clipped by later is looked at as a clip too.
    if (op == DisplayOp::ClipPath && masked[index]) banded = false;
  });
  if (!banded || (layered && std::uint64_t(mostPoints) * std::uint64_t(std::max(targetRows, 0)) > kWholeFillRows))
    return std::nullopt;
  return resolved;
}

std::optional<std::string> playInBands(const DisplayList& list, DisplayResources& resources,
                                       const ResolvedBands& resolved, cairo_surface_t* target, std::uint64_t& ops,
                                       BandSplit split) {
  const int width = cairo_image_surface_get_width(target), height = cairo_image_surface_get_height(target);
  const int bands = std::clamp(split.bands, 1, std::max(1, height));
  const int threads = std::clamp(split.threads, 1, std::min(bands, kMostRasterThreads));
  cairo_surface_flush(target);
  unsigned char* pixels = cairo_image_surface_get_data(target);
  const int stride = cairo_image_surface_get_stride(target);
  if (!pixels || cairo_image_surface_get_format(target) != CAIRO_FORMAT_ARGB32)
    return playDisplayListWhole(list, resources, target, ops);

  std::vector<const Path*> paths(resolved.paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) paths[i] = resolved.paths[i].get();
  std::vector<Band> parts(static_cast<std::size_t>(bands));
  for (int b = 0; b < bands; ++b) {
    Band& band = parts[std::size_t(b)];
    band.top = int(std::int64_t(height) * b / bands);
    band.rows = int(std::int64_t(height) * (b + 1) / bands) - band.top;
  }

  SharedLimit limit(resources.stopped);
  const auto drawBand = [&](std::size_t b) {
    Band& band = parts[b];
    cairo_surface_t* rows = cairo_image_surface_create_for_data(pixels + std::size_t(stride) * std::size_t(band.top),
                                                                CAIRO_FORMAT_ARGB32, width, band.rows, stride);
    cairo_surface_set_device_offset(rows, 0, -band.top);
    DisplayResources own{resources.paths,
                         resources.styles,
                         resources.paragraphs,
                         resources.filters,
                         resources.images,
                         nullptr,
                         [&band](DisplayOp op, const std::string& reason) { band.leftOut.emplace_back(op, reason); },
                         [&limit] { return limit(); },
                         &paths,
                         height};
    try {
      band.outcome = playDisplayListWhole(list, own, rows, band.ops);
    } catch (...) {
      band.failure = std::current_exception();
      limit.stop();  // the others need not go on
    }
    cairo_surface_flush(rows);
    cairo_surface_destroy(rows);
  };

  // Bands are taken in turn by whichever thread is free; the JS thread draws too.
  std::atomic<std::size_t> next{0};
  const auto drawBands = [&] {
    for (std::size_t b; (b = next.fetch_add(1)) < parts.size();) drawBand(b);
  };
  std::vector<std::thread> helpers;
  for (int t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(drawBands);
    } catch (const std::system_error&) {
      break;  // fewer threads: the bands left wait for those there are
    }
  }
  drawBands();
  for (std::thread& helper : helpers) helper.join();
  cairo_surface_mark_dirty(target);
  for (const Band& band : parts)
    if (band.failure) std::rethrow_exception(band.failure);

  // Told once each however many bands left it out; as often as the band that left it out most.
  std::vector<std::pair<DisplayOp, std::string>> told;
  std::uint64_t most = 0;
  std::optional<std::string> outcome;
  for (const Band& band : parts) {
    most = std::max(most, band.ops);
    if (band.outcome && (!outcome || *band.outcome == kDrawingStopped)) outcome = band.outcome;
    for (std::size_t i = 0; i < band.leftOut.size(); ++i) {
      const auto& entry = band.leftOut[i];
      const auto already = std::count(told.begin(), told.end(), entry);
      if (already < std::count(band.leftOut.begin(), band.leftOut.begin() + std::ptrdiff_t(i) + 1, entry))
        told.push_back(entry);
    }
  }
  ops += most;
  if (resources.leftOut)
    for (const auto& [op, reason] : told) resources.leftOut(op, reason);
  return outcome;
}

}  // namespace tavrin::player::display
