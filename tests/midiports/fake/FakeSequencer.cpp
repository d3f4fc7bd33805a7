/*
 * Keeps clients, ports and subscriptions in memory under one mutex. emit() copies an event into
 * the queue of each port subscribed to the sender, and next_event, try_next_event and
 * wait_received take events out again. The condition variable is signalled when events are sent
 * and when ports or clients go, so a blocked reader sees either new data or the end of its port.
 * The find() helpers and next_free_number() take no lock themselves and rely on the caller holding
 * it.
 */
#include "FakeSequencer.h"

#include <utility>

namespace tavrin::test::midiseq {

// Null when the client or the port is missing. The pointer may be used only while mutex_ stays
// held, since a removal would leave it dangling.
FakeSequencer::Port* FakeSequencer::find(Address address) {
  auto client = clients_.find(address.client);
  if (client == clients_.end()) return nullptr;
  auto port = client->second.ports.find(address.port);
  return port == client->second.ports.end() ? nullptr : &port->second;
}

const FakeSequencer::Port* FakeSequencer::find(Address address) const {
  return const_cast<FakeSequencer*>(this)->find(address);
}

int FakeSequencer::next_free_number() {
  // Never a number used before: readers wait on a port by its address, and a reused number would give a
  // closed reader a new port to keep waiting on.
  while (clients_.count(next_number_) != 0) ++next_number_;
  // With 128 already taken through add_client, this returns 129 and goes on from 130.
  return next_number_++;
}

// Not subject to the creation limits, which apply to create_client. Giving a number already in use
// replaces that client and drops its ports.
int FakeSequencer::add_client(const std::string& name, int midi_version, std::optional<int> number) {
  std::lock_guard guard(mutex_);
  int chosen = number ? *number : next_free_number();
  clients_[chosen] = Client{name, midi_version, {}};
  return chosen;
}

Address FakeSequencer::add_port(int client, int port, const std::string& name, uint32_t type, uint32_t caps) {
  std::lock_guard guard(mutex_);
  // An unknown client number creates an unnamed client here, and an existing port is replaced
  // along with its queue.
  clients_[client].ports[port] = Port{name, type, caps, false, {}};
  return Address{client, port};
}

void FakeSequencer::remove_port(Address port) {
  std::lock_guard guard(mutex_);
  auto client = clients_.find(port.client);
  if (client != clients_.end()) client->second.ports.erase(port.port);
  // The port may stand on either side of a subscription, so both are checked.
  std::erase_if(subscriptions_, [&](const auto& s) { return s.first == port || s.second == port; });
  changed_.notify_all();
}

// Affects port_info() alone: the port is still enumerated, can be subscribed to and receives
// events. An unknown port is ignored.
void FakeSequencer::set_unreadable(Address port, bool unreadable) {
  std::lock_guard guard(mutex_);
  if (Port* found = find(port)) found->unreadable = unreadable;
}

void FakeSequencer::set_client_creation_fails(bool fails) {
  std::lock_guard guard(mutex_);
  creation_fails_ = fails;
}

void FakeSequencer::set_client_creations_left(std::optional<size_t> count) {
  std::lock_guard guard(mutex_);
  creations_left_ = count;
}

void FakeSequencer::emit(Address from, std::vector<uint8_t> bytes, uint64_t micros) {
  std::lock_guard guard(mutex_);
  for (const auto& [sender, destination] : subscriptions_) {
    if (sender != from) continue;
    // Each destination gets its own copy, so one reader emptying its queue does not affect
    // another.
    if (Port* port = find(destination)) port->queue.push_back(Event{from, bytes, micros});
  }
  changed_.notify_all();
}

std::vector<Event> FakeSequencer::wait_received(Address port, size_t count, std::chrono::milliseconds deadline) {
  std::unique_lock guard(mutex_);
  // A missing port also ends the wait, so a removed port does not use up the whole deadline.
  changed_.wait_for(guard, deadline, [&] {
    const Port* found = find(port);
    return found == nullptr || found->queue.size() >= count;
  });
  Port* found = find(port);
  if (found == nullptr) return {};
  // After a timeout this returns what did arrive: waiting for 2 events when 1 came gives that one,
  // and leaves the queue empty.
  return std::exchange(found->queue, {});
}

std::vector<ClientInfo> FakeSequencer::clients() const {
  std::lock_guard guard(mutex_);
  std::vector<ClientInfo> all;
  for (const auto& [number, client] : clients_) all.push_back(ClientInfo{number, client.name, client.midi_version});
  return all;
}

size_t FakeSequencer::clients_named(const std::string& name) const {
  std::lock_guard guard(mutex_);
  size_t count = 0;
  for (const auto& [number, client] : clients_) count += client.name == name ? 1 : 0;
  return count;
}

std::vector<Address> FakeSequencer::subscribers_of(Address sender) const {
  std::lock_guard guard(mutex_);
  std::vector<Address> found;
  for (const auto& [from, to] : subscriptions_) {
    if (from == sender) found.push_back(to);
  }
  return found;
}

std::optional<int> FakeSequencer::create_client(const std::string& name, int midi_version) {
  std::lock_guard guard(mutex_);
  // An unset limit does not equal 0, so it lets creation through. With a limit of 1, the first
  // call lowers it to 0 and succeeds, and the second fails.
  if (creation_fails_ || creations_left_ == size_t{0}) return std::nullopt;
  if (creations_left_) --*creations_left_;
  int number = next_free_number();
  clients_[number] = Client{name, midi_version, {}};
  return number;
}

// Deleting a number that is already gone does nothing, which FakeInputConnection relies on when it
// deletes its client twice.
void FakeSequencer::delete_client(int client) {
  std::lock_guard guard(mutex_);
  clients_.erase(client);
  std::erase_if(subscriptions_, [&](const auto& s) { return s.first.client == client || s.second.client == client; });
  changed_.notify_all();
}

// Includes ports marked unreadable, so a caller can list a port and then fail to read its
// information.
std::vector<PortInfo> FakeSequencer::enumerate() const {
  std::lock_guard guard(mutex_);
  std::vector<PortInfo> all;
  for (const auto& [number, client] : clients_) {
    for (const auto& [index, port] : client.ports) {
      all.push_back(PortInfo{Address{number, index}, client.name, port.name, port.type, port.caps});
    }
  }
  return all;
}

std::optional<PortInfo> FakeSequencer::port_info(Address address) const {
  std::lock_guard guard(mutex_);
  const Port* port = find(address);
  if (port == nullptr || port->unreadable) return std::nullopt;
  // at() cannot throw here: find() has just located the client under the same lock.
  return PortInfo{address, clients_.at(address.client).name, port->name, port->type, port->caps};
}

std::optional<Address> FakeSequencer::create_port(int client, const std::string& name, uint32_t type, uint32_t caps) {
  std::lock_guard guard(mutex_);
  auto owner = clients_.find(client);
  // Unlike add_port, an unknown client is refused rather than created.
  if (owner == clients_.end()) return std::nullopt;
  int index = 0;
  while (owner->second.ports.count(index) != 0) ++index;
  // Takes the lowest free index: with ports 0 and 2 present, the new one is 1.
  owner->second.ports[index] = Port{name, type, caps, false, {}};
  return Address{client, index};
}

bool FakeSequencer::subscribe(Address sender, Address destination) {
  std::lock_guard guard(mutex_);
  const Port* from = find(sender);
  const Port* to = find(destination);
  if (from == nullptr || to == nullptr) return false;
  constexpr uint32_t readable = kCapRead | kCapSubsRead;
  constexpr uint32_t writable = kCapWrite | kCapSubsWrite;
  if ((from->caps & readable) != readable || (to->caps & writable) != writable) return false;
  // Subscriptions form a set, so subscribing the same pair again still returns true but does not
  // deliver messages twice.
  subscriptions_.insert({sender, destination});
  return true;
}

std::optional<Event> FakeSequencer::next_event(Address address) {
  std::unique_lock guard(mutex_);
  // The lock is released while waiting, so emit() and delete_client() can run. There is no
  // timeout: without events this blocks until the port is removed.
  changed_.wait(guard, [&] {
    const Port* port = find(address);
    return port == nullptr || !port->queue.empty();
  });
  Port* port = find(address);
  // Events still queued when the port was removed went with it, so a reader ends at once instead
  // of draining them.
  if (port == nullptr) return std::nullopt;
  Event event = std::move(port->queue.front());
  port->queue.erase(port->queue.begin());
  return event;
}

// None can mean an empty queue or a missing port; the caller cannot tell which from the result.
std::optional<Event> FakeSequencer::try_next_event(Address address) {
  std::lock_guard guard(mutex_);
  Port* port = find(address);
  if (port == nullptr || port->queue.empty()) return std::nullopt;
  Event event = std::move(port->queue.front());
  port->queue.erase(port->queue.begin());
  return event;
}

void FakeSequencer::set_client_name(int client, const std::string& name) {
  std::lock_guard guard(mutex_);
  // Unknown numbers are ignored. Listings read the name from the client, so a rename shows in the
  // next one for its existing ports too.
  if (auto found = clients_.find(client); found != clients_.end()) found->second.name = name;
}

void FakeSequencer::set_client_midi_version(int client, int midi_version) {
  std::lock_guard guard(mutex_);
  if (auto found = clients_.find(client); found != clients_.end()) found->second.midi_version = midi_version;
}

// Counted from the construction of this object on a steady clock, so changes to the system time do
// not move it backwards.
uint64_t FakeSequencer::now_micros() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count());
}

}  // namespace tavrin::test::midiseq
