/*
 * Finds V4L2 cameras and turns one into a running source of frames. Opening settles the pixel
 * format and size on the caller's thread, then hands the descriptor to a capture thread, which
 * maps the buffers and reports back before the open goes on to start the converter thread. The
 * capture thread copies each filled buffer into the mailbox, and the converter takes it from there
 * to the frame callback. Both threads share the `running` flag and the mailbox: a flag still on
 * when the mailbox closes means the capture failed by itself.
 */
#include "capture/linux_camera/camera.h"

#include <linux/videodev2.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <limits>
#include <system_error>
#include <utility>

#include "frames/self_test.h"
#include "player/text.h"
#include "self_test/request.h"

namespace tavrin::shell::capture::linux_camera {
namespace {

using player::text::os_error;

// Call this before anything else that may change `errno`, such as a close or an unmap.
std::string errno_text() { return os_error(errno); }

std::string card_of(const v4l2_capability& caps) {
  const auto* card = reinterpret_cast<const char*>(caps.card);
  // The card name is a fixed-size field, so the search for its terminating zero is bounded by the
  // field's size.
  const size_t length = strnlen(card, sizeof caps.card);
  return player::text::lossy_utf8(std::string_view(card, length));
}

std::optional<DeviceNode> probe(Device& device, const std::string& path) {
  const int fd = device.open(path);
  if (fd < 0) return std::nullopt;
  v4l2_capability caps{};
  const int answered = device.ioctl(fd, VIDIOC_QUERYCAP, &caps);
  // Closed before the answer is tested, so both outcomes release the descriptor.
  device.close(fd);
  if (answered < 0) return std::nullopt;
  // The node's own set: a camera's metadata node shares the device's set but cannot capture video.
  return DeviceNode{path, card_of(caps), (caps.device_caps & V4L2_CAP_VIDEO_CAPTURE) != 0,
                    (caps.device_caps & V4L2_CAP_STREAMING) != 0};
}

void print_line(const char* prefix, const std::string& text) {
  std::fprintf(stderr, "%s%s\n", prefix, text.c_str());
}

// The thread that owns the device from the report on: streams until the flag goes off, then lets go of all.
void capture_body(Device& device, int fd, Negotiated format, bool compressed,
                  std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<RawMailbox> mailbox,
                  std::promise<std::optional<std::string>> report) {
  std::optional<std::string> failed;
  {
    // The inner scope ends the stream, and with it the mappings, before the descriptor is closed
    // below.
    Stream stream(device, fd);
    if (stream.map()) {
      // The opener is blocked on this report, so it must go out before the loop, which runs until
      // the camera is stopped or fails.
      report.set_value(std::nullopt);
      Camera camera{stream, format.width, format.height, format.bytes_per_line, compressed};
      read_while_running(*running, *mailbox, camera);
    } else {
      // The text is built while the stream still exists, as the unmapping in its destructor could
      // change `errno`.
      failed = "the camera did not stream: " + errno_text();
    }
  }
  device.close(fd);
  // Told only now, so that a failed open leaves neither mappings nor the node behind.
  if (failed) report.set_value(std::move(failed));
}

void converter_body(std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<RawMailbox> mailbox,
                    frames::FrameCallback sink, frames::EndWatch ended, uint32_t width, uint32_t height) {
  convert_while_running(*running, *mailbox, sink, ended, width, height);
}

}  // namespace

std::vector<DeviceNode> read_nodes(Device& device) {
  std::vector<DeviceNode> nodes;
  for (const std::string& name : device.video_entries()) {
    if (auto node = probe(device, "/dev/" + player::text::lossy_utf8(name))) nodes.push_back(std::move(*node));
  }
  return nodes;
}

std::vector<frames::SourceEntry> list_cameras(const std::vector<DeviceNode>& nodes) {
  std::vector<frames::SourceEntry> cameras;
  for (const DeviceNode& node : nodes) {
    if (node.capture && node.streaming) cameras.push_back({node.path, node.card});
  }
  return cameras;
}

std::vector<frames::SourceEntry> sorted_cameras(Device& device) {
  std::vector<frames::SourceEntry> cameras = list_cameras(read_nodes(device));
  // Byte order, not number order: "/dev/video10" comes before "/dev/video2". The first entry is
  // also the camera that an empty id opens.
  std::stable_sort(cameras.begin(), cameras.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return cameras;
}

frames::Result<uint32_t> choose_format(const std::vector<uint32_t>& offered, uint32_t width, uint32_t height) {
  const auto has = [&](uint32_t code) { return std::find(offered.begin(), offered.end(), code) != offered.end(); };
  // Multiplied in 64 bits and then capped: in 32 bits 65536 × 65536 would wrap to 0 and pass for a
  // small picture.
  const uint64_t product = uint64_t{width} * height;
  const uint32_t pixels = static_cast<uint32_t>(std::min<uint64_t>(product, std::numeric_limits<uint32_t>::max()));
  const bool yuyv = has(V4L2_PIX_FMT_YUYV);
  // MJPEG wins above 307200 pixels, or at any size when YUYV is not offered. With both offered,
  // 640×480 gets YUYV and 1280×720 gets MJPEG.
  if (has(V4L2_PIX_FMT_MJPEG) && (pixels > 640u * 480u || !yuyv)) return V4L2_PIX_FMT_MJPEG;
  if (yuyv) return V4L2_PIX_FMT_YUYV;
  return frames::Error{"the camera offers neither YUYV nor MJPEG frames"};
}

// Streaming stops before the buffers are unmapped, so the driver is no longer filling them. The
// descriptor stays open: whoever made the stream closes it.
Stream::~Stream() {
  if (streaming_) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    device_.ioctl(fd_, VIDIOC_STREAMOFF, &type);
  }
  for (const Mapping& mapping : mappings_) device_.munmap(mapping.address, mapping.length);
}

bool Stream::map() {
  v4l2_requestbuffers request{};
  request.count = kBuffers;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (device_.ioctl(fd_, VIDIOC_REQBUFS, &request) < 0) return false;
  // The call itself succeeded here, so `errno` is set by hand for the caller's message.
  if (request.count == 0) {
    errno = ENOMEM;
    return false;
  }
  // The driver may grant a different number than the 4 asked for and writes it back into
  // `request.count`. Buffers are mapped in index order, so a driver index is also the position in
  // `mappings_`. After a failure midway, the destructor unmaps those already added.
  for (uint32_t index = 0; index < request.count; ++index) {
    v4l2_buffer buffer{};
    buffer.index = index;
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (device_.ioctl(fd_, VIDIOC_QUERYBUF, &buffer) < 0) return false;
    void* address = device_.mmap(buffer.length, fd_, buffer.m.offset);
    if (address == MAP_FAILED) return false;
    mappings_.push_back({address, buffer.length});
  }
  return true;
}

std::optional<bool> Stream::wait() {
  const int answered = device_.poll(fd_, kWaitMs);
  if (answered < 0) {
    // A signal counts as "not ready", so the capture loop goes round and checks its flag again
    // instead of failing.
    if (errno == EINTR) return false;
    return std::nullopt;
  }
  return answered > 0;
}

bool Stream::queue(uint32_t index) {
  v4l2_buffer buffer{};
  buffer.index = index;
  buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buffer.memory = V4L2_MEMORY_MMAP;
  return device_.ioctl(fd_, VIDIOC_QBUF, &buffer) >= 0;
}

bool Stream::dequeue() {
  v4l2_buffer buffer{};
  buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buffer.memory = V4L2_MEMORY_MMAP;
  if (device_.ioctl(fd_, VIDIOC_DQBUF, &buffer) < 0) return false;
  // The index is used to look up `mappings_`, so one outside it is refused as an error.
  if (buffer.index >= mappings_.size()) {
    errno = EINVAL;
    return false;
  }
  held_ = buffer.index;
  used_ = buffer.bytesused;
  return true;
}

// The first call queues each mapped buffer and starts the stream; later calls first give back the
// buffer still held, if there is one. A time-out is a success with `TimedOut` and leaves no buffer
// held. The span in `filled` points into driver memory and is good until the next call, which
// hands that buffer back.
bool Stream::read(Read& outcome, std::span<const uint8_t>& filled) {
  if (!streaming_) {
    for (uint32_t index = 0; index < mappings_.size(); ++index) {
      if (!queue(index)) return false;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (device_.ioctl(fd_, VIDIOC_STREAMON, &type) < 0) return false;
    // Set only once the driver has accepted the start, since the destructor uses it to decide
    // whether to stop the stream.
    streaming_ = true;
  } else if (held_) {
    const uint32_t index = *held_;
    // Cleared before the hand-back, so the same buffer cannot be queued twice.
    held_.reset();
    if (!queue(index)) return false;
  }
  const int answered = device_.poll(fd_, kWaitMs);
  if (answered < 0 && errno != EINTR) return false;
  if (answered <= 0) {
    outcome = Read::TimedOut;
    return true;
  }
  if (!dequeue()) return false;
  const Mapping& mapping = mappings_[*held_];
  outcome = Read::Filled;
  // The driver's byte count is capped at the mapping's length, so the span never runs past the
  // mapped memory.
  filled = {static_cast<const uint8_t*>(mapping.address), static_cast<size_t>(std::min<uint64_t>(used_, mapping.length))};
  return true;
}

bool Stream::take_one() { return dequeue(); }

void read_while_running(const std::atomic<bool>& running, RawMailbox& mailbox, Camera& camera) {
  // `First` goes straight to `read`, because no buffer is queued before it and a wait would have
  // nothing to wait for. `Reading` waits for input and then reads. `Recovering` follows a
  // timed-out read: the next filled buffer is taken and held without being offered, and the read
  // after it hands that buffer back as usual.
  enum class Mode { First, Reading, Recovering };
  Mode mode = Mode::First;
  const auto fail = [&] {
    print_line("the camera stopped: ", errno_text());
    mailbox.close();
  };
  while (running.load()) {
    if (mode != Mode::First) {
      const std::optional<bool> ready = camera.stream.wait();
      if (!ready) return fail();
      // A wait lasts at most about 100 ms, which bounds how long a cleared flag goes unnoticed
      // here.
      if (!*ready) continue;
      if (mode == Mode::Recovering) {
        // The buffer the timed-out read handed back is with the driver: take one without handing another.
        if (!camera.stream.take_one()) return fail();
        mode = Mode::Reading;
        continue;
      }
    }
    Stream::Read outcome = Stream::Read::TimedOut;
    std::span<const uint8_t> filled;
    if (!camera.stream.read(outcome, filled)) return fail();
    if (outcome == Stream::Read::TimedOut) {
      mode = Mode::Recovering;
      continue;
    }
    // The pixels are copied because the next read returns this buffer to the driver, which may
    // then overwrite it.
    mailbox.offer(Raw{std::vector<uint8_t>(filled.begin(), filled.end()), camera.bytes_per_line, camera.width,
                      camera.height, camera.compressed});
    mode = Mode::Reading;
  }
}

void convert_while_running(const std::atomic<bool>& running, RawMailbox& mailbox, const frames::FrameCallback& sink,
                           const frames::EndWatch& ended, uint32_t width, uint32_t height) {
  while (running.load()) {
    if (mailbox.closed()) break;
    // The limited wait brings the loop back to the flag and the closed check even when no picture
    // arrives.
    std::optional<Raw> raw = mailbox.take(std::chrono::milliseconds(200));
    if (!raw) continue;
    frames::Result<frames::Frame> frame = convert(*raw, width, height);
    if (frame) {
      sink(std::move(*frame));
    } else {
      // A picture that cannot be converted costs just that frame; the loop goes on with the next.
      print_line("a camera frame was dropped: ", frame.error());
    }
  }
  // `Capturing::close` clears the flag before it closes the mailbox, so a flag still on here means
  // the capture loop gave up.
  if (running.load()) ended(true);
}

Capturing::Capturing(std::thread capture, std::thread converter, std::shared_ptr<std::atomic<bool>> running,
                     std::shared_ptr<RawMailbox> mailbox)
    : capture_(std::move(capture)),
      converter_(std::move(converter)),
      running_(std::move(running)),
      mailbox_(std::move(mailbox)) {}

Capturing::~Capturing() { close(); }

// The flag goes off first: with the mailbox closed first, the converter could take an ordinary
// close for a failed camera and call `ended`. A second call, such as the destructor's after an
// explicit close, finds nothing left to join.
void Capturing::close() {
  running_->store(false);
  mailbox_->close();
  if (capture_.joinable()) capture_.join();
  if (converter_.joinable()) converter_.join();
}

CameraKind::CameraKind() : device_(&system_device()), self_test_(self_test::request().has_value()) {}

std::vector<frames::SourceEntry> CameraKind::sources() {
  std::vector<frames::SourceEntry> entries = sorted_cameras(*device_);
  if (self_test_) entries.push_back({kSelfTestId, kSelfTestId});
  return entries;
}

frames::Result<frames::OwnedSource> CameraKind::open_watched(const std::string& id, uint32_t width, uint32_t height,
                                                             uint32_t frames_per_second, frames::FrameCallback frames,
                                                             frames::EndWatch ended) {
  // The self-test id opens a generated pattern and touches no device; without self-test mode it is
  // looked up like any other id.
  if (self_test_ && id == kSelfTestId) {
    ended = {};
    return frames::open_pattern(width, height, frames_per_second, std::move(frames));
  }
  // Only nodes that the listing gives are opened: a page must not open any path read-write. Any other id
  // answers as a node that is not there.
  const std::vector<frames::SourceEntry> cameras = sorted_cameras(*device_);
  std::string path;
  if (id.empty()) {
    if (cameras.empty()) return frames::Error{"missing"};
    path = cameras.front().id;
  } else {
    const bool listed = std::any_of(cameras.begin(), cameras.end(), [&](const auto& entry) { return entry.id == id; });
    if (!listed) return frames::Error{id + ": " + os_error(ENOENT)};
    path = id;
  }

  const int fd = device_->open(path);
  if (fd < 0) return frames::Error{path + ": " + errno_text()};
  // Closes the descriptor on failures up to the capture thread's start. The message is passed in
  // ready-made, so the close cannot change the `errno` it describes.
  const auto give_up = [&](std::string text) -> frames::Result<frames::OwnedSource> {
    device_->close(fd);
    return frames::Error{std::move(text)};
  };

  std::vector<uint32_t> offered;
  for (uint32_t index = 0;; ++index) {
    v4l2_fmtdesc description{};
    description.index = index;
    description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (device_->ioctl(fd, VIDIOC_ENUM_FMT, &description) < 0) {
      // V4L2 answers EINVAL for an index past the last format, which is the normal end of the
      // list. Other errors abandon the open.
      if (errno == EINVAL) break;
      return give_up(errno_text());
    }
    offered.push_back(description.pixelformat);
  }
  frames::Result<uint32_t> chosen = choose_format(offered, width, height);
  if (!chosen) return give_up(chosen.error());

  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.width = width;
  format.fmt.pix.height = height;
  format.fmt.pix.pixelformat = *chosen;
  format.fmt.pix.field = V4L2_FIELD_ANY;
  if (device_->ioctl(fd, VIDIOC_S_FMT, &format) < 0) return give_up(errno_text());
  // The driver may adjust what was asked. Another size is accepted and carried in `negotiated`,
  // but another pixel format is not, since the capture is told from `*chosen` whether its data is
  // compressed.
  if (format.fmt.pix.pixelformat != *chosen) return give_up("the camera refused the format it listed");
  const Negotiated negotiated{format.fmt.pix.width, format.fmt.pix.height, format.fmt.pix.pixelformat,
                              format.fmt.pix.bytesperline};

  v4l2_streamparm parameters{};
  parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // The interval is a fraction of a second: 30 frames per second is asked for as 1/30.
  parameters.parm.capture.timeperframe = {1, frames_per_second};
  device_->ioctl(fd, VIDIOC_S_PARM, &parameters);  // a camera with a fixed rate keeps its own

  auto running = std::make_shared<std::atomic<bool>>(true);
  auto mailbox = std::make_shared<RawMailbox>();
  std::promise<std::optional<std::string>> report;
  std::future<std::optional<std::string>> answer = report.get_future();
  std::thread capture;
  try {
    // From a successful start on, the capture thread owns `fd` and closes it, so `give_up` must
    // not be used below. The device is passed by reference and must outlive the thread.
    capture = std::thread(capture_body, std::ref(*device_), fd, negotiated, *chosen == V4L2_PIX_FMT_MJPEG, running,
                          mailbox, std::move(report));
  } catch (const std::system_error& error) {
    return give_up(std::string("the camera's capture thread did not start: ") + error.what());
  }
  std::optional<std::string> failure;
  try {
    // Blocks until the buffers are mapped or the mapping has failed. The exception covers a
    // promise destroyed without an answer.
    failure = answer.get();
  } catch (const std::future_error&) {
    failure = "receiving on a closed channel";
  }
  if (failure) {
    running->store(false);
    // On a reported failure the thread has already unmapped and closed everything, so the join is
    // short.
    capture.join();
    return frames::Error{*failure};
  }
  std::thread converter;
  try {
    // The converter gets the size the caller asked for; the camera's own size travels with each
    // raw picture.
    converter = std::thread(converter_body, running, mailbox, std::move(frames), std::move(ended),
                            width, height);
  } catch (const std::system_error& error) {
    // The capture is already running by now, so it is stopped and joined; its thread releases the
    // buffers and the descriptor on the way out.
    running->store(false);
    mailbox->close();
    capture.join();
    return frames::Error{std::string("the camera's converter thread did not start: ") + error.what()};
  }
  return frames::OwnedSource(std::make_unique<Capturing>(std::move(capture), std::move(converter), std::move(running),
                                                         std::move(mailbox)));
}

}  // namespace tavrin::shell::capture::linux_camera
