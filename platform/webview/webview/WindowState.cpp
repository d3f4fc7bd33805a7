/*
 * Remembers each window's size, position and maximized state by label, and puts them back when a
 * window with that label is created. windowStatePlugin makes one WindowStates, which loads the
 * kept file at setup; restore applies an entry, and GTK signal handlers then feed changes back
 * into the map. Changes are saved by a timer, and also when a window is destroyed and when the app
 * exits. The map and the timer have no lock, so they belong to the main thread. readKeptWindows
 * and fitKeptWindow hold the parsing and clamping rules and need no display.
 */
#include "webview/WindowState.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "input_limits.h"
#include "webview/StrictJson.h"
#include "webview/WholeFile.h"

namespace tavrin::webview {

namespace {

constexpr std::string_view kWindowStateUnreadable = "the window state could not be read: ";
constexpr std::string_view kNotSaved = "the window state could not be saved: ";
constexpr std::string_view kWindowStateNoFolder = "could not create the configuration folder ";
// A change is written this long after the last one, so that a drag writes once and a run that is killed
// still finds its last geometry.
constexpr guint kSaveAfterMs = 500;

using Kept = KeptWindow;

// Must be owned by a shared_ptr: saveSoon hands weak_from_this to its timer, and without an owner
// that pointer is empty and the timer saves nothing.
class WindowStates : public std::enable_shared_from_this<WindowStates> {
 public:
  explicit WindowStates(std::string folder) : folder_(std::move(folder)) {
    std::string text;
    // With a file that is missing, too large or malformed, the map stays empty and windows open
    // with their own defaults.
    if (auto error = readWholeFile(file(), text, limits::kMaxWindowStateFileBytes)) {
      // A missing file is nothing kept yet.
      if (g_file_test(file().c_str(), G_FILE_TEST_EXISTS)) {
        std::fprintf(stderr, "%s%s: %s\n", kWindowStateUnreadable.data(), file().c_str(), error->c_str());
      }
      return;
    }
    auto kept = readKeptWindows(text);
    if (!kept) {
      std::fprintf(stderr, "%s%s\n", kWindowStateUnreadable.data(), file().c_str());
      return;
    }
    windows_ = std::move(*kept);
  }

  ~WindowStates() {
    if (pendingSave_ != 0) g_source_remove(pendingSave_);
  }

  std::string file() const { return folder_ + "/" + std::string(kWindowStateFile); }

  // Main thread only, as every member below.
  void restore(Window& window) {
    auto found = windows_.find(window.label);
    if (found == windows_.end()) return;
    // A copy, so that narrowing the size to today's screens does not alter the kept entry.
    Kept kept = found->second;
    fitToScreens(window.label, kept);
    GtkWindow* gtkWindow = GTK_WINDOW(window.window);
    if (kept.hasSize) gtk_window_resize(gtkWindow, kept.width, kept.height);
    // Runs after fitToScreens, so the test uses the size that the window will really have.
    if (kept.hasPosition && onSomeMonitor(kept)) {
      gtk_window_set_position(gtkWindow, GTK_WIN_POS_NONE);
      gtk_window_move(gtkWindow, kept.x, kept.y);
    }
    // Comes last, so that the size and position set above are what the window returns to when it
    // is unmaximized.
    if (kept.maximized) gtk_window_maximize(gtkWindow);
  }

  void recordGeometry(const std::string& label, GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    Kept& kept = windows_[label];
    // A maximized or fullscreen window reports the screen's geometry. Skipping it keeps the last
    // normal size and position for later.
    if (gdk != nullptr &&
        (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0) {
      return;
    }
    // Starts from the kept entry so that `maximized`, which is recorded separately, is carried
    // over when `now` is stored.
    Kept now = kept;
    gtk_window_get_size(window, &now.width, &now.height);
    gtk_window_get_position(window, &now.x, &now.y);
    now.hasSize = now.hasPosition = true;
    if (!same(now, kept)) saveSoon();
    kept = now;
  }

  void recordMaximized(const std::string& label, bool maximized) {
    bool& kept = windows_[label].maximized;
    if (kept != maximized) saveSoon();
    kept = maximized;
  }

  // Writes all known windows at once, so a waiting timer has nothing left to do and is cancelled.
  // If the folder or file cannot be written, the map is unchanged and the next save tries again.
  void save() {
    if (pendingSave_ != 0) g_source_remove(pendingSave_);
    pendingSave_ = 0;
    Json out = Json::object();
    for (const auto& [label, kept] : windows_) {
      Json entry = {{"maximized", kept.maximized}};
      // Size and position are written only when known, so that zeros from an unset entry are not
      // read back as real geometry.
      if (kept.hasSize) {
        entry["width"] = kept.width;
        entry["height"] = kept.height;
      }
      if (kept.hasPosition) {
        entry["x"] = kept.x;
        entry["y"] = kept.y;
      }
      out[label] = std::move(entry);
    }
    if (g_mkdir_with_parents(folder_.c_str(), 0700) != 0) {
      std::fprintf(stderr, "%s%s%s\n", kNotSaved.data(), kWindowStateNoFolder.data(), folder_.c_str());
      return;
    }
    if (auto error = writeWholeFile(file(), out.dump(2))) std::fprintf(stderr, "%s%s\n", kNotSaved.data(), error->c_str());
  }

 private:
  // A size no screen can show (GTK ends the program on one past X11's limit) is held to the largest
  // screen; a line says so, and the window opens.
  static void fitToScreens(const std::string& label, Kept& kept) {
    if (!kept.hasSize) return;
    int widest = limits::kMaxWindowSide, tallest = limits::kMaxWindowSide;
    if (GdkDisplay* display = gdk_display_get_default(); display != nullptr && gdk_display_get_n_monitors(display) > 0) {
      // Width and height are maximized separately, possibly over different monitors: 1920 x 1080
      // beside 1080 x 1920 allows 1920 x 1920. Without a display or monitor the general window
      // limit applies.
      widest = tallest = 1;
      for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkRectangle area{};
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
        widest = std::max(widest, area.width);
        tallest = std::max(tallest, area.height);
      }
    }
    const Kept before = kept;
    if (!fitKeptWindow(kept, widest, tallest)) return;
    std::fprintf(stderr, "%s%s: %d x %d to %d x %d\n", limits::kWindowStateClamped.data(), label.c_str(), before.width,
                 before.height, kept.width, kept.height);
  }

  // A window kept on a monitor that is gone would open where nobody sees it.
  static bool onSomeMonitor(const Kept& kept) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return false;
    // Without a kept size the position is tested as a single pixel. Any overlap is enough: on one
    // monitor covering x from 0 to 1919, a window at x 1919 passes and one at 1920 does not.
    int width = kept.hasSize ? kept.width : 1, height = kept.hasSize ? kept.height : 1;
    GdkRectangle wanted{kept.x, kept.y, width, height};
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkRectangle area{};
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
      if (gdk_rectangle_intersect(&wanted, &area, nullptr)) return true;
    }
    return false;
  }

  // `maximized` is left out because recordMaximized compares and saves it itself.
  static bool same(const Kept& a, const Kept& b) {
    return a.width == b.width && a.height == b.height && a.x == b.x && a.y == b.y && a.hasSize == b.hasSize &&
           a.hasPosition == b.hasPosition;
  }

  void saveSoon() {
    // Further changes do not restart a running timer. The save comes kSaveAfterMs after the change
    // that started it and writes the map as it is by then.
    if (pendingSave_ != 0) return;
    pendingSave_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kSaveAfterMs,
        [](gpointer data) {
          if (auto states = static_cast<std::weak_ptr<WindowStates>*>(data)->lock()) {
            // Cleared before save, which would otherwise try to remove the very source that is
            // being dispatched.
            states->pendingSave_ = 0;
            states->save();
          }
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<WindowStates>(weak_from_this()),
        [](gpointer data) { delete static_cast<std::weak_ptr<WindowStates>*>(data); });
  }

  const std::string folder_;
  std::map<std::string, Kept> windows_;
  guint pendingSave_ = 0;  // the timer of a save to come
};

struct Tracked {
  std::shared_ptr<WindowStates> states;
  std::string label;
};

gboolean onConfigure(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* tracked = static_cast<Tracked*>(data);
  tracked->states->recordGeometry(tracked->label, GTK_WINDOW(widget));
  // FALSE lets the event go on to GTK's own handling and to other handlers.
  return FALSE;
}

gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* tracked = static_cast<Tracked*>(data);
  // The event also reports other state changes, such as focus; only a change of the maximized bit
  // is recorded.
  if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
    tracked->states->recordMaximized(tracked->label, (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
  }
  return FALSE;
}

void onDestroy(GtkWidget*, gpointer data) { static_cast<Tracked*>(data)->states->save(); }

void freeTracked(gpointer data, GClosure*) { delete static_cast<Tracked*>(data); }

}  // namespace

// Nothing is returned only when the text as a whole is not a JSON object. Within it, an entry that
// is not an object is skipped and the others are kept.
std::optional<std::map<std::string, KeptWindow>> readKeptWindows(std::string_view text) {
  auto read = readJson(text);
  auto* json = std::get_if<ReadJson>(&read);
  if (json == nullptr || !json->value.is_object()) return std::nullopt;
  const Json& parsed = json->value;
  std::map<std::string, KeptWindow> windows;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    const Json& entry = it.value();
    if (!entry.is_object()) continue;
    KeptWindow kept;
    // Numbers past X11's coordinates are held at its edge here; the screens narrow them at restoring.
    auto number = [&](const char* key, int& out) {
      auto found = entry.find(key);
      if (found == entry.end() || !found->is_number_integer()) return false;
      // An unsigned value is capped at INT64_MAX before the cast, since a larger one would turn
      // negative and be clamped to the wrong edge.
      const int64_t value = found->is_number_unsigned()
                                ? static_cast<int64_t>(std::min<uint64_t>(found->get<uint64_t>(), INT64_MAX))
                                : found->get<int64_t>();
      out = static_cast<int>(
          std::clamp<int64_t>(value, -limits::kMaxWindowCoordinate - 1, limits::kMaxWindowCoordinate));
      return true;
    };
    // Both numbers must be present and positive: a width of 800 with a height of 0 counts as no
    // size. One field may be filled even so, which is why readers go by the flags.
    kept.hasSize = number("width", kept.width) && number("height", kept.height) && kept.width > 0 && kept.height > 0;
    kept.hasPosition = number("x", kept.x) && number("y", kept.y);
    auto maximized = entry.find("maximized");
    kept.maximized = maximized != entry.end() && maximized->is_boolean() && maximized->get<bool>();
    windows[it.key()] = kept;
  }
  return windows;
}

// Returns true only if it changed something, which decides whether fitToScreens prints a line.
// With limits of 1920 and 1080, 5000 x 700 becomes 1920 x 700: each side is cut alone and the
// proportions are not kept. The inner clamp keeps the upper bound at 1 or more, as std::clamp
// requires.
bool fitKeptWindow(KeptWindow& kept, int widest, int tallest) {
  if (!kept.hasSize) return false;
  const int width = std::clamp(kept.width, 1, std::clamp(widest, 1, limits::kMaxWindowSide));
  const int height = std::clamp(kept.height, 1, std::clamp(tallest, 1, limits::kMaxWindowSide));
  if (width == kept.width && height == kept.height) return false;
  kept.width = width;
  kept.height = height;
  return true;
}

Plugin windowStatePlugin() {
  Plugin plugin;
  plugin.name = std::string(kWindowStatePlugin);
  plugin.setup = [](App& app, const Json&) { app.manage(std::make_shared<WindowStates>(app.folders().config)); };
  plugin.windowCreated = [](App& app, Window& window) {
    auto states = app.state<WindowStates>();
    if (!states) return;
    states->restore(window);
    for (auto [signal, callback] : {std::pair{"configure-event", G_CALLBACK(onConfigure)},
                                    std::pair{"window-state-event", G_CALLBACK(onWindowState)},
                                    std::pair{"destroy", G_CALLBACK(onDestroy)}}) {
      // Each signal gets its own Tracked, because freeTracked deletes one per closure. The shared
      // pointer inside keeps the states alive for as long as a handler is connected.
      g_signal_connect_data(window.window, signal, callback, new Tracked{states, window.label}, freeTracked,
                            GConnectFlags(0));
    }
  };
  plugin.exit = [](App& app) {
    if (auto states = app.state<WindowStates>()) states->save();
  };
  return plugin;
}

}  // namespace tavrin::webview
