// The shell's own MIDI ports that other programs on the machine see: one process-wide set of up to two
// pairs, listed to the registry as the port source "virtual", and the self-test peer that plays against them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "midi/registry.h"
#include "midi_virtual/system.h"
#include "webview/App.h"
#include "webview/Json.h"

namespace tavrin::shell::midi_virtual {

inline constexpr std::string_view kMidi1 = "midi1";
inline constexpr std::string_view kMidi2 = "midi2";
inline constexpr std::string_view kSourceName = "virtual";
inline constexpr std::string_view kMidi2Failed = "the MIDI 2.0 virtual ports could not be made: ";
inline constexpr std::string_view kNoInput = "no virtual MIDI input ";
inline constexpr std::string_view kNoOutput = "no virtual MIDI output ";
inline constexpr std::string_view kPortsOff = "the virtual ports are off";
inline constexpr std::string_view kNotRequested = "the self-test was not requested";

struct VirtualStatus {
  bool on = false;
  bool midi2 = false;
  // "unsupported" when the system cannot make virtual ports.
  std::optional<std::string> reason;
  bool operator==(const VirtualStatus&) const = default;
};
webview::OrderedJson to_json(const VirtualStatus& status);

struct PeerReport {
  std::string_view pair;
  std::vector<Packet> received;
};
webview::OrderedJson to_json(const PeerReport& report);

// Who receives what arrives at each pair's input: the newest subscriber of a pair only.
struct Listeners {
  std::mutex lock;
  std::map<std::string_view, std::pair<uint64_t, UmpSink>> map;  // guarded by lock; keys are kMidi1/kMidi2
};

// A pair's output, shared by the open pair and every `Forward` handed out for it.
struct SharedOutput {
  std::mutex lock;
  std::unique_ptr<midi::UmpSend> send;  // guarded by lock
};

struct OpenPair {
  std::string_view id;
  std::unique_ptr<midi::KeepAlive> input;
  std::shared_ptr<SharedOutput> output;
  midi::Protocol protocol = midi::Protocol::Midi1;

  OpenPair(std::string_view id, Pair pair, midi::Protocol protocol);
  OpenPair(OpenPair&&) = default;
  OpenPair& operator=(OpenPair&&) = default;
  // The input closes before the output share goes.
  ~OpenPair();
};

// The keep-alive of a subscription: ends it unless a newer subscriber has replaced it.
class Listening final : public midi::KeepAlive {
 public:
  Listening(std::string_view id, std::shared_ptr<Listeners> listeners, uint64_t token)
      : id_(id), listeners_(std::move(listeners)), token_(token) {}
  ~Listening() override;

 private:
  std::string_view id_;
  std::shared_ptr<Listeners> listeners_;
  uint64_t token_;
};

// Sends through a pair's output; keeps that output port open, even past `close`.
class Forward final : public midi::UmpSend {
 public:
  explicit Forward(std::shared_ptr<SharedOutput> output) : output_(std::move(output)) {}
  Status send(std::span<const uint32_t> words) override;

 private:
  std::shared_ptr<SharedOutput> output_;
};

class VirtualPorts final : public midi::PortSource {
 public:
  explicit VirtualPorts(std::unique_ptr<VirtualSystem> system);
  ~VirtualPorts() override;

  // The process-wide instance on this machine's sequencer, made on first use.
  static std::shared_ptr<VirtualPorts> shared();

  // Command thread. Overlapping calls are serialised as a whole, so at most one pair of each kind exists.
  Result<VirtualStatus> set(bool on);
  // Any thread.
  VirtualStatus status();
  // Any thread; also the page-load step. Closes the pairs and ends every subscription and the peer.
  void close();
  // Self-test command: write `words` through the peer (made on first need) and take what it received.
  Result<PeerReport> peer_exchange(std::span<const uint32_t> words);

  // --- the port source "virtual" ---
  std::string_view name() const override { return kSourceName; }
  Result<midi::MidiPorts> list() override;
  Result<std::unique_ptr<midi::KeepAlive>> open_input(std::string_view pair, UmpSink sink) override;
  Result<std::unique_ptr<midi::UmpSend>> open_output(std::string_view pair) override;
  bool hides(const midi::MidiPort& port) override;

 private:
  std::unique_ptr<VirtualSystem> system_;
  std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();
  std::mutex setting_;
  std::mutex pairs_lock_;
  std::vector<OpenPair> pairs_;  // guarded by pairs_lock_
  std::atomic<uint64_t> next_token_{0};
  std::mutex peer_lock_;
  std::optional<std::pair<std::string_view, std::unique_ptr<Peer>>> peer_slot_;  // guarded by peer_lock_
};

// The callback a pair's input calls for every packet: hands it to the pair's subscriber, if any, under the
// listeners' lock. Runs on the pair's receiving thread.
UmpSink deliver(std::shared_ptr<Listeners> listeners, std::string_view pair);

// How the registry and the web UI see an open pair.
midi::MidiPort listed(const OpenPair& pair);

// --- command bodies ---
// Switches the ports, then refreshes the MIDI port listing whatever the outcome.
Result<VirtualStatus> midi_virtual_ports_set(VirtualPorts& ports, bool on, const std::function<void()>& refresh);
Result<VirtualStatus> midi_virtual_ports_set(webview::App& app, VirtualPorts& ports, bool on);
VirtualStatus midi_virtual_ports_status(VirtualPorts& ports);
Result<PeerReport> midi_self_test_virtual_peer(bool self_test_requested, VirtualPorts& ports,
                                               std::span<const uint32_t> words);

// Manages the shared `VirtualPorts` for the whole run.
webview::Builder register_(webview::Builder builder);

}  // namespace tavrin::shell::midi_virtual
