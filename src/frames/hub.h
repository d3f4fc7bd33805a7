// The hub's managed state: opened sources with the flow control of their frames towards the web UI, and
// the publication table; ids come from one counter shared by both.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "frames/model.h"
#include "frames/registry.h"
#include "frames/wire.h"
#include "webview/Channel.h"

namespace tavrin::shell::frames {

inline constexpr uint32_t kMaxFramesPerSecond = 60;
inline constexpr size_t kMaxConnections = 16;

inline constexpr std::string_view kRateOutOfRange = "frames run at 1 to 60 a second";
inline constexpr std::string_view kTooManyConnections = "at most 16 frame connections may be open at once";
inline constexpr std::string_view kClosedWhileOpening = "the frame source was closed while it opened";
inline constexpr std::string_view kNoOpenSource = "no open frame source ";

// "<name> is unavailable (<Reason>)".
std::string unavailable_message(std::string_view name, UnavailableReason reason);

// One connection's flow control towards the web UI: at most one frame in flight and one waiting.
class Mailbox {
 public:
  explicit Mailbox(Send send) : send_(std::move(send)) {}

  // The source's thread (through the frame writer). Sends at once when nothing is in flight, else keeps
  // the frame, discarding (and counting) an older one that still waited.
  void deliver(std::vector<uint8_t> frame);
  // An acknowledgement task: the frame in flight arrived; a waiting frame goes out now. Answers `replaced`.
  uint64_t acknowledge();

  // Any thread; for tests and reports.
  bool in_flight() const;
  bool pending() const;
  uint64_t replaced() const;

 private:
  // Called with mutex_ held, so that at most one send per connection runs at a time.
  void sendLocked(std::vector<uint8_t> frame);

  mutable std::mutex mutex_;
  std::optional<std::vector<uint8_t>> pending_;
  Send send_;
  uint64_t replaced_ = 0;
  bool in_flight_ = false;
};

// The entry of one opened source.
struct OpenedSource {
  std::shared_ptr<Mailbox> mailbox;
  OwnedSource source;  // empty while it opens
  std::function<void()> route_stop;  // the player route's stop, called once

  // On an entry already out of the table, without any hub lock: the source, then the player route.
  void close();
};

// The frame callback of one connection; shared with the source that calls it on its own threads.
class FrameWriter {
 public:
  FrameWriter(std::shared_ptr<Mailbox> mailbox, std::function<bool(const Frame&)> frame_hook, uint32_t connection)
      : mailbox_(std::move(mailbox)), frame_hook_(std::move(frame_hook)), connection_(connection) {}

  // Any source thread.
  void write(Frame frame);

 private:
  std::shared_ptr<Mailbox> mailbox_;
  std::function<bool(const Frame&)> frame_hook_;  // empty without a player route
  std::atomic<uint32_t> next_frame_{0};
  const uint32_t connection_;
};

inline constexpr std::string_view kFrameSizeMismatch = "a frame source sent a frame whose size does not match its pixels";

FrameCallback frame_callback(std::shared_ptr<FrameWriter> writer);

inline constexpr std::string_view kFrameNotSent = "a frame could not reach the webview: ";
// The send of a web UI connection: each frame one raw byte message on the channel. A send that fails is
// one line on standard error and answers false.
Send channel_send(webview::Channel channel);

// Any thread.
struct Frames {
  explicit Frames(Registry& registry = Registry::process()) : registry(registry) {}

  Registry& registry;

  std::mutex open_sources_mutex;
  std::map<uint32_t, OpenedSource> open_sources;

  // The publication table; the publications lock before the target names lock, never the other way.
  std::mutex publications_mutex;
  std::map<uint32_t, OwnedPublication> publications;
  std::mutex target_names_mutex;
  std::map<uint32_t, std::string> target_names;

  // Shared by sources and publications: ids start at 1 and are never reused.
  std::atomic<uint32_t> next_connection{0};
  std::atomic<uint32_t> next_player_frame{0};

  uint32_t take_connection() { return next_connection.fetch_add(1) + 1; }

  // Opens a source of `kind` (registered under `name`, used in messages) and answers its connection id.
  // Blocks for as long as the source's open does; no hub lock is held meanwhile.
  Result<uint32_t> open_kind(const std::shared_ptr<SourceKind>& kind, std::string_view name,
                             const std::string& source_id, uint32_t width, uint32_t height,
                             uint32_t frames_per_second, Send send, std::optional<PlayerRoute> route,
                             EndWatch ended);

  // An id that is not open changes nothing.
  void close(uint32_t connection);

  // The web UI consumed the frame in flight.
  Result<Delivery> frames_ack(uint32_t connection);

  // Empties the table of opened sources and answers what it held; closing them is the caller's.
  std::map<uint32_t, OpenedSource> take_open_sources();
};

// An opened source whose frames come from one thread of its own.
class Producer : public OpenSource {
 public:
  // Runs `body` on a new thread until it returns; `running` turns false at close. A failure that
  // escapes the body ends the thread quietly.
  static std::unique_ptr<Producer> start(std::function<void(const std::atomic<bool>& running)> body);
  ~Producer() override;

  // Any thread but the producer's: clears the running flag and waits for the thread.
  void close() override;

 private:
  Producer() = default;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
  std::optional<std::thread> thread_;
};

}  // namespace tavrin::shell::frames
