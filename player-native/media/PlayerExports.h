#pragma once
// The one folder the player may write exports into, which paths an export may take there, and the ids of
// exports the host has cancelled. Made once per player; it outlives restarts of the runtime.

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tavrin::player {

class PlayerExports {
 public:
  // An empty text turns exports off.
  explicit PlayerExports(std::string_view folder);

  // Any thread.
  bool enabled() const { return !folder_.empty(); }
  const std::filesystem::path& folder() const { return folder_; }
  // Host threads.
  void cancel(std::string_view id);
  // JS thread.
  bool isCancelled(std::string_view id) const;
  // JS thread: the path inside the folder, or none with the reason in refusal.
  std::optional<std::filesystem::path> resolve(std::string_view text, std::string_view extension,
                                               std::string& refusal) const;

 private:
  const std::filesystem::path folder_;
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> cancelled_;
};

// Symbolic links resolved as far as the path exists, then dot elements folded.
std::filesystem::path normalFolder(const std::filesystem::path& path);
// The name an export is written under until it is complete.
std::filesystem::path partialOf(const std::filesystem::path& path);
std::filesystem::path pathFromUtf8(std::string_view bytes);
std::string pathToUtf8(const std::filesystem::path& path);

}  // namespace tavrin::player
