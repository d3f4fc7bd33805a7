// V4L2 cameras as a source kind of the frames hub: discovery, the format choice, and an opened camera's
// capture thread (driver buffers into a newest-wins mailbox) and converter thread (mailbox to frames).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/linux_camera/convert.h"
#include "capture/linux_camera/device.h"
#include "frames/latest.h"
#include "frames/model.h"

namespace tavrin::shell::capture::linux_camera {

inline constexpr const char* kSelfTestId = "selfTest";

struct DeviceNode {
  std::string path;
  std::string card;
  bool capture = false;
  bool streaming = false;
};

// Every /dev/video node that opens and answers the capability query, in directory order.
std::vector<DeviceNode> read_nodes(Device& device);
// The nodes that capture video and stream, as sources (id: path, label: card), in the nodes' order.
std::vector<frames::SourceEntry> list_cameras(const std::vector<DeviceNode>& nodes);
// The system's cameras as the kind lists them: read, listed and sorted by path bytes.
std::vector<frames::SourceEntry> sorted_cameras(Device& device);

// What the driver answered to the format we set.
struct Negotiated {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t pixel_format = 0;
  uint32_t bytes_per_line = 0;
};

// The code to ask for among those offered at this size, or the refusal.
frames::Result<uint32_t> choose_format(const std::vector<uint32_t>& offered, uint32_t width, uint32_t height);

using RawMailbox = frames::Latest<Raw>;

// The memory-mapped stream of 4 driver buffers; owned by the capture thread.
class Stream {
 public:
  static constexpr uint32_t kBuffers = 4;
  static constexpr int kWaitMs = 100;
  enum class Read { Filled, TimedOut };

  Stream(Device& device, int fd) : device_(device), fd_(fd) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Requests and maps the buffers; false with errno set on failure.
  bool map();
  // Waits for input: true when ready, false when not; nullopt with errno set on failure.
  std::optional<bool> wait();
  // Hands back the buffer of the last read (or all of them the first time) and reads the next one.
  // False with errno set on failure.
  bool read(Read& outcome, std::span<const uint8_t>& filled);
  // Takes one filled buffer and keeps it, so that the next read hands it back. False with errno set.
  bool take_one();

 private:
  bool dequeue();
  bool queue(uint32_t index);

  struct Mapping {
    void* address = nullptr;
    size_t length = 0;
  };
  Device& device_;
  int fd_;
  std::vector<Mapping> mappings_;
  bool streaming_ = false;
  std::optional<uint32_t> held_;
  uint64_t used_ = 0;
};

// The capture thread's state.
struct Camera {
  Stream& stream;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytes_per_line = 0;
  bool compressed = false;
};

// The capture loop: returns when the running flag is off, or after a failure (printed, mailbox closed).
void read_while_running(const std::atomic<bool>& running, RawMailbox& mailbox, Camera& camera);

// The converter loop: frames to the sink until the mailbox closes or the flag goes off; ended(true) when the
// capture stopped by itself.
void convert_while_running(const std::atomic<bool>& running, RawMailbox& mailbox, const frames::FrameCallback& sink,
                           const frames::EndWatch& ended, uint32_t width, uint32_t height);

// An opened camera.
class Capturing final : public frames::OpenSource {
 public:
  Capturing(std::thread capture, std::thread converter, std::shared_ptr<std::atomic<bool>> running,
            std::shared_ptr<RawMailbox> mailbox);
  ~Capturing() override;
  // Not from the capture or converter thread.
  void close() override;

 private:
  std::thread capture_;
  std::thread converter_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<RawMailbox> mailbox_;
};

class CameraKind final : public frames::SourceKind {
 public:
  // The system's cameras; self-test behaviour follows the process's self-test request.
  CameraKind();
  CameraKind(Device& device, bool self_test) : device_(&device), self_test_(self_test) {}

  frames::Availability availability() override { return std::nullopt; }
  std::vector<frames::SourceEntry> sources() override;
  frames::Result<frames::OwnedSource> open_watched(const std::string& id, uint32_t width, uint32_t height,
                                                   uint32_t frames_per_second, frames::FrameCallback frames,
                                                   frames::EndWatch ended) override;

 private:
  Device* device_;
  bool self_test_;
};

}  // namespace tavrin::shell::capture::linux_camera
