#include "player/compositor/compositor.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_map>

#include "player/compositor/sink/Callbacks.h"
#include "player/compositor/sink/Offer.h"
#include "player/compositor/sink/Queue.h"
#include "player/player.h"
#include "player/window.h"
#include "tavrin_player.h"

namespace tavrin::shell::player::compositor {

namespace {

using gl::GLuint;
using gl::GLsync;

constexpr uint32_t kNoBuffer = std::numeric_limits<uint32_t>::max();
constexpr gl::GLenum kScissorTest = 0x0C11;
constexpr gl::GLbitfield kColorBufferBit = 0x4000;
constexpr uint8_t kNeverSent = 2;

std::mutex contextMutex;
Context recorded;  // guarded by contextMutex
std::mutex reportMutex;
RouteReport reported;  // guarded by reportMutex
std::atomic<uint64_t> drawnFrames{0};
std::mutex loaderMutex;
GlLoader testLoader;  // guarded by loaderMutex

// Buffer ids come from another process's pools: the map's hash is keyed per process.
struct BufferIdHash {
  size_t operator()(uint32_t id) const {
    static const uint64_t key = (uint64_t{std::random_device{}()} << 32) | std::random_device{}();
    uint64_t z = id ^ key;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return static_cast<size_t>(z ^ (z >> 31));
  }
};

struct Buffer {
  TavrinPlayerFrameBuffer record;
  std::vector<Fd> fds;
  std::optional<gl::BufferImport> import;
  Route route = Route::Copy;
  bool retired = false;
};

struct PendingFrame {
  Clock::time_point received;
  TavrinPlayerFrameReady frame;
  Fd fence;
};

struct Shown {
  uint32_t id = 0;
  GLuint texture = 0;
  uint32_t x = 0, y = 0, width = 0, height = 0;
  std::optional<Route> route;
};

struct Held {
  Clock::time_point instant;
  GLsync sync = nullptr;
  std::optional<uint32_t> id;
  bool released = false;
};

struct ProbeCheck {
  std::array<uint8_t, 64> expected{};
  GLsync sync = nullptr;
  Clock::time_point start;
};

struct TextureRecord {
  GLuint texture = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct ScreenSent {
  int32_t x = 0;
  int32_t y = 0;
  uint8_t active = kNeverSent;
};

struct Compositor {
  uint64_t installation = 0;
  std::optional<view::Frame> attached_frame;
  bool visible = false;
  std::optional<gl::Gl> gl;
  Caps caps;
  std::vector<Route> failed_routes;
  bool announced = false;
  RouteReport report;
  std::optional<Reason> pending_fallback;
  bool probe_passed = false;
  std::optional<PendingFrame> pending_frame;
  std::optional<Shown> shown;
  std::vector<Held> held;
  std::vector<std::pair<GLuint, GLsync>> semaphores;
  std::optional<ProbeCheck> probe_check;
  std::unordered_map<uint32_t, Buffer, BufferIdHash> buffers;
  TextureRecord probe_texture;
  TextureRecord copy_texture;
  GLuint read_framebuffer = 0;
  GLuint draw_framebuffer = 0;
  GLuint readback_buffer = 0;
  std::optional<guint> tick;
  ScreenSent screen_sent;
  std::function<std::shared_ptr<Native>()> running_player;
  std::shared_ptr<std::function<void()>> stop_player;
  GtkWidget* area = nullptr;
  GtkWidget* overlay = nullptr;
  GtkWidget* webview = nullptr;
  std::unique_ptr<TavrinPlayerFrameSink> sink_record;
};

// The main thread's compositor. A thread-local that is already destroyed is never touched again: the
// flag outlives it, being trivially destructible.
thread_local bool cellGone = false;
struct Cell {
  std::optional<Compositor> value;
  bool busy = false;
  bool dropWhenFree = false;
  ~Cell() { cellGone = true; }
};
thread_local Cell cell;
uint64_t installations = 0;

// Runs `body` with the compositor when it exists on this thread and is not in use; false otherwise.
template <class Body>
bool with_state(Body&& body) {
  if (cellGone || cell.busy || !cell.value) return false;
  cell.busy = true;
  struct LetGo {
    ~LetGo() {
      cell.busy = false;
      if (cell.dropWhenFree) {
        cell.dropWhenFree = false;
        cell.value.reset();
      }
    }
  } letGo;
  body(*cell.value);
  return true;
}

void queueRender(Compositor& c) {
  if (c.area) gtk_gl_area_queue_render(GTK_GL_AREA(c.area));
}

// Error flags are read until none is left; a lost context may repeat one for ever, hence the bound.
void drainErrors(const gl::Gl& gl) {
  for (int i = 0; i < 64 && gl.core.glGetError() != gl::kGlNoError; ++i) {
  }
}

Caps capsOf(const gl::Gl& gl) {
  Caps caps;
  if (gl.memory) {
    std::array<uint8_t, 16> uuid{};
    gl.memory->glGetUnsignedBytei_vEXT(gl::kGlDeviceUuidExt, 0, uuid.data());
    drainErrors(gl);
    caps.device_uuid = uuid;
  }
  if (gl.egl) caps.modifiers = gl.egl->modifiers;
  caps.memory_fd = gl.memory.has_value();
  caps.semaphore_fd = gl.semaphores.has_value();
  return caps;
}

std::shared_ptr<Native> runningPlayer(Compositor& c) { return c.running_player ? c.running_player() : nullptr; }

// Gives a slot back to the player with a release fence (-1 for none). The fence is the player's from here
// on; with no player, or with no slot, it is closed.
void release_after(Compositor& c, uint32_t id, int fd) {
  Fd fence(fd);
  if (id == kNoBuffer) return;
  auto player = runningPlayer(c);
  if (!player) return;
  // The status has no one to go to.
  (void)player->frame_release(id, fence.release());
}

// The pending frame goes back undrawn, its own fence closed.
void releasePending(Compositor& c) {
  if (!c.pending_frame) return;
  PendingFrame pending = std::move(*c.pending_frame);
  c.pending_frame.reset();
  release_after(c, pending.frame.id, -1);
}

// The shown frame stops being shown; its slot goes back once the GPU is done with it.
void letGoShown(Compositor& c) {
  if (!c.shown) return;
  const uint32_t id = c.shown->id;
  c.shown.reset();
  for (auto& held : c.held) {
    if (held.id == id) held.released = true;
  }
}

void removeBuffer(Compositor& c, uint32_t id) {
  if (auto found = c.buffers.find(id); found != c.buffers.end()) found->second.retired = true;
  if (c.shown && c.shown->id == id) letGoShown(c);
  if (c.pending_frame && c.pending_frame->frame.id == id) releasePending(c);
  queueRender(c);
}

void freeBuffer(Compositor& c, Buffer& buffer) {
  if (buffer.import && c.gl) gl::free_import(*c.gl, *buffer.import);
  buffer.import.reset();
  buffer.fds.clear();
}

void process(Compositor& c, SinkEvent event) {
  if (auto* added = std::get_if<Added>(&event)) {
    const uint32_t id = added->buffer.id;
    if (auto found = c.buffers.find(id); found != c.buffers.end()) {
      // The same id again: the old buffer is withdrawn first, so nothing of it is left behind.
      removeBuffer(c, id);
      freeBuffer(c, found->second);
      c.buffers.erase(found);
    }
    Buffer buffer;
    buffer.record = added->buffer;
    buffer.fds = std::move(added->fds);
    buffer.route = added->buffer.route == TAVRIN_PLAYER_ROUTE_DMABUF   ? Route::Dmabuf
                   : added->buffer.route == TAVRIN_PLAYER_ROUTE_OPAQUE ? Route::Opaque
                                                                       : Route::Copy;
    c.buffers.emplace(id, std::move(buffer));
  } else if (auto* removed = std::get_if<Removed>(&event)) {
    removeBuffer(c, removed->id);
  } else if (auto* ready = std::get_if<Ready>(&event)) {
    const uint32_t id = ready->frame.id;
    auto found = c.buffers.find(id);
    if (found == c.buffers.end() || found->second.retired || c.pending_fallback) {
      release_after(c, id, -1);
      return;
    }
    // Newest wins: an older frame that was never drawn goes back at once.
    releasePending(c);
    c.pending_frame = PendingFrame{ready->received, ready->frame, std::move(ready->fence)};
    queueRender(c);
  }
  // Route events are read once frames are routed.
}

// Applies the queued events of the current generation; the others are dropped with their descriptors.
void processQueued(Compositor& c) {
  const uint64_t current = sink::generation();
  for (auto& [generation, event] : sink::take()) {
    if (generation == current) process(c, std::move(event));
  }
}

bool anyRetired(const Compositor& c) {
  return std::any_of(c.buffers.begin(), c.buffers.end(), [](const auto& entry) { return entry.second.retired; });
}

// Retired buffers that no held or shown frame names go, with their imports and descriptors.
void freeRetired(Compositor& c) {
  for (auto it = c.buffers.begin(); it != c.buffers.end();) {
    const uint32_t id = it->first;
    const bool named = (c.shown && c.shown->id == id) ||
                       std::any_of(c.held.begin(), c.held.end(), [id](const Held& h) { return h.id == id; });
    if (it->second.retired && !named) {
      freeBuffer(c, it->second);
      it = c.buffers.erase(it);
    } else {
      ++it;
    }
  }
}

void onRealize(GtkGLArea* area, gpointer) {
  gtk_gl_area_make_current(area);
  Result<gl::Gl> loaded = [&]() -> Result<gl::Gl> {
    if (GError* error = gtk_gl_area_get_error(area)) return Error{std::string(kNoGlContext) + error->message};
    const bool egl = !display_is_x11(gtk_widget_get_display(GTK_WIDGET(area)));
    GlLoader loader;
    {
      std::lock_guard lock(loaderMutex);
      loader = testLoader;
    }
    return loader ? loader(egl) : gl::Gl::load(egl);
  }();
  if (!loaded) {
    record_context(loaded.error());
    return;
  }
  record_context(capsOf(*loaded));
  with_state([&](Compositor& c) {
    gl::Gl& gl = *loaded;
    c.caps = capsOf(gl);
    gl.core.glGenFramebuffers(1, &c.read_framebuffer);
    gl.core.glGenFramebuffers(1, &c.draw_framebuffer);
    gl.core.glGenBuffers(1, &c.readback_buffer);
    gl.core.glBindBuffer(gl::kGlPixelPackBuffer, c.readback_buffer);
    gl.core.glBufferData(gl::kGlPixelPackBuffer, 64, nullptr, gl::kGlStreamRead);
    gl.core.glBindBuffer(gl::kGlPixelPackBuffer, 0);
    c.probe_texture = {};
    c.copy_texture = {};
    drainErrors(gl);
    c.gl = std::move(gl);
  });
}

void onUnrealize(GtkGLArea* area, gpointer) {
  // The player host's shut-down enters the compositor itself, so it runs with the compositor let go.
  std::shared_ptr<std::function<void()>> stop;
  with_state([&](Compositor& c) { stop = c.stop_player; });
  if (stop && *stop) (*stop)();
  gtk_gl_area_make_current(area);
  with_state([&](Compositor& c) {
    if (!c.gl) return;
    const gl::Gl gl = std::move(*c.gl);
    c.gl.reset();
    const auto& core = gl.core;
    c.pending_frame.reset();
    c.shown.reset();
    for (auto& held : c.held) {
      if (held.sync) core.glDeleteSync(held.sync);
    }
    c.held.clear();
    if (c.probe_check) {
      if (c.probe_check->sync) core.glDeleteSync(c.probe_check->sync);
      c.probe_check.reset();
    }
    for (auto& [semaphore, sync] : c.semaphores) {
      if (sync) core.glDeleteSync(sync);
      if (gl.semaphores) gl.semaphores->glDeleteSemaphoresEXT(1, &semaphore);
    }
    c.semaphores.clear();
    for (auto& [id, buffer] : c.buffers) {
      if (buffer.import) gl::free_import(gl, *buffer.import);
    }
    c.buffers.clear();
    for (auto* texture : {&c.copy_texture, &c.probe_texture}) {
      if (texture->texture != 0) core.glDeleteTextures(1, &texture->texture);
      *texture = {};
    }
    for (auto* framebuffer : {&c.read_framebuffer, &c.draw_framebuffer}) {
      if (*framebuffer != 0) core.glDeleteFramebuffers(1, framebuffer);
      *framebuffer = 0;
    }
    if (c.readback_buffer != 0) core.glDeleteBuffers(1, &c.readback_buffer);
    c.readback_buffer = 0;
    if (c.tick) gtk_widget_remove_tick_callback(c.area, *c.tick);
    c.tick.reset();
  });
}

gboolean onRender(GtkGLArea*, GdkGLContext*, gpointer) {
  with_state([](Compositor& c) {
    if (!c.gl) return;
    processQueued(c);
    freeRetired(c);
    // Wherever no frame is drawn the area is opaque black.
    const auto& core = c.gl->core;
    drainErrors(*c.gl);
    core.glDisable(kScissorTest);
    core.glClearColor(0, 0, 0, 1);
    core.glClear(kColorBufferBit);
  });
  return TRUE;
}

// Where the area's top-left corner is on the screen, in device pixels, and whether its window is active.
ScreenSent screenOf(GtkWidget* area) {
  ScreenSent out;
  const int scale = gtk_widget_get_scale_factor(area);
  GtkWidget* toplevel = gtk_widget_get_toplevel(area);
  int x = 0;
  int y = 0;
  if (toplevel && gtk_widget_translate_coordinates(area, toplevel, 0, 0, &x, &y)) {
    if (GdkWindow* window = gtk_widget_get_window(toplevel)) {
      int originX = 0;
      int originY = 0;
      gdk_window_get_origin(window, &originX, &originY);
      out.x = (x + originX) * scale;
      out.y = (y + originY) * scale;
    }
  }
  out.active = toplevel && GTK_IS_WINDOW(toplevel) && gtk_window_is_active(GTK_WINDOW(toplevel)) ? 1 : 0;
  return out;
}

gboolean onTick(GtkWidget*, GdkFrameClock*, gpointer) {
  bool keep = false;
  with_state([&](Compositor& c) {
    const bool fencesOut = c.probe_check || !c.held.empty() || !c.semaphores.empty();
    const bool retired = anyRetired(c);
    if (!c.attached_frame && !fencesOut && !retired) {
      c.tick.reset();
      return;
    }
    keep = true;
    if (c.attached_frame && c.visible) {
      if (auto player = runningPlayer(c)) {
        (void)player->view_tick();
        const ScreenSent now = screenOf(c.area);
        if (c.screen_sent.active == kNeverSent || now.active != c.screen_sent.active || now.x != c.screen_sent.x ||
            now.y != c.screen_sent.y) {
          c.screen_sent = now;
          (void)player->set_screen(now.x, now.y, now.active == 1);
        }
      }
    }
    if (fencesOut || retired) queueRender(c);
  });
  return keep ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// The GL area is gone for good: so is the compositor that drew into it.
void onAreaGone(gpointer data, GObject*) {
  const uint64_t installation = GPOINTER_TO_SIZE(data);
  if (cellGone || !cell.value || cell.value->installation != installation) return;
  if (cell.busy) {
    cell.dropWhenFree = true;
    return;
  }
  cell.value.reset();
}

struct Widgets {
  GtkWidget* overlay;
  GtkWidget* webview;
};

std::optional<Widgets> installedWidgets() {
  if (cellGone || !cell.value) return std::nullopt;
  return Widgets{cell.value->overlay, cell.value->webview};
}

}  // namespace

Context context() {
  std::lock_guard lock(contextMutex);
  return recorded;
}

void record_context(Context value) {
  std::lock_guard lock(contextMutex);
  recorded = std::move(value);
}

void use_gl_loader(GlLoader loader) {
  std::lock_guard lock(loaderMutex);
  testLoader = std::move(loader);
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

  g_signal_connect(area, "realize", G_CALLBACK(onRealize), nullptr);
  g_signal_connect(area, "render", G_CALLBACK(onRender), nullptr);
  g_signal_connect(area, "unrealize", G_CALLBACK(onUnrealize), nullptr);
  sink::set_wake([] { drain(); });

  webview::App* handle = &app;
  Compositor c;
  c.installation = ++installations;
  c.running_player = [handle]() -> std::shared_ptr<Native> {
    auto state = handle->state<PlayerState>();
    if (!state) return nullptr;
    auto guard = lock(state->running_mutex);
    return state->running_player;
  };
  c.stop_player = std::make_shared<std::function<void()>>([handle] { player::shut_down(*handle); });
  c.area = area;
  c.overlay = overlay;
  c.webview = webview;
  c.sink_record = std::make_unique<TavrinPlayerFrameSink>();
  std::memset(c.sink_record.get(), 0, sizeof(TavrinPlayerFrameSink));
  c.sink_record->size = sizeof(TavrinPlayerFrameSink);
  sink::set_callbacks(*c.sink_record);
  g_object_weak_ref(G_OBJECT(area), onAreaGone, GSIZE_TO_POINTER(c.installation));
  cell.value.reset();
  cell.value.emplace(std::move(c));

  // Shown last: a realize that follows finds the compositor in place.
  gtk_widget_show_all(overlay);
  return std::nullopt;
}

GtkWidget* webview_widget() {
  auto widgets = installedWidgets();
  return widgets ? widgets->webview : nullptr;
}

void on_frame_route(std::string_view) {
  // Route events are read once frames are routed.
}

void next_generation() { sink::advance_generation(); }

void reset() {
  sink::advance_generation();
  with_state([](Compositor& c) {
    c.attached_frame.reset();
    // The player that owned the pending frame is gone: nothing goes back to it.
    c.pending_frame.reset();
    for (auto& held : c.held) held.released = true;
    std::erase_if(c.held, [](const Held& held) { return held.sync == nullptr; });
    for (auto& held : c.held) held.id.reset();
    for (auto& [id, buffer] : c.buffers) buffer.retired = true;
    c.shown.reset();
    c.probe_passed = false;
    queueRender(c);
  });
  drain();
}

void shut_down() {
  with_state([](Compositor& c) {
    c.attached_frame.reset();
    if (auto player = runningPlayer(c)) (void)player->detach();
  });
  sink::advance_generation();
}

void drain() {
  with_state([](Compositor& c) { processQueued(c); });
}

uint64_t generation() { return sink::generation(); }

Result<const TavrinPlayerFrameSink*> sink_target() {
  Result<const TavrinPlayerFrameSink*> out = Error{kNotInWindow};
  with_state([&](Compositor& c) {
    out = sink::prepare_sink(context(), {c.caps, c.failed_routes, c.report, c.announced, *c.sink_record},
                             sink::forced_route());
  });
  return out;
}

void attached(const view::Frame& frame) {
  with_state([&](Compositor& c) {
    c.attached_frame = frame;
    c.screen_sent.active = kNeverSent;
    c.visible = true;
    if (!c.tick && c.area) c.tick = gtk_widget_add_tick_callback(c.area, onTick, nullptr, nullptr);
  });
}

void detached() {
  with_state([](Compositor& c) {
    c.attached_frame.reset();
    releasePending(c);
    letGoShown(c);
    c.screen_sent.active = kNeverSent;
    queueRender(c);
  });
  drain();
}

void set_visible(bool visible) {
  with_state([&](Compositor& c) {
    c.visible = visible;
    if (!visible) {
      releasePending(c);
      letGoShown(c);
    }
    queueRender(c);
  });
}

void moved(const view::Frame& frame) {
  with_state([&](Compositor& c) {
    c.attached_frame = frame;
    queueRender(c);
  });
}

std::optional<view::Frame> placement() {
  std::optional<view::Frame> out;
  with_state([&](Compositor& c) { out = c.attached_frame; });
  return out;
}

bool shows_view() {
  bool out = false;
  with_state([&](Compositor& c) { out = c.attached_frame && c.visible; });
  return out;
}

std::optional<Inspection> inspect() {
  std::optional<Inspection> out;
  with_state([&](Compositor& c) {
    Inspection in;
    in.has_gl = c.gl.has_value();
    in.caps = c.caps;
    in.failed_routes = c.failed_routes;
    in.report = c.report;
    in.announced = c.announced;
    in.visible = c.visible;
    in.tick = c.tick;
    in.screen_active = c.screen_sent.active;
    if (c.pending_frame) in.pending_frame = c.pending_frame->frame.id;
    for (const auto& [id, buffer] : c.buffers) {
      in.buffers.push_back(id);
      if (buffer.retired) in.retired.push_back(id);
    }
    std::sort(in.buffers.begin(), in.buffers.end());
    std::sort(in.retired.begin(), in.retired.end());
    in.read_framebuffer = c.read_framebuffer;
    in.draw_framebuffer = c.draw_framebuffer;
    in.readback_buffer = c.readback_buffer;
    in.sink_record = c.sink_record.get();
    in.area = c.area;
    out = std::move(in);
  });
  return out;
}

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
  auto widgets = installedWidgets();
  if (!widgets) return Error{kNotInWindow};
  GtkWidget* toplevel = gtk_widget_get_toplevel(widgets->webview);
  if (toplevel == nullptr || !gtk_widget_is_toplevel(toplevel)) return Error{kNoToplevel};
  if (!gtk_widget_get_realized(toplevel)) return Error{kNotRealized};
  int dx = 0;
  int dy = 0;
  if (!gtk_widget_translate_coordinates(widgets->webview, toplevel, 0, 0, &dx, &dy)) dx = dy = 0;
  const int scale = gtk_widget_get_scale_factor(widgets->webview);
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
  out["overlayChild"] = typeNameOr(widgets->overlay ? gtk_bin_get_child(GTK_BIN(widgets->overlay)) : nullptr);
  out["webviewParent"] = typeNameOr(gtk_widget_get_parent(widgets->webview));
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
  RouteReport copy;
  {
    std::lock_guard lock(reportMutex);
    copy = reported;
  }
  view::RouteState out;
  if (copy.route) out.route = route_name(*copy.route);
  if (copy.fallback_from) out.fallback_from = route_name(*copy.fallback_from);
  if (copy.fallback_reason) out.fallback_reason = reason_name(*copy.fallback_reason);
  return out;
}

}  // namespace tavrin::shell::player::compositor
