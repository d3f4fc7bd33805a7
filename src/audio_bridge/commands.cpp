/*
 * Answers the page's audio commands by taking the shared state from the call, reading the
 * arguments, calling the bridge and replying with a value or an error record. Opening a source
 * also chooses where its audio goes, the page's channel or the player's live inputs. Tap batches
 * travel as the raw request body with their numbers in headers, and the last two handlers only
 * read stored reports.
 */
#include "audio_bridge/commands.h"

#include "audio_bridge/audio_bridge.h"
#include "ipc_body.h"
#include "midi/clock.h"
#include "player/live_audio.h"

namespace tavrin::shell::audio_bridge::command {

namespace {

using webview::Invoke;

std::shared_ptr<AudioBridge> bridgeOf(const Invoke& call) { return call.state<AudioBridge>("bridge"); }

void fail(Invoke& call, const BridgeError& error) { call.reply.errorRecord(webview::Json(error)); }

// The host channel that "player" names, or none when the page's channel takes the audio.
std::optional<uint32_t> playerFirst(const Invoke& call) {
  // A missing argument and an explicit JSON null mean the same: the page's channel takes the
  // audio.
  auto player = call.arg<std::optional<webview::Json>>("player");
  if (!player || player->is_null()) return std::nullopt;
  try {
    return player::live_audio::read_player_channels(*player, "/player", call.repeatedKeys);
  } catch (const webview::ConversionError& e) {
    // Rethrown as an argument error naming the command and "player", not as a bridge error record.
    throw webview::InvokeError(webview::invalidArgsMessage(call.command, "player", e.what()));
  }
}

}  // namespace

void audio_bridge_sources(Invoke& call) {
  auto bridge = bridgeOf(call);
  auto kind = bridge->kind(call.arg<std::string>("kind"));
  if (!kind) return fail(call, kind.error());
  call.reply.ok(webview::Json((*kind)->sources()));
}

void audio_bridge_open(Invoke& call) {
  auto bridge = bridgeOf(call);
  auto kind = call.arg<std::string>("kind");
  auto id = call.arg<std::string>("id");
  auto channel = call.channel("channel");
  auto first = playerFirst(call);
  // `Outcome` has no empty state, so this starts as an error that either branch overwrites.
  Outcome<Opened> opened = BridgeError{ErrorCode::Unknown, {}};
  if (first) {
    // Checked before the kind is looked up, so that a wrong channel is the answer even for an unknown kind.
    if (*first > kMaxPlayerFirst) return fail(call, BridgeError{ErrorCode::Invalid, std::string(kPlayerChannelsBelow)});
    auto route = player_route(*call.app, *first);
    opened = bridge->open_routed(kind, id, std::move(route.sink), std::move(route.on_close));
  } else {
    // The page route has nothing to tidy up at the end; `Source::stop` skips an empty `on_close`,
    // whereas the player route brings one that idles its inputs.
    opened = bridge->open_routed(kind, id, channel_sink(std::move(channel)), nullptr);
  }
  if (!opened) return fail(call, opened.error());
  call.reply.okOrdered(json_of(*opened));
}

void audio_bridge_close(Invoke& call) {
  // Answers ok even when the id is not open, so closing twice is no error.
  bridgeOf(call)->close(call.arg<uint64_t>("source"));
  call.reply.ok();
}

void audio_bridge_open_tap(Invoke& call) {
  auto bridge = bridgeOf(call);
  auto tap = bridge->open_tap(call.arg<uint32_t>("channels"));
  if (!tap) return fail(call, tap.error());
  call.reply.ok(*tap);
}

void audio_bridge_tap_push(Invoke& call) {
  auto bridge = bridgeOf(call);
  auto body = ipc_body::bytes(call.body);
  std::optional<std::span<const uint8_t>> bytes;
  // The span only points at the bytes of `body`, which must stay in scope until `tap_push`
  // returns. Without a body the call still goes through, and the bridge answers `invalid`.
  if (body) bytes = std::span<const uint8_t>(*body);
  auto pushed = bridge->tap_push(bytes, call.headers);
  if (!pushed) return fail(call, pushed.error());
  call.reply.ok();
}

void audio_bridge_close_tap(Invoke& call) {
  bridgeOf(call)->close_tap(call.arg<uint64_t>("tap"));
  call.reply.ok();
}

void audio_bridge_clock_now(Invoke& call) { call.reply.ok(midi::clock_micros()); }

void audio_bridge_media_stream(Invoke& call) {
  auto report = call.state<MediaStreamSetting>("setting")->report();
  // Null tells the page that no web view has stored a report yet.
  if (!report) return void(call.reply.ok(nullptr));
  call.reply.okOrdered(json_of(*report));
}

void audio_bridge_self_test_sink(Invoke& call) {
  auto bridge = bridgeOf(call);
  // An error rather than zeros, so the page can tell a run without the self-test from one that has
  // heard nothing.
  if (!bridge->self_test()) {
    return fail(call, BridgeError{ErrorCode::Unknown, std::string(kSelfTestNotRequested)});
  }
  SinkReport copy;
  {
    // Copied under the lock so that the totals belong to one moment; the JSON is built after the
    // release.
    std::lock_guard guard(bridge->sink_report()->mutex);
    copy = bridge->sink_report()->report;
  }
  call.reply.okOrdered(json_of(copy));
}

}  // namespace tavrin::shell::audio_bridge::command
