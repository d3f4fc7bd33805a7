// A port source whose answers a test writes: its listing, what it hides, and whether opens succeed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "midi/registry.h"

namespace tavrin::test::midiports {

using shell::midi::KeepAlive;
using shell::midi::MidiPort;
using shell::midi::MidiPorts;
using shell::midi::Protocol;
using shell::midi::Result;
using shell::midi::UmpSend;
using shell::midi::UmpSink;

// The name is derived from the id, so "a" becomes "a name", and one twin value fills two
// neighbouring fields. Without a twin both stay empty.
inline MidiPort make_port(std::string id, std::string source, Protocol protocol = Protocol::Midi1,
                          std::optional<std::string> twin = std::nullopt) {
  return MidiPort{id, id + " name", std::move(source), twin, twin, protocol};
}

// Keeps the order of the ports, so a test can compare a whole listing with a plain list of ids.
inline std::vector<std::string> port_ids(const std::vector<MidiPort>& ports) {
  std::vector<std::string> out;
  for (const auto& port : ports) out.push_back(port.id);
  return out;
}

// Open calls are recorded in asked, and the handles they return count themselves in live_inputs
// and live_outputs, so a test can see both what was requested and what is still held open.
class ScriptedSource : public shell::midi::PortSource {
 public:
  // Shares ownership of the counter, so a handle that outlives its source can still count itself
  // out.
  struct LiveGuard final : KeepAlive {
    explicit LiveGuard(std::shared_ptr<std::atomic<int>> live) : live_(std::move(live)) { ++*live_; }
    ~LiveGuard() override { --*live_; }
    std::shared_ptr<std::atomic<int>> live_;
  };
  struct LiveSend final : UmpSend {
    explicit LiveSend(std::shared_ptr<std::atomic<int>> live) : live_(std::move(live)) { ++*live_; }
    ~LiveSend() override { --*live_; }
    // Accepts the words and drops them; what was sent is not recorded.
    shell::midi::Status send(std::span<const uint32_t>) override { return shell::midi::done(); }
    std::shared_ptr<std::atomic<int>> live_;
  };

  explicit ScriptedSource(std::string name) : name_(std::move(name)) {}

  std::string_view name() const override { return name_; }
  // A set failure wins over any ports. Otherwise the caller gets a copy made under the lock.
  Result<MidiPorts> list() override {
    std::lock_guard guard(mutex_);
    if (failure) return shell::midi::Error{*failure};
    return ports;
  }
  Result<std::unique_ptr<KeepAlive>> open_input(std::string_view port, UmpSink sink) override {
    // The lock is not recursive, so running the hook before taking it lets the hook call list() or
    // hides() on this source without deadlock. A refusal set by the hook already applies to this
    // open.
    if (while_opening) while_opening();
    std::lock_guard guard(mutex_);
    // Recorded before the refusal check, so refused opens count too: one accepted and one refused
    // input leave two entries in asked but one in sinks.
    asked.emplace_back(port);
    if (refusal) return shell::midi::Error{*refusal};
    sinks.push_back(std::move(sink));
    return std::unique_ptr<KeepAlive>(std::make_unique<LiveGuard>(live_inputs));
  }
  Result<std::unique_ptr<UmpSend>> open_output(std::string_view port) override {
    if (while_opening) while_opening();
    std::lock_guard guard(mutex_);
    asked.emplace_back(port);
    if (refusal) return shell::midi::Error{*refusal};
    return std::unique_ptr<UmpSend>(std::make_unique<LiveSend>(live_outputs));
  }
  bool hides(const MidiPort& port) override {
    std::lock_guard guard(mutex_);
    // The question is noted even when no hide function is set; the answer is then false. A hide
    // function runs under mutex_ and must not call back into this source.
    hide_asked.push_back(port.id);
    return hide && hide(port);
  }

  // Written by the test before the registry runs; read under mutex_ afterwards.
  MidiPorts ports;
  std::optional<std::string> failure;
  std::optional<std::string> refusal;
  std::function<bool(const MidiPort&)> hide;
  std::function<void()> while_opening;  // runs before an open takes the source's lock
  std::vector<std::string> asked;
  std::vector<std::string> hide_asked;
  // Sinks of accepted inputs in the order they were opened; a test calls one to play incoming
  // data.
  std::vector<UmpSink> sinks;
  std::shared_ptr<std::atomic<int>> live_inputs = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> live_outputs = std::make_shared<std::atomic<int>>(0);

 private:
  std::string name_;
  std::mutex mutex_;
};

}  // namespace tavrin::test::midiports
