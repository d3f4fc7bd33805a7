#include "midi/state.h"

namespace tavrin::shell::midi {

void Midi::add_listener(uint64_t id, std::shared_ptr<InputListener> listener) {
  std::lock_guard guard(listeners_mutex_);
  listeners_.emplace_back(id, std::move(listener));
}

void Midi::fan_out(const std::string& port, const InputMessage& message) {
  std::vector<std::pair<uint64_t, std::shared_ptr<InputListener>>> listeners;
  {
    std::lock_guard guard(listeners_mutex_);
    listeners = listeners_;
  }
  for (const auto& [id, listener] : listeners) (*listener)(port, message);
}

}  // namespace tavrin::shell::midi
