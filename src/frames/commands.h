// The frames hub in the application: its managed state, the source commands of the web UI and the
// cleanup at every page load.
#pragma once

#include <cstdint>
#include <functional>

#include "frames/hub.h"
#include "frames/publications.h"
#include "player/media.h"
#include "webview/App.h"

namespace tavrin::shell::frames {

// What the hub asks of the player host. Managed beside `Frames`; tests manage their own first.
struct PlayerHooks {
  // The route of an opened source into a live-source slot (below 16) of the running player.
  std::function<PlayerRoute(webview::App& app, uint32_t slot, player::media::SourceKind kind)> route;
  // Stops every publication of the player's view.
  std::function<void(webview::App& app)> stop_every;
  // A frame pushed by the web UI into a live-source slot: true when the running player took it.
  std::function<bool(webview::App& app, uint32_t slot, player::media::SourceKind kind, const Frame& frame)> deliver;
  // Ends a live-source slot of the running player.
  std::function<void(webview::App& app, uint32_t slot, player::media::SourceKind kind)> stop_slot;
  // The player host's side of publishing the player's view on a target.
  std::function<PlayerPublishing(webview::App& app, const std::string& target)> publishing;
  // Stops publishing the player's view into the connection.
  std::function<void(webview::App& app, uint32_t connection)> stop_connection;
};

PlayerHooks player_hooks();

// Manages an empty `Frames` and the player hooks.
webview::Builder register_(webview::Builder builder);
// Main thread, at the start of every page load, the first included.
void on_page_load(webview::App& app);

namespace command {
// Each runs on an async worker.
void frames_kinds(webview::Invoke& call);
void frames_sources(webview::Invoke& call);
void frames_open(webview::Invoke& call);
void frames_close(webview::Invoke& call);
void frames_ack(webview::Invoke& call);
void frames_publish_start(webview::Invoke& call);
void frames_publish(webview::Invoke& call);
void frames_publish_state(webview::Invoke& call);
void frames_publish_stop(webview::Invoke& call);
void frames_player_push(webview::Invoke& call);
void frames_player_stop(webview::Invoke& call);
void frames_player_publish(webview::Invoke& call);
void frames_player_unpublish(webview::Invoke& call);
// Synchronous: registers the self-test's kind and target, only in a self-test.
void frames_self_test(webview::Invoke& call);
}  // namespace command

}  // namespace tavrin::shell::frames
