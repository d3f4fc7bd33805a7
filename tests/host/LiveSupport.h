// What the live-path suites share: a recording MIDI state with the shell's refusal texts, a deadline wait,
// and a started player over the scripted table.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ScriptedPlayer.h"
#include "midi/clock.h"
#include "midi/state.h"
#include "player/compositor/compositor.h"
#include "player/player.h"

namespace tavrin::host_test {

// Polls the condition until it holds or a generous deadline passes; the answer is the condition's last value.
template <class F>
bool waitFor(F condition, std::chrono::seconds patience = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Outputs open on first use (except the ports named unopenable); sends are recorded, and refused past the
// shell's horizon with its text.
class RecordingMidi : public shell::midi::Midi {
 public:
  struct Sent {
    std::string port;
    std::vector<uint8_t> bytes;
    uint64_t at;
    bool operator==(const Sent&) const = default;
  };

  std::variant<uint64_t, std::string> output_for(const std::string& port) override {
    std::lock_guard lock(mutex_);
    if (unopenable.contains(port)) return std::string("the MIDI output could not be opened");
    auto [found, added] = connections_.try_emplace(port, connections_.size() + 1);
    return found->second;
  }
  std::optional<std::string> send(uint64_t connection, std::span<const uint8_t> bytes, uint64_t at) override {
    if (at > shell::midi::clock_micros() + shell::midi::kSendHorizonMicros) {
      return std::string(shell::midi::kSendTooFarAhead);
    }
    std::lock_guard lock(mutex_);
    for (const auto& [port, id] : connections_) {
      if (id == connection) sent_.push_back({port, std::vector<uint8_t>(bytes.begin(), bytes.end()), at});
    }
    return std::nullopt;
  }
  std::vector<Sent> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  std::set<std::string> unopenable;

 private:
  std::mutex mutex_;
  std::map<std::string, uint64_t> connections_;
  std::vector<Sent> sent_;
};

inline std::shared_ptr<shell::player::PlayerState> scriptedState() {
  shell::player::PlayerState::Init init;
  init.entry = &scriptedEntryPoints();
  return std::make_shared<shell::player::PlayerState>(std::move(init));
}

}  // namespace tavrin::host_test
