/*
 * Turns inotify events into change messages and keeps the name of each watched folder current
 * while folders move. Paths are added first, with their subfolders when recursive; start then runs
 * the loop on its own thread, which builds each event's full path from paths_, asks reaches and
 * calls send_. Folder moves take a side path: moving_ pairs the two halves by cookie, then follow
 * renames a subtree or stopBelow drops it. The mutex is released before send_ or reaches runs, so
 * neither callback is entered with it held.
 */
#include "webview/FsWatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace tavrin::webview {

namespace {

constexpr uint32_t kWatchEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB;
// The longest an idle loop waits before it asks isOpen_ again.
constexpr int kWatchPollMs = 200;

std::string watchError(int error, std::string_view path) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + "): " + std::string(path);
}

// Where the object the descriptor holds is now; nothing once it was removed.
std::optional<std::string> watchPlaceOf(int fd) {
  // The kernel keeps this link pointing at the object's current path, so it follows renames, and
  // it appends " (deleted)" once the object is gone.
  const std::string held = "/proc/self/fd/" + std::to_string(fd);
  std::string place(4096, '\0');
  const ssize_t length = ::readlink(held.c_str(), place.data(), place.size());
  // A result that fills the whole buffer may have been cut short, so it counts as unknown.
  if (length <= 0 || static_cast<size_t>(length) >= place.size()) return std::nullopt;
  place.resize(static_cast<size_t>(length));
  if (place.front() != '/' || place.ends_with(" (deleted)")) return std::nullopt;
  return place;
}

// "/a/b" holds "/a/b" and "/a/b/c" but not "/a/bc", because the character after the prefix must be
// a separator.
bool watchIsBelow(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// A file moved from x to y inside the tree gives two messages: "rename" for x and "create" for y.
std::string_view watchKindOf(uint32_t mask) {
  if (mask & (IN_CREATE | IN_MOVED_TO)) return "create";
  if (mask & IN_MOVED_FROM) return "rename";
  if (mask & (IN_DELETE | IN_DELETE_SELF)) return "remove";
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) return "modify";
  return "any";
}

}  // namespace

FsWatch::FsWatch(Send send, IsOpen isOpen, bool recursive, Reaches reaches)
    : send_(std::move(send)), isOpen_(std::move(isOpen)), recursive_(recursive), reaches_(std::move(reaches)) {
  // If either call fails, its descriptor stays negative and add refuses every path.
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

// The thread must be joined before the descriptors are closed, since the loop polls and reads them
// until it ends.
FsWatch::~FsWatch() {
  stop();
  if (thread_.joinable()) thread_.join();
  if (inotify_ >= 0) ::close(inotify_);
  if (wake_ >= 0) ::close(wake_);
  for (const auto& [wd, fd] : tops_) ::close(fd);
}

// If the new folder has already gone or been replaced by a link, the open fails and the folder is
// passed over without a message.
void FsWatch::addInside(const std::string& path) {
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) addOpen(fd, path, false);
}

std::optional<std::string> FsWatch::add(const std::string& path, bool followLink) {
  if (inotify_ < 0 || wake_ < 0) return watchError(errno, path);
  // Without followLink, a link as the last name is opened as the link itself, not its target.
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
  if (fd < 0) return watchError(errno, path);
  return addOpen(fd, path, true);
}

void FsWatch::start() {
  thread_ = std::thread([this] { loop(); });
}

// Only wakes the loop and does not wait for it. The counter is not read back, so the descriptor
// stays readable and a stop that comes before the loop's first poll still counts.
void FsWatch::stop() {
  uint64_t one = 1;
  if (wake_ >= 0) (void)::write(wake_, &one, sizeof one);
}

// The watch goes on the object the descriptor holds, reached through its /proc name, so no name is looked
// up again between the check and the watch. A top path keeps its descriptor, which tells where the object
// went when it moves; the descriptor is taken in every case.
std::optional<std::string> FsWatch::addOpen(int fd, const std::string& path, bool top) {
  const std::string held = "/proc/self/fd/" + std::to_string(fd);
  int wd = ::inotify_add_watch(inotify_, held.c_str(), kWatchEvents);
  if (wd < 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return watchError(error, path);
  }
  bool kept = false;
  {
    std::lock_guard lock(mutex_);
    paths_[wd] = path;
    // inotify returns the same wd for an object it already watches. The emplace then fails, the
    // first descriptor stays, and the new one is closed below.
    if (top) kept = tops_.emplace(wd, fd).second;
  }
  // The watch is already set when the listing starts, so a subfolder created meanwhile is found by
  // the listing, by an event or by both. The descriptor must stay open until here, as addBelow
  // opens names relative to it.
  if (recursive_) addBelow(fd, path);
  if (!kept) ::close(fd);
  return std::nullopt;
}

void FsWatch::addBelow(int folder, const std::string& path) {
  // An O_PATH descriptor cannot be read, so the folder is opened again through it. On success
  // fdopendir owns the new descriptor and closedir closes it.
  int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // Links are not followed: a watch stays inside the folder that was allowed.
    if (::fstatat(listed, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
      names.emplace_back(name);
    }
  }
  ::closedir(dir);
  // Names are gathered first so that the listing is closed before the descent, which recurses
  // through addOpen.
  for (const auto& name : names) {
    const std::string sub = path + "/" + name;
    if (!reaches(sub)) continue;
    // Opened relative to the held folder and without following links, so a name swapped for a link
    // after the listing is skipped.
    int fd = ::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    addOpen(fd, sub, false);
  }
}

// Leaves no entry when the folder itself is not watched; movedTo then returns false and the loop
// treats the arrival as a new folder.
void FsWatch::movedFrom(uint32_t cookie, const std::string& path) {
  std::lock_guard lock(mutex_);
  for (const auto& [wd, watched] : paths_) {
    if (watched == path) moving_[cookie] = wd;
  }
}

// Whether the folder that arrived is one the watch had elsewhere in its tree; it follows when it may be seen.
bool FsWatch::movedTo(uint32_t cookie, const std::string& path) {
  auto found = moving_.find(cookie);
  if (found == moving_.end()) return false;
  const int wd = found->second;
  // With the entry gone, the folder's own IN_MOVE_SELF, which comes later, finds nothing left to
  // settle.
  moving_.erase(found);
  std::string from;
  {
    std::lock_guard lock(mutex_);
    auto watched = paths_.find(wd);
    if (watched == paths_.end()) return false;
    from = watched->second;
  }
  if (reaches(path)) {
    follow(from, path);
  } else {
    stopBelow(from);
  }
  return true;
}

void FsWatch::movedSelf(int wd) {
  std::string from;
  std::optional<std::string> place;
  // Stays true for a folder below a top path with no pending entry, whose move was settled on
  // arrival. A pending entry means it left without arriving; a top path is always looked up by its
  // descriptor.
  bool followed = true;
  {
    std::lock_guard lock(mutex_);
    auto watched = paths_.find(wd);
    if (watched == paths_.end()) return;
    from = watched->second;
    // A folder whose arrival the watch saw has followed already; one that left without arriving went where
    // the watch does not look.
    for (auto it = moving_.begin(); it != moving_.end();) {
      if (it->second == wd) {
        followed = false;
        it = moving_.erase(it);
      } else {
        ++it;
      }
    }
    auto top = tops_.find(wd);
    if (top != tops_.end()) {
      followed = false;
      place = watchPlaceOf(top->second);
    }
  }
  // An empty place never equals a name, so an unknown destination goes on to stopBelow.
  if (followed || place == from) return;
  if (place && reaches(*place)) {
    follow(from, *place);
  } else {
    stopBelow(from);
  }
}

void FsWatch::follow(const std::string& from, const std::string& to) {
  {
    std::lock_guard lock(mutex_);
    for (auto& [wd, path] : paths_) {
      // With from "/a/b" and to "/c", "/a/b/x" becomes "/c/x".
      if (watchIsBelow(path, from)) path = to + path.substr(from.size());
    }
  }
  send_(Json{{"type", "rename"}, {"paths", Json::array({from, to})}, {"watch", "moved"}});
}

void FsWatch::stopBelow(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    // Each removed watch also queues an IN_IGNORED event; by then the entries are gone and the
    // loop's erase does nothing.
    for (auto it = paths_.begin(); it != paths_.end();) {
      if (!watchIsBelow(it->second, path)) {
        ++it;
        continue;
      }
      ::inotify_rm_watch(inotify_, it->first);
      if (auto top = tops_.find(it->first); top != tops_.end()) {
        ::close(top->second);
        tops_.erase(top);
      }
      it = paths_.erase(it);
    }
  }
  send_(Json{{"type", "remove"}, {"paths", Json::array({path})}, {"watch", "stopped"}});
}

void FsWatch::loop() {
  alignas(inotify_event) char buffer[16 * 1024];
  while (isOpen_()) {
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int ready = ::poll(fds, 2, kWatchPollMs);
    if (ready < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) break;
    if (!(fds[0].revents & POLLIN)) continue;
    ssize_t n = ::read(inotify_, buffer, sizeof buffer);
    for (ssize_t at = 0; n > 0 && at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Advanced before any continue, so a skipped event cannot be read twice. A 16-byte header
      // with a padded name of 16 bytes moves on by 32.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) continue;
      // The kernel has dropped this watch, for instance because its object was deleted, so its
      // name and any kept descriptor go too.
      if (event->mask & IN_IGNORED) {
        std::lock_guard lock(mutex_);
        paths_.erase(event->wd);
        if (auto top = tops_.find(event->wd); top != tops_.end()) {
          ::close(top->second);
          tops_.erase(top);
        }
        continue;
      }
      if (event->mask & IN_MOVE_SELF) {
        movedSelf(event->wd);
        continue;
      }
      std::string path;
      {
        std::lock_guard lock(mutex_);
        auto found = paths_.find(event->wd);
        // Events still queued for a watch that stopBelow removed end here.
        if (found == paths_.end()) continue;
        path = found->second;
      }
      // An event about the watched object itself has no name, so the path stays as it is.
      if (event->len > 0 && event->name[0] != '\0') path += "/" + std::string(event->name);
      const bool folder = (event->mask & IN_ISDIR) != 0;
      if (folder && (event->mask & IN_MOVED_FROM)) movedFrom(event->cookie, path);
      // Renaming a watched "/a/x" to "/a/y" sends "rename" for the old name, then the "moved"
      // message, then "create" for the new one. A followed folder keeps its watches, so addInside
      // is not needed.
      const bool followed = folder && (event->mask & IN_MOVED_TO) && movedTo(event->cookie, path);
      if (!reaches(path)) continue;
      if (recursive_ && folder && !followed && (event->mask & (IN_CREATE | IN_MOVED_TO))) addInside(path);
      send_(Json{{"type", std::string(watchKindOf(event->mask))}, {"paths", Json::array({path})}});
    }
    // Checked after each batch of events: with no watched path left, the thread ends.
    std::lock_guard lock(mutex_);
    if (paths_.empty()) break;
  }
  finished_ = true;
}

}  // namespace tavrin::webview
