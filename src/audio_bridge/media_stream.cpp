/*
 * Records whether media streams were enabled when a web view became ready and, in self-test runs,
 * enables them. The plug-in's hook calls `apply`, which passes `apply_to_view` to the web view's
 * thread, and the stored result waits behind a mutex for `report`.
 */
#include "audio_bridge/media_stream.h"

#include <webkit2/webkit2.h>

#include <cstdio>

namespace tavrin::shell::audio_bridge {

std::optional<MediaStreamReport> MediaStreamSetting::report() const {
  std::lock_guard guard(mutex_);
  return report_;
}

void MediaStreamSetting::store(MediaStreamReport report) {
  std::lock_guard guard(mutex_);
  report_ = report;
}

namespace media_stream {

// With `on` set, a disabled setting stores {false, true} and an enabled one {true, false}. Without
// settings nothing is stored, so an earlier report stays.
void apply_to_view(WebKitWebView* view, bool on, MediaStreamSetting& setting) {
  WebKitSettings* settings = view != nullptr ? webkit_web_view_get_settings(view) : nullptr;
  if (settings == nullptr) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kNoSettings.size()), kNoSettings.data());
    return;
  }
  // Holds a reference of its own while the settings are in use, released by the unref below.
  g_object_ref_sink(settings);
  const bool atReady = webkit_settings_get_enable_media_stream(settings);
  const bool turnOn = on && !atReady;
  if (turnOn) webkit_settings_set_enable_media_stream(settings, TRUE);
  g_object_unref(settings);
  setting.store(MediaStreamReport{atReady, turnOn});
}

void apply(webview::App& app, const std::shared_ptr<webview::WebviewLink>& webview, bool on,
           std::shared_ptr<MediaStreamSetting> setting) {
  // The lambda owns a share of `setting`, which keeps it alive however late it runs.
  auto refused = app.withWebview(webview, [on, setting = std::move(setting)](WebKitWebView* view) {
    apply_to_view(view, on, *setting);
  });
  if (refused) {
    std::fprintf(stderr, "%.*s%s\n", static_cast<int>(kWebviewOutOfReach.size()), kWebviewOutOfReach.data(),
                 refused->c_str());
  }
}

}  // namespace media_stream

webview::Plugin media_stream_plugin(bool self_test, std::shared_ptr<MediaStreamSetting> setting) {
  webview::Plugin plugin;
  plugin.name = std::string(kMediaStreamPlugin);
  plugin.webviewReady = [self_test, setting](webview::App& app, const std::shared_ptr<webview::WebviewLink>& webview) {
    // Passes a copy of `setting`, so the hook can serve further web views.
    media_stream::apply(app, webview, self_test, setting);
  };
  return plugin;
}

}  // namespace tavrin::shell::audio_bridge
