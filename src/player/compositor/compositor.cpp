#include "player/compositor/compositor.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

#include "player/compositor/route/RouteEvents.h"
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
  GLuint texture = 0;  // none on the copy route, whose pixels go straight into the picture
  uint32_t x = 0, y = 0, width = 0, height = 0;
  std::optional<Route> route;
  bool in_picture = false;
};

struct SurfaceFree {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;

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

// A rectangle of the GL area in device pixels, top-left origin.
struct DeviceRect {
  int64_t x = 0, y = 0, width = 0, height = 0;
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
  // The shown frame's pixels, which the GL area paints: filled once a frame, kept while the size stays.
  Surface picture;
  uint64_t pictures = 0;
  uint64_t renders = 0;
  GLuint read_framebuffer = 0;
  GLuint draw_framebuffer = 0;
  GLuint readback_buffer = 0;
  std::optional<guint> tick;
  ScreenSent screen_sent;
  // Where the last render put a frame; a later render that draws elsewhere or nothing repaints it too.
  std::optional<DeviceRect> painted;
  std::function<std::shared_ptr<Native>()> running_player;
  std::shared_ptr<std::function<void()>> stop_player;
  GtkWidget* area = nullptr;
  GtkWidget* overlay = nullptr;
  GtkWidget* webview = nullptr;
  std::unique_ptr<TavrinPlayerFrameSink> sink_record;
  // Where no frame is drawn: the window's configured background, so that the window shows that colour, not
  // black, before the page paints; black without one.
  GdkRGBA clear{0, 0, 0, 1};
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
// The window moved, resized or changed focus since the screen position was last worked out: asking the X
// server on every tick would cost a round trip a frame. Kept beside the compositor, so that a signal that
// comes while it is in use is not lost.
thread_local bool screenStale = true;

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

// Asks for a render of the part of the window the preview covers: the frame drawn last and the view's place
// now. The GL area renders whenever it is drawn, so the rest of the window (the page above it, all of it
// the web view's) is left alone; with nothing placed yet, the whole area.
void queueRender(Compositor& c) {
  if (!c.area) return;
  const int scale = std::max(1, gtk_widget_get_scale_factor(c.area));
  std::optional<DeviceRect> dirty = c.painted;
  if (c.attached_frame) {
    const view::Frame& f = *c.attached_frame;
    const auto device = [scale](double v) { return std::isfinite(v) ? v * scale : 0.0; };
    const double left = std::floor(device(f.x)), top = std::floor(device(f.y));
    const DeviceRect placed{static_cast<int64_t>(std::clamp(left, -1e9, 1e9)), static_cast<int64_t>(std::clamp(top, -1e9, 1e9)),
                            static_cast<int64_t>(std::clamp(std::ceil(device(f.x + f.width)) - left, 0.0, 1e9)),
                            static_cast<int64_t>(std::clamp(std::ceil(device(f.y + f.height)) - top, 0.0, 1e9))};
    if (!dirty) {
      dirty = placed;
    } else {
      const int64_t x0 = std::min(dirty->x, placed.x), y0 = std::min(dirty->y, placed.y);
      const int64_t x1 = std::max(dirty->x + dirty->width, placed.x + placed.width);
      const int64_t y1 = std::max(dirty->y + dirty->height, placed.y + placed.height);
      dirty = DeviceRect{x0, y0, x1 - x0, y1 - y0};
    }
  }
  if (!dirty || dirty->width <= 0 || dirty->height <= 0) return gtk_widget_queue_draw(c.area);
  // Logical pixels, rounded outwards.
  const int64_t x0 = dirty->x / scale - (dirty->x % scale < 0 ? 1 : 0);
  const int64_t y0 = dirty->y / scale - (dirty->y % scale < 0 ? 1 : 0);
  const int64_t x1 = (dirty->x + dirty->width + scale - 1) / scale;
  const int64_t y1 = (dirty->y + dirty->height + scale - 1) / scale;
  const auto fit = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN / 2, INT32_MAX / 2)); };
  gtk_widget_queue_draw_area(c.area, fit(x0), fit(y0), fit(x1 - x0), fit(y1 - y0));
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

std::mutex clockMutex;
std::function<Clock::time_point()> testClock;  // guarded by clockMutex

Clock::time_point monotonicNow() {
  std::lock_guard lock(clockMutex);
  return testClock ? testClock() : Clock::now();
}

// What the user should see goes out through the running player's event queue; without one it is dropped.
void diagnostic(Compositor& c, std::string_view level, const std::string& text) {
  if (auto player = runningPlayer(c)) player->queue()->push_diagnostic(level, text);
}

void publishReport(const RouteReport& report) {
  std::lock_guard lock(reportMutex);
  reported = report;
}

void fail(Compositor& c, Reason reason);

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
  } else if (auto* routed = std::get_if<FrameRoute>(&event)) {
    const RouteEvent& e = routed->event;
    const std::optional<Route> route = e.route ? route_named(*e.route) : std::nullopt;
    if (e.reason == "access") {
      if (route) c.report.route = route;
      fail(c, Reason::Access);
    } else {
      c.report.route = route;
      if (!c.report.fallback_from) {
        for (const auto& skip : e.skipped) {
          const auto from = route_named(skip.route);
          const auto why = reason_named(skip.reason);
          if (from && *from != Route::Copy && why) {
            c.report.fallback_from = from;
            c.report.fallback_reason = why;
            break;
          }
        }
      }
    }
    publishReport(c.report);
  }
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

constexpr gl::GLenum kAlreadySignaled = 0x911A;
constexpr gl::GLenum kConditionSatisfied = 0x911C;
constexpr gl::GLenum kSyncGpuCommandsComplete = 0x9117;
constexpr gl::GLbitfield kMapReadBit = 0x0001;
constexpr gl::GLenum kRgba8 = 0x8058;
constexpr gl::GLenum kRgba = 0x1908;
constexpr gl::GLenum kUnsignedByte = 0x1401;
constexpr gl::GLenum kPackAlignment = 0x0D05;
constexpr gl::GLenum kPackRowLength = 0x0D02;
constexpr gl::GLenum kReadFramebuffer = 0x8CA8;
constexpr gl::GLenum kDrawFramebuffer = 0x8CA9;
constexpr gl::GLenum kReadFramebufferBinding = 0x8CAA;
constexpr gl::GLenum kDrawFramebufferBinding = 0x8CA6;
constexpr gl::GLenum kColorAttachment0 = 0x8CE0;
constexpr gl::GLenum kDedicatedMemoryObject = 0x9581;
constexpr gl::GLenum kHandleTypeOpaqueFd = 0x9586;
constexpr gl::GLenum kTextureTiling = 0x9580;
constexpr gl::GLenum kOptimalTiling = 0x9584;
constexpr auto kFenceLimit = std::chrono::milliseconds(250);

inline constexpr const char* kNoFd = "the buffer came with no fd";
inline constexpr const char* kNoDmabufContext = "this GL context imports no dma-buf";
inline constexpr const char* kDmabufRefused = "EGL or GL refused the dma-buf";
inline constexpr const char* kNoMemoryObjects = "GL has no GL_EXT_memory_object_fd";
inline constexpr const char* kOpaqueRefused = "GL refused the opaque-fd memory";
inline constexpr const char* kNoSyncContext = "this GL context waits on no sync_file";
inline constexpr const char* kCouldNotMap = "the preview could not map a frame: ";
inline constexpr const char* kCouldNotImport = "the preview could not import a frame: ";
inline constexpr const char* kCouldNotWait = "the preview could not wait on a frame's fence: ";
inline constexpr const char* kNotAttachedAgain = "the preview did not attach again on the copy route: ";

bool signalled(const gl::Core& core, GLsync sync) {
  const gl::GLenum result = core.glClientWaitSync(sync, 0, 0);
  return result == kAlreadySignaled || result == kConditionSatisfied;
}

GLsync fence(const gl::Core& core) { return core.glFenceSync(kSyncGpuCommandsComplete, 0); }

// The GL layout a Vulkan image layout leaves an imported texture in.
gl::GLenum glLayout(uint32_t vulkanLayout) {
  switch (vulkanLayout) {
    case 1: return 0x958D;
    case 2: return 0x958E;
    case 5: return 0x9591;
    case 6: return 0x9592;
    case 7: return 0x9593;
    default: return 0;
  }
}

void drawn_new(Compositor& c, Route route) {
  drawnFrames.fetch_add(1);
  c.report.route = route;
  if (c.announced) return;
  c.announced = true;
  publishReport(c.report);
  auto player = runningPlayer(c);
  if (!player) return;
  auto name = [](auto value, auto nameOf) -> webview::OrderedJson {
    return value ? webview::OrderedJson(nameOf(*value)) : webview::OrderedJson(nullptr);
  };
  webview::OrderedJson event = webview::OrderedJson::object();
  event["fallbackFrom"] = name(c.report.fallback_from, route_name);
  event["fallbackReason"] = name(c.report.fallback_reason, reason_name);
  event["kind"] = "previewRoute";
  event["route"] = name(c.report.route, route_name);
  event["version"] = 1;
  player->queue()->push(event.dump());
}

// Shows a frame: the frame shown before lets go of its slot once the GPU is done with it.
void show(Compositor& c, Shown shown) {
  if (c.shown) {
    for (auto& held : c.held) {
      if (held.id == c.shown->id) held.released = true;
    }
  }
  const Route route = shown.route.value_or(Route::Copy);
  c.shown = shown;
  drawn_new(c, route);
}

void fall_back();

void fail(Compositor& c, Reason reason) {
  if (c.pending_fallback) return;
  c.pending_fallback = reason;
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE, [](gpointer) -> gboolean {
        fall_back();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

// A texture of the given size for uploads and copies, reused while the size stays.
void ensureTexture(const gl::Gl& gl, TextureRecord& record, uint32_t width, uint32_t height) {
  if (record.texture != 0 && record.width == width && record.height == height) return;
  if (record.texture != 0) gl.core.glDeleteTextures(1, &record.texture);
  record.texture = gl.new_texture();
  gl.core.glTexImage2D(gl::kGlTexture2D, 0, kRgba8, static_cast<gl::GLsizei>(width), static_cast<gl::GLsizei>(height),
                       0, kRgba, kUnsignedByte, nullptr);
  gl.core.glBindTexture(gl::kGlTexture2D, 0);
  record.width = width;
  record.height = height;
}

// The picture for a frame of this size, its pixels ready to be written; null for an empty frame or one cairo
// cannot hold.
uint8_t* ensurePicture(Compositor& c, uint32_t width, uint32_t height) {
  cairo_surface_t* picture = c.picture.get();
  if (width == 0 || height == 0 || width > INT16_MAX || height > INT16_MAX) {
    c.picture.reset();
    return nullptr;
  }
  if (!picture || cairo_image_surface_get_width(picture) != static_cast<int>(width) ||
      cairo_image_surface_get_height(picture) != static_cast<int>(height)) {
    c.picture.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(width), static_cast<int>(height)));
    ++c.pictures;
    if (cairo_surface_status(c.picture.get()) != CAIRO_STATUS_SUCCESS) {
      c.picture.reset();
      return nullptr;
    }
    picture = c.picture.get();
  }
  cairo_surface_flush(picture);
  return cairo_image_surface_get_data(picture);
}

// Frames are RGBA bytes; cairo's pixels are native-endian words of xRGB. `from` may be `to`.
void toPicture(const uint8_t* from, size_t fromStride, uint8_t* to, size_t toStride, uint32_t width, uint32_t height) {
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* in = from + y * fromStride;
    auto* out = reinterpret_cast<uint32_t*>(to + y * toStride);
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = in + size_t{4} * x;
      out[x] = 0xFF000000u | uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
    }
  }
}

Result<gl::BufferImport> importBuffer(Compositor& c, const Buffer& buffer) {
  const gl::Gl& gl = *c.gl;
  const auto& core = gl.core;
  if (buffer.fds.empty()) return Error{kNoFd};
  const auto& record = buffer.record;
  if (buffer.route == Route::Copy) {
    auto mapped = gl::map_copy(buffer.fds.front().get(), record);
    if (!mapped) return Error{std::move(mapped).take_error()};
    return gl::BufferImport(*mapped);
  }
  if (buffer.route == Route::Dmabuf) {
    if (!gl.egl) return Error{kNoDmabufContext};
    drainErrors(gl);
    std::vector<int> fds;
    for (const auto& fd : buffer.fds) fds.push_back(fd.get());
    auto image = gl::Egl::import(*gl.egl, record, fds);
    if (!image) return Error{std::move(image).take_error()};
    const GLuint texture = gl.new_texture();
    if (*image && gl.egl->dmabuf) gl.egl->dmabuf->glEGLImageTargetTexture2DOES(gl::kGlTexture2D, *image);
    core.glBindTexture(gl::kGlTexture2D, 0);
    const bool refused = core.glGetError() != gl::kGlNoError || *image == nullptr;
    if (refused) {
      gl::free_import(gl, gl::DmaBufImport{texture, *image});
      return Error{kDmabufRefused};
    }
    return gl::BufferImport(gl::DmaBufImport{texture, *image});
  }
  if (!gl.memory) return Error{kNoMemoryObjects};
  const int duplicate = fcntl(buffer.fds.front().get(), F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return Error{gl::system_error(errno)};
  drainErrors(gl);
  GLuint memory = 0;
  gl.memory->glCreateMemoryObjectsEXT(1, &memory);
  const gl::GLint dedicated = record.dedicated != 0 ? 1 : 0;
  gl.memory->glMemoryObjectParameterivEXT(memory, kDedicatedMemoryObject, &dedicated);
  gl.memory->glImportMemoryFdEXT(memory, record.allocationSize, kHandleTypeOpaqueFd, duplicate);
  if (core.glGetError() != gl::kGlNoError) {
    close(duplicate);
    gl.memory->glDeleteMemoryObjectsEXT(1, &memory);
    return Error{kOpaqueRefused};
  }
  const GLuint texture = gl.new_texture();
  core.glTexParameteri(gl::kGlTexture2D, kTextureTiling, static_cast<gl::GLint>(kOptimalTiling));
  gl.memory->glTexStorageMem2DEXT(gl::kGlTexture2D, 1, kRgba8, static_cast<gl::GLsizei>(std::min<uint32_t>(record.width, INT32_MAX)),
                                  static_cast<gl::GLsizei>(std::min<uint32_t>(record.height, INT32_MAX)), memory, 0);
  core.glBindTexture(gl::kGlTexture2D, 0);
  if (core.glGetError() != gl::kGlNoError) {
    gl::free_import(gl, gl::OpaqueImport{memory, texture});
    return Error{kOpaqueRefused};
  }
  return gl::BufferImport(gl::OpaqueImport{memory, texture});
}

// The probe frame is copied into the probe texture and 16 of its pixels read into the pack buffer; the
// read is looked at by a later render.
void probeReadback(Compositor& c, const Buffer& buffer, GLuint texture, const std::array<uint8_t, 64>& expected,
                   Clock::time_point now) {
  const gl::Gl& gl = *c.gl;
  const auto& core = gl.core;
  const uint32_t width = buffer.record.width;
  const uint32_t height = buffer.record.height;
  ensureTexture(gl, c.probe_texture, width, height);
  gl::GLint savedRead = 0;
  gl::GLint savedDraw = 0;
  core.glGetIntegerv(kReadFramebufferBinding, &savedRead);
  core.glGetIntegerv(kDrawFramebufferBinding, &savedDraw);
  drainErrors(gl);
  core.glBindFramebuffer(kReadFramebuffer, c.read_framebuffer);
  core.glFramebufferTexture2D(kReadFramebuffer, kColorAttachment0, gl::kGlTexture2D, texture, 0);
  core.glBindFramebuffer(kDrawFramebuffer, c.draw_framebuffer);
  core.glFramebufferTexture2D(kDrawFramebuffer, kColorAttachment0, gl::kGlTexture2D, c.probe_texture.texture, 0);
  const auto w = static_cast<gl::GLint>(width);
  const auto h = static_cast<gl::GLint>(height);
  core.glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, kColorBufferBit, gl::kGlNearest);
  core.glBindFramebuffer(kReadFramebuffer, c.draw_framebuffer);
  core.glBindBuffer(gl::kGlPixelPackBuffer, c.readback_buffer);
  core.glPixelStorei(kPackAlignment, 1);
  intptr_t offset = 0;
  for (uint64_t row : {1, 3, 5, 7}) {
    for (uint64_t column : {1, 3, 5, 7}) {
      const auto x = static_cast<gl::GLint>(width * column / 8);
      const auto y = static_cast<gl::GLint>(height * row / 8);
      core.glReadPixels(x, y, 1, 1, kRgba, kUnsignedByte, reinterpret_cast<void*>(offset));
      offset += 4;
    }
  }
  core.glBindBuffer(gl::kGlPixelPackBuffer, 0);
  core.glBindFramebuffer(kReadFramebuffer, static_cast<GLuint>(std::max(savedRead, 0)));
  core.glBindFramebuffer(kDrawFramebuffer, static_cast<GLuint>(std::max(savedDraw, 0)));
  const bool failed = core.glGetError() != gl::kGlNoError;
  drainErrors(gl);
  c.held.push_back(Held{now, fence(core), buffer.record.id, true});
  if (failed) return fail(c, Reason::Probe);
  if (c.probe_check && c.probe_check->sync) core.glDeleteSync(c.probe_check->sync);
  c.probe_check = ProbeCheck{expected, fence(core), now};
}

// Steps for the newest ready frame: import on first use, then the copy route's upload or a GPU route's
// fence, probe and show.
void takeFrame(Compositor& c, PendingFrame frame, Clock::time_point now) {
  const uint32_t id = frame.frame.id;
  auto found = c.buffers.find(id);
  if (found == c.buffers.end()) return release_after(c, id, -1);
  Buffer& buffer = found->second;
  const gl::Gl& gl = *c.gl;
  const auto& core = gl.core;
  if (!buffer.import) {
    auto imported = importBuffer(c, buffer);
    if (!imported) {
      release_after(c, id, -1);
      if (buffer.route == Route::Copy) return diagnostic(c, "error", kCouldNotMap + imported.error());
      diagnostic(c, "warn", kCouldNotImport + imported.error());
      return fail(c, Reason::Import);
    }
    buffer.import = std::move(*imported);
  }
  const auto& ready = frame.frame;
  // What is drawn of a frame lies inside its buffer.
  const uint32_t width = std::min(ready.width, buffer.record.width);
  const uint32_t height = std::min(ready.height, buffer.record.height);
  if (const auto* copy = std::get_if<gl::CopyImport>(&*buffer.import)) {
    const auto& record = buffer.record;
    if (uint8_t* pixels = ensurePicture(c, width, height)) {
      toPicture(static_cast<const uint8_t*>(copy->address) + record.planes[0].offset, record.planes[0].stride, pixels,
                static_cast<size_t>(cairo_image_surface_get_stride(c.picture.get())), width, height);
      cairo_surface_mark_dirty(c.picture.get());
    }
    // The pixels are in the picture: the slot goes back at once, its fence unwaited.
    frame.fence.reset();
    release_after(c, id, -1);
    return show(c, Shown{id, 0, ready.x, ready.y, width, height, Route::Copy, true});
  }

  const GLuint texture = std::holds_alternative<gl::DmaBufImport>(*buffer.import)
                             ? std::get<gl::DmaBufImport>(*buffer.import).texture
                             : std::get<gl::OpaqueImport>(*buffer.import).texture;
  if (frame.fence) {
    if (buffer.route == Route::Dmabuf) {
      std::optional<std::string> error;
      if (!gl.egl) {
        frame.fence.reset();
        error = kNoSyncContext;
      } else {
        error = gl::Egl::wait(*gl.egl, frame.fence.release());
      }
      if (error) {
        diagnostic(c, "warn", kCouldNotWait + *error);
        fail(c, Reason::Import);
      }
    } else if (!gl.semaphores) {
      frame.fence.reset();
    } else {
      drainErrors(gl);
      GLuint semaphore = 0;
      gl.semaphores->glGenSemaphoresEXT(1, &semaphore);
      gl.semaphores->glImportSemaphoreFdEXT(semaphore, kHandleTypeOpaqueFd, frame.fence.get());
      if (core.glGetError() != gl::kGlNoError) {
        frame.fence.reset();
        c.semaphores.emplace_back(semaphore, nullptr);
        fail(c, Reason::Import);
      } else {
        frame.fence.release();  // GL owns it now
        const gl::GLenum layout = glLayout(ready.layout);
        gl.semaphores->glWaitSemaphoreEXT(semaphore, 0, nullptr, 1, &texture, &layout);
        c.semaphores.emplace_back(semaphore, nullptr);
        if (core.glGetError() != gl::kGlNoError) fail(c, Reason::Import);
      }
    }
  }

  if (ready.probe != 0) {
    c.probe_passed = false;
    auto player = runningPlayer(c);
    auto pattern = player ? frame_probe(player->entry()) : Result<std::array<uint8_t, 64>>(Error{kNotRunning});
    if (!pattern) {
      // Without a pattern the route is trusted unchecked.
      c.probe_passed = true;
      c.held.push_back(Held{now, fence(core), id, true});
    } else {
      probeReadback(c, buffer, texture, *pattern, now);
    }
  } else if (c.probe_passed) {
    c.held.push_back(Held{frame.received, nullptr, id, false});
    show(c, Shown{id, texture, ready.x, ready.y, width, height, buffer.route});
  } else {
    c.held.push_back(Held{now, fence(core), id, true});
  }
}

// Readies what the GL area paints: a GPU route's frame is read back into the picture once, when first
// shown; then the shown frame's reads are fenced.
void present(Compositor& c, Clock::time_point now) {
  const gl::Gl& gl = *c.gl;
  const auto& core = gl.core;
  const bool drawing = c.shown && c.visible && c.attached_frame && !c.pending_fallback;
  drainErrors(gl);
  if (drawing) {
    Shown& shown = *c.shown;
    if (!shown.in_picture) {
      shown.in_picture = true;
      if (uint8_t* pixels = ensurePicture(c, shown.width, shown.height)) {
        const int stride = cairo_image_surface_get_stride(c.picture.get());
        gl::GLint readBinding = 0;
        core.glGetIntegerv(kReadFramebufferBinding, &readBinding);
        core.glBindFramebuffer(kReadFramebuffer, c.read_framebuffer);
        core.glFramebufferTexture2D(kReadFramebuffer, kColorAttachment0, gl::kGlTexture2D, shown.texture, 0);
        core.glPixelStorei(kPackAlignment, 4);
        core.glPixelStorei(kPackRowLength, stride / 4);
        // The texture's first row is the frame's top row, as the picture's is.
        core.glReadPixels(0, 0, static_cast<gl::GLsizei>(shown.width), static_cast<gl::GLsizei>(shown.height), kRgba,
                          kUnsignedByte, pixels);
        core.glPixelStorei(kPackRowLength, 0);
        core.glBindFramebuffer(kReadFramebuffer, static_cast<GLuint>(std::max(readBinding, 0)));
        toPicture(pixels, static_cast<size_t>(stride), pixels, static_cast<size_t>(stride), shown.width, shown.height);
        cairo_surface_mark_dirty(c.picture.get());
      }
    }
    c.painted = DeviceRect{shown.x, shown.y, shown.width, shown.height};
  } else {
    c.painted.reset();
  }
  const bool failed = core.glGetError() != gl::kGlNoError;
  drainErrors(gl);
  for (auto& held : c.held) {
    const bool justDrawn = drawing && held.id == c.shown->id && !held.released;
    if (held.sync && !justDrawn) continue;
    if (held.sync) {
      core.glDeleteSync(held.sync);
      held.instant = now;
    } else {
      held.instant = std::min(held.instant, now);
    }
    held.sync = fence(core);
  }
  for (auto& [semaphore, sync] : c.semaphores) {
    if (!sync) sync = fence(core);
  }
  if (failed && drawing && c.shown->route != Route::Copy) fail(c, Reason::Fence);
}

void render(Compositor& c) {
  ++c.renders;
  const gl::Gl& gl = *c.gl;
  const auto& core = gl.core;
  processQueued(c);
  const auto now = monotonicNow();

  bool probeFailed = false;
  if (c.probe_check) {
    auto& check = *c.probe_check;
    bool over = false;
    if (signalled(core, check.sync)) {
      over = true;
      core.glBindBuffer(gl::kGlPixelPackBuffer, c.readback_buffer);
      const auto* read = static_cast<const uint8_t*>(core.glMapBufferRange(gl::kGlPixelPackBuffer, 0, 64, kMapReadBit));
      if (read == nullptr) {
        probeFailed = true;
      } else {
        for (size_t i = 0; i < 64; ++i) {
          // Every byte within two of the expected one.
          if (static_cast<uint32_t>(check.expected[i] - read[i] + 2) > 4) probeFailed = true;
        }
      }
      core.glUnmapBuffer(gl::kGlPixelPackBuffer);
      core.glBindBuffer(gl::kGlPixelPackBuffer, 0);
      if (!probeFailed) c.probe_passed = true;
    } else if (now - check.start >= kFenceLimit) {
      over = true;
      probeFailed = true;
    }
    if (over) {
      core.glDeleteSync(check.sync);
      c.probe_check.reset();
    }
  }

  bool fenceProblem = false;
  std::vector<std::pair<uint32_t, int>> releases;
  for (auto it = c.held.begin(); it != c.held.end();) {
    Held& held = *it;
    if (!held.sync) {
      ++it;
      continue;
    }
    if (held.released && held.id && gl.egl && gl.egl->dmabuf) {
      auto found = c.buffers.find(*held.id);
      if (found != c.buffers.end() && found->second.route == Route::Dmabuf) {
        // The player waits on a native fence of the GPU's reads instead of the shell polling them.
        const auto& egl = *gl.egl;
        const gl::EGLint none[] = {gl::kEglNone};
        gl::EGLSync sync = egl.dmabuf->eglCreateSyncKHR(egl.display, static_cast<uint32_t>(gl::kEglSyncNativeFenceAndroid), none);
        core.glFlush();
        int fd = -1;
        if (sync) {
          fd = egl.dmabuf->eglDupNativeFenceFDANDROID(egl.display, sync);
          egl.dmabuf->eglDestroySyncKHR(egl.display, sync);
        }
        if (fd >= 0) {
          core.glDeleteSync(held.sync);
          releases.emplace_back(*held.id, fd);
          it = c.held.erase(it);
          continue;
        }
      }
    }
    const bool done = signalled(core, held.sync);
    if (done && held.released) {
      core.glDeleteSync(held.sync);
      releases.emplace_back(held.id.value_or(kNoBuffer), -1);
      it = c.held.erase(it);
      continue;
    }
    if (!done && now - held.instant >= kFenceLimit) fenceProblem = true;
    ++it;
  }
  for (auto [id, fd] : releases) release_after(c, id, fd);

  if (probeFailed) fail(c, Reason::Probe);
  if (fenceProblem) fail(c, Reason::Fence);

  std::erase_if(c.semaphores, [&](const std::pair<GLuint, GLsync>& pair) {
    if (!pair.second || !signalled(core, pair.second)) return false;
    core.glDeleteSync(pair.second);
    if (gl.semaphores) gl.semaphores->glDeleteSemaphoresEXT(1, &pair.first);
    return true;
  });

  freeRetired(c);

  if (!c.pending_fallback && c.pending_frame) {
    PendingFrame frame = std::move(*c.pending_frame);
    c.pending_frame.reset();
    takeFrame(c, std::move(frame), now);
  }

  present(c, now);
}

// The clear colour, and over it the shown frame where it was placed.
void paint(const Compositor& c, cairo_t* cr) {
  cairo_set_source_rgb(cr, c.clear.red, c.clear.green, c.clear.blue);
  cairo_paint(cr);
  if (!c.painted || !c.picture) return;
  const double scale = std::max(1, gtk_widget_get_scale_factor(c.area));
  cairo_surface_set_device_scale(c.picture.get(), scale, scale);
  const double x = static_cast<double>(c.painted->x) / scale;
  const double y = static_cast<double>(c.painted->y) / scale;
  cairo_set_source_surface(cr, c.picture.get(), x, y);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_rectangle(cr, x, y, static_cast<double>(c.painted->width) / scale, static_cast<double>(c.painted->height) / scale);
  cairo_fill(cr);
}

// Runs before GtkGLArea's own drawing and stops it: that would render into a framebuffer of the whole area
// and read all of it back.
gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer) {
  const bool painted = with_state([&](Compositor& c) {
    if (c.gl && c.area) {
      gtk_gl_area_make_current(GTK_GL_AREA(c.area));
      render(c);
    }
    paint(c, cr);
  });
  if (!painted) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
  }
  return TRUE;
}

void fall_back() {
  with_state([](Compositor& c) {
    if (!c.pending_fallback) return;
    const auto route = c.report.route;
    if (!route || *route == Route::Copy ||
        std::find(c.failed_routes.begin(), c.failed_routes.end(), *route) != c.failed_routes.end()) {
      c.pending_fallback.reset();
      return;
    }
    const Reason reason = *c.pending_fallback;
    c.failed_routes.push_back(*route);
    c.report = RouteReport{std::nullopt, route, reason};
    c.announced = false;
    publishReport(c.report);
    diagnostic(c, "warn",
               std::string("the preview gave up its ") + route_name(*route) + " frame route (" + reason_name(reason) +
                   ") and draws through the copy route");
    auto player = runningPlayer(c);
    if (player) (void)player->detach();
    // The detach withdrew the pool's buffers: their removals apply now.
    processQueued(c);
    releasePending(c);
    letGoShown(c);
    for (auto& held : c.held) held.released = true;
    c.probe_passed = false;
    if (c.area) gtk_gl_area_make_current(GTK_GL_AREA(c.area));
    if (c.gl && c.probe_check && c.probe_check->sync) c.gl->core.glDeleteSync(c.probe_check->sync);
    c.probe_check.reset();
    c.pending_fallback.reset();
    c.screen_sent.active = kNeverSent;
    if (player && c.attached_frame) {
      auto offered = sink::prepare_sink(context(), {c.caps, c.failed_routes, c.report, c.announced, *c.sink_record},
                                        sink::forced_route());
      Status attached = offered ? player->attach(AttachTarget{3, reinterpret_cast<uint64_t>(*offered), 0, 1, 0},
                                                 *c.attached_frame)
                                : Status(Error{offered.error()});
      if (!attached) {
        diagnostic(c, "error", kNotAttachedAgain + attached.error());
      } else if (!c.visible) {
        (void)player->set_visible(false);
      }
    }
    queueRender(c);
  });
}

// The area's context is made for the holder's window, not the main window's, so that GTK keeps painting the
// main window with cairo (see install).
GdkGLContext* onCreateContext(GtkGLArea* area, gpointer holder) {
  gtk_widget_realize(GTK_WIDGET(holder));
  GError* error = nullptr;
  GdkGLContext* context = gdk_window_create_gl_context(gtk_widget_get_window(GTK_WIDGET(holder)), &error);
  if (context && !error) gdk_gl_context_realize(context, &error);
  if (error) {
    gtk_gl_area_set_error(area, error);
    g_clear_error(&error);
    g_clear_object(&context);
  }
  return context;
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
    if (c.probe_texture.texture != 0) core.glDeleteTextures(1, &c.probe_texture.texture);
    c.probe_texture = {};
    c.picture.reset();
    c.painted.reset();
    for (auto* framebuffer : {&c.read_framebuffer, &c.draw_framebuffer}) {
      if (*framebuffer != 0) core.glDeleteFramebuffers(1, framebuffer);
      *framebuffer = 0;
    }
    if (c.readback_buffer != 0) core.glDeleteBuffers(1, &c.readback_buffer);
    c.readback_buffer = 0;
    if (c.tick && c.area) gtk_widget_remove_tick_callback(c.area, *c.tick);
    c.tick.reset();
  });
}

// Where the view's top-left corner is on the screen, in device pixels, and whether its window is active: the
// area's corner plus the view's place in it, so that what the player places in its view (its accessibility
// boxes) lands where it is drawn.
ScreenSent screenOf(GtkWidget* area, const view::Frame& frame) {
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
      const auto place = [scale](double v) {
        return std::isfinite(v) ? static_cast<int64_t>(std::llround(std::clamp(v * scale, -1e9, 1e9))) : int64_t{0};
      };
      out.x = static_cast<int32_t>(std::clamp<int64_t>(int64_t{x + originX} * scale + place(frame.x), INT32_MIN, INT32_MAX));
      out.y = static_cast<int32_t>(std::clamp<int64_t>(int64_t{y + originY} * scale + place(frame.y), INT32_MIN, INT32_MAX));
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
        if (screenStale || c.screen_sent.active == kNeverSent) {
          screenStale = false;
          const ScreenSent now = screenOf(c.area, *c.attached_frame);
          if (c.screen_sent.active == kNeverSent || now.active != c.screen_sent.active || now.x != c.screen_sent.x ||
              now.y != c.screen_sent.y) {
            c.screen_sent = now;
            (void)player->set_screen(now.x, now.y, now.active == 1);
          }
        }
      }
    }
    // Nothing is drawn while a fall-back waits; rendering every frame meanwhile could keep a busy main
    // loop from ever reaching the idle source that runs it.
    if ((fencesOut || retired) && !c.pending_fallback) queueRender(c);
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
  // Rendered whenever drawn: a new frame asks for a draw of the preview's part of the window only (see
  // queueRender), which a render request of the GL area's own would widen to the whole window.
  gtk_gl_area_set_auto_render(GTK_GL_AREA(area), TRUE);
  // The area paints its frames with cairo, and its GL context is made for a window of its own that is never
  // shown: a window whose GL context GTK made is painted through GL, and without buffer age (software GL has
  // none) all of it is repainted and presented for every frame, however small the preview. Painted with
  // cairo, a frame repaints the preview's region alone.
  GtkWidget* holder = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_container_add(GTK_CONTAINER(overlay), area);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), webview);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), webview, FALSE);
  g_object_unref(webview);
  gtk_box_pack_start(GTK_BOX(content), overlay, TRUE, TRUE, 0);

  g_signal_connect(area, "create-context", G_CALLBACK(onCreateContext), holder);
  g_signal_connect(area, "realize", G_CALLBACK(onRealize), nullptr);
  g_object_weak_ref(G_OBJECT(area), [](gpointer holder, GObject*) { gtk_widget_destroy(GTK_WIDGET(holder)); }, holder);
  const auto markStale = +[](GtkWidget*) { screenStale = true; };
  g_signal_connect(area, "size-allocate", G_CALLBACK(markStale), nullptr);
  if (GtkWidget* toplevel = gtk_widget_get_toplevel(content); toplevel && GTK_IS_WINDOW(toplevel)) {
    g_signal_connect(toplevel, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                       screenStale = true;
                       return FALSE;
                     }), nullptr);
    g_signal_connect(toplevel, "notify::is-active", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) { screenStale = true; }),
                     nullptr);
  }
  g_signal_connect(area, "draw", G_CALLBACK(onDraw), nullptr);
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
  for (const auto& config : app.config().windows) {
    if (config.label == window.label && config.backgroundColor) {
      c.clear = {config.backgroundColor->red, config.backgroundColor->green, config.backgroundColor->blue, 1};
    }
  }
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

void on_frame_route(std::string_view text) {
  auto event = read_route_event(text);
  if (!event) return;
  sink::push(sink::generation(), FrameRoute{std::move(*event)});
}

void use_clock(std::function<Clock::time_point()> now) {
  std::lock_guard lock(clockMutex);
  testClock = std::move(now);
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
    screenStale = true;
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
    in.pending_fallback = c.pending_fallback;
    in.probe_passed = c.probe_passed;
    in.held = c.held.size();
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
    in.renders = c.renders;
    in.pictures = c.pictures;
    out = std::move(in);
  });
  return out;
}

uint64_t drawn() { return drawnFrames.load(); }

bool with_borrowed(const std::function<void(const Borrowed&)>& step) {
  return with_state([&](Compositor& c) { step(Borrowed{c.webview, c.overlay, c.report}); });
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
