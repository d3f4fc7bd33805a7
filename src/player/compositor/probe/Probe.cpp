/*
 * Answers which colours the window shows at given points of the page, along with the compositor's
 * route and widget state, as one JSON object. probe_view posts the work to the main thread and
 * waits for the answer; probe_here does it there in two steps. The first borrows the compositor to
 * collect state and convert the points to device pixels, and the second reads those pixels after
 * the borrow has ended. An X11 window is read directly, while other windows are drawn again into a
 * cairo image.
 */
#include "player/compositor/probe/Probe.h"

#include <cairo.h>
#include <gtk/gtk.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "player/compositor/compositor.h"
#include "player/player.h"
#include "player/window.h"

namespace tavrin::shell::player::compositor {

namespace {

using probe::DevicePoint;
using probe::Rgb;

// G_OBJECT_TYPE_NAME reads through the pointer, so a missing widget must become JSON null before
// it is reached.
webview::OrderedJson typeNameOr(GtkWidget* widget) {
  return widget ? webview::OrderedJson(G_OBJECT_TYPE_NAME(widget)) : webview::OrderedJson(nullptr);
}

// `name` is called only for a value that is present; an absent one becomes JSON null, so the key
// still appears in the answer.
template <class Value, class Name>
webview::OrderedJson nameOr(const std::optional<Value>& value, Name name) {
  return value ? webview::OrderedJson(name(*value)) : webview::OrderedJson(nullptr);
}

// What the probe takes from the compositor, before any pixel is read.
struct FirstStep {
  GtkWidget* toplevel = nullptr;  // a reference of the probe's own
  std::vector<DevicePoint> points;
  webview::OrderedJson answer;
};

// Runs inside the borrow and reads no pixels. The errors return before the toplevel gains its
// extra reference, so a failed step leaves nothing to release.
Result<FirstStep> firstStep(const Borrowed& borrowed, const std::vector<ProbePoint>& points) {
  GtkWidget* webview = borrowed.webview;
  GtkWidget* toplevel = webview ? gtk_widget_get_toplevel(webview) : nullptr;
  if (toplevel == nullptr || !GTK_IS_WINDOW(toplevel)) return Error{kNoToplevel};
  const int scale = gtk_widget_get_scale_factor(webview);
  int dx = 0;
  int dy = 0;
  // A failed translation falls back to no offset, which treats the web view as if it started at
  // the toplevel's corner.
  if (!gtk_widget_translate_coordinates(webview, toplevel, 0, 0, &dx, &dy)) dx = dy = 0;
  FirstStep out;
  for (const auto& point : points) out.points.push_back({window_pixel(point.x, dx, scale), window_pixel(point.y, dy, scale)});
  GdkDisplay* display = gtk_widget_get_display(toplevel);
  const std::string displayType = display ? G_OBJECT_TYPE_NAME(display) : "";
  out.answer = webview::OrderedJson::object();
  out.answer["backend"] = display_is_x11(display)                          ? "x11"
                          : displayType.find("Wayland") != std::string::npos ? "wayland"
                                                                             : "other";
  // Stays empty here; probe_here appends the colours once they are read.
  out.answer["pixels"] = webview::OrderedJson::array();
  out.answer["drawn"] = drawn();
  out.answer["route"] = nameOr(borrowed.report.route, route_name);
  out.answer["fallbackFrom"] = nameOr(borrowed.report.fallback_from, route_name);
  out.answer["fallbackReason"] = nameOr(borrowed.report.fallback_reason, reason_name);
  out.answer["overlayChild"] = typeNameOr(borrowed.overlay ? gtk_bin_get_child(GTK_BIN(borrowed.overlay)) : nullptr);
  out.answer["webviewParent"] = typeNameOr(gtk_widget_get_parent(webview));
  // The borrow ends before the pixels are read, so this reference keeps the toplevel alive until
  // probe_here gives it back.
  out.toplevel = GTK_WIDGET(g_object_ref(toplevel));
  return out;
}

std::string cairoText(cairo_status_t status) { return cairo_status_to_string(status); }

}  // namespace

// Adds the web view's offset in logical pixels, then scales: page 10.4 with offset 5 and scale 2
// gives 30.8, rounded to 31. NaN becomes 0 and values beyond the range stop at its ends, because
// casting them directly would be undefined.
int32_t window_pixel(double page, int offset, int scale) {
  const double value = std::round((page + offset) * scale);
  if (std::isnan(value)) return 0;
  if (value <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (value >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

// Returns one colour per point in the order given, or an error at the first point that fails;
// there are no partial results.
Result<std::vector<Rgb>> draw_pixels(GtkWidget* toplevel, const std::vector<DevicePoint>& points) {
  const int scale = gtk_widget_get_scale_factor(toplevel);
  // Multiplied in 64 bits so that a large allocation cannot overflow. A size beyond int is clamped
  // for cairo, which then reports an error status for the surface.
  const int64_t width = int64_t{gtk_widget_get_allocated_width(toplevel)} * scale;
  const int64_t height = int64_t{gtk_widget_get_allocated_height(toplevel)} * scale;
  cairo_surface_t* surface = cairo_image_surface_create(
      CAIRO_FORMAT_RGB24, static_cast<int>(std::min<int64_t>(width, std::numeric_limits<int>::max())),
      static_cast<int>(std::min<int64_t>(height, std::numeric_limits<int>::max())));
  if (const auto status = cairo_surface_status(surface); status != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return Error{"the probe's image did not open: " + cairoText(status)};
  }
  // Widgets draw in logical units; the device scale maps them to the image's real pixels, the unit
  // the points are in.
  cairo_surface_set_device_scale(surface, scale, scale);
  cairo_t* cr = cairo_create(surface);
  if (const auto status = cairo_status(cr); status != CAIRO_STATUS_SUCCESS) {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return Error{"the probe's image took no drawing: " + cairoText(status)};
  }
  gtk_widget_draw(toplevel, cr);
  cairo_destroy(cr);
  // Pending drawing must reach the image's memory before its bytes are read directly.
  cairo_surface_flush(surface);
  const int64_t stride = std::max(cairo_image_surface_get_stride(surface), 0);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  if (data == nullptr) {
    const auto status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    return Error{"the probe's image did not read back: " + cairoText(status)};
  }
  const int64_t length = stride * cairo_image_surface_get_height(surface);
  std::vector<Rgb> out;
  std::optional<std::string> failure;
  for (const auto& point : points) {
    if (point.x < 0 || point.y < 0 || point.x >= width || point.y >= height) {
      // Leaves the loop rather than the function, so the surface is destroyed in one place below.
      failure = probe::outside(point.x, point.y, width, height);
      break;
    }
    const int64_t o = int64_t{point.y} * stride + 4 * int64_t{point.x};
    // The whole native-endian pixel must lie in the data.
    if (o + 3 >= length) {
      failure = "nothing drew at " + std::to_string(point.x) + ", " + std::to_string(point.y);
      break;
    }
    // On a little-endian machine a pixel lies in memory as blue, green, red and an unused byte.
    // With a stride of 400, point (3, 2) starts at 2 * 400 + 4 * 3 = 812, and its red is byte 814.
    out.push_back({data[o + 2], data[o + 1], data[o]});
  }
  cairo_surface_destroy(surface);
  if (failure) return Error{*failure};
  return out;
}

// A toplevel that is not realized has no GdkWindow and is refused before either way of reading is
// chosen.
Result<std::vector<Rgb>> read_pixels(GtkWidget* toplevel, const std::vector<DevicePoint>& points) {
  GdkWindow* window = gtk_widget_get_window(toplevel);
  if (window == nullptr) return Error{kNotRealized};
  if (!probe::is_x11_window(window)) return draw_pixels(toplevel, points);
  std::vector<Rgb> out;
  if (auto failure = probe::read_x11(window, points, out)) return Error{*failure};
  return out;
}

// Main thread only, as it touches GTK and the compositor.
Result<webview::OrderedJson> probe_here(const std::vector<ProbePoint>& points) {
  // Empty until the step has run; it is read only after with_borrowed returned true, which means
  // the step filled it.
  std::optional<Result<FirstStep>> first;
  // The compositor is borrowed only to learn where to read, never while pixels are read.
  if (!with_borrowed([&](const Borrowed& borrowed) { first = firstStep(borrowed, points); })) {
    return Error{kNotInWindow};
  }
  if (!*first) return Error{first->error()};
  FirstStep step = std::move(**first);
  auto pixels = read_pixels(step.toplevel, step.points);
  // Comes before the check of `pixels`, so the reference is dropped on failure too.
  g_object_unref(step.toplevel);
  if (!pixels) return Error{std::move(pixels).take_error()};
  for (const auto& rgb : *pixels) step.answer["pixels"].push_back({rgb[0], rgb[1], rgb[2]});
  return std::move(step.answer);
}

// The slot is shared between the waiting caller and the posted task. When the post is refused no
// task will ever send, so the function returns the refusal instead of waiting.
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

}  // namespace tavrin::shell::player::compositor
