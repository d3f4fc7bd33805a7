// The exports folder: made afresh at every launch, named export paths inside it, single exports removed
// on request; and the two player calls that go with exports: cancel marks and offscreen frames.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "player/framework.h"
#include "player/native.h"
#include "player/result.h"
#include "player/window.h"
#include "webview/App.h"

namespace tavrin::webview {
struct Invoke;
}

namespace tavrin::shell::player {

struct PlayerState;

namespace exports {

inline constexpr const char* kFolderName = "player-exports";
inline constexpr const char* kPluginName = "player-exports";
inline constexpr const char* kBadId = "an export id is 1 to 128 letters, digits, - and _";
inline constexpr const char* kBadExtension = "an export is one of mp4, png, wav";
inline constexpr const char* kNoFolder = "the app could not make its export folder";
inline constexpr const char* kFolderNotUtf8 = "the export folder's path is not UTF-8";
inline constexpr const char* kNamesNoExport = "the path names no export";
inline constexpr const char* kNotInside = "the path is not inside the export folder";
inline constexpr size_t kLongestId = 128;

// A folder path that is set at most once; later values are dropped. Readers take no lock.
class OnceFolder {
 public:
  OnceFolder() = default;
  OnceFolder(const OnceFolder&) = delete;
  OnceFolder& operator=(const OnceFolder&) = delete;
  ~OnceFolder() { delete value_.load(); }

  // False when a folder was set before; that one stays. Any thread.
  bool set(std::filesystem::path folder);
  // Null while unset. Any thread.
  const std::filesystem::path* get() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<const std::filesystem::path*> value_{nullptr};
};

// The application's cache folder joined with "player-exports"; none without a cache folder.
std::optional<std::filesystem::path> folder(const webview::AppFolders& folders);
std::optional<std::filesystem::path> folder(const webview::App& app);

// Removes whatever stands at the folder path (a link itself, never its target; a folder with its tree,
// never following links inside it), then makes the folder owner-only. A regular file stays, and its
// "Not a directory" error is the answer. Errors are the system's text.
Status prepare(const std::filesystem::path& folder);

// The folder joined with "<id>.<extension>". Nothing is looked up or made.
Result<std::filesystem::path> path_for(const std::filesystem::path& folder, std::string_view id,
                                       std::string_view extension);

// Unlinks the export that the path names, when the path is exactly the one `path_for` gives for its
// name; a file already gone counts as removed.
Status remove(const std::filesystem::path& folder, std::string_view path);

// The plugin whose set-up prepares the folder and hands it to `PlayerState`; after the player's own.
webview::Plugin plugin();

// The commands after their arguments were read.
Result<std::string> export_path(const PlayerState& state, std::string_view id, std::string_view extension);
Status export_remove(const PlayerState& state, std::string_view path);
Status export_cancel(PlayerState& state, std::string_view id);
// Checks for a running player here, renders on the blocking pool, and answers from there.
void render_offscreen(Framework& app, uint32_t width, uint32_t height, double time_ms, window::Then<Pixels> then);

}  // namespace exports

void player_export_path(webview::Invoke& call);
void player_export_remove(webview::Invoke& call);
void player_export_cancel(webview::Invoke& call);
void player_render_offscreen(webview::Invoke& call);

}  // namespace tavrin::shell::player
