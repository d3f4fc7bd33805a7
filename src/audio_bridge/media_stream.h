// The media-stream switch: what WebKitGTK's enable-media-stream setting was when a web view became ready, and
// turning it on then in self-test runs (the page's self-test captures media without a user's permission).
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "webview/App.h"

namespace tavrin::shell::audio_bridge {

inline constexpr std::string_view kMediaStreamPlugin = "media-stream";
inline constexpr std::string_view kNoSettings = "the webview has no WebKitGTK settings to read enable-media-stream from";
inline constexpr std::string_view kWebviewOutOfReach = "could not reach the webview for enable-media-stream: ";

struct MediaStreamReport {
  bool at_ready = false;
  bool turned_on = false;
  bool operator==(const MediaStreamReport&) const = default;
};

// Managed; empty until the first web view became ready.
class MediaStreamSetting {
 public:
  // Any thread.
  std::optional<MediaStreamReport> report() const;
  // Main thread (the switch); replaces an earlier report.
  void store(MediaStreamReport report);

 private:
  mutable std::mutex mutex_;
  std::optional<MediaStreamReport> report_;  // guarded by mutex_
};

namespace media_stream {

// Main thread: reads the view's setting, turns it on when `on` asks and it is off, and stores the report.
void apply_to_view(WebKitWebView* view, bool on, MediaStreamSetting& setting);

// Any thread: hands `apply_to_view` to the main thread with the link's web view.
void apply(webview::App& app, const std::shared_ptr<webview::WebviewLink>& webview, bool on,
           std::shared_ptr<MediaStreamSetting> setting);

}  // namespace media_stream

// The plug-in "media-stream": at each web view's readiness, the switch with on = `self_test`.
webview::Plugin media_stream_plugin(bool self_test, std::shared_ptr<MediaStreamSetting> setting);

}  // namespace tavrin::shell::audio_bridge
