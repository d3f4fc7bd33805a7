/*
 * Starts, replaces and stops the one player that the page's commands share, and keeps the user's
 * preview setting. A start puts the page's channel into the shared state, creates the player under
 * the running lock, hands its event receiver to a dispatcher that forwards to that channel, starts
 * audio, and stores the player last. Commands then borrow a counted reference from the state.
 * Stopping takes that reference out under the lock and destroys the player after the lock is gone,
 * either on the blocking pool for a command or on the main thread as the application ends. The
 * saved setting and the one in force are separate fields.
 */
#include "player/player.h"

#include <gtk/gtk.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include "player/compositor/compositor.h"
#include "player/framework.h"
#include "player/live_audio.h"
#include "player/midi.h"
#include "player/publish.h"
#include "player/window.h"
#include "self_test/request.h"
#include "self_test/trace.h"

namespace tavrin::shell::player {

namespace {

using fallback::Reason;
using fallback::StartFailure;

constexpr const char* kNullAudioVariable = "TAVRIN_DESKTOP_PLAYER_NULL_AUDIO";
constexpr const char* kFailVariable = "TAVRIN_DESKTOP_PLAYER_FAIL";
constexpr const char* kTestAdapterVariable = "TAVRIN_DESKTOP_PLAYER_TEST_ADAPTER";
constexpr const char* kNotListed = "the audio output devices could not be listed: ";
constexpr const char* kNoDevice = "no audio output device was found, so the player plays to the null device";
constexpr const char* kAudioDidNotStart = "the audio device did not start: ";
constexpr const char* kWindowDidNotClose = "the performance window did not close as the player stopped: ";
constexpr const char* kMainThreadLate = "the main thread did not answer the window's request in time";
constexpr const char* kMainLoopEnded = "the main loop ended before the window's request ran";
// The longest a worker blocks in onMainAndWait. When it runs out the task may still run later, so
// the work must own what it uses and not refer to the caller's stack.
constexpr auto kMainThreadPatience = std::chrono::seconds(10);

// Runs the work on the main thread and waits for its answer; an answer that never comes is an error.
std::optional<std::string> onMainAndWait(webview::App& app, std::function<std::optional<std::string>()> work) {
  // A task the main loop drops unrun (the application is going) answers as it goes, so that the wait ends.
  struct Answer {
    std::promise<std::optional<std::string>> promise;
    // Keeps the destructor from setting the promise a second time, which would throw.
    bool given = false;
    void give(std::optional<std::string> value) {
      given = true;
      promise.set_value(std::move(value));
    }
    ~Answer() {
      if (!given) promise.set_value(std::string(kMainLoopEnded));
    }
  };
  auto answer = std::make_shared<Answer>();
  auto future = answer->promise.get_future();
  auto refused = app.post([answer, work = std::move(work)] {
    try {
      answer->give(work());
    } catch (const std::exception& e) {
      answer->give(std::string(e.what()));
    }
  });
  // The task now holds the only reference, so dropping it unrun destroys the Answer and fulfils
  // the future. With a reference still held here, that wait would last the full ten seconds.
  answer.reset();
  // A task that was refused is not waited for; the refusal text is the answer.
  if (refused) return refused;
  if (future.wait_for(kMainThreadPatience) != std::future_status::ready) return std::string(kMainThreadLate);
  return future.get();
}

// The last reference of a player, released on the blocking pool; the waiter learns when it is gone,
// also when the pool drops the task unrun.
struct Release {
  std::shared_ptr<Native> native;
  std::promise<void> gone;
  ~Release() {
    // The reference goes before the promise is set, so the waiter wakes after the player's
    // destruction, not during it.
    native.reset();
    gone.set_value();
  }
};

}  // namespace

// The variable counts only together with a self-test request; in an ordinary run it has no effect.
bool failure_forced(bool self_test_requested) { return self_test_requested && is_set(kFailVariable); }

// Only the exact text 1 counts as set: an unset variable, an empty one, 0 and true all give false.
bool is_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// The saved and the enabled preview start equal; set_setting later changes the saved one alone.
// Without a devices_changed callback there is no device watch, so every use of device_watch checks
// for null.
PlayerState::PlayerState(Init init)
    : entry(init.entry),
      settings_dir(std::move(init.settings_dir)),
      page_channel(std::make_shared<events::PageChannel>()),
      preview_saved(init.preview_saved),
      failure_forced(init.failure_forced),
      preview_enabled(init.preview_saved),
      device_watch(init.devices_changed ? std::make_unique<audio::DeviceWatch>(std::move(init.devices_changed))
                                        : nullptr) {}

void PlayerState::watch_devices() {
  if (device_watch) device_watch->start();
}

// Returns a copy of the reference, so a caller can use the player without the lock, and the player
// outlives a stop that happens in the meantime.
Result<std::shared_ptr<Native>> PlayerState::running() {
  auto guard = lock(running_mutex);
  if (!running_player) return Error{kNotRunning};
  return running_player;
}

// The view's size in whole pixels, each side held between 1 and the limit. With a limit of 4096, a
// view of 1280.7 by 0.4 gives 1280 by 1, and a side of 9000 gives 4096.
std::pair<uint32_t, uint32_t> PlayerState::view_size(uint32_t limit) {
  ViewState current;
  {
    auto guard = lock(view_mutex);
    current = view;
  }
  auto clamp = [limit](double side) {
    // NaN fails both comparisons and becomes the least size.
    if (!(side >= 1)) return uint32_t{1};
    // Compared before the cast, because converting a double that does not fit into uint32_t is
    // undefined.
    if (side >= limit) return limit;
    return static_cast<uint32_t>(side);
  };
  return {clamp(current.width), clamp(current.height)};
}

setting::SettingState PlayerState::setting() {
  auto guard = lock(preview_saved_mutex);
  return {preview_enabled, failure_forced, preview_saved};
}

// Creates the player with its event queue, and falls back to the null device when the list of
// output devices is empty. It calls itself at most once: the second call passes null_audio as true
// and returns before the devices are listed.
Result<Created> create_player(PlayerState& state, bool null_audio,
                              const std::optional<std::filesystem::path>& export_folder, uint32_t fence_mode,
                              EventQueue::WindowClosed window_closed) {
  auto [sender, receiver] = events::TextChannel::bounded(events::kQueueCapacity);
  // The close callback is copied here, not moved, because the fallback below passes it on to the
  // second player.
  auto queue = std::make_shared<EventQueue>(std::move(sender), window_closed, &compositor::on_frame_route);
  NativeOptions options;
  options.export_folder = export_folder;
  options.frame_fence_mode = fence_mode;
  options.use_test_adapter = is_set(kTestAdapterVariable);
  options.null_audio = null_audio;
  options.live_audio = true;
  auto native = Native::create(queue, options, *state.entry);
  if (!native) return Error{std::move(native).take_error()};
  Created created{std::move(receiver), std::move(*native), std::move(queue), null_audio};
  if (null_audio) return created;

  auto devices = created.native->audio_devices();
  // A failed listing does not prove that there is no device, so this player is kept and the page
  // gets a warning.
  if (!devices) {
    created.queue->push_diagnostic("warn", std::string(kNotListed) + devices.error());
    return created;
  }
  if (!devices->empty()) return created;

  // No output device: this player goes, and one that plays to the null device takes its place.
  { Created discarded = std::move(created); }
  auto again = create_player(state, true, export_folder, fence_mode, std::move(window_closed));
  if (!again) return again;
  again->queue->push_diagnostic("info", kNoDevice);
  return again;
}

// Chooses the fence mode for NativeOptions from what the compositor reports. Modifiers are tested
// first, so a compositor with modifiers and both descriptor kinds gives 1; both descriptors
// without modifiers give 2; just one of them gives 0. A missing context or an error in it fails
// the start.
std::variant<uint32_t, StartFailure> frame_fence() {
  compositor::Context context = compositor::context();
  if (!context) return StartFailure{kNotInWindow, Reason::Compositing};
  if (auto* error = std::get_if<std::string>(&*context)) return StartFailure{*error, Reason::Compositing};
  const auto& caps = std::get<compositor::Caps>(*context);
  if (!caps.modifiers.empty()) return uint32_t{1};
  if (caps.memory_fd && caps.semaphore_fd) return uint32_t{2};
  return uint32_t{0};
}

// Empty means success, also when a player already runs. A failure before the player is stored lets
// the new one go with its local variable, so the next start begins afresh.
std::optional<StartFailure> start(webview::App* app, PlayerState& state, webview::Channel on_event) {
  if (!state.setting().is_enabled) return StartFailure{kPreviewOff, Reason::Start};
  {
    // The channel released here may be the last reference to it; nothing else happens under the lock.
    std::optional<webview::Channel> earlier;
    // Declared after the earlier channel and so destroyed before it: the lock is released first,
    // then the old channel. The exchange comes before the check for a running player, so a second
    // start sends that player's events to the new page.
    auto guard = lock(state.page_channel->mutex);
    earlier = std::exchange(state.page_channel->channel, std::move(on_event));
  }

  // Held through the whole creation, so of two simultaneous starts the second waits and then finds
  // the player of the first.
  auto running = lock(state.running_mutex);
  if (state.running_player) return std::nullopt;
  if (auto failure = fallback::check_libraries(state.failure_forced, *state.entry)) return failure;
  auto fence = frame_fence();
  if (auto* failure = std::get_if<StartFailure>(&fence)) return *failure;

  self_test::trace("player_start: creating the player");
  const bool null_audio = is_set(kNullAudioVariable);
  EventQueue::WindowClosed closer;
  if (app != nullptr) closer = window::closer(*Framework::of(*app));
  std::optional<std::filesystem::path> export_folder;
  if (const auto* folder = state.exports.get()) export_folder = *folder;
  auto created = create_player(state, null_audio, export_folder, std::get<uint32_t>(fence), std::move(closer));
  if (!created) return StartFailure{created.error(), Reason::Start};
  self_test::trace("player_start: created the player");

  // The dispatcher's observer gets a weak reference, which does not keep the state alive. Without
  // an application it comes from the state itself, and is empty if no shared_ptr owns that state;
  // MIDI forwarding is then skipped.
  std::weak_ptr<PlayerState> weakState = state.weak_from_this();
  std::shared_ptr<::tavrin::shell::midi::Midi> midiService;
  if (app != nullptr) {
    weakState = app->state<PlayerState>();
    midiService = app->state<::tavrin::shell::midi::Midi>();
  }
  // Moves the receiver out of the record; its player and queue are still used below.
  auto dispatcher = events::spawn_dispatcher(std::move(created->events), state.page_channel,
                                             events::Observer{app, weakState, midiService});
  if (!dispatcher) return StartFailure{dispatcher.error(), Reason::Start};

  std::optional<std::string> device;
  {
    auto audio = lock(state.audio_mutex);
    state.audio.is_null = created->null_device;
    // Copied under the audio lock, which is released before the device starts. A null-device
    // player leaves the choice empty.
    if (!created->null_device) device = state.audio.device_id.copy();
  }
  self_test::trace("player_start: starting the audio device");
  // A device that does not start is a warning, not a failed start: the player goes on without it.
  if (auto started = created->native->start_audio(device); !started) {
    created->queue->push_diagnostic("warn", std::string(kAudioDidNotStart) + started.error());
  }

  live_audio::install(app, state, created->native);

  state.running_player = created->native;
  // Unlocked as soon as the player is stored, so that code reached from the steps below can take
  // the same mutex, as running() does.
  running.unlock();

  publish::reattach_every(&state);

  self_test::trace("player_start: forwarding MIDI");
  // A failure here is reported to the page but does not undo the start; the player stays stored.
  std::optional<StartFailure> forwarding;
  if (auto shared = weakState.lock()) {
    if (auto started = midi::start_forwarding(shared, midiService); !started) {
      forwarding = StartFailure{started.error(), Reason::Start};
    }
  }
  self_test::trace("player_start: started");
  return forwarding;
}

// Empties the state and returns the player, null if none ran, so that the caller decides on which
// thread it is destroyed. A failed window close is logged and does not hold up the stop.
std::shared_ptr<Native> stop(PlayerState& state, const std::optional<std::string>& window_result) {
  if (window_result) std::fprintf(stderr, "%s%s\n", kWindowDidNotClose, window_result->c_str());
  std::shared_ptr<Native> taken;
  {
    auto guard = lock(state.running_mutex);
    // The move leaves a null pointer behind, so running() answers with kNotRunning from here on.
    taken = std::move(state.running_player);
  }
  state.midi.set_forward(std::nullopt);
  {
    std::optional<webview::Channel> released;
    auto guard = lock(state.page_channel->mutex);
    released = std::exchange(state.page_channel->channel, std::nullopt);
  }
  {
    auto guard = lock(state.view_mutex);
    state.view = ViewState{};
  }
  return taken;
}

// The state keeps a pointer to the entry table, so the table must outlive the application.
webview::Builder register_with(webview::Builder builder, const ffi::EntryPoints& entry) {
  const ffi::EntryPoints* table = &entry;
  // The configuration folder is known once the application's identifier is: at its set-up.
  builder.plugin({"player", [table](webview::App& app, const webview::Json&) {
                    std::optional<std::filesystem::path> folder;
                    // An empty path becomes no folder at all, which set_setting later answers with
                    // an error.
                    if (!app.folders().config.empty()) folder = app.folders().config;
                    PlayerState::Init init;
                    init.entry = table;
                    init.settings_dir = folder;
                    init.preview_saved = setting::read_saved(folder);
                    init.failure_forced = failure_forced(self_test::request().has_value());
                    // Refers to the application itself, so the watch has to stop before the
                    // application goes; shut_down does that.
                    init.devices_changed = [&app] { app.emit(audio::kDevicesChanged, webview::Json(nullptr)); };
                    app.manage(std::make_shared<PlayerState>(std::move(init)));
                  },
                  nullptr});
  builder.plugin(exports::plugin());
  return builder;
}

// Answers from the enabled value, not the saved one, so changing the setting does not move the
// previews while the application runs.
bool owns_previews(webview::App& app) {
  auto state = app.state<PlayerState>();
  if (!state) return false;
  auto guard = lock(state->preview_saved_mutex);
  return state->preview_enabled;
}

void focus_webview() {
  if (GtkWidget* webview = compositor::webview_widget()) gtk_widget_grab_focus(webview);
}

// The sources of further work stop first: the compositor, the device watch, then MIDI forwarding.
// The player is taken under the lock but destroyed outside it.
void shut_down(webview::App& app) {
  auto state = app.state<PlayerState>();
  if (!state) return;
  compositor::shut_down();
  if (state->device_watch) state->device_watch->stop();
  state->midi.set_forward(std::nullopt);
  std::shared_ptr<Native> taken;
  {
    auto guard = lock(state->running_mutex);
    taken = std::move(state->running_player);
  }
  // Released here, on the main thread: the last reference stops the audio and destroys the player.
  taken.reset();
}

void player_start(webview::Invoke& call) {
  auto state = call.state<PlayerState>("state");
  auto failure = start(call.app, *state, call.channel("onEvent"));
  if (failure) return void(call.reply.errorRecord(failure->to_json()));
  call.reply.ok();
}

// Must run on a worker, since it waits for work done on the main thread. The window closes while
// the player is still in the state; only then does stop take the player out.
void player_stop(webview::Invoke& call) {
  auto state = call.state<PlayerState>("state");
  webview::App* app = call.app;
  // This worker waits for the close, as it waits for the release below.
  std::promise<Status> closing;
  auto closed = closing.get_future();
  window::close_on_main(*Framework::of(*app), [&closing](Status status) { closing.set_value(std::move(status)); });
  Status windowClosed = closed.get();
  std::shared_ptr<Native> taken =
      stop(*state, windowClosed ? std::nullopt : std::optional<std::string>(windowClosed.error()));
  compositor::next_generation();
  app->runOnMain([] { compositor::reset(); });
  const std::string label = call.webview ? call.webview->label : std::string();
  // The label is captured by value because the task can outlive this call when the wait times out.
  if (auto error = onMainAndWait(*app, [app, label] { return app->setBackgroundColour(label, std::nullopt); })) {
    // The state is already empty by now, so the player is let go on this worker before the page
    // gets the error.
    taken.reset();
    return void(call.reply.error(*error));
  }
  auto release = std::make_shared<Release>();
  release->native = std::move(taken);
  // Taken before the task receives the Release, which may be destroyed at any moment after that.
  auto gone = release->gone.get_future();
  // The task holds the only reference, so the player goes on the pool (or wherever the pool drops it).
  app->spawnBlocking([release = std::move(release)]() mutable { release.reset(); });
  gone.wait();
  call.reply.ok();
}

// The local reference keeps the player alive until the post returns, even if a stop runs
// meanwhile.
void player_post(webview::Invoke& call) {
  auto state = call.state<PlayerState>("state");
  auto message = call.arg<std::string>("message");
  auto native = state->running();
  if (!native) return void(call.reply.error(native.error()));
  auto posted = (*native)->post(message);
  if (!posted) return void(call.reply.error(posted.error()));
  call.reply.ok();
}

void player_setting_get(webview::Invoke& call) {
  auto state = call.state<PlayerState>("state");
  call.reply.ok(state->setting().to_json());
}

// Writes the file first and changes the field only on success. The write lock spans both, so two
// concurrent calls cannot leave the file and the field with different values; the field's own lock
// is taken after the disk work, so readers do not wait for it.
Status set_setting(PlayerState& state, bool enabled) {
  if (!state.settings_dir) return Error{setting::kNoConfigurationFolder};
  auto writing = lock(state.setting_write_mutex);
  auto written = setting::write_saved(*state.settings_dir, enabled);
  if (!written) return written;
  auto guard = lock(state.preview_saved_mutex);
  state.preview_saved = enabled;
  return done();
}

void player_setting_set(webview::Invoke& call) {
  auto state = call.state<PlayerState>("state");
  auto stored = set_setting(*state, call.arg<bool>("enabled"));
  if (!stored) return void(call.reply.error(stored.error()));
  call.reply.ok();
}

}  // namespace tavrin::shell::player
