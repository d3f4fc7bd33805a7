// What the OSC and network MIDI transports share: an answer that is a value or a transport's error record,
// the whole numbers of request headers, the wall clock of frames, and one-second receive windows.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "input_limits.h"
#include "repeated_failure.h"
#include "webview/Channel.h"

namespace tavrin::shell::network {

// A value, or the error record of the transport that made it.
template <class T, class E>
class Answer {
 public:
  Answer(T value) : held_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Answer(E error) : held_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  explicit operator bool() const { return held_.index() == 0; }
  T& value() { return std::get<0>(held_); }
  const T& value() const { return std::get<0>(held_); }
  E& error() { return std::get<1>(held_); }
  const E& error() const { return std::get<1>(held_); }

 private:
  std::variant<T, E> held_;
};

// Hands one frame to the page; answers the refusal's text when the page did not take it. Any thread.
using Deliver = std::function<std::optional<std::string>(std::span<const uint8_t> frame)>;
// Whether the page is taking what it was sent, so that more may go. Any thread.
using Room = std::function<bool()>;

// What may wait for a page on one socket's channel (queued in the shell or handed to the page and not yet
// run there) before the socket holds back: a page whose thread is stalled must not make either process
// grow. Half a second of the most network MIDI passes (8,192 datagrams a second), and a sixth of a second
// of OSC's 8 MiB (a third more as text): a page that keeps up takes its batches far sooner.
inline constexpr size_t kPageFrames = 4096;
inline constexpr size_t kPageBytes = 2u << 20;  // of script text

// A socket's frame sink, shared by its threads. Any thread; each call hands over one whole frame.
class FrameSink {
 public:
  FrameSink(std::function<void(std::vector<uint8_t>)> hand, Room room = {})
      : hand_(std::move(hand)), room_(std::move(room)) {}
  void operator()(std::vector<uint8_t> frame) const { hand_(std::move(frame)); }
  bool room() const { return !room_ || room_(); }

 private:
  std::function<void(std::vector<uint8_t>)> hand_;
  Room room_;
};
using Sink = std::shared_ptr<const FrameSink>;

// A sink that writes `lost` and the refusal's text to standard error for the first frame the page refused,
// and counts the rest: a peer sends at its own rate.
inline Sink sink_from(Deliver deliver, std::string_view lost, Room room = {}) {
  return std::make_shared<const FrameSink>(
      [deliver = std::move(deliver), refused = std::make_shared<RepeatedFailure>(std::string(lost))](
          std::vector<uint8_t> frame) {
        if (auto refusal = deliver(frame)) refused->report(*refusal);
      },
      std::move(room));
}

// The sink of a socket whose frames go to the page's channel, each one raw byte message; it has room
// while what waits for the page is within kPageFrames and kPageBytes.
inline Sink channel_sink(webview::Channel channel, std::string_view lost) {
  auto room = [channel] { return channel.backlog() < kPageFrames && channel.backlogBytes() < kPageBytes; };
  return sink_from(
      [channel = std::move(channel)](std::span<const uint8_t> frame) mutable -> std::optional<std::string> {
        if (channel.sendBytes(frame)) return std::nullopt;
        return std::string(webview::Channel::kRefused);
      },
      lost, std::move(room));
}

// Counts what a receive thread dropped. Each drop is told when the page has room for the telling; drops
// while it has none are told together, by the count, once it has.
class DropCount {
 public:
  void drop() {
    if (count_ != UINT32_MAX) ++count_;
    owed_ = true;
  }
  // The count so far when a drop is still untold and the page has room; the caller sends it.
  std::optional<uint32_t> due(const FrameSink& sink) {
    if (!owed_ || !sink.room()) return std::nullopt;
    owed_ = false;
    return count_;
  }

 private:
  uint32_t count_ = 0;  // saturating
  bool owed_ = false;
};

// Decimal digits after an optional leading "+", at least one, within u64; nothing for anything else.
inline std::optional<uint64_t> whole_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Visible ASCII and tabs only, as a header value must be.
inline bool visible_ascii(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

// Microseconds since the Unix epoch; 0 before it.
inline uint64_t wall_micros() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return micros < 0 ? 0 : static_cast<uint64_t>(micros);
}

// Sets a receive time-out on the socket; errno tells why on false.
inline bool receive_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval wait{};
  wait.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  wait.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0;
}

// What a receive thread may pass on in one-second windows on the monotonic clock.
class RateWindow {
 public:
  using Clock = std::chrono::steady_clock;
  RateWindow(Clock::time_point start, uint64_t limit) : start_(start), limit_(limit) {}

  // Whether `amount` fits the window that holds `now` (a window at least one second old starts over);
  // when it fits it is counted.
  bool admit(Clock::time_point now, uint64_t amount) {
    restart_if_due(now);
    const uint64_t total = amount > UINT64_MAX - count_ ? UINT64_MAX : count_ + amount;
    if (total > limit_) return false;
    count_ = total;
    return true;
  }
  void restart_if_due(Clock::time_point now) {
    if (now - start_ >= std::chrono::seconds(1)) {
      start_ = now;
      count_ = 0;
    }
  }

 private:
  Clock::time_point start_;
  uint64_t limit_;
  uint64_t count_ = 0;
};

}  // namespace tavrin::shell::network
