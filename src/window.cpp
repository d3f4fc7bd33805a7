#include "window.h"

#include <gtk/gtk.h>

#include <cstdio>

#include "context/Config.h"
#include "navigation.h"
#include "player/compositor/compositor.h"
#include "player/player.h"
#include "permissions.h"
#include "self_test/request.h"

namespace tavrin::shell::window {

namespace {

constexpr std::string_view kNoMainWindow = "the configuration declares no main window";
constexpr std::string_view kCompositorFailed = "the preview compositor did not install: ";

}  // namespace

std::optional<std::string> create_main_window_as(webview::App& app, bool selfTest) {
  const webview::WindowConfig* entry = nullptr;
  for (const auto& config : app.config().windows) {
    if (config.label == context::kMainWindowLabel) {
      entry = &config;
      break;
    }
  }
  if (entry == nullptr) return std::string(kNoMainWindow);

  webview::WindowOptions options;
  options.width = selfTest ? entry->minWidth.value_or(0) : entry->width;
  options.height = selfTest ? entry->minHeight.value_or(0) : entry->height;
  bool ownsPreviews = player::owns_previews(app);
  // The compositor slides under the web view before anyone sees the web view.
  options.visible = !ownsPreviews;
  // The window shows in the page's colour while the web engine sets up.
  options.bareFirst = true;

  auto created = app.createWindow(*entry, options);
  if (auto* error = std::get_if<std::string>(&created)) return *error;
  webview::Window* window = std::get<webview::Window*>(created);
  // The first page load is only queued by now, so its navigation passes through the rules as well.
  navigation::attach(app, window->webview->view);
  permissions::attach(window->webview->view);

  if (ownsPreviews) {
    if (auto error = player::compositor::install(app, *window)) {
      std::fprintf(stderr, "%s%s\n", kCompositorFailed.data(), error->c_str());
    }
    gtk_widget_show_all(window->window);
    player::focus_webview();
  }
  return std::nullopt;
}

std::optional<std::string> create_main_window(webview::App& app) {
  return create_main_window_as(app, self_test::request().has_value());
}

}  // namespace tavrin::shell::window
