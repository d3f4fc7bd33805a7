// The player host's spine: `PlayerState`, the start and stop of the player, and the shut-down at exit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "player/audio.h"
#include "player/audio/device_watch.h"
#include "player/events.h"
#include "player/exports.h"
#include "player/fallback.h"
#include "player/ffi.h"
#include "player/midi.h"
#include "player/native.h"
#include "player/result.h"
#include "player/setting.h"
#include "player/view.h"
#include "webview/App.h"

namespace tavrin::shell::player {

inline constexpr const char* kNotRunning = "the player is not running";
inline constexpr const char* kPreviewOff = "the native preview is off";
inline constexpr const char* kNotInWindow = "the preview's GL area is not in the window";

// Every lock of `PlayerState` is taken through here. A holder that ended abnormally leaves the mutex
// usable: C++ mutexes carry no poison.
inline std::unique_lock<std::mutex> lock(std::mutex& mutex) { return std::unique_lock(mutex); }

// True when the variable exists and holds exactly "1".
bool is_set(const char* name);

// Whether every start fails with reason "library": only in a self-test, and only when asked.
bool failure_forced(bool self_test_requested);

struct PlayerState : std::enable_shared_from_this<PlayerState> {
  struct Init {
    const ffi::EntryPoints* entry = nullptr;
    std::optional<std::filesystem::path> settings_dir;
    bool preview_saved = true;
    bool failure_forced = false;
    // Told when the machine's audio devices change; none follows no devices.
    std::function<void()> devices_changed{};
  };
  explicit PlayerState(Init init);

  // The player's C interface; fixed at registration.
  const ffi::EntryPoints* const entry;
  const std::optional<std::filesystem::path> settings_dir;
  PlayerMidi midi;
  const std::shared_ptr<events::PageChannel> page_channel;
  std::mutex audio_mutex;
  AudioState audio;  // guarded by audio_mutex; taken after running_mutex, never before
  std::mutex running_mutex;
  std::shared_ptr<Native> running_player;  // guarded by running_mutex
  std::mutex preview_saved_mutex;
  bool preview_saved;  // guarded by preview_saved_mutex
  std::mutex view_mutex;
  ViewState view;  // guarded by view_mutex
  const bool failure_forced;
  const bool preview_enabled;
  // The prepared exports folder; set once, at start-up, before any command runs.
  exports::OnceFolder exports;
  // Serialises `player_setting_set`, so that the file and `preview_saved` end with the same value.
  std::mutex setting_write_mutex;
  // Started by the first device listing; none without an application to tell.
  const std::unique_ptr<audio::DeviceWatch> device_watch;

  // A new reference to the running player, or "the player is not running". Waits while a start runs.
  Result<std::shared_ptr<Native>> running();
  // Device lists follow devices from the first listing on.
  void watch_devices();
  // The view's width and height, each clamped to 1..limit and truncated.
  std::pair<uint32_t, uint32_t> view_size(uint32_t limit);
  setting::SettingState setting();
  // Makes the exports folder afresh and, when that works, keeps it as `exports`; a failure leaves it unset.
  void prepare_exports(const std::filesystem::path& folder);
};

// What `create_player` made: the new player, its queue, and the receiving end for the dispatcher.
struct Created {
  events::Receiver events;
  std::shared_ptr<Native> native;
  std::shared_ptr<EventQueue> queue;
  bool null_device = false;
};

// `window_closed` is the performance window's closer (none without an application).
Result<Created> create_player(PlayerState& state, bool null_audio,
                              const std::optional<std::filesystem::path>& export_folder, uint32_t fence_mode,
                              EventQueue::WindowClosed window_closed = nullptr);

// The frame-fence mode for the next player, from what the preview compositor recorded.
std::variant<uint32_t, fallback::StartFailure> frame_fence();

// `player_start` after its arguments were read; nothing on success.
std::optional<fallback::StartFailure> start(webview::App* app, PlayerState& state, webview::Channel on_event);

// The per-run tear-down of `player_stop`: answers the player it took out.
std::shared_ptr<Native> stop(PlayerState& state, const std::optional<std::string>& window_result);

// `player_setting_set` after its argument was read; overlapping calls take turns.
Status set_setting(PlayerState& state, bool enabled);

// Registration with the player library linked into the shell, or with another entry-point table.
webview::Builder register_(webview::Builder builder);
webview::Builder register_with(webview::Builder builder, const ffi::EntryPoints& entry);

bool owns_previews(webview::App& app);
void focus_webview();
void shut_down(webview::App& app);

// Commands.
void player_start(webview::Invoke& call);
void player_stop(webview::Invoke& call);
void player_post(webview::Invoke& call);
void player_setting_get(webview::Invoke& call);
void player_setting_set(webview::Invoke& call);

}  // namespace tavrin::shell::player
