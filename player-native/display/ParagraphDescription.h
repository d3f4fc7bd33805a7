// The JSON paragraph description: styled runs of text and paragraph-wide settings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/CostMeter.h"

namespace tavrin::player::display {

inline constexpr std::size_t kMaxTextShadows = 8;
inline constexpr std::size_t kMaxFontFeatures = 16;

struct TextShadowDescription {
  std::array<float, 4> color{0, 0, 0, 1};
  float dx = 0;
  float dy = 0;
  float blur = 0;  // never negative
};

struct TextRunDescription {
  std::string text;
  std::vector<std::string> fontFamilies;
  float fontSize = 16;
  std::int32_t fontWeight = 400;
  bool italic = false;
  std::array<float, 4> color{0, 0, 0, 1};
  float letterSpacing = 0;
  float lineHeight = 0;  // a multiple of the font size; 0 means not set
  bool underline = false;
  bool lineThrough = false;
  std::array<float, 4> background{0, 0, 0, 0};
  bool hasBackground = false;
  std::vector<TextShadowDescription> shadows;
  std::vector<std::string> fontFeatures;  // four-byte OpenType tags
};

struct ParagraphDescription {
  std::string align = "start";
  std::string direction = "ltr";
  std::int32_t maxLines = 0;  // 0 or less: no limit
  std::string ellipsis;
  bool cssLeading = false;
  std::vector<TextRunDescription> runs;
};

// The description, or nothing with the first rule it breaks in error (written only on failure).
// Its reading is charged to `meter` (may be null).
std::optional<ParagraphDescription> parseParagraphDescription(std::string_view text, std::string& error,
                                                              CostMeter* meter = nullptr);

// A number truncated toward zero to 32 bits; outside that range the most negative value.
std::int32_t truncateToInt32(double value);

}  // namespace tavrin::player::display
