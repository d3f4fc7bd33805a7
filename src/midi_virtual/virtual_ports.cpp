/*
 * Keeps the process's open virtual pairs and routes packets between them and the rest of the
 * shell. `set` opens pairs whose callback looks up the current subscriber for each packet;
 * `open_input` registers that subscriber, and `open_output` hands out senders that share the
 * pair's output. `setting_` serialises opening and closing, while separate locks guard the pair
 * list, the subscribers and the self-test peer. `close` moves things out under those locks and
 * destroys them afterwards, so slow teardown does not block readers.
 */
#include "midi_virtual/virtual_ports.h"

#include <cstdio>

#include "midi/watch.h"
#include "midi_virtual/classic_pair.h"
#include "midi_virtual/linux.h"

namespace tavrin::shell::midi_virtual {

namespace {

constexpr std::string_view kUnsupported = "unsupported";

// One or more decimal digits after an optional "+", at most 255.
bool reads_as_u8(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so the value never passes 255 * 10 + 9 = 2559 and a long run of
    // digits cannot overflow. "255" passes, "256" fails at its last digit, and leading zeros do no
    // harm.
    if (value > 255) return false;
  }
  return true;
}

}  // namespace

bool is_named(std::string_view name, std::string_view client, std::string_view port) {
  if (name == port) return true;
  if (!name.starts_with(client)) return false;
  name.remove_prefix(client.size());
  if (!name.starts_with(':')) return false;
  name.remove_prefix(1);
  if (!name.starts_with(port)) return false;
  name.remove_prefix(port.size());
  if (!name.starts_with(' ')) return false;
  name.remove_prefix(1);
  const size_t colon = name.find(':');
  if (colon == std::string_view::npos) return false;
  // With "128:0" left over, the parts are "128" and "0". A remainder of "128:0:1" fails, since its
  // second part "0:1" holds a character that is not a digit.
  return reads_as_u8(name.substr(0, colon)) && reads_as_u8(name.substr(colon + 1));
}

webview::OrderedJson to_json(const VirtualStatus& status) {
  webview::OrderedJson json;
  json["on"] = status.on;
  json["midi2"] = status.midi2;
  // The key is written even without a reason, as null, so the object has the same shape in every
  // state.
  json["reason"] = status.reason ? webview::OrderedJson(*status.reason) : webview::OrderedJson(nullptr);
  return json;
}

webview::OrderedJson to_json(const PeerReport& report) {
  webview::OrderedJson json;
  json["pair"] = std::string(report.pair);
  json["received"] = webview::OrderedJson::array();
  for (const auto& packet : report.received) json["received"].push_back(packet);
  return json;
}

OpenPair::OpenPair(std::string_view id, Pair pair, midi::Protocol protocol)
    : id(id), input(std::move(pair.input)), output(std::make_shared<SharedOutput>()), protocol(protocol) {
  // No lock is needed: the share was created just above and nobody else holds it yet.
  output->send = std::move(pair.output);
}

// Left to themselves, members would go in reverse order, the output share before the input; the
// explicit resets turn that round. On a moved-from object both pointers are already null and
// nothing happens.
OpenPair::~OpenPair() {
  input.reset();
  output.reset();
}

Listening::~Listening() {
  // Declared outside the locked block so that the sink is destroyed after the lock is released,
  // whatever its destructor does.
  UmpSink ended;
  {
    std::lock_guard guard(listeners_->lock);
    auto found = listeners_->map.find(id_);
    // If subscriber 0 was replaced by subscriber 1, the entry holds token 1 and the late end of
    // subscriber 0 leaves it alone. After `close` there is no entry at all.
    if (found == listeners_->map.end() || found->second.first != token_) return;
    ended = std::move(found->second.second);
    listeners_->map.erase(found);
  }
}

Status Forward::send(std::span<const uint32_t> words) {
  // Several `Forward` objects may share this output; the lock lets one packet group through at a
  // time.
  std::lock_guard guard(output_->lock);
  return output_->send->send(words);
}

// The subscriber is looked up per packet, so it can come, go or change while the port stays open;
// packets with no subscriber are dropped. The sink runs under the lock, so once a subscription has
// ended its sink is no longer running, but a sink must not itself subscribe or end a subscription.
// `pair` is kept as a view and must point at lasting text such as `kMidi1`.
UmpSink deliver(std::shared_ptr<Listeners> listeners, std::string_view pair) {
  return [listeners = std::move(listeners), pair](std::span<const uint32_t> words, std::optional<uint64_t> micros) {
    std::lock_guard guard(listeners->lock);
    auto found = listeners->map.find(pair);
    if (found != listeners->map.end()) found->second.second(words, micros);
  };
}

midi::MidiPort listed(const OpenPair& pair) {
  midi::MidiPort port;
  port.id = std::string(kSourceName) + ":" + std::string(pair.id);
  port.name = std::string(pair.protocol == midi::Protocol::Midi2 ? kMidi2PortName : classic_pair::kPortName);
  port.source = std::string(kSourceName);
  port.deviceKey = port.id;
  port.protocol = pair.protocol;
  return port;
}

VirtualPorts::VirtualPorts(std::unique_ptr<VirtualSystem> system) : system_(std::move(system)) {}

VirtualPorts::~VirtualPorts() = default;

std::shared_ptr<VirtualPorts> VirtualPorts::shared() {
  // Never destroyed: the pairs end with the process, not with static destruction.
  static auto* instance =
      new std::shared_ptr<VirtualPorts>(std::make_shared<VirtualPorts>(std::make_unique<LinuxSystem>(midi::rtmidi_library())));
  return *instance;
}

VirtualStatus VirtualPorts::status() {
  VirtualStatus status;
  {
    std::lock_guard guard(pairs_lock_);
    status.on = !pairs_.empty();
    for (const auto& pair : pairs_) status.midi2 = status.midi2 || pair.protocol == midi::Protocol::Midi2;
  }
  if (!system_->supported()) status.reason = std::string(kUnsupported);
  return status;
}

Result<VirtualStatus> VirtualPorts::set(bool on) {
  std::unique_lock setting(setting_);
  if (!on) {
    // `close` takes the same mutex, which is not recursive, so it must be released first.
    setting.unlock();
    close();
    return status();
  }
  if (!system_->supported()) return status();
  bool on_already = false;
  {
    std::lock_guard guard(pairs_lock_);
    on_already = !pairs_.empty();
  }
  // A MIDI 2.0 pair that failed is only retried after switching off and on.
  if (on_already) return status();
  // Opening happens without `pairs_lock_`, so `status` and `list` need not wait for the system. If
  // this pair fails, nothing is recorded and the ports stay off.
  auto midi1 = system_->open_midi1(deliver(listeners_, kMidi1));
  if (!midi1) return Error{midi1.error()};
  auto midi2 = system_->open_midi2(deliver(listeners_, kMidi2));
  // Not fatal: the MIDI 1.0 pair is still recorded, and the returned status shows `on` true with
  // `midi2` false.
  if (!midi2) std::fprintf(stderr, "%.*s%s\n", static_cast<int>(kMidi2Failed.size()), kMidi2Failed.data(), midi2.error().c_str());
  {
    std::lock_guard guard(pairs_lock_);
    pairs_.emplace_back(kMidi1, std::move(*midi1), midi::Protocol::Midi1);
    if (midi2) pairs_.emplace_back(kMidi2, std::move(*midi2), midi::Protocol::Midi2);
  }
  return status();
}

void VirtualPorts::close() {
  // Waits for a `set` that is opening, so a page load always leaves the ports off.
  std::lock_guard setting(setting_);
  std::vector<OpenPair> closing;
  {
    std::lock_guard guard(pairs_lock_);
    closing = std::move(pairs_);
    pairs_.clear();
  }
  std::map<std::string_view, std::pair<uint64_t, UmpSink>> ended;
  {
    std::lock_guard guard(listeners_->lock);
    // Subscriptions are cut before the ports close, so packets still arriving find no sink. The
    // old sinks are destroyed only when the function returns, outside the lock.
    ended.swap(listeners_->map);
  }
  std::optional<std::pair<std::string_view, std::unique_ptr<Peer>>> peer;
  {
    std::lock_guard guard(peer_lock_);
    peer.swap(peer_slot_);
  }
  // The peer disconnects first, while the ports it is connected to still exist.
  peer.reset();
  // In list order: "midi1" before "midi2".
  for (auto& pair : closing) {
    pair.input.reset();
    pair.output.reset();
  }
}

Result<PeerReport> VirtualPorts::peer_exchange(std::span<const uint32_t> words) {
  // Held for the whole exchange, so `close` waits instead of taking the peer away during a write.
  std::lock_guard slot(peer_lock_);
  if (!peer_slot_) {
    std::string_view chosen;
    {
      std::lock_guard guard(pairs_lock_);
      if (pairs_.empty()) return Error{std::string(kPortsOff)};
      chosen = kMidi1;
      // The MIDI 2.0 pair is preferred when it is open. The choice is made once, when the peer is
      // created, and stays until `close` drops the peer.
      for (const auto& pair : pairs_) {
        if (pair.protocol == midi::Protocol::Midi2) chosen = kMidi2;
      }
    }
    auto made = system_->peer(chosen == kMidi2);
    if (!made) return Error{std::move(made).take_error()};
    peer_slot_.emplace(chosen, std::move(*made));
  }
  if (!words.empty()) {
    if (auto written = peer_slot_->second->write(words); !written) return Error{std::move(written).take_error()};
  }
  // Does not wait for an answer: packets that arrive after this point are returned by the next
  // exchange, which may pass no words just to collect them.
  return PeerReport{peer_slot_->first, peer_slot_->second->take()};
}

Result<midi::MidiPorts> VirtualPorts::list() {
  midi::MidiPorts ports;
  {
    std::lock_guard guard(pairs_lock_);
    for (const auto& pair : pairs_) ports.inputs.push_back(listed(pair));
  }
  // A pair appears in both directions under one id, so the same id opens its input or its output.
  ports.outputs = ports.inputs;
  return ports;
}

Result<std::unique_ptr<midi::KeepAlive>> VirtualPorts::open_input(std::string_view pair, UmpSink sink) {
  std::string_view id;
  {
    std::lock_guard guard(pairs_lock_);
    for (const auto& open : pairs_) {
      // Takes the pair's own view, not the caller's: the map key and the `Listening` keep it
      // beyond this call, when the argument's text may be gone. The comparison is with the bare
      // id, "midi1", not the listed "virtual:midi1".
      if (open.id == pair) id = open.id;
    }
  }
  if (id.empty()) return Error{player::joined(kNoInput, pair)};
  const uint64_t token = next_token_.fetch_add(1);
  UmpSink replaced;
  {
    std::lock_guard guard(listeners_->lock);
    auto& entry = listeners_->map[id];
    // The previous sink is moved out so that it is destroyed after the lock is released; for a
    // first subscriber it is empty.
    replaced = std::move(entry.second);
    entry = {token, std::move(sink)};
  }
  return std::unique_ptr<midi::KeepAlive>(std::make_unique<Listening>(id, listeners_, token));
}

Result<std::unique_ptr<midi::UmpSend>> VirtualPorts::open_output(std::string_view pair) {
  std::shared_ptr<SharedOutput> output;
  {
    std::lock_guard guard(pairs_lock_);
    for (const auto& open : pairs_) {
      if (open.id == pair) output = open.output;
    }
  }
  if (!output) return Error{player::joined(kNoOutput, pair)};
  return std::unique_ptr<midi::UmpSend>(std::make_unique<Forward>(std::move(output)));
}

bool VirtualPorts::hides(const midi::MidiPort& port) {
  // The shell's own entries bear the very names tested below, so without this line they would be
  // hidden too. What remains to hide is the same pair as listed by other sources.
  if (port.source == kSourceName) return false;
  return is_named(port.name, classic_pair::kPortName, classic_pair::kPortName) ||
         is_named(port.name, kMidi2PortName, kMidi2PortName);
}

Result<VirtualStatus> midi_virtual_ports_set(VirtualPorts& ports, bool on, const std::function<void()>& refresh) {
  auto outcome = ports.set(on);
  refresh();
  return outcome;
}

Result<VirtualStatus> midi_virtual_ports_set(webview::App& app, VirtualPorts& ports, bool on) {
  return midi_virtual_ports_set(ports, on, [&app] { midi::refresh(app); });
}

VirtualStatus midi_virtual_ports_status(VirtualPorts& ports) { return ports.status(); }

Result<PeerReport> midi_self_test_virtual_peer(bool self_test_requested, VirtualPorts& ports,
                                               std::span<const uint32_t> words) {
  if (!self_test_requested) return Error{std::string(kNotRequested)};
  return ports.peer_exchange(words);
}

webview::Builder register_(webview::Builder builder) {
  builder.manage(VirtualPorts::shared());
  return builder;
}

}  // namespace tavrin::shell::midi_virtual
