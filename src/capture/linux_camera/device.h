// The few system calls a camera needs, behind an interface so that tests can play the driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrin::shell::capture::linux_camera {

// Each call answers as its system call does: -1 (or MAP_FAILED) with errno set on failure.
class Device {
 public:
  virtual ~Device() = default;
  // Opened read-write and non-blocking.
  virtual int open(const std::string& path) = 0;
  virtual int close(int fd) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  // Waits for input; > 0 when an event was reported, 0 on time-out.
  virtual int poll(int fd, int timeout_ms) = 0;
  virtual void* mmap(size_t length, int fd, int64_t offset) = 0;
  virtual int munmap(void* address, size_t length) = 0;
  // The names of /dev's entries that begin with "video", in directory order; empty when /dev cannot be read.
  virtual std::vector<std::string> video_entries() = 0;
};

// libv4l2 over the real /dev. Process-wide, any thread.
Device& system_device();

}  // namespace tavrin::shell::capture::linux_camera
