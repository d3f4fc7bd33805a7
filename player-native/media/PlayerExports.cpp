/*
 * Decides where exports may be written and remembers which export ids were cancelled. The
 * constructor normalises the folder once; resolve then checks a requested path for its name, its
 * parent folder and a link, in that order, and rebuilds it on that folder. Cancelled ids sit in a
 * set under the mutex, while the folder is const and read without a lock.
 */
#include "media/PlayerExports.h"

#include <system_error>

namespace tavrin::player {
namespace {

constexpr const char* kNoFolder = "the host named no export folder";
constexpr const char* kNotAbsolute = "an export path is absolute";
constexpr const char* kBadName = "an export file is named with letters, digits, - and _, then ";
constexpr const char* kNotInside = "an export path is directly inside the export folder";
constexpr const char* kIsLink = "an export path is not a link";
constexpr size_t kMaxStem = 128;

bool nameAllowed(std::string_view name, std::string_view suffix) {
  if (name.size() <= suffix.size() || name.size() - suffix.size() > kMaxStem) return false;
  if (name.substr(name.size() - suffix.size()) != suffix) return false;
  for (char c : name.substr(0, name.size() - suffix.size())) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path pathFromUtf8(std::string_view bytes) { return std::filesystem::path(std::string(bytes)); }
std::string pathToUtf8(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path normalFolder(const std::filesystem::path& path) {
  std::error_code error;
  auto canonical = std::filesystem::weakly_canonical(path, error);
  // When links cannot be resolved, the path as given is folded instead, so callers still get
  // something to compare.
  auto normal = (error ? path : canonical).lexically_normal();
  // "/a/b/" and "/a/b" name one folder.
  if (normal.filename().empty() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// /a/clip.mp4 becomes /a/.partial-clip.mp4. The dot in front keeps resolve from accepting such a
// name as an export.
std::filesystem::path partialOf(const std::filesystem::path& path) {
  return path.parent_path() / (".partial-" + pathToUtf8(path.filename()));
}

PlayerExports::PlayerExports(std::string_view folder)
    : folder_(folder.empty() ? std::filesystem::path() : normalFolder(pathFromUtf8(folder))) {}

void PlayerExports::cancel(std::string_view id) {
  std::lock_guard lock(mutex_);
  // Ids stay for the life of the object; cancelling one twice changes nothing.
  cancelled_.emplace(id);
}

bool PlayerExports::isCancelled(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return cancelled_.find(id) != cancelled_.end();
}

std::optional<std::filesystem::path> PlayerExports::resolve(std::string_view text, std::string_view extension,
                                                            std::string& refusal) const {
  if (folder_.empty()) {
    refusal = kNoFolder;
    return std::nullopt;
  }
  const auto path = pathFromUtf8(text);
  if (!path.has_root_directory()) {
    refusal = kNotAbsolute;
    return std::nullopt;
  }
  const std::string suffix = "." + std::string(extension);
  if (!nameAllowed(pathToUtf8(path.filename()), suffix)) {
    refusal = kBadName + suffix;
    return std::nullopt;
  }
  // Both sides went through normalFolder, so another spelling of the folder still matches, but a
  // subfolder does not.
  if (normalFolder(path.parent_path()) != folder_) {
    refusal = kNotInside;
    return std::nullopt;
  }
  std::error_code error;
  // symlink_status looks at the link itself, so a link whose target is missing is refused too.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, error)) && !error) {
    refusal = kIsLink;
    return std::nullopt;
  }
  return folder_ / path.filename();
}

}  // namespace tavrin::player
