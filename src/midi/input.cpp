/*
 * Puts incoming MIDI into the forms its readers take: stamped times, byte frames for the page and
 * calls to listeners. A MIDI 1.0 input's callback stamps a message, then calls fan_out, which
 * checks in Leads that this connection speaks for its port and walks a snapshot of Subscribers.
 * Those two are shared and carry their own locks; a DeviceClock belongs to one input and has none.
 */
#include "midi/input.h"

#include <algorithm>

namespace tavrin::shell::midi {

webview::Json to_json(const InputMessage& message) {
  return webview::Json{{"bytes", message.bytes}, {"micros", message.micros}};
}

void Subscribers::add(uint64_t id, std::shared_ptr<InputListener> listener) {
  std::lock_guard guard(lock);
  list.emplace_back(id, std::move(listener));
}

std::vector<std::shared_ptr<InputListener>> Subscribers::snapshot() {
  std::vector<std::shared_ptr<InputListener>> out;
  std::lock_guard guard(lock);
  out.reserve(list.size());
  for (const auto& [id, listener] : list) out.push_back(listener);
  return out;
}

std::unordered_map<std::string, uint64_t> choose_leads(const std::vector<std::pair<uint64_t, std::string>>& inputs) {
  std::unordered_map<std::string, uint64_t> leads;
  for (const auto& [connection, port] : inputs) {
    // With the pairs (7, a) and (3, a) the first sets 7 and the second lowers it to 3, so the
    // order of the pairs does not matter.
    auto [found, added] = leads.try_emplace(port, connection);
    if (!added) found->second = std::min(found->second, connection);
  }
  return leads;
}

void fan_out(Subscribers& subscribers, Leads& leads, const std::string& port, uint64_t connection,
             const InputMessage& message) {
  {
    std::lock_guard guard(leads.lock);
    auto found = leads.map.find(port);
    if (found == leads.map.end() || found->second != connection) return;
  }
  // Working on a snapshot lets a listener add another without deadlocking on the list's lock; the
  // new one hears the next message.
  for (const auto& listener : subscribers.snapshot()) (*listener)(port, message);
}

uint64_t DeviceClock::stamp(uint64_t now, std::optional<uint64_t> device) {
  if (!device) return now;
  const __int128 candidate = static_cast<__int128>(now) - static_cast<__int128>(*device);
  __int128 offset = candidate;
  if (last_) {
    const uint64_t elapsed = now > last_->set_at ? now - last_->set_at : 0;
    // A first message at now 5000 with device time 1000 gives offset 4000 and stamp 5000. The
    // next, at now 7000 with device time 2000, offers 5000, but 2000 µs allow a growth of only 2:
    // offset 4002, stamp 6002. The offset never exceeds the candidate, so no stamp lies after now.
    offset = std::min(candidate, last_->offset + static_cast<__int128>(elapsed / 1000));
  }
  last_ = Mark{offset, now};
  const __int128 stamp = static_cast<__int128>(*device) + offset;
  if (stamp < 0 || stamp > static_cast<__int128>(UINT64_MAX)) return 0;
  return static_cast<uint64_t>(stamp);
}

std::vector<uint8_t> encode_packet(uint64_t stamp, std::span<const uint32_t> words) {
  std::vector<uint8_t> frame;
  frame.reserve(8 + 4 * words.size());
  for (int shift = 0; shift < 64; shift += 8) frame.push_back(static_cast<uint8_t>(stamp >> shift));
  for (uint32_t word : words) {
    for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<uint8_t>(word >> shift));
  }
  return frame;
}

}  // namespace tavrin::shell::midi
