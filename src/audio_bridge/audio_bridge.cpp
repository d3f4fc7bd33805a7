#include "audio_bridge/audio_bridge.h"

#include <cstdio>
#include <limits>

#include "player/live_audio.h"
#include "self_test/request.h"

namespace tavrin::shell::audio_bridge {

namespace {

constexpr std::string_view kPageGone = "the page that opened its channel is gone";

}  // namespace

webview::Builder register_(webview::Builder builder) {
  builder.manage(std::make_shared<AudioBridge>(self_test::request().has_value()));
  return builder;
}

void on_page_load(webview::App& app) {
  if (auto bridge = app.state<AudioBridge>()) bridge->on_page_load();
}

Sink channel_sink(webview::Channel channel) {
  return std::make_shared<std::function<void(std::vector<uint8_t>)>>(
      [channel = std::move(channel)](std::vector<uint8_t> frame) mutable {
        if (!channel.sendBytes(frame)) {
          std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(kUnreachable.size()), kUnreachable.data(),
                       static_cast<int>(kPageGone.size()), kPageGone.data());
        }
      });
}

Route player_route(webview::App& app, uint32_t first) {
  webview::App* handle = &app;
  return Route{player::live_audio::route(app, first), [handle, first](uint64_t channels) {
                 const uint32_t count = channels > std::numeric_limits<uint32_t>::max()
                                            ? 2u
                                            : static_cast<uint32_t>(channels);
                 player::live_audio::stop_running(*handle, first, count);
               }};
}

void to_json(webview::Json& out, const BridgeError& error) {
  out = webview::Json{{"code", std::string(code_name(error.code))}, {"message", error.message}};
}

void to_json(webview::Json& out, const Opened& opened) {
  out = webview::Json{{"source", opened.source}, {"channels", opened.channels}, {"sampleRate", opened.sample_rate}};
}

void to_json(webview::Json& out, const SourceInfo& info) {
  out = webview::Json{{"id", info.id}, {"label", info.label}};
}

}  // namespace tavrin::shell::audio_bridge
