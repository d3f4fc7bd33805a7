// An in-process ALSA sequencer for tests: clients with names and MIDI versions, ports with names, type and
// capability bits, subscriptions that it checks against the capabilities, and a queue of events per port.
// It models the sequencer, not the code under test: whoever reads a port's queue plays the reader.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tavrin::test::midiseq {

inline constexpr uint32_t kTypeMidiGeneric = 0x2;
inline constexpr uint32_t kTypeSynth = 0x400;
inline constexpr uint32_t kTypeApplication = 0x100000;
inline constexpr uint32_t kTypeHardware = 0x10000;

inline constexpr uint32_t kCapRead = 0x1;
inline constexpr uint32_t kCapWrite = 0x2;
inline constexpr uint32_t kCapSubsRead = 0x20;
inline constexpr uint32_t kCapSubsWrite = 0x40;

struct Address {
  int client = 0;
  int port = 0;
  auto operator<=>(const Address&) const = default;
  std::string text() const { return std::to_string(client) + ":" + std::to_string(port); }
};

struct Event {
  Address from;
  std::vector<uint8_t> bytes;
  uint64_t micros = 0;
};

struct PortInfo {
  Address address;
  std::string client_name;
  std::string port_name;
  uint32_t type = 0;
  uint32_t caps = 0;
};

struct ClientInfo {
  int number = 0;
  std::string name;
  int midi_version = 1;
};

class FakeSequencer {
 public:
  // --- the world outside: devices and other programs ---
  // A client with a fixed number (as kernel clients have), or the next free number from 128.
  int add_client(const std::string& name, int midi_version = 1, std::optional<int> number = std::nullopt);
  Address add_port(int client, int port, const std::string& name, uint32_t type, uint32_t caps);
  void remove_port(Address port);
  // The port stays but its information can no longer be read, as for a port going away mid-listing.
  void set_unreadable(Address port, bool unreadable);
  // No client can be made while set, as without a sequencer device.
  void set_client_creation_fails(bool fails);
  // Lets `count` more clients be made, then fails every creation; none lifts the limit.
  void set_client_creations_left(std::optional<size_t> count);
  // Sends from `from` to every port subscribed to it.
  void emit(Address from, std::vector<uint8_t> bytes, uint64_t micros);
  // Waits until `port` has received at least `count` events, then takes them all out.
  std::vector<Event> wait_received(Address port, size_t count,
                                   std::chrono::milliseconds deadline = std::chrono::seconds(20));
  std::vector<ClientInfo> clients() const;
  size_t clients_named(const std::string& name) const;
  std::vector<Address> subscribers_of(Address sender) const;

  // --- the sequencer interface a library uses ---
  std::optional<int> create_client(const std::string& name, int midi_version = 1);
  // Removes the client, its ports and their subscriptions, and wakes anyone waiting on its ports.
  void delete_client(int client);
  // Every readable port, clients in number order and their ports in number order.
  std::vector<PortInfo> enumerate() const;
  std::optional<PortInfo> port_info(Address port) const;
  std::optional<Address> create_port(int client, const std::string& name, uint32_t type, uint32_t caps);
  // Fails unless the sender can be read and read-subscribed and the destination written and write-subscribed.
  bool subscribe(Address sender, Address destination);
  // The next event for `port`, or none once the port is gone.
  std::optional<Event> next_event(Address port);
  // The next event already waiting for `port`, without blocking.
  std::optional<Event> try_next_event(Address port);
  void set_client_name(int client, const std::string& name);
  void set_client_midi_version(int client, int midi_version);
  uint64_t now_micros() const;

 private:
  struct Port {
    std::string name;
    uint32_t type = 0;
    uint32_t caps = 0;
    bool unreadable = false;
    std::vector<Event> queue;
  };
  struct Client {
    std::string name;
    int midi_version = 1;
    std::map<int, Port> ports;
  };

  Port* find(Address address);
  const Port* find(Address address) const;
  int next_free_number();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, Client> clients_;
  std::set<std::pair<Address, Address>> subscriptions_;
  int next_number_ = 128;
  bool creation_fails_ = false;
  std::optional<size_t> creations_left_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace tavrin::test::midiseq
