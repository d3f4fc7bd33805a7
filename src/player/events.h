// The player's events on their way to the page: the bounded queue that the player's threads push into
// without ever waiting, and the dispatcher thread "tavrin-player-events" that hands them on in order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "player/result.h"
#include "webview/App.h"

namespace tavrin::shell::midi {
class Midi;
}

namespace tavrin::shell::player {

struct PlayerState;

namespace events {

inline constexpr size_t kQueueCapacity = 4096;
// Texts the dispatcher lets wait for the page at most; beyond that a page that does not keep up misses
// them, and learns how many in a "diagnostic" once it has caught up.
inline constexpr size_t kPageBacklog = kQueueCapacity;

// A bounded channel of texts with any number of senders and one receiver. A send never waits.
class TextChannel {
 public:
  struct Shared;

  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> shared);
    Sender(const Sender& other);
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender&) = delete;
    ~Sender();
    // False when the channel is full or its receiver is gone; the text is then dropped. Any thread.
    bool try_send(std::string text);

   private:
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> shared);
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver();
    // Waits for the next text; nothing once every sender is gone and the channel is empty.
    std::optional<std::string> recv();
    // As recv, but waits at most `timeout`; `ended` tells an ended channel from a wait that ran out.
    std::optional<std::string> recv_for(std::chrono::milliseconds timeout, bool& ended);
    // How many texts senders found no room for so far.
    uint64_t refused() const;

   private:
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> bounded(size_t capacity);
};

using Sender = TextChannel::Sender;
using Receiver = TextChannel::Receiver;

// Running totals of the "frameTime" events, in this order.
struct FrameCounts {
  uint64_t frames = 0;
  uint64_t presented = 0;
  uint64_t skipped = 0;
  bool operator==(const FrameCounts&) const = default;
};

// One per created player; shared by its `Native`, the start that created it and whoever pushes diagnostics.
class EventQueue {
 public:
  using WindowClosed = std::function<void()>;
  using FrameRoute = std::function<void(std::string_view text)>;

  // Both handlers may be empty; when set they must be callable from any thread and must not block.
  EventQueue(Sender sender, WindowClosed on_window_closed, FrameRoute on_frame_route);

  // Acts on "frameTime", "windowClosed" and "frameRoute" on the calling thread, then queues the text or
  // drops it when the queue is full or its dispatcher is gone. Never waits, never throws. Any thread.
  void push(std::string_view bytes) noexcept;
  // Queues {"kind":"diagnostic","level":…,"message":…,"version":1}. Any thread.
  void push_diagnostic(std::string_view level, std::string_view message) noexcept;

  // Any thread, without a lock.
  FrameCounts frame_counts() const;
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void act(const std::string& kind, const webview::Json& event, const std::string& text);

  Sender sender_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> presented_{0};
  std::atomic<uint64_t> skipped_{0};
  WindowClosed on_window_closed_;
  FrameRoute on_frame_route_;
};

// The player's event callback; `user` is the player's EventQueue. Called on the player's threads.
void on_event(void* user, const char* text, size_t length) noexcept;

// The diagnostic event's text.
std::string diagnostic_text(std::string_view level, std::string_view message);
// What the page is told when it missed events.
std::string missed_message(uint64_t count);

// The slot that holds the page's event channel of the latest start.
struct PageChannel {
  std::mutex mutex;
  std::optional<webview::Channel> channel;
};

// What the dispatcher hands to `observe` with every event.
struct Observer {
  webview::App* app = nullptr;
  std::weak_ptr<PlayerState> state;
  // The shell's MIDI state; none when it is not managed (nothing is sent then).
  std::weak_ptr<::tavrin::shell::midi::Midi> midi{};
};

// The shell's own reaction to one event, on the dispatcher thread.
void observe(const Observer& observer, std::string_view text);

// Starts "tavrin-player-events"; the thread ends by itself once every sender is gone and the queue drained.
// The error is the system's text when the thread cannot start.
Status spawn_dispatcher(Receiver receiver, std::shared_ptr<PageChannel> page, Observer observer);

}  // namespace events

using events::EventQueue;

}  // namespace tavrin::shell::player
