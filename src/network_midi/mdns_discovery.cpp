/*
 * Finds network MIDI peers and publishes our own endpoints through an mDNS client. A browse starts
 * a listener thread that takes events from the client's queue, turns each usable one into a
 * ServiceChange and passes it to the sink, where KnownServices can sit as a filter. The queue and
 * the thread belong together: end_listener closes the first and joins the second before a new
 * browse, on stopping and on destruction.
 */
#include "network_midi/mdns_discovery.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "player/text.h"

namespace tavrin::shell::network_midi {

namespace {

void printLine(std::string_view prefix, std::string_view text) {
  // A string_view need not end in a null byte, so the lengths are passed as precisions.
  std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(prefix.size()), prefix.data(), static_cast<int>(text.size()),
               text.data());
}

}  // namespace

webview::OrderedJson ServiceRecord::to_json() const {
  webview::OrderedJson json = webview::OrderedJson::object();
  json["host"] = host;
  json["port"] = port;
  webview::OrderedJson entries = webview::OrderedJson::object();
  for (const auto& [key, value] : txt) entries[key] = value;
  json["txt"] = std::move(entries);
  return json;
}

webview::OrderedJson ServiceChange::to_json() const {
  webview::OrderedJson json = webview::OrderedJson::object();
  json["kind"] = kind == Kind::Found ? "found" : "lost";
  json["key"] = key;
  if (kind == Kind::Found && record) json["record"] = record->to_json();
  return json;
}

// A found for a known key passes as an update, even when the set is full. A new key beyond the
// limit is dropped without being remembered, so with 64 known services the 65th is never told, and
// its later lost finds nothing to erase and is dropped too.
void KnownServices::operator()(ServiceChange change) {
  std::lock_guard guard(lock_);
  if (change.kind == ServiceChange::Kind::Found) {
    if (!known_.contains(change.key)) {
      if (known_.size() >= kMaxKnownServices) return;
      known_.insert(change.key);
    }
  } else if (known_.erase(change.key) == 0) {
    return;
  }
  (*sink_)(std::move(change));
}

ServiceSink KnownServices::in_front_of(ServiceSink sink) {
  auto filter = std::make_shared<KnownServices>(std::move(sink));
  // The lambda shares ownership of the filter, which therefore lives as long as the returned sink.
  // Each call starts with an empty set.
  return std::make_shared<const std::function<void(ServiceChange)>>(
      [filter](ServiceChange change) { (*filter)(std::move(change)); });
}

namespace mdns_discovery {

std::string host_name(uint16_t port) { return "tavrin-" + std::to_string(port) + ".local."; }

Attempt<std::unique_ptr<Discovery>> create() { return create_with(mdns::Settings{}); }

Attempt<std::unique_ptr<Discovery>> create_with(mdns::Settings settings) {
  auto client = mdns::Client::start(settings);
  if (!client) return Attempt<std::unique_ptr<Discovery>>::failure(client.error());
  return std::unique_ptr<Discovery>(std::make_unique<MdnsDiscovery>(std::move(client.value())));
}

std::optional<std::array<uint8_t, 4>> pick_host(const std::vector<mdns::ScopedAddress>& addresses) {
  // (link-local, class, address): the smallest wins, whatever order the client listed them in.
  std::optional<std::tuple<bool, int, uint32_t>> best;
  for (const auto& scoped : addresses) {
    const auto* v4 = std::get_if<mdns::Address4>(&scoped.ip);
    if (v4 == nullptr) continue;
    const auto& a = *v4;
    const uint32_t number = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
    if (a[0] == 127 || number == 0) continue;
    const bool linkLocal = a[0] == 169 && a[1] == 254;
    int klass = 2;
    if (a[0] == 192 && a[1] == 168) {
      klass = 0;
    } else if (a[0] == 10) {
      klass = 1;
    } else if (a[0] == 172 && a[1] >= 16 && a[1] <= 31) {
      klass = 3;
    }
    const auto key = std::make_tuple(linkLocal, klass, number);
    if (!best || key < *best) best = key;
  }
  if (!best) return std::nullopt;
  const uint32_t number = std::get<2>(*best);
  return std::array<uint8_t, 4>{static_cast<uint8_t>(number >> 24), static_cast<uint8_t>(number >> 16),
                                static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)};
}

// The limit counts the properties kept, including repeats of a key, because repeats are merged
// only afterwards; oversized ones do not use up a place. A missing value or one that is not valid
// UTF-8 becomes an empty string, and its key stays.
std::map<std::string, std::string> read_txt(const std::vector<mdns::TxtProperty>& properties) {
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& property : properties) {
    if (kept.size() == kMaxTxtTaken) break;
    std::string value;
    if (property.value && player::text::valid_utf8(*property.value)) value = *property.value;
    // A TXT string has a one-byte length that covers key, equals sign and value: a 9-byte key
    // leaves room for 245 bytes of value.
    if (property.key.size() + value.size() + 1 > 255) continue;
    kept.emplace_back(player::text::lossy_utf8(property.key), std::move(value));
  }
  std::map<std::string, std::string> txt;
  for (auto& [key, value] : kept) txt[key] = std::move(value);  // a later repeat wins
  return txt;
}

// Answers nothing for a service without a usable IPv4 address and for the other kinds of event.
// Found and lost convert the full name in the same way, so their keys match.
std::optional<ServiceChange> to_change(const mdns::BrowseEvent& event) {
  if (const auto* resolved = std::get_if<mdns::ResolvedService>(&event)) {
    auto host = pick_host(resolved->addresses);
    if (!host) return std::nullopt;
    ServiceRecord record;
    record.host = std::to_string((*host)[0]) + "." + std::to_string((*host)[1]) + "." +
                  std::to_string((*host)[2]) + "." + std::to_string((*host)[3]);
    record.port = resolved->port;
    record.txt = read_txt(resolved->txt);
    return ServiceChange::found(player::text::lossy_utf8(resolved->fullname), std::move(record));
  }
  if (const auto* removed = std::get_if<mdns::ServiceRemoved>(&event)) {
    return ServiceChange::lost(player::text::lossy_utf8(removed->fullname));
  }
  return std::nullopt;
}

// The listener is joined even when the shutdown fails or is not confirmed, since destroying a
// joinable std::thread ends the process.
MdnsDiscovery::~MdnsDiscovery() {
  auto confirmation = client_->shutdown();
  if (!confirmation) {
    printLine(kShutdownFailed, confirmation.error());
  } else if (!confirmation.value()->receive_for(std::chrono::milliseconds(1000))) {
    printLine(kShutdownUnconfirmed, "");
  }
  end_listener();
}

// Closing comes first: the listener leaves its loop only when receive returns nothing, and the
// join would otherwise wait on. It must not run on the listener thread, which cannot join itself.
// Without a browse it does nothing.
void MdnsDiscovery::end_listener() {
  if (events_) events_->close();
  if (listener_.joinable()) listener_.join();
  events_.reset();
}

Attempt<std::string> MdnsDiscovery::advertise(const Advert& advert) {
  std::unordered_map<std::string, std::string> properties(advert.txt.begin(), advert.txt.end());
  auto info = mdns::ServiceInfo::make(kServiceType, advert.name, host_name(advert.port), advert.port,
                                      std::move(properties));
  if (!info) return Attempt<std::string>::failure(info.error());
  info.value().enable_addr_auto();
  // The full name is the key that withdraw later hands back to the client.
  std::string key = info.value().fullname();
  if (auto refused = client_->register_service(info.value())) return Attempt<std::string>::failure(*refused);
  return key;
}

void MdnsDiscovery::withdraw(const std::string& key) {
  auto status = client_->unregister(key);
  if (!status) printLine(kWithdrawFailed, status.error());
  // The status queue is not waited on.
}

// When the client refuses the new browse, the function returns before it touches the earlier
// listener.
std::optional<std::string> MdnsDiscovery::browse(ServiceSink sink) {
  auto events = client_->browse(kServiceType);
  if (!events) return events.error();
  // A browse of the same type replaces the earlier one, whose queue the client has closed.
  end_listener();
  try {
    // The thread gets its own copy of the queue pointer, because the original is moved into
    // events_ below for end_listener to close.
    listener_ = std::thread([events = events.value(), sink = std::move(sink)]() mutable {
      while (auto event = events->receive()) {
        if (auto change = to_change(*event)) (*sink)(std::move(*change));
      }
      sink.reset();
    });
    events_ = std::move(events.value());
  } catch (const std::system_error& e) {
    // Without a listener nobody reads the queue: the browse is stopped again.
    client_->stop_browse(kServiceType);
    return std::string(e.what());
  }
  return std::nullopt;
}

// The listener is ended even if the client refuses to stop, so no change reaches the sink after
// this returns.
void MdnsDiscovery::stop_browse() {
  if (auto refused = client_->stop_browse(kServiceType)) printLine(kStopFailed, *refused);
  end_listener();
}

}  // namespace mdns_discovery

}  // namespace tavrin::shell::network_midi
