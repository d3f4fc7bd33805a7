/*
 * Reads the JSON text of a filter graph into a FilterDescription, or gives one error message.
 * parseFilterDescription checks the outer shape and the output index, then walks the nodes in
 * order: it looks up the kind, lets readKind fill the node through a FilterMemberReader, reads an
 * optional crop and stops at the first node with a fault. Reader methods record a fault in the
 * shared error string and return a fallback value, so a node can be read to its end and tested
 * once. The slot order given here to inputs, params and modes is what compileNode indexes, so both
 * must change together.
 */
#include "display/FilterDescription.h"

#include <algorithm>
#include <cmath>

namespace tavrin::player::display {
namespace {

constexpr const char* kNotJson = "the filter description is not JSON: ";
constexpr const char* kBadOutput = "a filter description's output does not name one of its nodes";
constexpr const char* kTablesNotFour = "tables is not four lists";
constexpr const char* kTableNotByte = "a table holds something that is not a byte";
constexpr const char* kMergeNotNode = "inputs holds something that is not a node";
constexpr const char* kMergeNotEarlier = "inputs does not name earlier nodes";
constexpr const char* kLightNotObject = "light is not an object";
constexpr const char* kLightUnknown = "light is not distant, point or spot";
constexpr const char* kSpotIncomplete = "a spot light needs its location, target, falloffExponent and cutoffAngle";
constexpr const char* kTileTooLarge = "the tile is too large";

std::string nodeCountMessage() {
  return "a filter description needs a list of 1 to " + std::to_string(kMaxFilterNodes) + " nodes";
}
std::string mergeListMessage() {
  return "inputs is not a list of at most " + std::to_string(kMaxMergeInputs) + " nodes";
}

// A word is stored as its position in its list, so "mirror" becomes 3. Reordering a list changes
// what compileNode makes of the number.
constexpr std::array<std::string_view, 4> kTileModes{"clamp", "decal", "repeat", "mirror"};
// Leaves out "mirror" but keeps the first three positions of kTileModes, so both lists can be cast
// to the same TileMode.
constexpr std::array<std::string_view, 3> kConvolveTileModes{"clamp", "decal", "repeat"};
constexpr std::array<std::string_view, 2> kOperators{"dilate", "erode"};
constexpr std::array<std::string_view, 4> kChannels{"R", "G", "B", "A"};
constexpr std::array<std::string_view, 2> kLightings{"diffuse", "specular"};
constexpr std::array<std::string_view, 2> kNoises{"fractalNoise", "turbulence"};
constexpr std::array<std::string_view, 2> kGammas{"linearRGB", "sRGB"};
// The positions are the values of lightKind, which readLight compares with 0 and 1.
constexpr std::array<std::string_view, 3> kLights{"distant", "point", "spot"};

// NaN fails since it equals nothing, but an infinity passes, so callers must check the range as
// well.
bool isWhole(double value) { return std::floor(value) == value; }

// A whole, non-negative number below limit.
bool isIndexBelow(const std::optional<double>& value, std::uint64_t limit) {
  // For the node at position 0 the limit is 0 and nothing passes, so the first node cannot name an
  // input this way.
  return value && *value >= 0 && isWhole(*value) && *value < static_cast<double>(limit);
}

// A list that could not be read arrives empty and gives opaque black; the fault has been recorded
// by then.
std::array<float, 4> asColor(const std::vector<float>& values) {
  std::array<float, 4> color{0, 0, 0, 1};
  if (values.size() == 4) std::copy(values.begin(), values.end(), color.begin());
  return color;
}

// Joins the four tables into one run of 4 x 256 = 1024 coefficients, the length compileNode copies
// from.
void readTables(FilterMemberReader& reader, FilterNode& node) {
  const json::Array* tables = json::asArray(reader.member("tables"));
  if (!tables || tables->size() != 4) {
    reader.fail(kTablesNotFour);
    return;
  }
  for (const json::Node& table : *tables) {
    const std::vector<float> values = reader.numbers(&table, "each table", 256, 256);
    // Values are appended before they are checked; a fault in them discards the whole description,
    // so they do not reach a filter.
    node.coefficients.insert(node.coefficients.end(), values.begin(), values.end());
    if (std::any_of(values.begin(), values.end(), [](float v) { return v < 0 || v > 255 || !isWhole(v); }))
      reader.fail(kTableNotByte);
  }
}

// Checks here that the entries are whole and not negative; that they name earlier nodes is checked
// in parseFilterDescription, which knows the position. An empty list is accepted.
void readMergeInputs(FilterMemberReader& reader, FilterNode& node) {
  const json::Array* inputs = json::asArray(reader.member("inputs"));
  if (!inputs || inputs->size() > kMaxMergeInputs) {
    reader.fail(mergeListMessage());
    return;
  }
  for (const json::Node& element : *inputs) {
    const auto index = json::asNumber(&element);
    if (!index || *index < 0 || !isWhole(*index)) {
      reader.fail(kMergeNotNode);
      return;
    }
    // A huge index saturates; it is refused as not earlier right after.
    node.inputs.push_back(*index >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(*index));
  }
}

// The sizes are read first because they set the limits of what follows: 3 by 5 asks for 15 kernel
// numbers, offsetX from 0 to 2 and offsetY from 0 to 4. A faulty size falls back to 1, which keeps
// the length and the offset ranges valid.
void readConvolve(FilterMemberReader& reader, FilterNode& node) {
  node.inputs = {reader.input("input")};
  const std::int32_t sizeX = reader.count("sizeX", 1, 9);
  const std::int32_t sizeY = reader.count("sizeY", 1, 9);
  const auto length = static_cast<std::size_t>(sizeX) * static_cast<std::size_t>(sizeY);
  node.coefficients = reader.numbers(reader.member("kernel"), "kernel", length, length);
  node.params = {reader.number("gain"), reader.number("bias")};
  const std::int32_t offsetX = reader.count("offsetX", 0, sizeX - 1);
  const std::int32_t offsetY = reader.count("offsetY", 0, sizeY - 1);
  const std::int32_t tileMode = reader.choice("tileMode", kConvolveTileModes);
  // Unlike the other members, a convolveAlpha that gives no boolean is read as false and records
  // no fault.
  const auto alpha = json::asBool(reader.member("convolveAlpha"));
  node.modes = {sizeX, sizeY, offsetX, offsetY, tileMode, alpha.value_or(false) ? 1 : 0};
}

void readTurbulence(FilterMemberReader& reader, FilterNode& node) {
  const std::int32_t noise = reader.choice("noise", kNoises);
  const std::int32_t octaves = reader.count("octaves", 0, 16);
  const float tileWidth = reader.sigma("tileWidth");
  const float tileHeight = reader.sigma("tileHeight");
  if (tileWidth > kMaxTurbulenceTile || tileHeight > kMaxTurbulenceTile) reader.fail(kTileTooLarge);
  // Sides are rounded up to whole numbers, so 100.2 becomes 101. Taking the minimum first keeps
  // the cast in range even for a tile that was just refused.
  const auto side = [](float value) {
    return static_cast<std::int32_t>(std::ceil(std::min(value, kMaxTurbulenceTile)));
  };
  node.modes = {noise, octaves, side(tileWidth), side(tileHeight)};
  const float frequencyX = reader.sigma("baseFrequencyX");
  const float frequencyY = reader.sigma("baseFrequencyY");
  node.params = {frequencyX, frequencyY, reader.number("seed")};
}

}  // namespace

// The keys are views of string literals, which live as long as the program, so the map holds no
// dangling names.
const std::unordered_map<std::string_view, FilterKind>& kinds() {
  static const std::unordered_map<std::string_view, FilterKind> map{
      {"source", FilterKind::Source},
      {"sourceAlpha", FilterKind::SourceAlpha},
      {"flood", FilterKind::Flood},
      {"crop", FilterKind::Crop},
      {"blur", FilterKind::Blur},
      {"colorMatrix", FilterKind::ColorMatrix},
      {"table", FilterKind::Table},
      {"offset", FilterKind::Offset},
      {"merge", FilterKind::Merge},
      {"blend", FilterKind::Blend},
      {"arithmetic", FilterKind::Arithmetic},
      {"dropShadow", FilterKind::DropShadow},
      {"morphology", FilterKind::Morphology},
      {"displacementMap", FilterKind::DisplacementMap},
      {"convolve", FilterKind::Convolve},
      {"lighting", FilterKind::Lighting},
      {"turbulence", FilterKind::Turbulence},
      {"tile", FilterKind::Tile},
      {"gamma", FilterKind::Gamma},
      {"luminanceToAlpha", FilterKind::LuminanceToAlpha},
      {"image", FilterKind::Image},
  };
  return map;
}

// The first message wins because later calls find the string filled. A result reads like "filter
// node 2: sigmaX is negative".
void FilterMemberReader::fail(std::string_view message) {
  if (!error_.empty()) return;
  error_ = "filter node " + std::to_string(position_) + ": ";
  error_ += message;
}

// The 0 after a fault only lets reading go on; parseFilterDescription drops the node once failed()
// is true.
float FilterMemberReader::number(std::string_view name) {
  const auto value = json::asNumber(member(name));
  if (!value) {
    fail(std::string(name) + " is not a number");
    return 0;
  }
  return static_cast<float>(*value);
}

// Reads any number that must not be negative: besides blur sigmas also radii, tile sizes, noise
// frequencies and the lighting constant. Zero is allowed.
float FilterMemberReader::sigma(std::string_view name) {
  const auto value = json::asNumber(member(name));
  if (!value) {
    fail(std::string(name) + " is not a number");
    return 0;
  }
  if (*value < 0) {
    fail(std::string(name) + " is negative");
    return 0;
  }
  return static_cast<float>(*value);
}

// Both bounds are inclusive. The comparison is made on the double, before the cast, so a huge
// value is refused and not converted. A fault gives lo, which callers can use as a valid value.
std::int32_t FilterMemberReader::count(std::string_view name, std::int32_t lo, std::int32_t hi) {
  const auto value = json::asNumber(member(name));
  if (!value) {
    fail(std::string(name) + " is not a number");
    return lo;
  }
  if (*value < lo || *value > hi || !isWhole(*value)) {
    fail(std::string(name) + " is not a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
    return lo;
  }
  return static_cast<std::int32_t>(*value);
}

// Both bounds are inclusive, and equal bounds ask for an exact length. A fault gives an empty
// list, even when some elements were read, so callers can tell from the size that it failed.
std::vector<float> FilterMemberReader::numbers(const json::Node* node, std::string_view name, std::size_t min,
                                               std::size_t max) {
  const json::Array* elements = json::asArray(node);
  if (!elements || elements->size() < min || elements->size() > max) {
    fail(std::string(name) + " is not a list of " + std::to_string(min) + " to " + std::to_string(max) + " numbers");
    return {};
  }
  std::vector<float> values;
  values.reserve(elements->size());
  for (const json::Node& element : *elements) {
    const auto value = json::asNumber(&element);
    if (!value) {
      fail(std::string(name) + " holds something that is not a number");
      return {};
    }
    values.push_back(static_cast<float>(*value));
  }
  return values;
}

std::array<float, 4> FilterMemberReader::rect(const json::Node* node, std::string_view name) {
  const std::vector<float> values = numbers(node, name, 4, 4);
  // A size other than 4 means numbers has already recorded the fault, so nothing is reported here.
  if (values.size() != 4) return {0, 0, 0, 0};
  // Only width and height are checked: x and y may be negative, and a size of 0 is accepted.
  if (values[2] < 0 || values[3] < 0) {
    fail(std::string(name) + " has a negative size");
    return {0, 0, 0, 0};
  }
  return {values[0], values[1], values[2], values[3]};
}

// Inputs must lie before the node itself. This rules out cycles and lets the nodes be compiled in
// a single pass; node 3 may name 0, 1 or 2.
std::uint64_t FilterMemberReader::input(std::string_view name) {
  const auto value = json::asNumber(member(name));
  if (!isIndexBelow(value, position_)) {
    fail(std::string(name) + " does not name an earlier node");
    return 0;
  }
  return static_cast<std::uint64_t>(*value);
}

std::string FilterMemberReader::word(std::string_view name) {
  const std::string* value = json::asString(member(name));
  if (!value) {
    fail(std::string(name) + " is not a string");
    return {};
  }
  return *value;
}

// The shared body behind choice for lists of every length. The match is exact, case included, and
// the result is the word's position; the 0 after a fault is also a valid position, so it must not
// be taken as an answer without failed().
std::int32_t FilterMemberReader::choiceOf(std::string_view name, const std::string_view* words, std::size_t count) {
  const std::string* value = json::asString(member(name));
  if (!value) {
    fail(std::string(name) + " is not a string");
    return 0;
  }
  for (std::size_t i = 0; i < count; ++i)
    if (words[i] == *value) return static_cast<std::int32_t>(i);
  fail(std::string(name) + " is not one of its kinds");
  return 0;
}

void readLight(FilterMemberReader& reader, FilterNode& node) {
  const json::Node* lightNode = reader.member("light");
  const json::Object* light = lightNode ? json::asObject(*lightNode) : nullptr;
  if (!light) {
    reader.fail(kLightNotObject);
    return;
  }
  const std::string* kind = json::asString(json::field(*light, "kind"));
  // A kind that is missing or not a string ends up at the same place as an unknown word, so one
  // test covers them all.
  const auto known = kind ? std::find(kLights.begin(), kLights.end(), *kind) : kLights.end();
  if (known == kLights.end()) {
    reader.fail(kLightUnknown);
    return;
  }
  node.lightKind = static_cast<std::int32_t>(known - kLights.begin());
  // A distant light keeps a direction in the three slots where the other two kinds keep a
  // location.
  if (node.lightKind == 0) {
    node.light = reader.numbers(json::field(*light, "direction"), "direction", 3, 3);
    return;
  }
  std::vector<float> location = reader.numbers(json::field(*light, "location"), "location", 3, 3);
  if (node.lightKind == 1) {
    node.light = std::move(location);
    return;
  }
  const std::vector<float> target = reader.numbers(json::field(*light, "target"), "target", 3, 3);
  const auto falloff = json::asNumber(json::field(*light, "falloffExponent"));
  const auto cutoff = json::asNumber(json::field(*light, "cutoffAngle"));
  // If location or target is at fault, numbers has already recorded a message and this one is
  // ignored; it shows when the falloff exponent or the cutoff angle is missing. The test also
  // protects the two dereferences below.
  if (location.size() != 3 || target.size() != 3 || !falloff || !cutoff) {
    reader.fail(kSpotIncomplete);
    return;
  }
  // The spot layout is location, target, exponent, angle: 3 + 3 + 1 + 1 = 8 values, the size by
  // which compileNode knows a spot light.
  node.light = std::move(location);
  node.light.insert(node.light.end(), target.begin(), target.end());
  node.light.push_back(static_cast<float>(*falloff));
  node.light.push_back(static_cast<float>(*cutoff));
}

// Each case fills the slots its kind uses and leaves the others at their defaults. The reader may
// have failed on return, so the node must not be used before failed() is checked.
void readKind(FilterMemberReader& reader, FilterNode& node) {
  switch (node.kind) {
    case FilterKind::Source:
    case FilterKind::SourceAlpha:
      return;
    case FilterKind::Flood:
      node.color = asColor(reader.numbers(reader.member("color"), "color", 4, 4));
      return;
    case FilterKind::Crop:
      node.inputs = {reader.input("input")};
      // The tile mode may be left out and is then 1, "decal"; when present it must be a known
      // word.
      node.modes = {reader.member("tileMode") ? reader.choice("tileMode", kTileModes) : 1};
      return;
    case FilterKind::Blur: {
      node.inputs = {reader.input("input")};
      const float sigmaX = reader.sigma("sigmaX");
      node.params = {sigmaX, reader.sigma("sigmaY")};
      return;
    }
    case FilterKind::ColorMatrix:
      node.inputs = {reader.input("input")};
      // Exactly 20 numbers, since compileNode copies 20 without looking at the size.
      node.coefficients = reader.numbers(reader.member("matrix"), "matrix", 20, 20);
      return;
    case FilterKind::Table:
      node.inputs = {reader.input("input")};
      readTables(reader, node);
      return;
    case FilterKind::Offset: {
      node.inputs = {reader.input("input")};
      const float dx = reader.number("dx");
      node.params = {dx, reader.number("dy")};
      return;
    }
    case FilterKind::Merge:
      readMergeInputs(reader, node);
      return;
    case FilterKind::Blend: {
      // The background goes to input 0 and the foreground to input 1, the order in which
      // compileNode passes them on.
      const std::uint64_t background = reader.input("background");
      node.inputs = {background, reader.input("foreground")};
      // The mode is given as a number, not a word, and is later cast straight to BlendMode, so
      // this range has to match that enum's values.
      node.modes = {reader.count("mode", 0, 28)};
      return;
    }
    case FilterKind::Arithmetic: {
      const std::uint64_t background = reader.input("background");
      node.inputs = {background, reader.input("foreground")};
      // Pushed in the order k1 to k4, so k1 is params[0] and k4 is params[3].
      for (const char* name : {"k1", "k2", "k3", "k4"}) node.params.push_back(reader.number(name));
      return;
    }
    case FilterKind::DropShadow: {
      node.inputs = {reader.input("input")};
      const float dx = reader.number("dx");
      const float dy = reader.number("dy");
      const float sigmaX = reader.sigma("sigmaX");
      const float sigmaY = reader.sigma("sigmaY");
      node.params = {dx, dy, sigmaX, sigmaY};
      node.color = asColor(reader.numbers(reader.member("color"), "color", 4, 4));
      return;
    }
    case FilterKind::Morphology: {
      node.inputs = {reader.input("input")};
      node.modes = {reader.choice("operator", kOperators)};
      const float radiusX = reader.sigma("radiusX");
      node.params = {radiusX, reader.sigma("radiusY")};
      return;
    }
    case FilterKind::DisplacementMap: {
      // Reading color into a local first makes its fault the one reported when both inputs are
      // bad.
      const std::uint64_t color = reader.input("color");
      node.inputs = {color, reader.input("displacement")};
      node.params = {reader.number("scale")};
      const std::int32_t xChannel = reader.choice("xChannel", kChannels);
      node.modes = {xChannel, reader.choice("yChannel", kChannels)};
      return;
    }
    case FilterKind::Convolve:
      readConvolve(reader, node);
      return;
    case FilterKind::Lighting: {
      node.inputs = {reader.input("input")};
      node.modes = {reader.choice("lighting", kLightings)};
      node.color = asColor(reader.numbers(reader.member("color"), "color", 4, 4));
      const float surfaceScale = reader.number("surfaceScale");
      const float constant = reader.sigma("constant");
      // Shininess is required for diffuse lighting too, although compileNode uses it for specular
      // only.
      node.params = {surfaceScale, constant, reader.number("shininess")};
      readLight(reader, node);
      return;
    }
    case FilterKind::Turbulence:
      readTurbulence(reader, node);
      return;
    case FilterKind::Tile:
      node.inputs = {reader.input("input")};
      node.source = reader.rect(reader.member("source"), "source");
      node.destination = reader.rect(reader.member("destination"), "destination");
      return;
    case FilterKind::Gamma:
      node.inputs = {reader.input("input")};
      // Names the space to convert to: 0 goes from sRGB to linear, 1 from linear to sRGB.
      node.modes = {reader.choice("to", kGammas)};
      return;
    case FilterKind::LuminanceToAlpha:
      node.inputs = {reader.input("input")};
      return;
    case FilterKind::Image:
      // The key is only read as a string here; whether an image exists under it is found out at
      // compile time.
      node.key = reader.word("key");
      node.source = reader.rect(reader.member("source"), "source");
      node.destination = reader.rect(reader.member("destination"), "destination");
      return;
  }
}

// The error string must be empty on entry: the readers take any text in it as a fault, so the
// first node would be refused.
std::optional<FilterDescription> parseFilterDescription(std::string_view text, std::string& error, CostMeter* meter) {
  std::string readerError;
  const std::optional<json::Node> root = json::parse(text, readerError, meter);
  if (!root) {
    error = kNotJson + readerError;
    return std::nullopt;
  }
  const json::Object* top = json::asObject(*root);
  const json::Array* nodes = top ? json::asArray(json::field(*top, "nodes")) : nullptr;
  // A root that is not an object leaves nodes null and stops here too, so top can be dereferenced
  // below.
  if (!nodes || nodes->empty() || nodes->size() > kMaxFilterNodes) {
    error = nodeCountMessage();
    return std::nullopt;
  }
  const auto output = json::asNumber(json::field(*top, "output"));
  // The list size is checked first so that the output can be tested against it; with 3 nodes it
  // may be 0, 1 or 2.
  if (!isIndexBelow(output, nodes->size())) {
    error = kBadOutput;
    return std::nullopt;
  }

  FilterDescription description;
  description.output = static_cast<std::uint64_t>(*output);
  description.nodes.reserve(nodes->size());
  for (std::size_t i = 0; i < nodes->size(); ++i) {
    const json::Object* members = json::asObject((*nodes)[i]);
    const std::string* kindName = members ? json::asString(json::field(*members, "kind")) : nullptr;
    // An entry that is no object, has no kind or has an unknown one ends up at end(). Past that
    // test members is known to be non-null.
    const auto kind = kindName ? kinds().find(*kindName) : kinds().end();
    if (kind == kinds().end()) {
      error = "filter node " + std::to_string(i) + " has no known kind";
      return std::nullopt;
    }
    FilterNode node;
    node.kind = kind->second;
    FilterMemberReader reader(*members, i, error);
    readKind(reader, node);
    // Merge reads its indices as a list and skips the position check that input makes for the
    // other kinds, so it is made up for here. An index equal to i would be the node itself.
    if (node.kind == FilterKind::Merge &&
        std::any_of(node.inputs.begin(), node.inputs.end(), [i](std::uint64_t input) { return input >= i; }))
      reader.fail(kMergeNotEarlier);
    // Any kind may carry a crop, and its mere presence sets hasCrop. A malformed one records a
    // fault, so its zero rectangle is not kept.
    if (const json::Node* crop = reader.member("crop")) {
      node.crop = reader.rect(crop, "crop");
      node.hasCrop = true;
    }
    // One test after the whole node is enough, since every reader call above wrote to the same
    // string. Stopping here keeps that string empty for the next node's reader.
    if (reader.failed()) return std::nullopt;
    description.nodes.push_back(std::move(node));
  }
  return description;
}

}  // namespace tavrin::player::display
