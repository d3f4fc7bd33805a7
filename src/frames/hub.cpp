/*
 * Opens frame sources and carries their frames to the web UI. A source's callback ends in
 * FrameWriter::write, which offers the frame to the player route first and otherwise encodes it
 * for the connection's Mailbox; frames_ack then lets the mailbox send the next one. The lock of
 * the source table covers only lookups and changes: opening, closing and sending run outside it
 * because they may block or wait for threads. An entry therefore leaves the table first and is
 * closed afterwards.
 */
#include "frames/hub.h"

#include <cstdio>
#include <cstring>

namespace tavrin::shell::frames {

namespace {

constexpr std::string_view kChannelGone = "the page that opened the channel is gone";

}  // namespace

std::string unavailable_message(std::string_view name, UnavailableReason reason) {
  std::string out(name);
  out += " is unavailable (";
  out += message_name(reason);
  out += ")";
  return out;
}

// With frame 0 in flight and 1 waiting, the arrival of 2 drops 1, leaves 2 waiting and raises
// replaced_ by one.
void Mailbox::deliver(std::vector<uint8_t> frame) {
  std::optional<std::vector<uint8_t>> dropped;  // freed after the lock is let go
  std::lock_guard lock(mutex_);
  if (in_flight_) {
    if (pending_) {
      dropped = std::move(pending_);
      ++replaced_;
    }
    pending_ = std::move(frame);
    return;
  }
  sendLocked(std::move(frame));
}

uint64_t Mailbox::acknowledge() {
  std::lock_guard lock(mutex_);
  in_flight_ = false;
  if (pending_) {
    auto frame = std::move(*pending_);
    // A moved-from optional still counts as holding a value; without the reset the next
    // acknowledgement would send an empty vector.
    pending_.reset();
    sendLocked(std::move(frame));
  }
  return replaced_;
}

void Mailbox::sendLocked(std::vector<uint8_t> frame) {
  // send_ runs with mutex_ held, so it must not call back into this mailbox.
  in_flight_ = true;
  // A frame that never left gets no acknowledgement: waiting for one would stall the connection for ever.
  if (!send_ || !send_(std::move(frame))) in_flight_ = false;
}

bool Mailbox::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

bool Mailbox::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.has_value();
}

uint64_t Mailbox::replaced() const {
  std::lock_guard lock(mutex_);
  return replaced_;
}

void OpenedSource::close() {
  // The source goes first, so that one whose close waits for its threads cannot deliver into a
  // stopped player route.
  if (source) {
    source->close();
    source.reset();
  }
  if (route_stop) {
    // Taken out of the entry before the call, so a second close finds nothing to run.
    auto stop = std::move(route_stop);
    route_stop = nullptr;
    stop();
  }
  mailbox.reset();
}

void FrameWriter::write(Frame frame) {
  // Frames the player takes do not go to the web UI and use no number.
  if (frame_hook_ && frame_hook_(frame)) return;
  // Taken before the size check, so a frame refused below leaves a gap in the numbers.
  const uint32_t number = next_frame_.fetch_add(1);
  // Widened to 64 bits first: 65536 × 16384 × 4 would wrap to 0 in 32 bits.
  const uint64_t expected = uint64_t{frame.width} * frame.height * 4;
  if (frame.pixels.size() != expected) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kFrameSizeMismatch.size()), kFrameSizeMismatch.data());
    return;
  }
  auto bytes = encode_frame(frame, number, connection_);
  frame = Frame{};  // the pixels are no longer needed while the frame waits or is sent
  mailbox_->deliver(std::move(bytes));
}

FrameCallback frame_callback(std::shared_ptr<FrameWriter> writer) {
  // Copies of the callback share one writer, and with it one frame counter.
  return [writer = std::move(writer)](Frame frame) { writer->write(std::move(frame)); };
}

Send channel_send(webview::Channel channel) {
  return [channel = std::move(channel)](std::vector<uint8_t> bytes) mutable {
    if (channel.sendBytes(bytes)) return true;
    std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(kFrameNotSent.size()), kFrameNotSent.data(),
                 static_cast<int>(kChannelGone.size()), kChannelGone.data());
    return false;
  };
}

Result<uint32_t> Frames::open_kind(const std::shared_ptr<SourceKind>& kind, std::string_view name,
                                   const std::string& source_id, uint32_t width, uint32_t height,
                                   uint32_t frames_per_second, Send send, std::optional<PlayerRoute> route,
                                   EndWatch ended) {
  if (!side_in_range(width) || !side_in_range(height)) return Error{std::string(kSideOutOfRange)};
  // Unsigned arithmetic covers both ends: 0 wraps to 4294967295 and is refused, 60 gives 59 and
  // passes, 61 gives 60 and is refused.
  if (frames_per_second - 1 >= kMaxFramesPerSecond) return Error{std::string(kRateOutOfRange)};
  if (auto reason = kind->availability()) return Error{unavailable_message(name, *reason)};

  // From here on the id is used up, even if the open fails.
  const uint32_t id = take_connection();
  auto mailbox = std::make_shared<Mailbox>(std::move(send));
  {
    // Check and insertion share one lock, so two opens cannot both take the last place. The
    // placeholder makes the id closable, and its frames acknowledgeable, while the source still
    // opens.
    std::lock_guard lock(open_sources_mutex);
    if (open_sources.size() >= kMaxConnections) return Error{std::string(kTooManyConnections)};
    OpenedSource placeholder;
    placeholder.mailbox = mailbox;
    if (route) placeholder.route_stop = route->stop;
    open_sources.emplace(id, std::move(placeholder));
  }

  auto writer = std::make_shared<FrameWriter>(mailbox, route ? route->deliver : nullptr, id);
  mailbox.reset();
  auto opened = route && route->shared
                    ? kind->open_shared(source_id, width, height, frames_per_second,
                                        frame_callback(std::move(writer)), *route->shared, std::move(ended))
                    : kind->open_watched(source_id, width, height, frames_per_second,
                                         frame_callback(std::move(writer)), std::move(ended));
  if (!opened) {
    std::optional<OpenedSource> removed;  // its route stop is dropped uncalled
    {
      std::lock_guard lock(open_sources_mutex);
      if (auto found = open_sources.find(id); found != open_sources.end()) {
        removed = std::move(found->second);
        open_sources.erase(found);
      }
    }
    return Error{std::move(opened).take_error()};
  }
  {
    // The entry is looked up again because a close may have removed it while no lock was held.
    std::lock_guard lock(open_sources_mutex);
    if (auto found = open_sources.find(id); found != open_sources.end()) {
      found->second.source = std::move(*opened);
      return id;
    }
  }
  // Closed (or the page reloaded) while it opened: the entry and its route stop are already gone.
  (*opened)->close();
  opened->reset();
  return Error{std::string(kClosedWhileOpening)};
}

void Frames::close(uint32_t connection) {
  std::optional<OpenedSource> removed;
  {
    std::lock_guard lock(open_sources_mutex);
    auto found = open_sources.find(connection);
    if (found == open_sources.end()) return;
    removed = std::move(found->second);
    open_sources.erase(found);
  }
  removed->close();
}

Result<Delivery> Frames::frames_ack(uint32_t connection) {
  std::shared_ptr<Mailbox> mailbox;
  {
    std::lock_guard lock(open_sources_mutex);
    auto found = open_sources.find(connection);
    if (found == open_sources.end()) return Error{std::string(kNoOpenSource) + std::to_string(connection)};
    // The shared pointer keeps the mailbox alive if the connection closes before the
    // acknowledgement is done.
    mailbox = found->second.mailbox;
  }
  return Delivery{mailbox->acknowledge()};
}

std::map<uint32_t, OpenedSource> Frames::take_open_sources() {
  std::lock_guard lock(open_sources_mutex);
  // An open still in progress then finds its entry gone and closes its own source.
  return std::exchange(open_sources, {});
}

std::unique_ptr<Producer> Producer::start(std::function<void(const std::atomic<bool>& running)> body) {
  std::unique_ptr<Producer> producer(new Producer());
  // The thread holds its own share of the flag and never touches the Producer object.
  producer->thread_.emplace([running = producer->running_, body = std::move(body)] {
    // An exception leaving a thread's function would end the whole process.
    try {
      body(*running);
    } catch (...) {
      // The source simply stops producing; its close still joins.
    }
  });
  return producer;
}

Producer::~Producer() { close(); }

void Producer::close() {
  // Cleared before the join, which lasts until the body notices the flag and returns. A second
  // close finds no thread and does nothing.
  running_->store(false);
  if (thread_ && thread_->joinable()) thread_->join();
  thread_.reset();
}

}  // namespace tavrin::shell::frames
