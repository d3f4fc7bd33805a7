// Screen frames: a granted screen's PipeWire buffers go through a newest-wins mailbox to the capture
// thread, which paces, converts to fitted RGBA8 and notices when the desktop ends the share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "capture/linux_screen/portal.h"
#include "capture/pipewire_dl.h"
#include "frames/frame.h"
#include "frames/latest.h"
#include "frames/model.h"

namespace tavrin::shell::capture::linux_screen {

using pipewire_dl::StreamState;
using pipewire_dl::VideoFormat;
using Clock = std::chrono::steady_clock;
// The hub's end callback: false when the desktop ended the share.
using EndCallback = frames::EndWatch;

// Said when a share never streams: nothing tells apart a stream the desktop never linked from one whose
// producer and the shell agree on no format, so the line names both.
inline constexpr const char* kNoPicture =
    "a screen share ended: no picture came within 5 s of opening it: the desktop linked no screen to it, or the "
    "screen offers no picture format the shell reads";
inline constexpr const char* kDropped = "a screen frame was dropped: its format or size is not one the shell reads";

// One buffer waiting in the mailbox: a copy of PipeWire's chunk.
struct Raw {
  std::vector<uint8_t> bytes;
  uint64_t stride = 0;
  VideoFormat format;
};

using Mailbox = frames::Latest<Raw>;

// What the stream's states say about the share's end. Written on PipeWire's loop thread, read by the capture
// thread; each holds the lock only for a flag.
class EndWatch {
 public:
  void on_state(StreamState state, Clock::time_point now);
  // A frame arrived: the two sides agreed on a format.
  void on_frame();
  // Finished, paused for a second or more after having streamed, or never agreed on a format.
  bool ended(Clock::time_point now) const;
  // Connected to the producer for kLongestSettling without streaming: no format both sides take.
  bool unagreed(Clock::time_point now) const;

 private:
  mutable std::mutex mutex_;
  bool streamed_ = false;
  std::optional<Clock::time_point> paused_since_;
  std::optional<Clock::time_point> settling_since_;  // paused, never yet streamed
  bool agreed_ = false;
  bool finished_ = false;
};

// Whole microseconds between two takes: one second at rates 0 and 1.
std::chrono::microseconds frame_interval(uint32_t frames_per_second);

// RGBx, BGRx, RGBA or BGRA rows as packed RGBA8, fitted inside the maximum size; nothing for any other
// format or for bytes that do not hold every row. A stride of 0 means the bytes divided by the height.
std::optional<frames::Frame> screen_to_frame(const VideoFormat& format, std::span<const uint8_t> bytes,
                                             uint64_t stride, uint32_t max_width, uint32_t max_height);

// The stream's frame callable: copies each buffer into the mailbox (newest wins). Runs on PipeWire's thread.
pipewire_dl::OnFrame offer_newest(std::shared_ptr<Mailbox> mailbox);

// Everything the capture thread owns or shares.
struct CaptureState {
  frames::FrameCallback frames;
  EndCallback ended;
  uint32_t width = 0;
  uint32_t height = 0;
  std::chrono::microseconds interval{0};
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<Mailbox> mailbox;
  std::shared_ptr<EndWatch> watch;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // One pacing slice; tests that drive `now` by hand let it move their clock instead.
  std::function<void(Clock::duration)> sleep = [](Clock::duration slice) { std::this_thread::sleep_for(slice); };
};

// The capture thread's body: runs until the running flag clears or the mailbox closes (silently), or until
// the end watch says the share ended (the end callback once, with false).
void capture_thread(CaptureState state);

// An opened screen share. Closing (or destroying) it stops the capture, then the stream, then the portal
// session; a second close finds nothing more to release.
class Sharing final : public frames::OpenSource {
 public:
  Sharing(std::unique_ptr<ScreenSession> session, std::shared_ptr<std::atomic<bool>> running,
          std::shared_ptr<Mailbox> mailbox, std::thread worker, std::unique_ptr<pipewire_dl::Stream> stream)
      : session_(std::move(session)),
        running_(std::move(running)),
        newest_(std::move(mailbox)),
        worker_(std::move(worker)),
        stream_(std::move(stream)) {}
  ~Sharing() override { close(); }
  // Any thread but the capture thread; waits for the capture thread and the portal's Close.
  void close() override;

 private:
  std::unique_ptr<ScreenSession> session_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<Mailbox> newest_;
  std::thread worker_;
  std::unique_ptr<pipewire_dl::Stream> stream_;
};

// Opens PipeWire `node` (over `fd`, -1: the default daemon; the descriptor is the call's) and starts the
// capture thread. The session, when given, is closed by the share or at once when this fails.
Result<frames::OwnedSource> stream(int fd, uint32_t node, uint32_t width, uint32_t height,
                                   uint32_t frames_per_second, frames::FrameCallback frames, EndCallback ended,
                                   std::unique_ptr<ScreenSession> session,
                                   pipewire_dl::Loader& loader = pipewire_dl::system_loader());

// The portal conversation, then the stream. Blocks for as long as the user takes in the portal's dialog.
Result<frames::OwnedSource> share_with(std::unique_ptr<Portal> portal, uint32_t width, uint32_t height,
                                       uint32_t frames_per_second, frames::FrameCallback frames, EndCallback ended,
                                       pipewire_dl::Loader& loader = pipewire_dl::system_loader());
Result<frames::OwnedSource> share(uint32_t width, uint32_t height, uint32_t frames_per_second,
                                  frames::FrameCallback frames, EndCallback ended);

}  // namespace tavrin::shell::capture::linux_screen
