// The audio bridge as a shell feature: its registration, its page-load teardown, the two routes a source's
// audio can take and the JSON the page sees.
#pragma once

#include <cstdint>

#include "audio_bridge/bridge.h"
#include "audio_bridge/media_stream.h"
#include "webview/App.h"
#include "webview/Channel.h"
#include "webview/Json.h"

namespace tavrin::shell::player {
struct PlayerState;
}  // namespace tavrin::shell::player

namespace tavrin::shell::audio_bridge {

inline constexpr std::string_view kUnreachable = "a shell audio batch could not reach the webview: ";

// Creates and manages the process's bridge, before the player and NDI look it up, with the self-test's tone
// kind and sink when this process was started with the self-test request; manages the media-stream setting
// and adds the plug-in that fills it.
webview::Builder register_(webview::Builder builder);
// As `register_`, with the self-test request's presence given (tests).
webview::Builder register_with(webview::Builder builder, bool self_test);
void on_page_load(webview::App& app);

// Every frame as one byte message on the page's channel; a frame that cannot be sent is dropped with a line on
// standard error.
Sink channel_sink(webview::Channel channel);

struct Route {
  Sink sink;
  OnClose on_close;
};
// Into the running player's live inputs from host channel `first`; when the source ends, those inputs go idle.
Route player_route(webview::App& app, uint32_t first);
// The same with the player host's state given (none: every frame is dropped).
Route player_route(const std::shared_ptr<player::PlayerState>& state, uint32_t first);

// {"code": ..., "message": ...}
void to_json(webview::Json& out, const BridgeError& error);
// {"source": ..., "channels": ..., "sampleRate": ...}
void to_json(webview::Json& out, const Opened& opened);
// {"id": ..., "label": ...}
void to_json(webview::Json& out, const SourceInfo& info);
// {"batches", "frames", "peak", "lastChannels", "lastHeardAtMicros", "lastTap"}, in that order.
webview::OrderedJson json_of(const SinkReport& report);
// {"source", "channels", "sampleRate"}, in that order.
webview::OrderedJson json_of(const Opened& opened);
// {"atReady", "turnedOn"}
webview::OrderedJson json_of(const MediaStreamReport& report);

}  // namespace tavrin::shell::audio_bridge
