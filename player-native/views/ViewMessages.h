#pragma once
// The messages the program sends its view ("cursor", "keyResult", "focus", "textInput"), read straight from
// its output lines without parsing them as JSON; the "view" message a view sends the program; and the
// events for the host ("windowClosed", "frameRoute", "menuSelected").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "views/PlayerView.h"

namespace tavrin::player {

std::optional<std::string> readCursorEvent(std::string_view line);
std::optional<std::pair<uint32_t, bool>> readKeyResultEvent(std::string_view line);
std::optional<bool> readFocusEvent(std::string_view line);
std::optional<TextInputState> readTextInputEvent(std::string_view line);

// The raw value text after a depth-1 key: every byte up to the first comma or closing brace.
std::optional<std::string_view> readField(std::string_view line, std::string_view key);
// A field whose whole value text is a finite number.
std::optional<double> readNumberField(std::string_view line, std::string_view key);

// A route the frame sharing passed over, and why.
struct FrameRouteSkip {
  std::string_view route;
  std::string_view reason;
};

// Width and height in logical pixels; pixelRatio is device pixels per logical pixel.
std::string viewMessageJson(double width, double height, double pixelRatio, bool visible);
std::string windowClosedJson();
// An absent route or reason is written as null.
std::string frameRouteJson(std::optional<std::string_view> route, std::optional<std::string_view> reason,
                           const std::vector<FrameRouteSkip>& skipped);
std::string menuSelectedJson(std::string_view id);

}  // namespace tavrin::player
