/*
 * Turns the JSON text of a paragraph into a ParagraphDescription. The text is parsed to a tree,
 * the paragraph-wide fields are read, and readRun then fills one run for each element of the list,
 * in order. The first message readRun returns ends the whole parse, so a caller gets a complete
 * description or none. Optional fields that yield no value keep the defaults set in the header's
 * structs.
 */
#include "display/ParagraphDescription.h"

#include <cmath>
#include <limits>

#include "display/Json.h"

namespace tavrin::player::display {
namespace {

constexpr const char* kNotJson = "the paragraph description is not JSON: ";
constexpr const char* kNoRuns = "a paragraph description needs a list of runs";
constexpr const char* kRunText = "each run of a paragraph needs its text";
constexpr const char* kShadowObject = "each text shadow is an object";
constexpr const char* kFeatureTag = "each font feature is a four-character OpenType tag";

std::string tooManyShadows() { return "a run carries at most " + std::to_string(kMaxTextShadows) + " shadows"; }
std::string tooManyFeatures() {
  return "a run turns on at most " + std::to_string(kMaxFontFeatures) + " font features";
}

float numberOr(const json::Object& object, std::string_view name, float fallback) {
  const auto number = json::asNumber(json::field(object, name));
  return number ? static_cast<float>(*number) : fallback;
}

// Spaces count as printable, so a tag padded to four bytes passes while "lig" fails on its length.
// The casts keep the range test the same whether char is signed or not.
bool isTag(const std::string& tag) {
  if (tag.size() != 4) return false;
  for (const char c : tag)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  return true;
}

// One run; an empty result means success.
std::string readRun(const json::Node& node, TextRunDescription& run) {
  const json::Object* object = json::asObject(node);
  // A null text also covers a node that is not an object, so the dereferences of object below rely
  // on this check coming first.
  const std::string* text = object ? json::asString(json::field(*object, "text")) : nullptr;
  if (!text) return kRunText;
  run.text = *text;
  // Entries that are not strings are skipped here, whereas a bad shadow or feature fails the run.
  if (const json::Array* families = json::asArray(json::field(*object, "fontFamilies")))
    for (const json::Node& family : *families)
      if (const std::string* name = json::asString(&family)) run.fontFamilies.push_back(*name);
  run.fontSize = numberOr(*object, "fontSize", 16);
  // Fractions are dropped toward zero, so 450.7 gives 450. The range is compared first because
  // casting a double outside it is undefined behaviour.
  if (const auto weight = json::asNumber(json::field(*object, "fontWeight"))) {
    // Saturates: a weight beyond the 32-bit range is still the heaviest (or the lightest) weight.
    run.fontWeight = *weight >= 2147483647.0 ? std::numeric_limits<std::int32_t>::max()
                                             : *weight <= -2147483648.0 ? std::numeric_limits<std::int32_t>::min()
                                                                        : static_cast<std::int32_t>(*weight);
  }
  const std::string* fontStyle = json::asString(json::field(*object, "fontStyle"));
  run.italic = fontStyle && *fontStyle == "italic";
  json::readColor(json::field(*object, "color"), run.color);
  run.letterSpacing = numberOr(*object, "letterSpacing", 0);
  run.lineHeight = numberOr(*object, "lineHeight", 0);
  // The presence of the field sets the flag, whatever colour is read from it.
  if (const json::Node* background = json::field(*object, "background")) {
    run.hasBackground = true;
    json::readColor(background, run.background);
  }
  // Searching for substrings lets one value carry both lines: "underline line-through" sets both
  // flags.
  if (const std::string* decoration = json::asString(json::field(*object, "decoration"))) {
    run.underline = decoration->find("underline") != std::string::npos;
    run.lineThrough = decoration->find("line-through") != std::string::npos;
  }
  if (const json::Array* shadows = json::asArray(json::field(*object, "shadows"))) {
    // Checked before any element is read: eight shadows pass, and nine fail the run instead of
    // being cut to eight.
    if (shadows->size() > kMaxTextShadows) return tooManyShadows();
    for (const json::Node& element : *shadows) {
      const json::Object* shadow = json::asObject(element);
      if (!shadow) return kShadowObject;
      TextShadowDescription out;
      json::readColor(json::field(*shadow, "color"), out.color);
      out.dx = numberOr(*shadow, "dx", 0);
      out.dy = numberOr(*shadow, "dy", 0);
      const float blur = numberOr(*shadow, "blur", 0);
      // Keeps the header's promise that blur is never negative; a NaN fails the comparison too and
      // becomes 0.
      out.blur = blur > 0 ? blur : 0;
      run.shadows.push_back(out);
    }
  }
  if (const json::Array* features = json::asArray(json::field(*object, "fontFeatures"))) {
    if (features->size() > kMaxFontFeatures) return tooManyFeatures();
    for (const json::Node& element : *features) {
      const std::string* tag = json::asString(&element);
      if (!tag || !isTag(*tag)) return kFeatureTag;
      run.fontFeatures.push_back(*tag);
    }
  }
  return {};
}

}  // namespace

// Truncating before the range check lets 2147483647.5 through as 2147483647. The negated condition
// also catches NaN, for which both comparisons are false.
std::int32_t truncateToInt32(double value) {
  const double truncated = std::trunc(value);
  if (!(truncated >= -2147483648.0 && truncated <= 2147483647.0)) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(truncated);
}

std::optional<ParagraphDescription> parseParagraphDescription(std::string_view text, std::string& error,
                                                              CostMeter* meter) {
  std::string readerError;
  const std::optional<json::Node> root = json::parse(text, readerError, meter);
  if (!root) {
    error = kNotJson + readerError;
    return std::nullopt;
  }
  const json::Object* top = json::asObject(*root);
  // A root that is not an object ends in the same error as a missing list. An empty list is
  // accepted and gives a description without runs.
  const json::Array* runs = top ? json::asArray(json::field(*top, "runs")) : nullptr;
  if (!runs) {
    error = kNoRuns;
    return std::nullopt;
  }
  ParagraphDescription description;
  if (const std::string* align = json::asString(json::field(*top, "align"))) description.align = *align;
  if (const std::string* direction = json::asString(json::field(*top, "direction"))) description.direction = *direction;
  if (const std::string* ellipsis = json::asString(json::field(*top, "ellipsis"))) description.ellipsis = *ellipsis;
  // A limit of 2.7 becomes 2. One too large for 32 bits, such as 3e9, becomes the most negative
  // value and so means no limit.
  if (const auto maxLines = json::asNumber(json::field(*top, "maxLines"))) description.maxLines = truncateToInt32(*maxLines);
  description.cssLeading = json::asBool(json::field(*top, "cssLeading")).value_or(false);
  description.runs.reserve(runs->size());
  for (const json::Node& node : *runs) {
    TextRunDescription run;
    // The run is filled in place and joins the description only after readRun succeeds, so a
    // half-read run is never kept.
    if (std::string message = readRun(node, run); !message.empty()) {
      error = std::move(message);
      return std::nullopt;
    }
    description.runs.push_back(std::move(run));
  }
  return description;
}

}  // namespace tavrin::player::display
