#include "player/compositor/compositor.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <cstring>
#include <mutex>

#include "player/player.h"
#include "player/window.h"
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

std::atomic<uint64_t> drawnFrames{0};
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

int32_t window_pixel(double page, int offset, int scale) {
  const double value = std::round((page + offset) * scale);
  if (std::isnan(value)) return 0;
  if (value <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (value >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

uint64_t drawn() { return drawnFrames.load(); }

namespace {

webview::OrderedJson typeNameOr(GtkWidget* widget) {
  return widget ? webview::OrderedJson(G_OBJECT_TYPE_NAME(widget)) : webview::OrderedJson(nullptr);
}

webview::OrderedJson textOr(const std::optional<std::string>& text) {
  return text ? webview::OrderedJson(*text) : webview::OrderedJson(nullptr);
}

std::string pointText(int32_t x, int32_t y) { return "(" + std::to_string(x) + ", " + std::to_string(y) + ")"; }

}  // namespace

Result<webview::OrderedJson> probe_here(const std::vector<ProbePoint>& points) {
  if (!state) return Error{kNotInWindow};
  GtkWidget* toplevel = gtk_widget_get_toplevel(state->webview);
  if (toplevel == nullptr || !gtk_widget_is_toplevel(toplevel)) return Error{kNoToplevel};
  if (!gtk_widget_get_realized(toplevel)) return Error{kNotRealized};
  int dx = 0;
  int dy = 0;
  if (!gtk_widget_translate_coordinates(state->webview, toplevel, 0, 0, &dx, &dy)) dx = dy = 0;
  const int scale = gtk_widget_get_scale_factor(state->webview);
  GdkWindow* window = gtk_widget_get_window(toplevel);
  const int width = gdk_window_get_width(window) * scale;
  const int height = gdk_window_get_height(window) * scale;
  const bool x11 = default_display_is_x11();

  // Without an X server to read from, the window is drawn once into an image and read from there.
  cairo_surface_t* drawing = nullptr;
  if (!x11) {
    GtkAllocation allocation;
    gtk_widget_get_allocation(toplevel, &allocation);
    drawing = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, allocation.width * scale, allocation.height * scale);
    cairo_t* cr = cairo_create(drawing);
    cairo_scale(cr, scale, scale);
    gtk_widget_draw(toplevel, cr);
    cairo_destroy(cr);
    cairo_surface_flush(drawing);
  }
  auto release = [&] {
    if (drawing) cairo_surface_destroy(drawing);
  };

  webview::OrderedJson pixels = webview::OrderedJson::array();
  for (const auto& point : points) {
    const int32_t x = window_pixel(point.x, dx, scale);
    const int32_t y = window_pixel(point.y, dy, scale);
    if (x < 0 || y < 0 || x >= width || y >= height) {
      release();
      return Error{"the point " + pointText(x, y) + " is outside the window"};
    }
    std::array<int, 3> rgb{};
    bool read = false;
    if (x11) {
      // From the X server: a 1 × 1 image of the window at that pixel.
      if (GdkPixbuf* one = gdk_pixbuf_get_from_window(window, x / scale, y / scale, 1, 1)) {
        const guchar* p = gdk_pixbuf_read_pixels(one);
        rgb = {p[0], p[1], p[2]};
        read = true;
        g_object_unref(one);
      }
    } else if (x < cairo_image_surface_get_width(drawing) && y < cairo_image_surface_get_height(drawing)) {
      const unsigned char* row = cairo_image_surface_get_data(drawing) + y * cairo_image_surface_get_stride(drawing);
      uint32_t argb;
      std::memcpy(&argb, row + x * 4, sizeof argb);
      rgb = {int((argb >> 16) & 0xff), int((argb >> 8) & 0xff), int(argb & 0xff)};
      read = true;
    }
    if (!read) {
      release();
      return Error{"the pixel at " + pointText(x, y) + " could not be read"};
    }
    pixels.push_back({rgb[0], rgb[1], rgb[2]});
  }
  release();

  GdkDisplay* display = gdk_display_get_default();
  const std::string displayType = display ? G_OBJECT_TYPE_NAME(display) : "";
  const view::RouteState route = route_state();
  webview::OrderedJson out = webview::OrderedJson::object();
  out["backend"] = x11 ? "x11" : displayType.find("Wayland") != std::string::npos ? "wayland" : "other";
  out["pixels"] = std::move(pixels);
  out["drawn"] = drawn();
  out["route"] = textOr(route.route);
  out["fallbackFrom"] = textOr(route.fallback_from);
  out["fallbackReason"] = textOr(route.fallback_reason);
  out["overlayChild"] = typeNameOr(state->overlay ? gtk_bin_get_child(GTK_BIN(state->overlay)) : nullptr);
  out["webviewParent"] = typeNameOr(gtk_widget_get_parent(state->webview));
  return out;
}

Result<webview::OrderedJson> probe_view(Framework& app, std::vector<ProbePoint> points) {
  using Answer = webview::OrderedJson;
  auto slot = std::make_shared<window::detail::Slot<Answer>>();
  auto sender = std::make_shared<window::detail::Sender<Answer>>(slot);
  auto refused = app.to_main([points = std::move(points), sender = std::move(sender)] {
    sender->send(probe_here(points));
  });
  if (refused) return Error{*refused};
  return window::detail::receive(*slot);
}

view::RouteState route_state() {
  std::lock_guard lock(routeMutex);
  return reportedRoute;
}

void report_route(view::RouteState value) {
  std::lock_guard lock(routeMutex);
  reportedRoute = std::move(value);
}

}  // namespace tavrin::shell::player::compositor
