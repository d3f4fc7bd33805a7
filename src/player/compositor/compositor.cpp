#include "player/compositor/compositor.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "player/player.h"
#include "tavrin_player.h"

namespace tavrin::shell::player::compositor {

namespace {

std::mutex contextMutex;
Context recorded;  // guarded by contextMutex
std::atomic<uint64_t> currentGeneration{1};

// The compositor's widgets, on the thread that installed it.
struct State {
  GtkWidget* overlay = nullptr;
  GtkWidget* area = nullptr;
  GtkWidget* webview = nullptr;
  TavrinPlayerFrameSink sink{};
  std::optional<view::Frame> placement;
  bool visible = false;
};

std::mutex routeMutex;
view::RouteState reportedRoute;  // guarded by routeMutex

constexpr uint32_t kAb24 = 0x34324241;  // DRM fourcc "AB24"
thread_local std::optional<State> state;

void onRealize(GtkGLArea* area, gpointer) {
  gtk_gl_area_make_current(area);
  if (GError* error = gtk_gl_area_get_error(area)) {
    record_context(std::string(kNoGlContext) + error->message);
    return;
  }
  // No GL import is loaded yet, so this GL offers no modifiers and no opaque descriptors.
  record_context(Caps{});
}

void forgetWidgets(GtkWidget*, gpointer) { state.reset(); }

}  // namespace

Context context() {
  std::lock_guard lock(contextMutex);
  return recorded;
}

void record_context(Context value) {
  std::lock_guard lock(contextMutex);
  recorded = std::move(value);
}

std::optional<std::string> install(webview::App& app, webview::Window& window) {
  auto box = app.contentBox(window.label);
  if (auto* error = std::get_if<std::string>(&box)) return *error;
  GtkWidget* content = std::get<GtkWidget*>(box);

  GtkWidget* webview = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(content));
  for (GList* child = children; child != nullptr; child = child->next) {
    if (WEBKIT_IS_WEB_VIEW(child->data)) {
      webview = GTK_WIDGET(child->data);
      break;
    }
  }
  g_list_free(children);
  if (webview == nullptr) return std::string(kNoWebviewInBox);

  // The web view leaves the box for the overlay; a reference keeps it alive in between.
  g_object_ref(webview);
  gtk_container_remove(GTK_CONTAINER(content), webview);
  GtkWidget* overlay = gtk_overlay_new();
  GtkWidget* area = gtk_gl_area_new();
  gtk_gl_area_set_has_alpha(GTK_GL_AREA(area), FALSE);
  gtk_gl_area_set_auto_render(GTK_GL_AREA(area), FALSE);
  gtk_container_add(GTK_CONTAINER(overlay), area);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), webview);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), webview, FALSE);
  g_object_unref(webview);
  gtk_box_pack_start(GTK_BOX(content), overlay, TRUE, TRUE, 0);
  gtk_widget_show_all(overlay);

  g_signal_connect(area, "realize", G_CALLBACK(onRealize), nullptr);
  g_signal_connect(overlay, "destroy", G_CALLBACK(forgetWidgets), nullptr);
  state.emplace();
  state->overlay = overlay;
  state->area = area;
  state->webview = webview;
  return std::nullopt;
}

GtkWidget* webview_widget() { return state ? state->webview : nullptr; }

void on_frame_route(std::string_view) {
  // Frame routes matter once the compositor draws the player's frames.
}

void reset() { currentGeneration.fetch_add(1); }

void shut_down() { currentGeneration.fetch_add(1); }

uint64_t generation() { return currentGeneration.load(); }

Result<const TavrinPlayerFrameSink*> sink_target() {
  if (!state) return Error{kNotInWindow};
  Context now = context();
  if (!now) return Error{kNeverRealized};
  if (auto* error = std::get_if<std::string>(&*now)) return Error{*error};
  const auto& caps = std::get<Caps>(*now);
  TavrinPlayerFrameSink& sink = state->sink;
  std::memset(&sink, 0, sizeof sink);
  sink.size = sizeof sink;
  uint32_t routes = 0;
  if (!caps.modifiers.empty()) sink.routes[routes++] = TAVRIN_PLAYER_ROUTE_DMABUF;
  if (caps.memory_fd && caps.semaphore_fd) sink.routes[routes++] = TAVRIN_PLAYER_ROUTE_OPAQUE;
  sink.routes[routes++] = TAVRIN_PLAYER_ROUTE_COPY;
  sink.routeCount = routes;
  sink.formats[0] = kAb24;
  sink.formatCount = 1;
  const size_t modifiers = std::min<size_t>(caps.modifiers.size(), 64);
  std::copy_n(caps.modifiers.begin(), modifiers, sink.modifiers);
  sink.modifierCount = static_cast<uint32_t>(modifiers);
  if (caps.device_uuid) std::memcpy(sink.deviceUuid, caps.device_uuid->data(), sizeof sink.deviceUuid);
  return static_cast<const TavrinPlayerFrameSink*>(&sink);
}

void attached(const view::Frame& frame) {
  if (!state) return;
  state->placement = frame;
  state->visible = true;
}

void detached() {
  if (!state) return;
  state->placement.reset();
  if (state->area) gtk_gl_area_queue_render(GTK_GL_AREA(state->area));
}

void set_visible(bool visible) {
  if (!state) return;
  state->visible = visible;
  if (state->area) gtk_gl_area_queue_render(GTK_GL_AREA(state->area));
}

void moved(const view::Frame& frame) {
  if (!state) return;
  state->placement = frame;
  if (state->area) gtk_gl_area_queue_render(GTK_GL_AREA(state->area));
}

std::optional<view::Frame> placement() { return state ? state->placement : std::nullopt; }

bool shows_view() { return state && state->placement && state->visible; }

view::RouteState route_state() {
  std::lock_guard lock(routeMutex);
  return reportedRoute;
}

void report_route(view::RouteState value) {
  std::lock_guard lock(routeMutex);
  reportedRoute = std::move(value);
}

}  // namespace tavrin::shell::player::compositor
