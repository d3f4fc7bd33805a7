// The picture of the desktop's media controls: the web UI's own PNG (base64) or a square of its fallback
// colour, written through the artwork keeper and pointed at from the now-playing state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "now_playing/artwork_base64.h"
#include "now_playing/mpris.h"

namespace tavrin::webview {
class App;
}

namespace tavrin::shell::now_playing::artwork {

using Bytes = std::vector<uint8_t>;
using Color = std::array<uint8_t, 3>;

inline constexpr size_t kMaxPngBytes = 4194304;
// 4 × ceil(kMaxPngBytes / 3)
inline constexpr size_t kMaxBase64Bytes = 5592408;
inline constexpr uint32_t kSquareSide = 512;
inline constexpr std::string_view kFolder = "now-playing";

std::variant<Color, std::string> parse_color(std::string_view text);
// A 512 × 512 RGB PNG of one colour.
std::variant<Bytes, std::string> square(const Color& color);
// The PNG bytes to show: the given PNG unchanged, or the square of the colour.
std::variant<Bytes, std::string> resolve(const std::optional<std::string>& png, std::string_view color);

// The application's cache folder, or why there is none.
struct CacheFolder {
  std::optional<std::string> path;
  std::string error;
};
CacheFolder cache_folder_of(webview::App* app);

// Writes the picture and points the state at it; on the controller's lock. Now-playing thread only.
std::optional<std::string> set_artwork_now(mpris::Controller& controller, const CacheFolder& folder,
                                           std::span<const uint8_t> png);
// set_artwork_now on the process-wide controller, off the caller's thread.
std::optional<std::string> set_artwork(webview::App* app, std::shared_ptr<const Bytes> png);

}  // namespace tavrin::shell::now_playing::artwork
