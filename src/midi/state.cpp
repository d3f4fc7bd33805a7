/*
 * Opens, feeds and closes the shell's MIDI connections and keeps the port listing current. A send
 * is checked against the horizon, cut into messages, charged to a byte budget, numbered and
 * queued; a detached scheduler thread later hands it to deliver_midi or deliver_ump, which look
 * the connection up again under its map's lock. MIDI 1.0 and UMP sends share one budget and one
 * sequence counter but have separate output maps and threads. refresh_ports drops connections
 * whose port has gone, and on_page_load drops them all. Input connections are taken out of their
 * map under its lock and closed after it is released.
 */
#include "midi/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "midi/alsa_ump_source.h"
#include "midi/classic_source.h"
#include "midi_virtual/virtual_ports.h"

namespace tavrin::shell::midi {

std::vector<std::shared_ptr<PortSource>> platform_sources(const std::shared_ptr<PortLibrary>& library) {
  return {std::make_shared<ClassicSource>(library), std::make_shared<AlsaUmpSource>(),
          midi_virtual::VirtualPorts::shared()};
}

bool sequencer_opens(const char* device) {
  const int fd = ::open(device, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

namespace {

Midi::Setup machine_setup() {
  auto library = rtmidi_library();
  // Has to run before the return statement moves `library` away.
  auto sources = platform_sources(library);
  return Midi::Setup{std::move(library), std::move(sources), clock_micros,
                     [] { return sequencer_opens(kSequencerDevice); }};
}

// Every field, so that sorting both listings this way leaves order out of the comparison.
auto port_key(const MidiPort& port) {
  // The tuple holds references into `port`, so it must not outlive it.
  return std::tie(port.id, port.name, port.source, port.deviceKey, port.twinKey, port.protocol);
}

// Sorts pointers to spare copying the ports; they stay valid only while `ports` is alive and
// unchanged.
std::vector<const MidiPort*> sorted(const std::vector<MidiPort>& ports) {
  std::vector<const MidiPort*> out;
  out.reserve(ports.size());
  for (const auto& port : ports) out.push_back(&port);
  std::sort(out.begin(), out.end(), [](const MidiPort* a, const MidiPort* b) { return port_key(*a) < port_key(*b); });
  return out;
}

// Duplicates count: {a, a, b} and {a, b, b} have the same size but differ at the second place once
// sorted.
bool same_ports(const std::vector<MidiPort>& a, const std::vector<MidiPort>& b) {
  if (a.size() != b.size()) return false;
  auto left = sorted(a);
  auto right = sorted(b);
  for (size_t i = 0; i < left.size(); ++i) {
    if (port_key(*left[i]) != port_key(*right[i])) return false;
  }
  return true;
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void write_failure(std::string_view what, const std::string& port, const std::string& error) {
  // A string_view need not end in a null, so its length is passed along.
  std::fprintf(stderr, "%.*s%s failed to send: %s\n", static_cast<int>(what.size()), what.data(), port.c_str(),
               error.c_str());
}

}  // namespace

std::optional<std::string> beyond_horizon(uint64_t at, uint64_t now) {
  // A due time already past counts as 0 ahead; the bare unsigned subtraction would wrap to a huge
  // value and refuse it. Exactly kSendHorizonMicros ahead is still accepted.
  const uint64_t ahead = at > now ? at - now : 0;
  if (ahead > kSendHorizonMicros) return std::string(kSendTooFarAhead);
  return std::nullopt;
}

Midi::Midi() : Midi(machine_setup()) {}

Midi::Midi(Setup setup)
    : registry(std::move(setup.sources)),
      library_(std::move(setup.library)),
      clock_(std::move(setup.clock)),
      sequencer_(std::move(setup.sequencer)) {}

// Joins the watcher thread before any member is destroyed.
Midi::~Midi() { stop_watching(); }

void Midi::stop_watching() {
  {
    // Changed under the lock so that a waiter checking the flag under the same lock cannot miss
    // the wake-up between its check and its sleep.
    std::lock_guard guard(watcher.lock);
    watcher.stopping = true;
  }
  watcher.wake.notify_all();
  // The check allows a call when no thread was started, and a second call from the destructor
  // after an explicit stop.
  if (watcher.thread.joinable()) watcher.thread.join();
}

Result<uint64_t> Midi::open_output(std::string_view port) {
  // Holds one of the 64 places while the port opens without the map's lock. An early return gives
  // it back through Place's destructor.
  auto place = Place<Outputs>::hold(*outputs);
  if (!place) return Error{std::string(kTooManyConnections)};
  auto connection = connect_output(*library_, port);
  if (!connection) return Error{std::move(connection).take_error()};
  const uint64_t id = next_connection.fetch_add(1);
  place->fill(id, MidiOutput{Output<std::unique_ptr<OutputConnection>>{std::move(*connection), 0}, std::string(port)});
  return id;
}

std::variant<uint64_t, std::string> Midi::output_for(const std::string& port) {
  {
    // Released before open_output, which takes the same non-recursive lock itself.
    std::lock_guard guard(outputs->lock);
    for (const auto& [id, entry] : outputs->map) {
      if (entry.port == port) return id;
    }
  }
  auto opened = open_output(port);
  if (!opened) return opened.error();
  return *opened;
}

ScheduleSender<Midi::MidiDelivery>& Midi::scheduler() {
  if (auto* sender = schedule_.get()) return *sender;
  auto made = get_or_try_init(schedule_, starting_, [&]() -> Result<std::unique_ptr<ScheduleSender<MidiDelivery>>> {
    // The thread is detached, so it gets its own clock, map and budget handles and never `this`.
    // It ends when its last sender is destroyed.
    auto sender = start_schedule<MidiDelivery>(
        clock_, [outputs = outputs, budget = budget](MidiDelivery delivery) {
          deliver_midi(*outputs, *budget, std::move(delivery));
        });
    return std::make_unique<ScheduleSender<MidiDelivery>>(std::move(sender));
  });
  // The lambda never answers an Error, since a thread that cannot start ends the process.
  return **made;
}

ScheduleSender<Midi::UmpDelivery>& Midi::ump_scheduler() {
  if (auto* sender = ump_schedule_.get()) return *sender;
  auto made = get_or_try_init(ump_schedule_, starting_, [&]() -> Result<std::unique_ptr<ScheduleSender<UmpDelivery>>> {
    auto sender = start_schedule<UmpDelivery>(
        clock_, [outputs = registry.outputs(), budget = budget](UmpDelivery delivery) {
          deliver_ump(*outputs, *budget, std::move(delivery));
        });
    return std::make_unique<ScheduleSender<UmpDelivery>>(std::move(sender));
  });
  return **made;
}

namespace {

// Reserves, numbers and queues one delivery; the refusal text, with the budget as it was.
template <class P>
std::optional<std::string> queue(ScheduleSender<Delivery<P>>& sender, Budget& budget, std::atomic<uint64_t>& next_seq,
                                 Delivery<P> delivery, uint64_t at) {
  if (!reserve(budget, delivery.cost, kMidiBudgetLimit)) return std::string(kTooManyWaiting);
  // Copied out because `delivery` is moved into the queue, while a refused send still has to give
  // back what it reserved.
  const size_t cost = delivery.cost;
  delivery.seq = next_seq.fetch_add(1);
  const uint64_t seq = delivery.seq;
  // A returned value means the scheduler's receiver is gone, so nothing will ever release this
  // cost later.
  if (sender.send(Timed<Delivery<P>>{std::move(delivery), at, seq})) {
    release(budget, cost);
    return std::string(kClosedChannel);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Midi::send(uint64_t connection, std::span<const uint8_t> bytes, uint64_t at) {
  if (auto refused = beyond_horizon(at, clock_())) return refused;
  auto messages = cut_messages(bytes);
  if (!messages) return messages.error();
  // Nothing to send is a success, even for a connection that is not open.
  if (messages->empty()) return std::nullopt;
  {
    std::lock_guard guard(outputs->lock);
    // Gives the caller an early refusal only. The connection may close before the item is due, and
    // deliver_midi then drops it.
    if (!outputs->map.contains(connection)) return std::string(kNoOpenOutput) + std::to_string(connection);
  }
  auto& sender = scheduler();
  // Taken before the messages are moved. Six bytes that cut into two messages cost 6 + 2 *
  // kPerMessageCost.
  const size_t cost = bytes.size() + kPerMessageCost * messages->size();
  return queue(sender, *budget, next_seq, MidiDelivery{std::move(*messages), connection, cost, 0}, at);
}

std::optional<std::string> Midi::send_ump(uint64_t connection, std::span<const uint32_t> words, uint64_t at) {
  if (auto refused = beyond_horizon(at, clock_())) return refused;
  auto packets = frame_ump(words);
  if (!packets) return packets.error();
  if (packets->empty()) return std::nullopt;
  if (!registry.has_output(connection)) return std::string(kNoOpenUmpOutput) + std::to_string(connection);
  auto& sender = ump_scheduler();
  // Each word is 4 bytes, so one packet of two words costs kPerMessageCost + 8.
  const size_t cost = kPerMessageCost * packets->size() + 4 * words.size();
  return queue(sender, *budget, next_seq, UmpDelivery{std::move(*packets), connection, cost, 0}, at);
}

void Midi::clear_output(uint64_t connection) {
  // The mark is the next number to be given out, so everything numbered so far lies below it.
  // After sends 0 to 4 the mark is 5: 4 is dropped at delivery, 5 goes out. Cleared items stay
  // queued and keep their budget until they come due.
  const uint64_t mark = next_seq.load();
  std::lock_guard guard(outputs->lock);
  if (auto found = outputs->map.find(connection); found != outputs->map.end()) found->second.value.clear = mark;
}

void Midi::close_output(uint64_t connection) {
  std::unique_ptr<OutputConnection> removed;
  {
    std::lock_guard guard(outputs->lock);
    if (auto found = outputs->map.find(connection); found != outputs->map.end()) {
      removed = std::move(found->second.value.connection);
      outputs->map.erase(found);
    }
  }
  // The port closes outside the lock, so the scheduler's deliveries never wait on it.
  removed.reset();
}

Result<uint64_t> Midi::open_input(std::string_view port, bool sysex,
                                  const std::function<MessageCallback(std::shared_ptr<const InputIdentity>)>& make) {
  auto place = Place<Inputs>::hold(inputs);
  if (!place) return Error{std::string(kTooManyConnections)};
  // The callback is built before the connection has an id, so it gets a shared record that is
  // filled in further down.
  auto identity = std::make_shared<InputIdentity>();
  auto connection = connect_input(*library_, port, sysex, make(identity));
  if (!connection) return Error{std::move(connection).take_error()};
  const uint64_t id = next_connection.fetch_add(1);
  identity->port = std::string(port);
  place->fill(id, Opened<std::unique_ptr<InputConnection>>{std::move(*connection), identity->port});
  // Stored last, with release order: a thread that reads this id with acquire order also sees
  // `port` complete.
  identity->connection.store(id, std::memory_order_release);
  relead();
  return id;
}

void Midi::close_input(uint64_t connection) {
  std::unique_ptr<InputConnection> removed;
  {
    std::lock_guard guard(inputs.lock);
    if (auto found = inputs.map.find(connection); found != inputs.map.end()) {
      removed = std::move(found->second.value);
      inputs.map.erase(found);
    }
  }
  // Leads are chosen again before the port closes, so the closing connection no longer counts.
  relead();
  // Closing joins the input thread, which may be inside fan_out: no lock may be held here.
  removed.reset();
}

// Copies the open ports under one lock, chooses without any, and swaps the result in under the
// other, so the two locks are never nested. The old map leaves in `fresh`, which is freed after
// the guard.
void Midi::relead() {
  std::vector<std::pair<uint64_t, std::string>> open;
  {
    std::lock_guard guard(inputs.lock);
    open.reserve(inputs.map.size());
    for (const auto& [id, entry] : inputs.map) open.emplace_back(id, entry.port);
  }
  auto fresh = choose_leads(open);
  std::lock_guard guard(leads->lock);
  leads->map.swap(fresh);
}

std::optional<MidiPorts> Midi::refresh_ports() {
  // Without a sequencer ALSA and RtMidi write their failure at every listing; once is enough to tell.
  if (!sequencer_present() && tried_without_sequencer_.exchange(true)) return std::nullopt;
  auto listed = registry.list();
  if (!listed) {
    std::lock_guard hold(ports_lock_);
    // A failed listing keeps the last good one and closes nothing.
    listing_error_ = listed.error();
    return std::nullopt;
  }
  // Held to the end, so comparing, closing and storing are one step to other refreshes. It is
  // taken before the inputs, outputs and leads locks.
  std::lock_guard hold(ports_lock_);
  listing_error_.reset();
  const bool changed = !same_ports(ports_.inputs, listed->inputs) || !same_ports(ports_.outputs, listed->outputs);
  // Only ports that were listed before and are missing now count: from {a, b} to {b, c} only a is
  // gone. A connection to a port that was never listed stays open.
  const auto gone_inputs = removed_from(ports_.inputs, listed->inputs);
  const auto gone_outputs = removed_from(ports_.outputs, listed->outputs);
  std::vector<std::unique_ptr<InputConnection>> closing;
  {
    std::lock_guard guard(inputs.lock);
    for (auto it = inputs.map.begin(); it != inputs.map.end();) {
      if (contains(gone_inputs, it->second.port)) {
        closing.push_back(std::move(it->second.value));
        it = inputs.map.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The inputs close here, after their map's lock is released.
  closing.clear();
  relead();
  {
    std::lock_guard guard(outputs->lock);
    std::erase_if(outputs->map, [&](const auto& entry) { return contains(gone_outputs, entry.second.port); });
  }
  registry.retain(*listed);
  if (!changed) return std::nullopt;
  // Copied first, because the next line moves the listing out to the caller.
  ports_ = *listed;
  return std::move(*listed);
}

MidiPorts Midi::ports() {
  std::lock_guard guard(ports_lock_);
  return ports_;
}

std::optional<std::string> Midi::listing_error() {
  std::lock_guard guard(ports_lock_);
  return listing_error_;
}

void Midi::on_page_load() {
  std::unordered_map<uint64_t, Opened<std::unique_ptr<InputConnection>>> closing;
  {
    std::lock_guard guard(inputs.lock);
    // Empties the map in one short step under the lock; the ports then close outside it.
    closing.swap(inputs.map);
  }
  closing.clear();
  relead();
  {
    std::lock_guard guard(outputs->lock);
    outputs->map.clear();
  }
  registry.close_all();
}

void deliver_midi(Midi::Outputs& outputs, Budget& budget, Midi::MidiDelivery delivery) {
  // Released before the look-up, so a delivery that is dropped for a closed or cleared connection
  // gives its bytes back too.
  release(budget, delivery.cost);
  // Held through all the sends, so the connection cannot be destroyed between two messages.
  std::lock_guard guard(outputs.lock);
  auto found = outputs.map.find(delivery.connection);
  if (found == outputs.map.end() || delivery.seq < found->second.value.clear) return;
  for (const auto& message : delivery.messages) {
    auto sent = found->second.value.connection->send(message);
    // A failed message is only logged, and the rest of the delivery still goes out.
    if (!sent) write_failure("MIDI output ", found->second.port, sent.error());
  }
}

void deliver_ump(Registry::Outputs& outputs, Budget& budget, Midi::UmpDelivery delivery) {
  release(budget, delivery.cost);
  std::lock_guard guard(outputs.lock);
  auto found = outputs.map.find(delivery.connection);
  // The connection id comes from the registry's own counter, but `seq` comes from the one shared
  // with MIDI 1.0, so gaps between a connection's numbers are normal.
  if (found == outputs.map.end() || delivery.seq < found->second.value.clear) return;
  for (const auto& packet : delivery.messages) {
    auto sent = found->second.value.connection->send(packet);
    if (!sent) write_failure("UMP output ", found->second.port, sent.error());
  }
}

}  // namespace tavrin::shell::midi
