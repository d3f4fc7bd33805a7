// The audio bridge's commands: each reads its arguments, calls the bridge and answers its value, or the
// bridge's error as the record {"code", "message"}.
#pragma once

#include "webview/Invoke.h"

namespace tavrin::shell::audio_bridge::command {

inline constexpr std::string_view kPlayerChannelsBelow = "the player's live inputs are host channels below 16";
inline constexpr std::string_view kSelfTestNotRequested = "the self-test was not requested";
// The highest first host channel that still leaves a second input below 16.
inline constexpr uint32_t kMaxPlayerFirst = 14;

// On an async worker.
void audio_bridge_sources(webview::Invoke& call);
void audio_bridge_open(webview::Invoke& call);
void audio_bridge_close(webview::Invoke& call);
void audio_bridge_open_tap(webview::Invoke& call);
void audio_bridge_tap_push(webview::Invoke& call);
void audio_bridge_close_tap(webview::Invoke& call);
void audio_bridge_clock_now(webview::Invoke& call);
// Inside the dispatcher.
void audio_bridge_media_stream(webview::Invoke& call);
void audio_bridge_self_test_sink(webview::Invoke& call);

}  // namespace tavrin::shell::audio_bridge::command
