/*
 * Reaches camera nodes by passing calls to libv4l2, with plain `poll` and a listing of `/dev`
 * beside it. The one shared object keeps no state of its own, so descriptors and mappings are the
 * caller's to close and unmap.
 */
#include "capture/linux_camera/device.h"

#include <dirent.h>
#include <fcntl.h>
#include <libv4l2.h>
#include <poll.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

namespace tavrin::shell::capture::linux_camera {
namespace {

class V4l2Device final : public Device {
 public:
  int open(const std::string& path) override { return v4l2_open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); }
  int close(int fd) override { return v4l2_close(fd); }
  int ioctl(int fd, unsigned long request, void* arg) override {
    int result;
    // A signal may interrupt the call before it finishes; callers see only the other errors.
    do result = v4l2_ioctl(fd, request, arg);
    while (result == -1 && errno == EINTR);
    return result;
  }
  int poll(int fd, int timeout_ms) override {
    pollfd entry{fd, POLLIN, 0};
    // Not retried after a signal, which gives -1; errors and hang-ups also count as events.
    return ::poll(&entry, 1, timeout_ms);
  }
  void* mmap(size_t length, int fd, int64_t offset) override {
    return v4l2_mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
  }
  int munmap(void* address, size_t length) override { return v4l2_munmap(address, length); }
  std::vector<std::string> video_entries() override {
    std::vector<std::string> names;
    DIR* dir = ::opendir("/dev");
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
      // Matches the prefix alone, so `video` without a number passes too.
      if (std::strncmp(entry->d_name, "video", 5) == 0) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
  }
};

}  // namespace

Device& system_device() {
  static V4l2Device device;
  return device;
}

}  // namespace tavrin::shell::capture::linux_camera
