/*
 * Connects the audio bridge to the webview shell and gives its results their JSON forms.
 * Registration puts the bridge and the media stream setting under the builder's management, and
 * the page load hook later finds the bridge again by its type. Frames reach a page through a
 * channel sink, while a player route pairs live audio with a function that stops it.
 */
#include "audio_bridge/audio_bridge.h"

#include <cstdio>
#include <limits>

#include "audio_bridge/self_test_tone.h"
#include "player/live_audio.h"
#include "player/player.h"
#include "repeated_failure.h"
#include "self_test/request.h"

namespace tavrin::shell::audio_bridge {

namespace {

constexpr std::string_view kPageGone = "the page that opened its channel is gone";

}  // namespace

webview::Builder register_(webview::Builder builder) {
  return register_with(std::move(builder), self_test::request().has_value());
}

// In a self test the tone source and the reporting sink are added before the bridge is handed to
// the builder, so whoever gets it finds both in place.
webview::Builder register_with(webview::Builder builder, bool self_test) {
  auto bridge = std::make_shared<AudioBridge>(self_test);
  if (self_test) {
    bridge->register_kind(std::string(kSelfTestKind), std::make_shared<SelfTestTone>());
    bridge->subscribe(self_test_sink(bridge->sink_report()));
  }
  builder.manage(bridge);
  // The managed state and the plugin share this one object, so what one writes the other sees.
  auto setting = std::make_shared<MediaStreamSetting>();
  builder.manage(setting);
  builder.plugin(media_stream_plugin(self_test, setting));
  return builder;
}

void on_page_load(webview::App& app) {
  // Without a managed bridge a page load does nothing.
  if (auto bridge = app.state<AudioBridge>()) bridge->on_page_load();
}

Sink channel_sink(webview::Channel channel) {
  // A source left open after its page went fails at every batch.
  auto lost = std::make_shared<RepeatedFailure>(std::string(kUnreachable) + std::string(kPageGone));
  // A failed send is reported here and not passed back to the source. The lambda is mutable
  // because sending needs a channel that is not const.
  return std::make_shared<std::function<void(std::vector<uint8_t>)>>(
      [channel = std::move(channel), lost](std::vector<uint8_t> frame) mutable {
        if (!channel.sendBytes(frame)) lost->report();
      });
}

Route player_route(webview::App& app, uint32_t first) { return player_route(app.state<player::PlayerState>(), first); }

Route player_route(const std::shared_ptr<player::PlayerState>& state, uint32_t first) {
  // The stop function holds the player weakly, so keeping a route does not keep the player alive;
  // once the player is gone, stopping does nothing.
  std::weak_ptr<player::PlayerState> weak = state;
  return Route{player::live_audio::route(state, first), [weak, first](uint64_t channels) {
                 // A count too large for 32 bits becomes 2 instead of being cut: a plain cast of
                 // 4294967296 would give 0 channels. Counts up to 4294967295 pass unchanged.
                 const uint32_t count = channels > std::numeric_limits<uint32_t>::max()
                                            ? 2u
                                            : static_cast<uint32_t>(channels);
                 if (auto held = weak.lock()) player::live_audio::stop_running(*held, first, count);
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

webview::OrderedJson json_of(const SinkReport& report) {
  webview::OrderedJson out = webview::OrderedJson::object();
  out["batches"] = report.batches;
  out["frames"] = report.frames;
  out["peak"] = report.peak;
  out["lastChannels"] = report.last_channels;
  out["lastHeardAtMicros"] = report.last_heard_at_micros;
  out["lastTap"] = report.last_tap;
  return out;
}

// Has the same three keys as the plain Json form of Opened, so a field added to one must be added
// to the other to keep them alike.
webview::OrderedJson json_of(const Opened& opened) {
  webview::OrderedJson out = webview::OrderedJson::object();
  out["source"] = opened.source;
  out["channels"] = opened.channels;
  out["sampleRate"] = opened.sample_rate;
  return out;
}

webview::OrderedJson json_of(const MediaStreamReport& report) {
  webview::OrderedJson out = webview::OrderedJson::object();
  out["atReady"] = report.at_ready;
  out["turnedOn"] = report.turned_on;
  return out;
}

}  // namespace tavrin::shell::audio_bridge
