// MIDI between the shell's ports and the player: input from the selected ports is stamped with the
// player's clock and forwarded to it on "tavrin-player-midi"; the player's "midiOut" events go to the
// selected outputs at times mapped through its latest "clock" event.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "midi/state.h"
#include "player/result.h"
#include "webview/App.h"
#include "webview/Json.h"

namespace tavrin::shell::player {

struct PlayerState;

namespace midi {

// The player's sample times run at the player's default rate.
inline constexpr double kSampleRate = 48'000;
inline constexpr const char* kForwarderName = "tavrin-player-midi";
inline constexpr const char* kDidNotReachPlayer = "a MIDI message could not reach the player: ";
inline constexpr const char* kDidNotReachPort = "the player's MIDI could not reach ";

// One input message on its way to the player: 1 to 3 bytes, and its time on the player's clock (ns).
struct ForwardItem {
  std::array<uint8_t, 3> bytes{};
  uint8_t length = 0;
  uint64_t time_ns = 0;
};

// An unbounded first-in-first-out queue with any number of sending ends and one receiving end.
class ForwardQueue {
  struct Shared;

 public:
  class Sender {
   public:
    Sender(const Sender& other);
    Sender& operator=(const Sender&) = delete;
    Sender(Sender&& other) noexcept = default;
    // The sending end held before goes with `other`.
    Sender& operator=(Sender&& other) noexcept {
      std::swap(shared_, other.shared_);
      return *this;
    }
    ~Sender();
    // False when the receiving end is gone.
    bool send(const ForwardItem& item) const;

   private:
    friend class ForwardQueue;
    explicit Sender(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
  };
  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept = default;
    ~Receiver();
    // Blocks for the next item; none once every sender is gone and the queue is empty.
    std::optional<ForwardItem> recv();

   private:
    friend class ForwardQueue;
    explicit Receiver(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
  };
  static std::pair<Sender, Receiver> make();
};

// Which shell time (µs) corresponded to which player time (ms) when the last "clock" event was observed.
struct ClockSample {
  uint64_t host_micros = 0;
  double time_ms = 0;
  bool operator==(const ClockSample&) const = default;
};

struct MidiEvent {
  std::vector<uint8_t> bytes;
  int64_t sample_time = 0;
};

using ClockFn = std::function<std::optional<uint64_t>()>;
using Receiver = std::shared_ptr<::tavrin::shell::midi::InputListener>;

// The parsed line when it is a JSON object whose "kind" is the string `kind`; the quoted name is looked
// for before anything is parsed.
std::optional<webview::Json> read_kind(std::string_view text, std::string_view kind);

// The events of a "midiOut" line; one invalid entry (or a missing or wrong "events") empties the list.
std::vector<MidiEvent> read_events(const webview::Json& line);

// When an event of that sample time is due on the shell's microsecond clock; `now` without a sample.
uint64_t due_micros(const std::optional<ClockSample>& clock, int64_t sample_time, uint64_t now);

}  // namespace midi

class PlayerMidi {
 public:
  struct Inputs {
    std::mutex mutex;
    std::set<std::string> ports;  // guarded by mutex
  };
  struct Forward {
    std::mutex mutex;
    std::optional<midi::ForwardQueue::Sender> sender;  // guarded by mutex
  };

  // Any thread. The previous sending end is dropped, so its forwarder ends once drained.
  void set_forward(std::optional<midi::ForwardQueue::Sender> sender);
  // The input listener: forwards messages of selected ports, stamped by `clock`, while a forwarder runs.
  midi::Receiver receiver(midi::ClockFn clock) const;
  void select(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs, bool sysex);

  // Stores (now, timeMs) when the "clock" line has a numeric "timeMs".
  void on_clock(const webview::Json& line, uint64_t now);
  // Sends a "midiOut" line's events to every selected output; nothing without the MIDI state.
  void on_midi_out(::tavrin::shell::midi::Midi* service, const webview::Json& line);

  std::optional<midi::ClockSample> clock() const;
  std::vector<std::string> outputs() const;
  bool sysex() const { return sysex_.load(); }
  std::optional<uint64_t> listener() const;

  // Registers the receiver with the MIDI state once per process.
  void register_once(::tavrin::shell::midi::Midi& service, midi::ClockFn clock);

 private:
  std::shared_ptr<Inputs> inputs_ = std::make_shared<Inputs>();
  std::shared_ptr<Forward> forward_ = std::make_shared<Forward>();
  mutable std::mutex outputs_mutex_;
  std::vector<std::string> outputs_;  // guarded by outputs_mutex_
  mutable std::mutex clock_mutex_;
  std::optional<midi::ClockSample> clock_;  // guarded by clock_mutex_
  mutable std::mutex listener_mutex_;
  std::optional<uint64_t> listener_;  // guarded by listener_mutex_; set once
  std::atomic<bool> sysex_{false};
};

namespace midi {

// Starts a new forwarder and hands its sending end to `PlayerMidi`; registers the receiver with the MIDI
// state (when there is one) the first time. The error is the system's text when the thread cannot start.
Status start_forwarding(const std::shared_ptr<PlayerState>& state,
                        const std::shared_ptr<::tavrin::shell::midi::Midi>& service);
Status start_forwarding(webview::App& app);

// The dispatcher's handling of "clock" and "midiOut" lines.
void observe(PlayerMidi& midi, ::tavrin::shell::midi::Midi* service, std::string_view text);

}  // namespace midi

void player_midi_select(webview::Invoke& call);

}  // namespace tavrin::shell::player
