// Finding network MIDI peers and announcing our endpoints by DNS-SD over multicast DNS: the back-end
// interface, the changes the page is told about, the filter of one browse, and the mDNS back end.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "mdns/Client.h"
#include "webview/Json.h"

namespace tavrin::shell::network_midi {

template <class T>
using Attempt = mdns::Outcome<T>;  // a value or the back end's error text

// One advert as network_midi_advertise checked it.
struct Advert {
  std::string name;
  std::map<std::string, std::string> txt;
  uint16_t port = 0;
};

struct ServiceRecord {
  std::string host;  // dotted IPv4
  uint16_t port = 0;
  std::map<std::string, std::string> txt;
  webview::OrderedJson to_json() const;
  bool operator==(const ServiceRecord&) const = default;
};

struct ServiceChange {
  enum class Kind { Found, Lost };
  Kind kind = Kind::Found;
  std::string key;  // the full instance name, "Studio Synth._midi2._udp.local."
  std::optional<ServiceRecord> record;  // found only

  static ServiceChange found(std::string key, ServiceRecord record) {
    return ServiceChange{Kind::Found, std::move(key), std::move(record)};
  }
  static ServiceChange lost(std::string key) { return ServiceChange{Kind::Lost, std::move(key), std::nullopt}; }
  webview::OrderedJson to_json() const;
  bool operator==(const ServiceChange&) const = default;
};

// Called on a browse's listener thread, one change at a time.
using ServiceSink = std::shared_ptr<const std::function<void(ServiceChange)>>;

// A discovery back end; any thread.
class Discovery {
 public:
  virtual ~Discovery() = default;
  // The published service's key.
  virtual Attempt<std::string> advertise(const Advert& advert) = 0;
  // A failure is written to standard error.
  virtual void withdraw(const std::string& key) = 0;
  // Nothing on success, else the error text.
  virtual std::optional<std::string> browse(ServiceSink sink) = 0;
  // A failure is written to standard error.
  virtual void stop_browse() = 0;
};

using DiscoveryFactory = std::function<Attempt<std::unique_ptr<Discovery>>()>;

inline constexpr size_t kMaxKnownServices = 64;

// What one browse has told the page: a lost only follows a found, and at most 64 services at once.
class KnownServices {
 public:
  explicit KnownServices(ServiceSink sink) : sink_(std::move(sink)) {}
  // Listener thread; the sink is called under the filter's lock, so changes leave one at a time.
  void operator()(ServiceChange change);
  // A sink that feeds a fresh filter in front of `sink`.
  static ServiceSink in_front_of(ServiceSink sink);

 private:
  ServiceSink sink_;
  std::mutex lock_;
  std::unordered_set<std::string> known_;  // guarded by lock_
};

namespace mdns_discovery {

inline constexpr std::string_view kServiceType = "_midi2._udp.local.";
inline constexpr size_t kMaxTxtTaken = 8;
inline constexpr std::string_view kWithdrawFailed = "a Network MIDI advert could not be withdrawn: ";
inline constexpr std::string_view kStopFailed = "the Network MIDI browse could not stop: ";
inline constexpr std::string_view kShutdownFailed = "the Network MIDI discovery could not shut down: ";
inline constexpr std::string_view kShutdownUnconfirmed = "the Network MIDI discovery did not confirm its shutdown";

// "tavrin-5004.local."
std::string host_name(uint16_t port);

// Starts an mDNS client with its default settings.
Attempt<std::unique_ptr<Discovery>> create();
// As create, on a client started with these settings (tests use another port).
Attempt<std::unique_ptr<Discovery>> create_with(mdns::Settings settings);

std::optional<ServiceChange> to_change(const mdns::BrowseEvent& event);
// The IPv4 address a resolved service is reported with: private before public before link-local; loopback
// and 0.0.0.0 never.
std::optional<std::array<uint8_t, 4>> pick_host(const std::vector<mdns::ScopedAddress>& addresses);
std::map<std::string, std::string> read_txt(const std::vector<mdns::TxtProperty>& properties);

class MdnsDiscovery final : public Discovery {
 public:
  explicit MdnsDiscovery(std::unique_ptr<mdns::Client> client) : client_(std::move(client)) {}
  // Shuts the client down and waits at most a second for it to confirm.
  ~MdnsDiscovery() override;

  Attempt<std::string> advertise(const Advert& advert) override;
  void withdraw(const std::string& key) override;
  std::optional<std::string> browse(ServiceSink sink) override;
  void stop_browse() override;

 private:
  // Closes the browse's queue and waits for its listener, whose sink may reach the application.
  void end_listener();

  std::unique_ptr<mdns::Client> client_;
  std::shared_ptr<mdns::Queue<mdns::BrowseEvent>> events_;
  std::thread listener_;
};

}  // namespace mdns_discovery

}  // namespace tavrin::shell::network_midi
