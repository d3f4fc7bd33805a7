/*
 * Carries frames from a PipeWire stream to the caller's callback, from asking the portal to
 * tearing the share down. `share_with` walks the portal through its steps, then `stream` opens the
 * node and starts one thread running `capture_thread`. The stream's callbacks put buffers into the
 * shared mailbox and states into the shared `EndWatch`; the thread takes, converts and delivers at
 * no more than the asked rate, and reports when the watch says the share is over. `Sharing` owns
 * the running parts, and its `close` keeps an order: flag, stream, mailbox, thread, portal
 * session.
 */
#include "capture/linux_screen/frames.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>


namespace tavrin::shell::capture::linux_screen {

namespace {

using namespace std::chrono_literals;

// The longest single sleep while pacing, so a stop is noticed within about this time even at one
// frame per second.
constexpr auto kPacingSlice = 50ms;
constexpr auto kTakeWait = 200ms;
constexpr auto kLongestPause = 1s;
// A producer and the shell agree on a format within moments of meeting, or never.
constexpr auto kLongestSettling = 5s;

}  // namespace

void EndWatch::on_state(StreamState state, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  switch (state) {
    case StreamState::Error:
    case StreamState::Unconnected:
      // Never cleared: a later state cannot bring the share back.
      finished_ = true;
      break;
    case StreamState::Connecting:
      break;
    case StreamState::Paused:
      // A pause before the first frame is the stream still settling, not the desktop ending the share.
      if (streamed_ && !paused_since_) paused_since_ = now;
      // Only the first pause starts the clock; repeated Paused states keep the earlier time.
      if (!streamed_ && !agreed_ && !settling_since_) settling_since_ = now;
      break;
    case StreamState::Streaming:
      streamed_ = true;
      paused_since_.reset();
      settling_since_.reset();
      break;
  }
}

void EndWatch::on_frame() {
  std::lock_guard lock(mutex_);
  // The capture thread calls this before it converts a buffer, so one that is then dropped still
  // stops the settling clock.
  agreed_ = true;
  settling_since_.reset();
}

bool EndWatch::ended(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return finished_ || (paused_since_ && now - *paused_since_ >= kLongestPause) ||
         (settling_since_ && now - *settling_since_ >= kLongestSettling);
}

bool EndWatch::unagreed(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  // A stream that failed outright is left out, so `kNoPicture` is not printed for it.
  return !finished_ && settling_since_ && now - *settling_since_ >= kLongestSettling;
}

std::chrono::microseconds frame_interval(uint32_t frames_per_second) {
  // 30 a second gives 33333 µs; 0 counts as 1, which also keeps the division defined.
  return std::chrono::microseconds(1'000'000 / std::max<uint32_t>(frames_per_second, 1));
}

pipewire_dl::OnFrame offer_newest(std::shared_ptr<Mailbox> mailbox) {
  // The callable holds its own share of the mailbox, which therefore lasts as long as the stream
  // may call it.
  return [mailbox = std::move(mailbox)](const VideoFormat& format, std::span<const uint8_t> bytes, uint32_t stride) {
    mailbox->offer(Raw{std::vector<uint8_t>(bytes.begin(), bytes.end()), stride, format});
  };
}

void capture_thread(CaptureState state) {
  auto stopping = [&] { return !state.running->load() || state.mailbox->closed(); };
  // Empty until a frame was taken, so the first one is not delayed.
  std::optional<Clock::time_point> last_take;
  while (!stopping()) {
    if (last_take) {
      const auto due = *last_take + state.interval;
      for (auto now = state.now(); now < due && !stopping(); now = state.now()) {
        state.sleep(std::min<Clock::duration>(due - now, kPacingSlice));
      }
      if (stopping()) return;
    }
    if (auto raw = state.mailbox->take(kTakeWait)) {
      state.watch->on_frame();
      // Noted before the conversion, so that work counts towards the interval: at 33333 µs, 10 ms
      // of converting and delivering leaves about 23 ms to sleep.
      last_take = state.now();
      if (auto frame = screen_to_frame(raw->format, raw->bytes, raw->stride, state.width, state.height)) {
        state.frames(std::move(*frame));
      } else {
        const std::string line = std::string(kDropped) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
      }
    }
    // Reached with or without a frame, so a stream that has gone quiet is still found to have
    // ended.
    if (const auto now = state.now(); state.watch->ended(now)) {
      if (state.watch->unagreed(now)) {
        const std::string line = std::string(kNoPicture) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
      }
      state.ended(false);
      return;
    }
  }
}

void Sharing::close() {
  // `running_` and `newest_` stay in place, while the other members are moved out below; a second
  // close finds those empty and has nothing to join.
  running_->store(false);
  // The stream goes first, so that PipeWire offers nothing more while the capture thread ends.
  if (auto stream = std::move(stream_)) stream.reset();
  newest_->close();
  // Waits for a frame callback that is still running, so `close` must not be called from inside
  // one.
  if (std::thread worker = std::move(worker_); worker.joinable()) worker.join();
  if (auto session = std::move(session_)) session->close();
}

Result<frames::OwnedSource> stream(int fd, uint32_t node, uint32_t width, uint32_t height,
                                   uint32_t frames_per_second, frames::FrameCallback frames, EndCallback ended,
                                   std::unique_ptr<ScreenSession> session, pipewire_dl::Loader& loader) {
  const auto interval = frame_interval(frames_per_second);
  auto mailbox = std::make_shared<Mailbox>();
  auto watch = std::make_shared<EndWatch>();
  static constexpr uint32_t kFormats[] = {pipewire_dl::kBGRx, pipewire_dl::kBGRx, pipewire_dl::kBGRA,
                                          pipewire_dl::kRGBx, pipewire_dl::kRGBA};
  const uint32_t size[6] = {std::max<uint32_t>(width, 1), std::max<uint32_t>(height, 1), 1, 1, 8192, 8192};
  const std::vector<uint8_t> offer = pipewire_dl::enum_format(kFormats, size);
  auto opened = pipewire_dl::Stream::open(
      fd, node, offer, offer_newest(mailbox),
      [watch](StreamState state) { watch->on_state(state, Clock::now()); }, loader);
  if (!opened) return Error{std::move(opened).take_error()};
  auto running = std::make_shared<std::atomic<bool>>(true);
  std::thread worker;
  try {
    worker = std::thread(capture_thread, CaptureState{std::move(frames), std::move(ended), width, height, interval,
                                                      running, mailbox, watch});
  } catch (const std::system_error& error) {
    // The stream stops first, since its callbacks still feed the mailbox; `session` is dropped on
    // return.
    opened.value().reset();
    mailbox->close();
    return Error{std::string("the screen's capture thread did not start: ") + error.what()};
  }
  return frames::OwnedSource(std::make_unique<Sharing>(std::move(session), std::move(running), std::move(mailbox),
                                                       std::move(worker), std::move(opened.value())));
}

Result<frames::OwnedSource> share_with(std::unique_ptr<Portal> portal, uint32_t width, uint32_t height,
                                       uint32_t frames_per_second, frames::FrameCallback frames, EndCallback ended,
                                       pipewire_dl::Loader& loader) {
  // Usable only while `portal` is still held here; once the session has taken it over, dropping
  // the session does the closing.
  auto fail = [&](const std::string& message) -> Result<frames::OwnedSource> {
    portal->close();
    return Error{message};
  };
  if (auto created = portal->create(); !created) return fail(created.error());
  if (auto selected = portal->select(); !selected) return fail(selected.error());
  auto node = portal->start();
  if (!node) return fail(node.error());
  auto session = std::make_unique<ScreenSession>(std::move(portal), *node);
  auto fd = session->portal().open_pipewire_remote();
  if (!fd) return Error{std::move(fd).take_error()};  // dropping the session closes it
  return stream(*fd, *node, width, height, frames_per_second, std::move(frames), std::move(ended),
                std::move(session), loader);
}

Result<frames::OwnedSource> share(uint32_t width, uint32_t height, uint32_t frames_per_second,
                                  frames::FrameCallback frames, EndCallback ended) {
  return share_with(std::make_unique<ScreenPortal>(), width, height, frames_per_second, std::move(frames),
                    std::move(ended));
}

}  // namespace tavrin::shell::capture::linux_screen
