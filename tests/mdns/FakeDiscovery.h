// A discovery back end that records what it was asked and answers what the test set up.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "network_midi/network_midi.h"

namespace tavrin::mdns_test {

using shell::network_midi::Advert;
using shell::network_midi::Attempt;
using shell::network_midi::Discovery;
using shell::network_midi::ServiceChange;
using shell::network_midi::ServiceSink;

// Test double for a discovery back end: the factory from fakeFactory builds FakeDiscovery objects
// that write their calls into one shared FakeLog, which a test keeps and inspects after the
// objects are gone. Setting a refuse_ field beforehand makes the matching call fail with that
// text. Changes travel the other way: emit pushes one into the newest browse's sink, and ChangeLog
// can gather what comes out at the far end. The fakes take the log's lock on each call, so a test
// reading fields while other threads run must take it too.
struct FakeLog {
  std::mutex lock;
  int made = 0;
  int destroyed = 0;
  std::vector<Advert> adverts;
  std::vector<std::string> withdrawn;
  std::vector<ServiceSink> sinks;  // one per browse
  int stops = 0;
  std::optional<std::string> refuse_make;
  std::optional<std::string> refuse_advert;
  std::optional<std::string> refuse_browse;

  // Feeds a change into the latest browse, as its listener would.
  void emit(ServiceChange change) {
    // The sink is copied under the lock but called after it is released: a listener that calls
    // back into the fake would otherwise deadlock on this non-recursive mutex.
    ServiceSink sink;
    {
      std::lock_guard guard(lock);
      // Needs at least one accepted browse, since back() on an empty vector is undefined.
      // stop_browse only counts, so a stopped browse's sink can still be fed.
      sink = sinks.back();
    }
    (*sink)(std::move(change));
  }
};

class FakeDiscovery final : public Discovery {
 public:
  explicit FakeDiscovery(std::shared_ptr<FakeLog> log) : log_(std::move(log)) {}
  ~FakeDiscovery() override {
    std::lock_guard guard(log_->lock);
    log_->destroyed++;
  }
  Attempt<std::string> advertise(const Advert& advert) override {
    std::lock_guard guard(log_->lock);
    if (log_->refuse_advert) return Attempt<std::string>::failure(*log_->refuse_advert);
    log_->adverts.push_back(advert);
    return advert.name + "._midi2._udp.local.";
  }
  void withdraw(const std::string& key) override {
    std::lock_guard guard(log_->lock);
    log_->withdrawn.push_back(key);
  }
  std::optional<std::string> browse(ServiceSink sink) override {
    std::lock_guard guard(log_->lock);
    if (log_->refuse_browse) return log_->refuse_browse;
    log_->sinks.push_back(std::move(sink));
    return std::nullopt;
  }
  void stop_browse() override {
    std::lock_guard guard(log_->lock);
    log_->stops++;
  }

 private:
  std::shared_ptr<FakeLog> log_;
};

inline shell::network_midi::DiscoveryFactory fakeFactory(const std::shared_ptr<FakeLog>& log) {
  return [log]() -> Attempt<std::unique_ptr<Discovery>> {
    std::lock_guard guard(log->lock);
    // Counted before the refusal, so made includes failed attempts and can exceed the number of
    // objects built.
    log->made++;
    if (log->refuse_make) return Attempt<std::unique_ptr<Discovery>>::failure(*log->refuse_make);
    return std::unique_ptr<Discovery>(std::make_unique<FakeDiscovery>(log));
  };
}

// Collects what reaches the page.
struct ChangeLog {
  std::mutex lock;
  std::vector<ServiceChange> changes;
  ServiceSink sink() {
    // Captures this, so the ChangeLog must outlive every copy of the sink.
    return std::make_shared<const std::function<void(ServiceChange)>>([this](ServiceChange change) {
      std::lock_guard guard(lock);
      changes.push_back(std::move(change));
    });
  }
  std::vector<ServiceChange> taken() {
    std::lock_guard guard(lock);
    // Returns a copy and clears nothing; a second call sees the same changes again.
    return changes;
  }
};

}  // namespace tavrin::mdns_test
