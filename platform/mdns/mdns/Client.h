// A multicast DNS service-discovery client (RFC 6762 and 6763) for IPv4: one daemon thread on
// 224.0.0.251:5353, sharing the port with any system responder. It browses service types (queries with
// back-off, resolves SRV, TXT and addresses, keeps a TTL cache; goodbyes and expiry report removals) and
// publishes services (probes, announces, answers, renames on a conflict, says goodbye on unregister and
// shutdown), with the machine's own interface addresses kept up to date.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "mdns/Message.h"
#include "mdns/Queue.h"

namespace tavrin::mdns {

// A value or the client's error text.
template <class T>
class Outcome {
 public:
  Outcome(T value) : held_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  static Outcome failure(std::string text) { return Outcome(std::in_place_index<1>, std::move(text)); }
  explicit operator bool() const { return held_.index() == 0; }
  T& value() { return std::get<0>(held_); }
  const std::string& error() const { return std::get<1>(held_); }

 private:
  template <size_t I, class V>
  Outcome(std::in_place_index_t<I> index, V value) : held_(index, std::move(value)) {}
  std::variant<T, std::string> held_;
};

struct ScopedAddress {
  std::variant<Address4, Address6> ip;
  std::vector<std::string> interfaces;  // where it was seen
};

struct TxtProperty {
  std::string key;
  std::optional<std::string> value;  // nothing for a key without "="
};

struct ResolvedService {
  std::string type;      // "_midi2._udp.local."
  std::string fullname;  // "<instance>.<type>", bytes as they came
  std::string host;      // the SRV target
  uint16_t port = 0;
  std::vector<ScopedAddress> addresses;
  std::vector<TxtProperty> txt;  // in the record's order
};

struct SearchStarted {
  std::string type;
};
struct ServiceFound {
  std::string type;
  std::string fullname;
};
struct ServiceRemoved {
  std::string type;
  std::string fullname;
};
struct SearchStopped {
  std::string type;
};
using BrowseEvent = std::variant<SearchStarted, ServiceFound, ResolvedService, ServiceRemoved, SearchStopped>;

// A service to publish.
class ServiceInfo {
 public:
  // The type is "_service._proto.local."; the host a ".local." name. Fails on a name that cannot be a
  // DNS name, a property that cannot be a TXT string, or port 0.
  static Outcome<ServiceInfo> make(std::string_view type, std::string_view instance, std::string_view host,
                                   uint16_t port, std::unordered_map<std::string, std::string> properties);
  // Publish the machine's own interface addresses for the host, kept up to date.
  ServiceInfo& enable_addr_auto() {
    auto_addresses_ = true;
    return *this;
  }
  std::string fullname() const { return instance_.text() + type_.text(); }

 private:
  friend class Daemon;
  Name type_;
  Name instance_;  // one label
  Name host_;
  uint16_t port_ = 0;
  Txt txt_;
  bool auto_addresses_ = false;
};

struct Unregistered {};  // a status sent once the goodbye went out
struct ShutDown {};      // the shutdown confirmation

// How the daemon is tuned; tests shorten the waits.
struct Settings {
  uint16_t port = 5353;
  std::chrono::milliseconds probe_interval{250};
  std::chrono::milliseconds first_query_interval{1000};
  std::chrono::milliseconds interface_poll{5000};
};

class Daemon;

class Client {
 public:
  // Starts the daemon thread; the error text when the socket or the thread cannot be had.
  static Outcome<std::unique_ptr<Client>> start(Settings settings = {});
  // Shuts down unless that was asked already.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Any thread. The queue closes when this type's browse stops or the client shuts down.
  Outcome<std::shared_ptr<Queue<BrowseEvent>>> browse(std::string_view type);
  std::optional<std::string> stop_browse(std::string_view type);
  std::optional<std::string> register_service(const ServiceInfo& info);
  Outcome<std::shared_ptr<Queue<Unregistered>>> unregister(std::string_view fullname);
  // Goodbyes for every published service, every browse queue closed, the thread ended; then the
  // confirmation. Answers an error text when already shut down.
  Outcome<std::shared_ptr<Queue<ShutDown>>> shutdown();

 private:
  explicit Client(std::shared_ptr<Daemon> daemon);
  std::shared_ptr<Daemon> daemon_;
};

}  // namespace tavrin::mdns
