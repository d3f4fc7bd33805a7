// Capture in the application: the camera and screen kinds of the frames hub, and the web UI's commands
// that list capture devices and open them straight into a live-source slot of the player.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frames/hub.h"
#include "player/media.h"
#include "webview/App.h"

namespace tavrin::shell::capture {

inline constexpr std::string_view kNotACaptureKind = "the shell captures cameras and screens";
inline constexpr uint32_t kCaptureFramesPerSecond = 30;

// Adds "camera", then "screen", to the process's frames registry.
webview::Builder register_(webview::Builder builder);
// The same two kinds added to the given registry.
void add_kinds(frames::Registry& registry);

// The bodies, apart from the framework's calls and channels.
frames::Result<std::vector<frames::SourceEntry>> capture_devices(frames::Frames& frames, const std::string& kind);

struct CaptureRequest {
  std::string kind;
  uint32_t slot = 0;
  std::optional<std::string> id;
  uint32_t width = 0;
  uint32_t height = 0;
};
using RouteMaker = std::function<frames::PlayerRoute(uint32_t slot, player::media::SourceKind kind)>;

// The connection number, or the first refusal: kind, then slot, then registry, then the hub's open.
frames::Result<uint32_t> capture_open(frames::Frames& frames, const CaptureRequest& request, const RouteMaker& route,
                                      frames::EndWatch ended);

namespace command {
// Each runs on an async worker.
void capture_devices(webview::Invoke& call);
void capture_open(webview::Invoke& call);
void capture_close(webview::Invoke& call);
}  // namespace command

}  // namespace tavrin::shell::capture
