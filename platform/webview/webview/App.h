// The application: builder, managed state, plugins, windows with web views, the event loop and its hooks.
//
// Pages are served from the asset table under app://localhost. A page calls a command with
// POST app://localhost/__ipc/<command, percent-encoded>: a JSON body ("application/json") holds the
// camelCase arguments, an "application/octet-stream" body is a raw byte body, and request headers travel
// with it. The answer is 200 with the JSON value or 400 with the JSON error (a text or a record).
// Channels are passed as {"__channel": <id>}; their messages and app events reach the page through
// window.__tavrinIpc.receive(id, [[seq, 0 (JSON) | 1 (base64 bytes), payload], ...]) and .event(name, payload).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "webview/Acl.h"
#include "webview/Config.h"
#include "webview/FileScope.h"
#include "webview/FsScope.h"
#include "webview/Invoke.h"
#include "webview/Runtime.h"
#include "webview/State.h"
#include "webview/Webview.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GObject GObject;
typedef struct _GAsyncResult GAsyncResult;

namespace tavrin::webview {

// The application's own origin: its pages and its command path live under it.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";
inline constexpr std::string_view kIpcPathPrefix = "/__ipc/";
inline constexpr std::string_view kAssetScheme = "asset";
// What a page hears of paced events it missed (App::emitPaced).
inline constexpr std::string_view kEventsDroppedEvent = "app://events-dropped";

// Closed: the window that shows the page is being destroyed, and no load follows; its web view is still
// there.
enum class PageLoadEvent { Started, Finished, Closed };
enum class RunEvent { Exit };

class App;

struct Window {
  std::string label;
  GtkWidget* window = nullptr;  // main thread only
  GtkWidget* content = nullptr;  // the vertical box that holds the web view; main thread only
  std::shared_ptr<WebviewLink> webview;
};

using InvokeHandler = std::function<bool(Invoke& call)>;  // false: not handled
using PageLoadHook = std::function<void(App& app, const WebviewLink& webview, PageLoadEvent event)>;
using SetupHook = std::function<std::optional<std::string>(App& app)>;  // an error text fails start-up
using RunEventHook = std::function<void(App& app, RunEvent event)>;

struct Plugin {
  std::string name;
  // Called in registration order when the application is built, with the plugin's configuration entry.
  std::function<void(App& app, const Json& config)> setup;
  // Commands "plugin:<name>|<command>"; the call carries the part after the bar.
  InvokeHandler invoke;
  // Called on the main thread for every window made, before it is first shown; its web view may not be
  // made yet (webviewReady follows once it is).
  std::function<void(App& app, Window& window)> windowCreated = nullptr;
  // Called on the main thread when the event loop has ended, after the run-event callback.
  std::function<void(App& app)> exit = nullptr;
  // Called on the main thread with each window's web view once it exists, after windowCreated.
  std::function<void(App& app, const std::shared_ptr<WebviewLink>& webview)> webviewReady = nullptr;
};

struct AppFolders {
  std::string data;
  std::string localData;
  std::string config;
  std::string cache;
  std::string home;
};

// Overrides of a window entry when the setup hook opens it.
struct WindowOptions {
  std::optional<int> width;
  std::optional<int> height;
  std::optional<bool> visible;
  // Maps a visible window that has a background colour in that colour before its web view is made (the first
  // one sets up the web engine), so that a window someone waits for shows at once. Its content shows as
  // `visible` says; when that is false, the caller shows it (gtk_widget_show_all).
  bool bareFirst = false;
};

class Builder {
 public:
  Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    state_->manage<T>(std::move(value));
    return *this;
  }
  template <class T>
  Builder& manage(T value) {
    return manage<T>(std::make_shared<T>(std::move(value)));
  }
  Builder& plugin(Plugin plugin);
  Builder& onPageLoad(PageLoadHook hook);
  Builder& invokeHandler(InvokeHandler handler);
  Builder& setup(SetupHook hook);

  // Builds the application from the context; throws std::runtime_error with the reason.
  std::unique_ptr<App> build(Context context);

  const StateMap& state() const { return *state_; }

 private:
  friend class App;
  std::shared_ptr<StateMap> state_;
  std::vector<Plugin> plugins_;
  std::vector<PageLoadHook> pageLoadHooks_;
  InvokeHandler invokeHandler_;
  SetupHook setup_;
};

class BodyReader;

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppConfig& config() const { return context_.config; }
  const PackageInfo& package() const { return context_.package; }
  const Authority& authority() const { return *authority_; }
  Authority& authority() { return *authority_; }
  // The file-system scope of the file-system plugin: the tables' global "fs" scope and what was
  // allowed since (dialogs, the restored scope, the application itself).
  FsScope& fsScope() const { return *fsScope_; }
  const AppFolders& folders() const { return folders_; }

  // Managed state; managing is allowed until the event loop runs (plugins manage in their setup).
  template <class T>
  std::shared_ptr<T> state() const {
    return state_->get<T>();
  }
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return state_->manage<T>(std::move(value));
  }

  // Windows by label. Main thread only.
  Window* window(std::string_view label);
  std::variant<Window*, std::string> createWindow(const WindowConfig& config, const WindowOptions& options = {});
  // The window's content box. Main thread only.
  std::variant<GtkWidget*, std::string> contentBox(std::string_view label);
  // The background colour of the window, then of its web view; none is the default of each. Main thread only.
  std::optional<std::string> setBackgroundColour(std::string_view label, std::optional<Rgba> colour);
  std::optional<Rgba> webviewBackgroundColour(std::string_view label);
  // Requests to a window's window manager; they take effect later, if at all. Main thread only.
  std::optional<std::string> minimize(std::string_view label);
  std::optional<std::string> unminimize(std::string_view label);
  std::optional<std::string> hide(std::string_view label);
  std::optional<std::string> show(std::string_view label);
  // Asks for the window to be raised and given the keyboard focus.
  std::optional<std::string> focus(std::string_view label);
  // Whether the window manager reports the window minimized. Main thread only.
  std::variant<bool, std::string> isMinimized(std::string_view label);

  // Sends a named event to the pages of every window. Any thread.
  void emit(std::string_view event, const Json& payload);
  // As above, the payload's members in the order they were made.
  void emit(std::string_view event, const OrderedJson& payload);
  // Sends a named event to the page of one window; the reason when there is no such window or the event
  // loop has ended. Any thread.
  std::optional<std::string> emitTo(std::string_view label, std::string_view event, const Json& payload);
  // As emit and emitTo, for events that others may send at any rate (a bus client, a peer): of one event,
  // while payloads are on their way to a page or running there, at most 4 newer ones wait, and then go
  // together, at most ten times a second. Past that the oldest waiting one is dropped, and before the next it delivers the page hears
  // the event kEventsDroppedEvent with {"event": name, "dropped": how many it missed in all}. Any thread.
  void emitPaced(std::string_view event, const Json& payload);
  std::optional<std::string> emitPacedTo(std::string_view label, std::string_view event, const Json& payload);
  // As emitPaced, the payload's page JSON made by `write` from values it shares, on the reply writer's
  // thread, so that a large payload costs the main loop nothing; the payloads keep the order of the calls.
  // Any thread.
  void emitPacedWritten(std::string_view event, std::function<std::string()> write);

  // Any thread.
  void spawn(Task task) { runtime_->spawn(std::move(task)); }
  void spawnBlocking(Task task) { runtime_->spawnBlocking(std::move(task)); }
  void runOnMain(Task task) { runOnMainThread(std::move(task)); }
  // As runOnMain, but refused once this application's event loop has ended: the refusal's text, and
  // tasks still waiting then are dropped unrun, so that nobody waits for them for ever. Any thread.
  std::optional<std::string> post(Task task);
  // Runs `job` on the main thread with the link's platform web view; the reason when it cannot be handed
  // over. A web view that is gone by the time the job would run skips the job. Any thread.
  std::optional<std::string> withWebview(std::shared_ptr<WebviewLink> webview,
                                         std::function<void(WebKitWebView* view)> job);

  // Runs the setup hook, then the event loop until the last window closes or exit() is called; then
  // reports RunEvent::Exit and returns the exit code. Main thread only.
  int run(RunEventHook onEvent);
  // Ends the event loop. Any thread.
  void exit(int code = 0);

  // Main thread only: hands one call to the access check and its handler, as the command path does.
  void dispatch(Invoke call, const Caller& caller);

 private:
  friend class Builder;
  struct Glue;
  void route(Invoke& call);
  void emitScript(std::string script);
  struct Paced;
  // A payload's page JSON as a string value for the page, made where it was offered.
  struct PacedPayload;
  std::optional<std::string> offerPaced(std::string label, std::string_view event, std::string payload);
  // The paced events' steps on the main thread.
  struct PacedRun;
  static void sendPaced(std::unique_ptr<PacedRun> run, std::vector<PacedPayload> payloads);
  static void pacedDone(std::unique_ptr<PacedRun> run);
  static void pacedRan(GObject* view, GAsyncResult* result, void* data);
  // The payloads waiting next (none ends the slot's turn), and the payload that tells the page what it
  // missed (empty when nothing new).
  std::vector<PacedPayload> takeWaitingPaced(const std::string& label, const std::string& event);
  std::string pacedNotice(const std::string& label, const std::string& event);
  App(Context context, Builder&& builder);

  Context context_;
  std::unique_ptr<Authority> authority_;
  std::shared_ptr<StateMap> state_;
  std::vector<Plugin> plugins_;
  std::vector<PageLoadHook> pageLoadHooks_;
  InvokeHandler invokeHandler_;
  SetupHook setup_;
  AppFolders folders_;
  std::optional<FileScope> fileScope_;
  std::unique_ptr<FsScope> fsScope_;
  std::unique_ptr<Runtime> runtime_;
  // The web context, made with the first web view.
  WebKitWebContext* webContext();
  WebKitWebContext* webContext_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  // The labels of windows_, readable from any thread.
  std::mutex labelsMutex_;
  std::set<std::string, std::less<>> labels_;  // guarded by labelsMutex_
  std::unique_ptr<Glue> glue_;
  // Reads the bodies of command calls off the main thread.
  std::unique_ptr<BodyReader> bodies_;
  int exitCode_ = 0;
  // Main-thread tasks hold a weak reference, so that a task queued late finds the application gone.
  std::shared_ptr<App*> alive_;
  struct MainGate;
  std::shared_ptr<MainGate> gate_;
  void closeGate();
  std::shared_ptr<Paced> paced_;
};

template <class T>
std::shared_ptr<T> Invoke::state(std::string_view field) const {
  auto value = app ? app->state<T>() : nullptr;
  if (!value) throw InvokeError(stateNotManagedMessage(command, field));
  return value;
}

}  // namespace tavrin::webview
