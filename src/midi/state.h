// The shell's managed MIDI state as the player host sees it: timed MIDI 1.0 sends to output ports, and the
// listeners that every MIDI 1.0 input message of a page-opened input is offered to.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavrin::shell::midi {

// Sends are queued at most this far ahead of the shell's microsecond clock.
inline constexpr uint64_t kSendHorizonMicros = 60'000'000;
inline constexpr const char* kSendTooFarAhead = "a MIDI send may be queued at most 60000000 µs ahead";

// One MIDI 1.0 input message: its bytes and its time on the shell's microsecond clock.
struct InputMessage {
  std::vector<uint8_t> bytes;
  uint64_t micros = 0;
};

// Called with the port id (source name, a colon, the port's own id) and the message, on the input's thread.
using InputListener = std::function<void(const std::string& port, const InputMessage& message)>;

class Midi {
 public:
  virtual ~Midi() = default;

  // The connection id of an open MIDI 1.0 output of the port, opening one when none is open; or the error.
  virtual std::variant<uint64_t, std::string> output_for(const std::string& port) = 0;
  // Queues the bytes for delivery at `at` (shell microseconds; a past time goes at once); or the error.
  virtual std::optional<std::string> send(uint64_t connection, std::span<const uint8_t> bytes, uint64_t at) = 0;

  // Listeners are appended and never removed; ids come from one counter.
  uint64_t next_listener_id() { return listener_ids_.fetch_add(1, std::memory_order_relaxed); }
  void add_listener(uint64_t id, std::shared_ptr<InputListener> listener);
  // Offers one input message to every listener in list order, outside the list's lock.
  void fan_out(const std::string& port, const InputMessage& message);

 private:
  std::mutex listeners_mutex_;
  std::vector<std::pair<uint64_t, std::shared_ptr<InputListener>>> listeners_;  // guarded by listeners_mutex_
  std::atomic<uint64_t> listener_ids_{0};
};

}  // namespace tavrin::shell::midi
