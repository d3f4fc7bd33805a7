/*
 * Turns the JSON description of a path's paint into a PathStyle, and keeps parsed paths and styles
 * in caches keyed by their text. The style parser settles the paint first, with geometry, matrix
 * and stops for a gradient, then the fields shared by all kinds, then the stroke. The first fault
 * ends the reading, so this order decides which message is reported. The half-filled style is
 * dropped with it. The caches parse on a miss and differ in what they do with a failure.
 */
#include "display/PathStyle.h"

#include <algorithm>
#include <cmath>

#include "display/PathData.h"

namespace tavrin::player::display {
namespace {

constexpr const char* kStyleNotJson = "the path style is not JSON: ";
constexpr const char* kNotObject = "a path style is an object";
constexpr const char* kNoPaint = "a path style needs a paint with a kind";
constexpr const char* kColourNumbers = "a colour paint needs four numbers";
constexpr const char* kUnknownPaint = "a paint is a colour, a linear, radial or sweep gradient";
constexpr const char* kMatrix = "a gradient's matrix is six numbers";
constexpr const char* kStopValues = "a gradient's colours are four numbers and its positions numbers";
constexpr const char* kBlendMode = "a path style's blend mode is not one of SkBlendMode's";
constexpr const char* kStroke = "a stroke's width and miter limit are not negative, and its cap and join are known";

std::string lacksGeometry(std::string_view kind) { return "a " + std::string(kind) + " gradient lacks its geometry"; }
std::string stopCount() {
  return "a gradient needs 1 to " + std::to_string(kMaxGradientStops) + " colours, each with a position";
}
std::string dashPattern() {
  return "a dash pattern is at most " + std::to_string(kMaxDashes) + " lengths, none negative";
}

// The index of word in words, or -1.
template <std::size_t N>
int wordIndex(const std::string& word, const std::array<std::string_view, N>& words) {
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == word) return static_cast<int>(i);
  return -1;
}

// The position in these lists is the number stored in StyleStroke, so "square" gives cap 2 and
// "bevel" gives join 2; reordering them changes what a description means.
constexpr std::array<std::string_view, 3> kCaps{"butt", "round", "square"};
constexpr std::array<std::string_view, 3> kJoins{"miter", "round", "bevel"};

// Reads the geometry of a gradient paint into style; false when it is missing or malformed.
bool readGeometry(const json::Object& paint, std::int32_t kind, PathStyle& style) {
  std::vector<float>& geometry = style.geometry;
  // The numbers go straight into the style, whose geometry must still be empty here.
  if (kind == 1) return readNumbers(json::field(paint, "points"), 4, geometry);
  std::vector<float> center;
  if (kind == 2) {
    const auto radius = json::asNumber(json::field(paint, "radius"));
    std::vector<float> focal;
    // A radius of 0 passes. The focal point is required even when it equals the center: center
    // [10, 20], radius 5 and focal [12, 20] become {10, 20, 5, 12, 20}.
    if (!radius || *radius < 0 || !readNumbers(json::field(paint, "center"), 2, center) ||
        !readNumbers(json::field(paint, "focal"), 2, focal))
      return false;
    geometry = {center[0], center[1], static_cast<float>(*radius), focal[0], focal[1]};
    return true;
  }
  const auto startAngle = json::asNumber(json::field(paint, "startAngle"));
  if (!startAngle || !readNumbers(json::field(paint, "center"), 2, center)) return false;
  geometry = {center[0], center[1], static_cast<float>(*startAngle)};
  return true;
}

// Matrix and stops of a gradient paint; an empty result means success.
std::string readGradient(const json::Object& paint, PathStyle& style) {
  const json::Node* matrix = json::field(paint, "matrix");
  // A matrix that is absent or not an array leaves the identity and hasMatrix false, while an
  // array of the wrong length or with a non-number fails the style.
  if (json::asArray(matrix)) {
    std::vector<float> values;
    if (!readNumbers(matrix, 6, values)) return kMatrix;
    std::copy(values.begin(), values.end(), style.matrix.begin());
    style.hasMatrix = true;
  }
  const json::Array* colors = json::asArray(json::field(paint, "colors"));
  const json::Array* positions = json::asArray(json::field(paint, "positions"));
  // The loop below indexes positions by the colour's index, so equal sizes must be established
  // first; 3 colours with 2 positions are refused here.
  if (!colors || !positions || colors->empty() || colors->size() > kMaxGradientStops ||
      positions->size() != colors->size())
    return stopCount();
  for (std::size_t i = 0; i < colors->size(); ++i) {
    // A fresh vector for every stop, because readNumbers appends; color[0] to color[3] would
    // otherwise stay those of the first stop.
    std::vector<float> color;
    const auto position = json::asNumber(&(*positions)[i]);
    if (!readNumbers(&(*colors)[i], 4, color) || !position) return kStopValues;
    style.colors.push_back({color[0], color[1], color[2], color[3]});
    style.positions.push_back(static_cast<float>(*position));
  }
  return {};
}

// The stroke of a "stroke" object; an empty result means success.
std::string readStroke(const json::Object& object, StyleStroke& stroke) {
  // Width and miter are kept as doubles for the sign test below: -1e-50 becomes -0 as a float and
  // would pass as not negative.
  const double width = json::asNumber(json::field(object, "width")).value_or(1.0);
  const double miter = json::asNumber(json::field(object, "miter")).value_or(4.0);
  stroke.width = static_cast<float>(width);
  stroke.miter = static_cast<float>(miter);
  stroke.offset = static_cast<float>(json::asNumber(json::field(object, "offset")).value_or(0.0));
  stroke.nonScaling = json::asBool(json::field(object, "nonScaling")).value_or(false);
  const std::string* cap = json::asString(json::field(object, "cap"));
  const std::string* join = json::asString(json::field(object, "join"));
  // A missing cap falls back to 0, butt, but an unknown name gives -1 and is refused below. The
  // match is exact, so "Round" is unknown.
  stroke.cap = cap ? wordIndex(*cap, kCaps) : 0;
  stroke.join = join ? wordIndex(*join, kJoins) : 0;
  if (width < 0 || miter < 0 || stroke.cap < 0 || stroke.join < 0) return kStroke;
  const json::Node* dashes = json::field(object, "dashes");
  if (const json::Array* lengths = json::asArray(dashes)) {
    // The count passed is the array's own size, so readNumbers can fail here only on an element
    // that is not a number. The limit is tested first, which keeps an overlong list from being
    // read. An empty array passes and means a solid line.
    if (lengths->size() > kMaxDashes || !readNumbers(dashes, lengths->size(), stroke.dashes)) return dashPattern();
    if (std::any_of(stroke.dashes.begin(), stroke.dashes.end(), [](float length) { return length < 0; }))
      return dashPattern();
  }
  return {};
}

std::optional<PathStyle> failWith(std::string& error, std::string message) {
  error = std::move(message);
  return std::nullopt;
}

}  // namespace

// The size is compared before anything is appended, so a wrong count leaves out untouched. Callers
// that index the result rely on out being empty on entry and on the exact count.
bool readNumbers(const json::Node* node, std::size_t count, std::vector<float>& out) {
  const json::Array* elements = json::asArray(node);
  if (!elements || elements->size() != count) return false;
  for (const json::Node& element : *elements) {
    const auto number = json::asNumber(&element);
    if (!number) return false;
    out.push_back(static_cast<float>(*number));
  }
  return true;
}

std::optional<PathStyle> parsePathStyle(std::string_view text, std::string& error, CostMeter* meter) {
  std::string readerError;
  const std::optional<json::Node> root = json::parse(text, readerError, meter);
  if (!root) return failWith(error, kStyleNotJson + readerError);
  const json::Object* top = json::asObject(*root);
  if (!top) return failWith(error, kNotObject);
  const json::Node* paintNode = json::field(*top, "paint");
  const json::Object* paint = paintNode ? json::asObject(*paintNode) : nullptr;
  const std::string* kind = paint ? json::asString(json::field(*paint, "kind")) : nullptr;
  if (!kind) return failWith(error, kNoPaint);

  PathStyle style;
  // The search has three outcomes: the first entry is the plain colour, a later one a gradient,
  // and the end an unknown kind.
  const auto known = std::find(kPaintKinds.begin(), kPaintKinds.end(), *kind);
  if (known == kPaintKinds.begin()) {
    std::vector<float> color;
    if (!readNumbers(json::field(*paint, "color"), 4, color)) return failWith(error, kColourNumbers);
    std::copy(color.begin(), color.end(), style.color.begin());
  } else if (known != kPaintKinds.end()) {
    // The distance from the start is the kind's number: "radial" gives 2, which selects the
    // five-number geometry.
    style.kind = std::int32_t(known - kPaintKinds.begin());
    if (!readGeometry(*paint, style.kind, style)) return failWith(error, lacksGeometry(*kind));
    if (std::string message = readGradient(*paint, style); !message.empty()) return failWith(error, message);
  } else {
    return failWith(error, kUnknownPaint);
  }

  // Opacity out of range is clamped rather than refused: 1.5 becomes 1 and -0.2 becomes 0. Without
  // a number the default of 1 stays.
  if (const auto opacity = json::asNumber(json::field(*top, "opacity")))
    style.opacity = static_cast<float>(std::clamp(*opacity, 0.0, 1.0));
  const std::string* fillRule = json::asString(json::field(*top, "fillRule"));
  style.evenOdd = fillRule && *fillRule == "evenodd";
  style.antiAlias = json::asBool(json::field(*top, "antiAlias")).value_or(true);
  const double blendMode = json::asNumber(json::field(*top, "blendMode")).value_or(3.0);
  // Only whole numbers from 0 to 28 pass: 3.5 fails because its floor is 3, and 29 is out of
  // range. The test must come before the cast, since converting a double that int32 cannot hold is
  // undefined.
  if (!(blendMode >= 0 && blendMode < 29 && blendMode == std::floor(blendMode))) return failWith(error, kBlendMode);
  style.blendMode = static_cast<std::int32_t>(blendMode);
  const json::Node* strokeNode = json::field(*top, "stroke");
  // An empty object still makes a stroke, with width 1, miter 4, butt caps and miter joins;
  // without an object style.stroke stays empty.
  if (const json::Object* strokeObject = strokeNode ? json::asObject(*strokeNode) : nullptr) {
    StyleStroke stroke;
    if (std::string message = readStroke(*strokeObject, stroke); !message.empty()) return failWith(error, message);
    style.stroke = std::move(stroke);
  }
  return style;
}

std::shared_ptr<const Path> PathCache::share(std::string_view data, CostMeter* meter) {
  if (const std::shared_ptr<const Path>* cached = cache_.find(data)) return *cached;
  std::optional<Path> path = parsePathData(data, meter);
  // Leaving before the insert is what keeps bad data and stopped parses out of the cache.
  if (!path) return nullptr;
  // Must be measured before the path is moved from in the next statement. The key's length counts
  // too: 1,000 bytes of data with a path of 5,000 bytes charge 6,000 against the budget.
  const std::uint64_t bytes = data.size() + path->bytes();
  return *cache_.insert(data, std::make_shared<const Path>(std::move(*path)), 1, bytes);
}

const PathStyle* PathStyleCache::get(std::string_view description, CostMeter* meter) {
  // Two levels of absence: a null pointer is a miss, while an entry holding no style is a
  // description already known to be bad, answered with null without parsing again.
  if (const std::optional<PathStyle>* cached = cache_.find(description)) return cached->has_value() ? &**cached : nullptr;
  std::string ignored;
  std::optional<PathStyle> style = parsePathStyle(description, ignored, meter);
  // Running out of time says nothing about the description, and storing that failure would make a
  // good one keep answering null. A style completed before the stop is still stored.
  if (!style && meter && meter->hasStopped()) return nullptr;
  const std::optional<PathStyle>* stored = cache_.insert(description, std::move(style), 1);
  // The result points into the cache's own entry, so it must not be held across a later insert or
  // clear.
  return stored->has_value() ? &**stored : nullptr;
}

}  // namespace tavrin::player::display
