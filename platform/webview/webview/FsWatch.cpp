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
constexpr int kWatchPollMs = 200;

std::string watchError(int error, std::string_view path) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + "): " + std::string(path);
}

std::string_view watchKindOf(uint32_t mask) {
  if (mask & (IN_CREATE | IN_MOVED_TO)) return "create";
  if (mask & IN_MOVED_FROM) return "rename";
  if (mask & (IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF)) return "remove";
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) return "modify";
  return "any";
}

}  // namespace

FsWatch::FsWatch(Send send, IsOpen isOpen, bool recursive, Reaches reaches)
    : send_(std::move(send)), isOpen_(std::move(isOpen)), recursive_(recursive), reaches_(std::move(reaches)) {
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

FsWatch::~FsWatch() {
  stop();
  if (thread_.joinable()) thread_.join();
  if (inotify_ >= 0) ::close(inotify_);
  if (wake_ >= 0) ::close(wake_);
}

std::optional<std::string> FsWatch::add(const std::string& path, bool followLink) {
  if (inotify_ < 0 || wake_ < 0) return watchError(errno, path);
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
  if (fd < 0) return watchError(errno, path);
  auto error = addOpen(fd, path);
  ::close(fd);
  return error;
}

void FsWatch::start() {
  thread_ = std::thread([this] { loop(); });
}

void FsWatch::stop() {
  uint64_t one = 1;
  if (wake_ >= 0) (void)::write(wake_, &one, sizeof one);
}

// The watch goes on the object the descriptor holds, reached through its /proc name, so no name is looked
// up again between the check and the watch.
std::optional<std::string> FsWatch::addOpen(int fd, const std::string& path) {
  const std::string held = "/proc/self/fd/" + std::to_string(fd);
  int wd = ::inotify_add_watch(inotify_, held.c_str(), kWatchEvents);
  if (wd < 0) return watchError(errno, path);
  {
    std::lock_guard lock(mutex_);
    paths_[wd] = path;
  }
  if (recursive_) addBelow(fd, path);
  return std::nullopt;
}

void FsWatch::addBelow(int folder, const std::string& path) {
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
  for (const auto& name : names) {
    const std::string sub = path + "/" + name;
    if (!reaches(sub)) continue;
    int fd = ::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    addOpen(fd, sub);
    ::close(fd);
  }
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
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & (IN_IGNORED | IN_Q_OVERFLOW)) continue;
      std::string path;
      {
        std::lock_guard lock(mutex_);
        auto found = paths_.find(event->wd);
        if (found == paths_.end()) continue;
        path = found->second;
      }
      if (event->len > 0 && event->name[0] != '\0') path += "/" + std::string(event->name);
      if (!reaches(path)) continue;
      if (recursive_ && (event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO))) add(path, false);
      send_(Json{{"type", std::string(watchKindOf(event->mask))}, {"paths", Json::array({path})}});
    }
  }
  finished_ = true;
}

}  // namespace tavrin::webview
