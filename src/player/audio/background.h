// Real-time priority for the player's audio thread, asked of RealtimeKit on the system bus.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace tavrin::shell::player::audio::background {

struct Granted {
  std::string text;
};
struct Refused {
  std::string reason;
};

// Blocks for the whole exchange; each call has a bus connection of its own. Never on the dispatcher,
// a runtime worker or the main thread.
std::variant<Granted, Refused> realtime(uint64_t thread_id);

}  // namespace tavrin::shell::player::audio::background

namespace tavrin::shell::player::audio {

// The status line of one real-time request.
std::string on_time(uint64_t thread_id);

}  // namespace tavrin::shell::player::audio
