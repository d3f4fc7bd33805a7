// The paint of a styled path, read from its JSON description, and the caches of paths and path styles.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "display/Json.h"
#include "display/LruCache.h"
#include "display/Path.h"
#include "runtime/CostMeter.h"

namespace tavrin::player::display {

struct StyleStroke {
  float width = 1;
  std::int32_t cap = 0;   // 0 butt, 1 round, 2 square
  std::int32_t join = 0;  // 0 miter, 1 round, 2 bevel
  float miter = 4;
  std::vector<float> dashes;  // drawn and skipped lengths in turn; empty for a solid line
  float offset = 0;
  bool nonScaling = false;
};

// The paint kinds by their number, as a style's "kind" names them.
inline constexpr std::array<std::string_view, 4> kPaintKinds = {"color", "linear", "radial", "sweep"};

struct PathStyle {
  std::int32_t kind = 0;  // the index in kPaintKinds: 0 colour, 1 linear, 2 radial, 3 sweep gradient
  std::array<float, 4> color{0, 0, 0, 1};
  // linear: x0, y0, x1, y1; radial: cx, cy, radius, fx, fy; sweep: cx, cy, startAngle
  std::vector<float> geometry;
  std::vector<std::array<float, 4>> colors;
  std::vector<float> positions;
  // (x, y) maps to (a·x + c·y + e, b·x + d·y + f)
  std::array<float, 6> matrix{1, 0, 0, 1, 0, 0};
  bool hasMatrix = false;
  float opacity = 1;
  bool evenOdd = false;
  std::optional<StyleStroke> stroke;
  std::int32_t blendMode = 3;  // source-over
  bool antiAlias = true;
};

inline constexpr std::size_t kMaxGradientStops = 256;
inline constexpr std::size_t kMaxDashes = 64;

// True when node is an array of exactly count numbers, each appended to out as a float. On false the
// numbers before the first bad element stay appended.
bool readNumbers(const json::Node* node, std::size_t count, std::vector<float>& out);

// The style, or nothing with the first rule it breaks in error; its reading is charged to `meter` (may be
// null).
std::optional<PathStyle> parsePathStyle(std::string_view text, std::string& error, CostMeter* meter = nullptr);

// Paths by their exact path data. Bad data is not kept, so it is read again (a miss) each time. Besides its
// entries, the cache bounds the bytes its paths and their keys hold: a path of 500,000 segments is some 10 MB.
class PathCache {
 public:
  static constexpr std::uint64_t kCapacity = 4096;
  static constexpr std::uint64_t kByteBudget = 67108864;  // 64 MiB
  // Null when the data does not parse, or when `meter` (may be null) stopped its parse, which is not kept;
  // valid until the next insert or clear.
  const Path* get(std::string_view data, CostMeter* meter = nullptr) { return share(data, meter).get(); }
  // The same path, held for as long as the caller keeps it: a path never changes once parsed, so threads
  // that draw apart from the cache's may read it.
  std::shared_ptr<const Path> share(std::string_view data, CostMeter* meter = nullptr);
  void clear() { cache_.clear(); }
  CacheStats stats() const { return cache_.stats(); }
  std::uint64_t bytes() const { return cache_.bytes(); }

 private:
  LruCache<std::shared_ptr<const Path>> cache_{kCapacity, kByteBudget};
};

// Path styles by their exact description. A bad description is kept as a failure: one miss, then hits; one
// whose reading `meter` (may be null) stopped is not kept.
class PathStyleCache {
 public:
  static constexpr std::uint64_t kCapacity = 4096;
  const PathStyle* get(std::string_view description, CostMeter* meter = nullptr);
  void clear() { cache_.clear(); }
  CacheStats stats() const { return cache_.stats(); }

 private:
  LruCache<std::optional<PathStyle>> cache_{kCapacity};
};

}  // namespace tavrin::player::display
