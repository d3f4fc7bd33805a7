// Filter descriptions: a JSON list of filter nodes wired by index, and the node that is the result. The
// reader checks a text completely and reports the first fault only; nothing partial is ever returned.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "display/Json.h"

namespace tavrin::player::display {

enum class FilterKind : std::int32_t {
  Source = 0,
  SourceAlpha = 1,
  Flood = 2,
  Crop = 3,
  Blur = 4,
  ColorMatrix = 5,
  Table = 6,
  Offset = 7,
  Merge = 8,
  Blend = 9,
  Arithmetic = 10,
  DropShadow = 11,
  Morphology = 12,
  DisplacementMap = 13,
  Convolve = 14,
  Lighting = 15,
  Turbulence = 16,
  Tile = 17,
  Gamma = 18,
  LuminanceToAlpha = 19,
  Image = 20,
};

inline constexpr std::size_t kMaxFilterNodes = 256;
inline constexpr std::size_t kMaxMergeInputs = 64;
inline constexpr float kMaxTurbulenceTile = 4096;

struct FilterNode {
  FilterKind kind = FilterKind::Source;
  std::vector<std::uint64_t> inputs;
  std::array<float, 4> crop{0, 0, 0, 0};  // x, y, width, height
  bool hasCrop = false;
  std::array<float, 4> color{0, 0, 0, 1};
  std::vector<float> params;
  std::vector<float> coefficients;
  std::vector<std::int32_t> modes;
  std::int32_t lightKind = 0;  // 0 distant, 1 point, 2 spot
  std::vector<float> light;
  std::array<float, 4> source{0, 0, 0, 0};
  std::array<float, 4> destination{0, 0, 0, 0};
  std::string key;
};

struct FilterDescription {
  std::vector<FilterNode> nodes;
  std::uint64_t output = 0;
};

// Kind names to kinds; made once, safely against concurrent first uses.
const std::unordered_map<std::string_view, FilterKind>& kinds();

// The description, or nothing with the one message of its first fault in error (empty on entry); its
// reading is charged to `meter` (may be null).
std::optional<FilterDescription> parseFilterDescription(std::string_view text, std::string& error,
                                                        CostMeter* meter = nullptr);

// Reads the members of one node and records the first fault of a whole description.
class FilterMemberReader {
 public:
  FilterMemberReader(const json::Object& members, std::size_t position, std::string& error)
      : members_(members), position_(position), error_(error) {}

  float number(std::string_view name);
  float sigma(std::string_view name);
  std::int32_t count(std::string_view name, std::int32_t lo, std::int32_t hi);
  std::vector<float> numbers(const json::Node* node, std::string_view name, std::size_t min, std::size_t max);
  std::array<float, 4> rect(const json::Node* node, std::string_view name);
  std::uint64_t input(std::string_view name);
  std::string word(std::string_view name);
  template <std::size_t N>
  std::int32_t choice(std::string_view name, const std::array<std::string_view, N>& words) {
    return choiceOf(name, words.data(), N);
  }

  void fail(std::string_view message);
  bool failed() const { return !error_.empty(); }
  const json::Object& members() const { return members_; }
  const json::Node* member(std::string_view name) const { return json::field(members_, name); }
  std::size_t position() const { return position_; }

 private:
  std::int32_t choiceOf(std::string_view name, const std::string_view* words, std::size_t count);

  const json::Object& members_;
  std::size_t position_;
  std::string& error_;
};

// Reads the members of node's kind into node.
void readKind(FilterMemberReader& reader, FilterNode& node);
// The light object of a lighting node.
void readLight(FilterMemberReader& reader, FilterNode& node);

}  // namespace tavrin::player::display
