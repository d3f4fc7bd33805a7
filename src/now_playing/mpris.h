// The media-player objects on the session bus and the process-wide now-playing controller that serves
// them: its connection, its state, its artwork keeper, the signals of each update, and the self-test's
// reads of the entry as another desktop program sees it.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "now_playing/artwork_file.h"
#include "now_playing/command.h"
#include "now_playing/mpris_state.h"
#include "repeated_failure.h"
#include "webview/Json.h"

typedef struct _GError GError;
typedef struct _GVariant GVariant;

namespace tavrin::webview {
class App;
}

namespace tavrin::shell::now_playing::mpris {

inline constexpr std::string_view kBusName = "org.mpris.MediaPlayer2.tavrin";
inline constexpr std::string_view kObjectPath = "/org/mpris/MediaPlayer2";
inline constexpr std::string_view kRootInterface = "org.mpris.MediaPlayer2";
inline constexpr std::string_view kPlayerInterface = "org.mpris.MediaPlayer2.Player";
inline constexpr std::string_view kPropertiesInterface = "org.freedesktop.DBus.Properties";

using mpris_state::Changes;
using mpris_state::Update;

// The state shared by the controller and the player object.
struct SharedState {
  std::mutex mutex;
  mpris_state::State state;  // guarded by mutex
};

// "org.mpris.MediaPlayer2". Called on the bus server's thread.
class Root {
 public:
  explicit Root(webview::App* app) : app_(app) {}
  // Hands the window "main" (or nothing) to the single-instance focus.
  void raise() const;

 private:
  webview::App* app_;
};

// "org.mpris.MediaPlayer2.Player". Called on the bus server's thread, and by the controller's notify.
class Player {
 public:
  Player(webview::App* app, std::shared_ptr<SharedState> state);
  // New full reference of an a{sv}.
  GVariant* metadata() const;
  int64_t position() const;
  std::string playback_status() const;
  // Emits "now-playing-command" to the window "main", paced: presses that come faster than the page runs
  // them leave the newest waiting, and the page is told how many it missed. A press's first failure is a
  // line on standard error, the rest are counted: another client presses as often as it likes.
  void press(command::Command command) const;

 private:
  webview::App* app_;
  std::shared_ptr<SharedState> state_;
  // One for each press, by its place in command::kCommands.
  std::shared_ptr<std::array<std::unique_ptr<RepeatedFailure>, command::kCommands.size()>> undelivered_;
};

// The entry on the bus: a private connection that owns the bus name, the two objects registered on it,
// and the thread whose main context answers their calls.
class Served;
struct ServedDeleter {
  void operator()(Served* served) const;
};
using ServedEntry = std::unique_ptr<Served, ServedDeleter>;
// Whether the bus went away under the entry.
bool closed(const Served& served);

// Connects to the session bus, serves both objects on the state and acquires the bus name; the error
// text of the first step that failed. Now-playing thread only.
std::variant<ServedEntry, std::string> serve(webview::App* app, std::shared_ptr<SharedState> state);

// Answer of now_playing_self_test.
struct SelfTestReport {
  std::string detail;
  bool hasArtwork = false;
  std::optional<bool> isPlaying;
  bool isShown = false;
  std::string system;
  std::optional<std::string> title;

  webview::Json toJson() const;
};

struct Controller {
  Controller();
  ~Controller();

  std::mutex mutex;  // taken before state->mutex, never after it
  // Everything below is guarded by mutex.
  std::optional<artwork_file::ArtworkFile> artwork;
  std::shared_ptr<SharedState> state;
  ServedEntry connection;
  bool unavailable = false;
  // The bus went away under a served entry: updates try again, quietly, until it is back.
  bool lost = false;
};

// The process-wide controller, made on first use.
Controller& controller();

// Now-playing thread only (they talk to the bus).
void update_now(Controller& controller, webview::App* app, const Update& update);
void clear_now(Controller& controller);
// The signals of one Changes; the error text of the first that failed.
std::optional<std::string> notify(Served& connection, const Changes& changes);
std::variant<SelfTestReport, std::string> read_now();
std::optional<std::string> press_previous_now();

// On the process-wide controller.
void clear_now();

SelfTestReport unowned();
std::string describe(const GError* error);

inline constexpr std::string_view kThreadNotStarted = "the now-playing thread did not start: ";
inline constexpr std::string_view kThreadPanicked = "the now-playing thread panicked";

// Runs the operation on a new thread named "now-playing" and waits for it; the thread errors above, or
// nothing. Any thread but a now-playing one.
std::optional<std::string> off_runtime(const std::function<void()>& operation);

// update_now on the process-wide controller, off the caller's thread.
std::optional<std::string> update(webview::App* app, std::string title, bool playing, double seconds);

}  // namespace tavrin::shell::now_playing::mpris
