// A MIDI port library output connection that records the messages sent through it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "midi/port_library.h"

namespace tavrin::test::midivirtual {

// Shared by a test and its connection. Messages are kept in send order, and a set fail text makes
// sends fail.
struct Recording {
  std::vector<std::vector<uint8_t>> sent;
  std::optional<std::string> fail;
};

class RecordingConnection final : public shell::midi::OutputConnection {
 public:
  explicit RecordingConnection(std::shared_ptr<Recording> recording) : recording_(std::move(recording)) {}
  shell::midi::Status send(std::span<const uint8_t> message) override {
    // Tested first, so a failed message leaves no entry.
    if (recording_->fail) return shell::midi::Error{*recording_->fail};
    // The span only views the caller's bytes, so they are copied.
    recording_->sent.emplace_back(message.begin(), message.end());
    return shell::midi::done();
  }

 private:
  std::shared_ptr<Recording> recording_;
};

}  // namespace tavrin::test::midivirtual
