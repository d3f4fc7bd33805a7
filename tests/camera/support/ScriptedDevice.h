// A V4L2 driver played from a script: nodes with their capabilities and formats, the size it answers,
// 4 buffers whose hand-overs it checks, and what each poll reports.
#pragma once

#include <linux/videodev2.h>
#include <sys/mman.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture/linux_camera/device.h"

namespace tavrin::shell::capture::linux_camera::testing {

struct ScriptedNode {
  std::string card = "Scripted Camera";
  uint32_t device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  int open_error = 0;
  bool caps_fail = false;
  std::vector<uint32_t> formats = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG};
  int enum_error = 0;                     // errno for the first enumeration, 0: none
  std::optional<uint32_t> answer_format;  // the code the driver answers with, default: the one asked
  std::optional<std::pair<uint32_t, uint32_t>> answer_size;
  int reqbufs_error = 0;
};

// What one poll reports. Ready with a frame: the next dequeued buffer carries those bytes.
struct PollStep {
  enum Kind { Ready, TimedOut, Gone } kind = Ready;
  std::vector<uint8_t> frame;
  // Runs as the poll answers, on the capture thread (it must not call the device).
  std::function<void()> as_answered;
};

class ScriptedDevice final : public Device {
 public:
  static constexpr size_t kBufferLength = 1 << 20;

  std::vector<std::string> entries;
  std::map<std::string, ScriptedNode> nodes;

  ScriptedDevice() = default;
  // One camera at /dev/video0.
  explicit ScriptedDevice(ScriptedNode camera) : entries{"video0"} { nodes["/dev/video0"] = std::move(camera); }

  void script(std::vector<PollStep> steps) {
    std::lock_guard lock(mutex_);
    for (auto& step : steps) steps_.push_back(std::move(step));
  }

  // Waits (generously) until every scripted poll was answered.
  bool wait_exhausted() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return steps_.empty() && polls_ > 0; });
  }

  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  int open_descriptors() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(open_.size());
  }
  std::optional<uint32_t> format_set() {
    std::lock_guard lock(mutex_);
    return format_set_;
  }
  std::optional<uint32_t> rate_set() {
    std::lock_guard lock(mutex_);
    return rate_set_;
  }
  int mapped() {
    std::lock_guard lock(mutex_);
    return mapped_;
  }
  // Buffers with the driver at each poll that ran after a read handed one back.
  std::vector<size_t> queued_at_reads() {
    std::lock_guard lock(mutex_);
    return queued_at_reads_;
  }
  // Every time-out the polls asked for, in milliseconds.
  std::set<int> poll_waits() {
    std::lock_guard lock(mutex_);
    return poll_waits_;
  }
  // A hand-over the driver refused: a buffer queued twice, or dequeued with none queued.
  std::vector<std::string> faults() {
    std::lock_guard lock(mutex_);
    return faults_;
  }

  int open(const std::string& path) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(path);
    auto node = nodes.find(path);
    if (node == nodes.end()) return fail(ENOENT);
    if (node->second.open_error) return fail(node->second.open_error);
    const int fd = next_fd_++;
    open_[fd] = path;
    return fd;
  }

  int close(int fd) override {
    std::lock_guard lock(mutex_);
    if (open_.erase(fd) == 0) faults_.push_back("closed twice");
    changed_.notify_all();
    return 0;
  }

  int ioctl(int fd, unsigned long request, void* arg) override {
    std::lock_guard lock(mutex_);
    ScriptedNode& node = nodes[open_.at(fd)];
    if (gone_) return fail(ENODEV);
    switch (request) {
      case VIDIOC_QUERYCAP: {
        if (node.caps_fail) return fail(ENOTTY);
        auto* caps = static_cast<v4l2_capability*>(arg);
        std::strncpy(reinterpret_cast<char*>(caps->card), node.card.c_str(), sizeof caps->card);
        caps->capabilities = node.device_caps | V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_DEVICE_CAPS;
        caps->device_caps = node.device_caps;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* description = static_cast<v4l2_fmtdesc*>(arg);
        if (node.enum_error) return fail(node.enum_error);
        if (description->index >= node.formats.size()) return fail(EINVAL);
        description->pixelformat = node.formats[description->index];
        return 0;
      }
      case VIDIOC_S_FMT: {
        auto& pix = static_cast<v4l2_format*>(arg)->fmt.pix;
        format_set_ = pix.pixelformat;
        if (node.answer_format) pix.pixelformat = *node.answer_format;
        if (node.answer_size) std::tie(pix.width, pix.height) = *node.answer_size;
        pix.bytesperline = pix.pixelformat == V4L2_PIX_FMT_YUYV ? pix.width * 2 : 0;
        return 0;
      }
      case VIDIOC_S_PARM:
        rate_set_ = static_cast<v4l2_streamparm*>(arg)->parm.capture.timeperframe.denominator;
        return fail(EINVAL);  // a camera with a fixed rate: the open goes on
      case VIDIOC_REQBUFS:
        if (node.reqbufs_error) return fail(node.reqbufs_error);
        static_cast<v4l2_requestbuffers*>(arg)->count = 4;
        return 0;
      case VIDIOC_QUERYBUF: {
        auto* buffer = static_cast<v4l2_buffer*>(arg);
        if (buffer->index >= 4) return fail(EINVAL);
        buffer->length = kBufferLength;
        buffer->m.offset = buffer->index * kBufferLength;
        return 0;
      }
      case VIDIOC_QBUF: {
        const uint32_t index = static_cast<v4l2_buffer*>(arg)->index;
        if (index >= 4 || !queued_.insert(index).second) {
          faults_.push_back("buffer " + std::to_string(index) + " queued twice");
          return fail(EINVAL);
        }
        handed_back_ = true;
        return 0;
      }
      case VIDIOC_DQBUF: {
        if (queued_.empty()) {
          faults_.push_back("dequeued with no buffer queued");
          return fail(EINVAL);
        }
        auto* buffer = static_cast<v4l2_buffer*>(arg);
        const uint32_t index = *queued_.begin();
        queued_.erase(queued_.begin());
        buffer->index = index;
        // A count past the buffer's length is what a faulty driver may say: only the length is written.
        if (!next_frame_.empty()) {
          std::memcpy(memory_[index].data(), next_frame_.data(), std::min(next_frame_.size(), kBufferLength));
        }
        buffer->bytesused = static_cast<uint32_t>(next_frame_.size());
        return 0;
      }
      case VIDIOC_STREAMON:
      case VIDIOC_STREAMOFF:
        return 0;
      default:
        return fail(ENOTTY);
    }
  }

  int poll(int, int timeout_ms) override {
    std::unique_lock lock(mutex_);
    ++polls_;
    poll_waits_.insert(timeout_ms);
    if (handed_back_) queued_at_reads_.push_back(queued_.size());
    handed_back_ = false;
    if (steps_.empty()) {
      // Out of script: a camera that sends nothing, without spinning.
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::milliseconds(5));
      return 0;
    }
    PollStep step = std::move(steps_.front());
    steps_.pop_front();
    if (step.as_answered) step.as_answered();
    changed_.notify_all();
    switch (step.kind) {
      case PollStep::TimedOut:
        return 0;
      case PollStep::Gone:
        gone_ = true;
        return 1;
      case PollStep::Ready:
        next_frame_ = std::move(step.frame);
        return 1;
    }
    return 0;
  }

  void* mmap(size_t length, int, int64_t offset) override {
    std::lock_guard lock(mutex_);
    const size_t index = static_cast<size_t>(offset) / kBufferLength;
    if (length != kBufferLength || index >= 4) return fail_map(EINVAL);
    ++mapped_;
    return memory_[index].data();
  }

  int munmap(void*, size_t) override {
    std::lock_guard lock(mutex_);
    --mapped_;
    return 0;
  }

  std::vector<std::string> video_entries() override { return entries; }

 private:
  static int fail(int error) {
    errno = error;
    return -1;
  }
  static void* fail_map(int error) {
    errno = error;
    return MAP_FAILED;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<PollStep> steps_;
  std::vector<uint8_t> next_frame_;
  std::map<int, std::string> open_;
  std::vector<std::string> opened_;
  std::optional<uint32_t> format_set_;
  std::optional<uint32_t> rate_set_;
  std::set<uint32_t> queued_;
  std::vector<size_t> queued_at_reads_;
  std::set<int> poll_waits_;
  std::vector<std::string> faults_;
  std::vector<std::vector<uint8_t>> memory_ = std::vector<std::vector<uint8_t>>(4, std::vector<uint8_t>(kBufferLength));
  int next_fd_ = 100;
  int mapped_ = 0;
  int polls_ = 0;
  bool gone_ = false;
  bool handed_back_ = false;
};

}  // namespace tavrin::shell::capture::linux_camera::testing
