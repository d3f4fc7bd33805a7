// Incoming MIDI: stamps on the shell clock, the two forms in which the page receives it (UMP byte frames and
// MIDI 1.0 JSON), and the fan-out that hands each port's MIDI 1.0 input to the subscribers once.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "repeated_failure.h"
#include "webview/Json.h"

namespace tavrin::shell::midi {

// One MIDI 1.0 input message: its bytes and its time on the shell's microsecond clock.
struct InputMessage {
  std::vector<uint8_t> bytes;
  uint64_t micros = 0;
};

// {"bytes":[…],"micros":…}
webview::Json to_json(const InputMessage& message);

// A subscriber: called with the port id and the message on the input's thread. It cannot refuse.
using InputListener = std::function<void(const std::string& port, const InputMessage& message)>;

struct Subscribers {
  std::mutex lock;
  std::vector<std::pair<uint64_t, std::shared_ptr<InputListener>>> list;  // guarded by lock

  // Appends; entries are never removed. Any thread.
  void add(uint64_t id, std::shared_ptr<InputListener> listener);
  // The callables, copied under the lock. Any thread.
  std::vector<std::shared_ptr<InputListener>> snapshot();
};

// The lead (lowest) MIDI 1.0 input connection of each port.
struct Leads {
  std::mutex lock;
  std::unordered_map<std::string, uint64_t> map;  // guarded by lock
};

// Port id → lowest connection id of the (connection id, port id) pairs.
std::unordered_map<std::string, uint64_t> choose_leads(const std::vector<std::pair<uint64_t, std::string>>& inputs);

// Hands the message to every subscriber, in order and with no lock held, when `connection` is its port's lead.
// Called on an input thread.
void fan_out(Subscribers& subscribers, Leads& leads, const std::string& port, uint64_t connection,
             const InputMessage& message);

// Maps device times onto the shell clock: the smallest delay seen so far, allowed to grow by 1 µs per
// 1,000 µs of clock time. One per input, touched only by that input's callback.
class DeviceClock {
 public:
  // The stamp of a message read at `now`; without a device time the stamp is `now` and nothing changes.
  uint64_t stamp(uint64_t now, std::optional<uint64_t> device);

 private:
  struct Mark {
    __int128 offset = 0;
    uint64_t set_at = 0;
  };
  std::optional<Mark> last_;
};

// 8 stamp bytes, then each word, all least significant byte first.
std::vector<uint8_t> encode_packet(uint64_t stamp, std::span<const uint32_t> words);

inline constexpr std::string_view kMessageLost = "a MIDI message could not reach the webview: ";
inline constexpr std::string_view kPacketLost = "a UMP packet could not reach the webview: ";
inline constexpr std::string_view kPageGone = "the page that opened the channel is gone";

// The connection id before the opener has stored it.
inline constexpr uint64_t kNoConnectionYet = UINT64_MAX;

// What an input's callback learns once its open succeeded: the connection's id and its port. The port is
// kept only then, so that opening a port that is not there copies nothing of its id.
struct InputIdentity {
  std::atomic<uint64_t> connection{kNoConnectionYet};
  std::string port;  // written before `connection` is stored; read only after it was loaded
};

// The callback of a MIDI 1.0 input opened by the page, for the MIDI 1.0 port source (called on its input thread
// with the library's time and one whole message). `Page` is the page's channel: `send(Json)` answers whether
// the message was taken. Subscribers hear the input once its identity is known.
template <class Page, class Clock>
auto midi_input_callback(std::shared_ptr<Subscribers> subscribers, std::shared_ptr<Leads> leads,
                         std::shared_ptr<const InputIdentity> identity, Page page, Clock clock) {
  // An input left open after its page went fails at every message.
  auto lost = std::make_shared<RepeatedFailure>(std::string(kMessageLost) + std::string(kPageGone));
  return [subscribers = std::move(subscribers), leads = std::move(leads), identity = std::move(identity),
          page = std::move(page), clock = std::move(clock), device = DeviceClock(),
          lost](uint64_t micros, std::span<const uint8_t> bytes) mutable {
    InputMessage message{std::vector<uint8_t>(bytes.begin(), bytes.end()), 0};
    message.micros = device.stamp(clock(), micros);
    const uint64_t connection = identity->connection.load(std::memory_order_acquire);
    if (connection != kNoConnectionYet) fan_out(*subscribers, *leads, identity->port, connection, message);
    if (!page.send(to_json(message))) lost->report();
  };
}

// The sink of a UMP input opened by the page (called on the source's thread with one packet and, when the
// source knows it, the device time). `Page` takes byte frames with `sendBytes(span)`.
template <class Page, class Clock>
auto ump_input_callback(Page page, Clock clock) {
  auto lost = std::make_shared<RepeatedFailure>(std::string(kPacketLost) + std::string(kPageGone));
  return [page = std::move(page), clock = std::move(clock), device = DeviceClock(), lost](
             std::span<const uint32_t> words, std::optional<uint64_t> micros) mutable {
    const std::vector<uint8_t> frame = encode_packet(device.stamp(clock(), micros), words);
    if (!page.sendBytes(std::span<const uint8_t>(frame))) lost->report();
  };
}

}  // namespace tavrin::shell::midi
