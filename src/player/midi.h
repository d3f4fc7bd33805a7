// MIDI between the shell's ports and the player: which player MIDI input forwards to.
#pragma once

#include <memory>
#include <mutex>

namespace tavrin::shell::player {

class Native;

class PlayerMidi {
 public:
  // The player that MIDI input is forwarded to; none turns forwarding off. Any thread.
  void set_forward(std::shared_ptr<Native> target) {
    std::lock_guard guard(mutex_);
    forward_ = std::move(target);
  }
  std::shared_ptr<Native> forward() const {
    std::lock_guard guard(mutex_);
    return forward_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Native> forward_;
};

}  // namespace tavrin::shell::player
