/*
 * Connects cameras and screens to the frames hub and answers the web UI's calls to list, open and
 * close them. Start-up adds the two kinds to the process's registry, and an open later finds its
 * kind by name in the hub's registry. The functions in the command namespace unpack arguments and
 * send replies, while the namesakes outside it do the checks and call the hub. A successful open
 * replies with a connection number, which the page hands back to close it.
 */
#include "capture/registry.h"

#include <memory>
#include <utility>

#include "capture/linux_camera/camera.h"
#include "capture/linux_screen/kind.h"
#include "frames/commands.h"
#include "frames/sources.h"

namespace tavrin::shell::capture {

void add_kinds(frames::Registry& registry) {
  registry.add_source_kind("camera", std::make_shared<linux_camera::CameraKind>());
  registry.add_source_kind("screen", std::make_shared<linux_screen::ScreenKind>());
}

// The builder passes through unchanged, since the work is a side effect on the process-wide
// registry.
webview::Builder register_(webview::Builder builder) {
  add_kinds(frames::Registry::process());
  return builder;
}

// A kind that SourceKind cannot parse is refused before the hub is asked for its sources.
frames::Result<std::vector<frames::SourceEntry>> capture_devices(frames::Frames& frames, const std::string& kind) {
  if (!player::media::SourceKind::parse(kind)) return frames::Error{std::string(kNotACaptureKind)};
  return frames::frames_sources(frames, kind);
}

frames::Result<uint32_t> capture_open(frames::Frames& frames, const CaptureRequest& request, const RouteMaker& route,
                                      frames::EndWatch ended) {
  const auto parsed = player::media::SourceKind::parse(request.kind);
  if (!parsed) return frames::Error{std::string(kNotACaptureKind)};
  // Slots count from 0, so a slot equal to kPlayerSlots is already out of range.
  if (request.slot >= frames::kPlayerSlots) return frames::Error{std::string(frames::kSlotOutOfRange)};
  auto kind = frames.registry.source_kind(request.kind);
  if (!kind) return frames::Error{kind.error()};
  // Frames go only to the player: the bytes the hub writes for a page are dropped unread.
  frames::Send nowhere = [](std::vector<uint8_t>) { return true; };
  // A request without an id is passed on as the empty string. The route is made only here, so a
  // refused kind or slot never reaches the RouteMaker.
  return frames.open_kind(*kind, request.kind, request.id.value_or(""), request.width, request.height,
                          kCaptureFramesPerSecond, std::move(nowhere), route(request.slot, *parsed),
                          std::move(ended));
}

namespace command {

void capture_devices(webview::Invoke& call) {
  auto frames = call.state<frames::Frames>("frames");
  auto listed = capture::capture_devices(*frames, call.arg<std::string>("kind"));
  if (!listed) return void(call.reply.error(listed.error()));
  call.reply.okOrdered(frames::json_of(*listed));
}

void capture_open(webview::Invoke& call) {
  auto frames = call.state<frames::Frames>("frames");
  CaptureRequest request{call.arg<std::string>("kind"), call.arg<uint32_t>("slot"),
                         call.arg<std::optional<std::string>>("id"), call.arg<uint32_t>("width"),
                         call.arg<uint32_t>("height")};
  // Hooks held in the application's state win; without an application or such a state, the
  // defaults from player_hooks() are used.
  auto hooks = call.app ? call.app->state<frames::PlayerHooks>() : nullptr;
  if (!hooks) hooks = std::make_shared<frames::PlayerHooks>(frames::player_hooks());
  webview::App* app = call.app;
  // Captures the shared hooks by value, so they live as long as the route maker. Without an
  // application the route is an empty PlayerRoute.
  RouteMaker route = [app, hooks](uint32_t slot, player::media::SourceKind kind) {
    if (!app) return frames::PlayerRoute{};
    return hooks->route(*app, slot, kind);
  };
  auto ended = call.channel("ended");
  auto opened = capture::capture_open(
      *frames, request, route,
      frames::notify_once([ended](const webview::Json& value) mutable { ended.send(value); }));
  if (!opened) return void(call.reply.error(opened.error()));
  call.reply.ok(webview::Json(*opened));
}

// Replies with success whatever the connection number was, as nothing from the hub's close is
// examined.
void capture_close(webview::Invoke& call) {
  auto frames = call.state<frames::Frames>("frames");
  frames->close(call.arg<uint32_t>("connection"));
  call.reply.ok();
}

}  // namespace command
}  // namespace tavrin::shell::capture
