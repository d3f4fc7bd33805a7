// What the MIDI state suites share: a clock the test moves, a port source whose listing the test changes and
// whose UMP outputs record, a page channel that records, and a `Midi` on the fake sequencer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeLibrary.h"
#include "FakeSequencer.h"
#include "midi/classic_source.h"
#include "midi/state.h"

namespace tavrin::test::midistate {

using shell::midi::Midi;
using shell::midi::MidiPort;
using shell::midi::MidiPorts;
using shell::midi::Protocol;

inline constexpr uint32_t kDeviceIn = midiseq::kCapRead | midiseq::kCapSubsRead;
inline constexpr uint32_t kDeviceOut = midiseq::kCapWrite | midiseq::kCapSubsWrite;

// Polls until the condition holds or a generous deadline passes; answers the condition's last value.
template <class F>
bool eventually(F condition, std::chrono::seconds patience = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct ManualClock {
  std::shared_ptr<std::atomic<uint64_t>> now = std::make_shared<std::atomic<uint64_t>>(0);
  std::function<uint64_t()> fn() const {
    return [now = now] { return now->load(); };
  }
  void set(uint64_t value) const { now->store(value); }
};

inline MidiPort listed_port(std::string id, std::string source, std::string name = "") {
  MidiPort port;
  port.id = std::move(id);
  port.name = name.empty() ? port.id + " name" : std::move(name);
  port.source = std::move(source);
  port.protocol = port.source == "classic" ? Protocol::Midi1 : Protocol::Midi2;
  return port;
}

// A source whose listing the test sets at any time; its UMP outputs record every packet they send, or
// refuse them while `refusing` is set.
class ListingSource final : public shell::midi::PortSource {
 public:
  struct Sent {
    std::string port;
    std::vector<uint32_t> words;
  };

  explicit ListingSource(std::string name) : name_(std::move(name)) {}

  std::string_view name() const override { return name_; }
  shell::midi::Result<MidiPorts> list() override {
    std::lock_guard guard(mutex_);
    if (failure_) return shell::midi::Error{*failure_};
    return listing_;
  }
  shell::midi::Result<std::unique_ptr<shell::midi::KeepAlive>> open_input(std::string_view,
                                                                          shell::midi::UmpSink) override {
    return std::unique_ptr<shell::midi::KeepAlive>(std::make_unique<Alive>(live_inputs));
  }
  shell::midi::Result<std::unique_ptr<shell::midi::UmpSend>> open_output(std::string_view port) override {
    return std::unique_ptr<shell::midi::UmpSend>(std::make_unique<Recorder>(this, std::string(port)));
  }

  void set_listing(MidiPorts ports) {
    std::lock_guard guard(mutex_);
    listing_ = std::move(ports);
    failure_.reset();
  }
  void set_failure(std::string text) {
    std::lock_guard guard(mutex_);
    failure_ = std::move(text);
  }
  std::vector<Sent> sent() {
    std::lock_guard guard(mutex_);
    return sent_;
  }

  std::atomic<bool> refusing{false};
  std::shared_ptr<std::atomic<int>> live_inputs = std::make_shared<std::atomic<int>>(0);

 private:
  struct Alive final : shell::midi::KeepAlive {
    explicit Alive(std::shared_ptr<std::atomic<int>> live) : live_(std::move(live)) { ++*live_; }
    ~Alive() override { --*live_; }
    std::shared_ptr<std::atomic<int>> live_;
  };
  struct Recorder final : shell::midi::UmpSend {
    Recorder(ListingSource* source, std::string port) : source_(source), port_(std::move(port)) {}
    shell::midi::Status send(std::span<const uint32_t> words) override {
      if (source_->refusing) return shell::midi::Error{"the device is gone"};
      std::lock_guard guard(source_->mutex_);
      source_->sent_.push_back({port_, std::vector<uint32_t>(words.begin(), words.end())});
      return shell::midi::done();
    }
    ListingSource* source_;
    std::string port_;
  };

  std::string name_;
  std::mutex mutex_;
  MidiPorts listing_;
  std::optional<std::string> failure_;
  std::vector<Sent> sent_;
};

// A page channel that keeps what it is sent, or refuses while `closed` is set.
struct RecordingPage {
  struct Log {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> json;
    std::vector<std::vector<uint8_t>> frames;
    std::atomic<bool> closed{false};
  };
  std::shared_ptr<Log> log = std::make_shared<Log>();

  bool send(const webview::Json& message) {
    if (log->closed) return false;
    std::lock_guard guard(log->mutex);
    log->json.push_back(message.dump());
    log->arrived.notify_all();
    return true;
  }
  bool sendBytes(std::span<const uint8_t> bytes) {
    if (log->closed) return false;
    std::lock_guard guard(log->mutex);
    log->frames.emplace_back(bytes.begin(), bytes.end());
    log->arrived.notify_all();
    return true;
  }
  std::vector<std::string> wait_json(size_t count) {
    std::unique_lock guard(log->mutex);
    log->arrived.wait_for(guard, std::chrono::seconds(20), [&] { return log->json.size() >= count; });
    return log->json;
  }
};

// A `Midi` on the fake sequencer (device client 24), with a listing source for each name and a manual clock.
struct MidiWorld {
  std::shared_ptr<midiseq::FakeSequencer> sequencer = std::make_shared<midiseq::FakeSequencer>();
  std::shared_ptr<shell::midi::PortLibrary> library = midiseq::fake_library(sequencer);
  std::shared_ptr<ListingSource> classic = std::make_shared<ListingSource>("classic");
  std::shared_ptr<ListingSource> alsa = std::make_shared<ListingSource>("alsa");
  ManualClock clock;
  std::shared_ptr<Midi> midi;
  int device = sequencer->add_client("Synth", 1, 24);

  // `real_classic`: the MIDI 1.0 source on the fake sequencer instead of the listing source.
  explicit MidiWorld(bool real_classic = false) {
    std::vector<std::shared_ptr<shell::midi::PortSource>> sources;
    if (real_classic) {
      sources.push_back(std::make_shared<shell::midi::ClassicSource>(library));
    } else {
      sources.push_back(classic);
    }
    sources.push_back(alsa);
    midi = std::make_shared<Midi>(Midi::Setup{library, std::move(sources), clock.fn()});
  }

  midiseq::Address add_port(int port, const std::string& name, uint32_t caps) {
    return sequencer->add_port(device, port, name, midiseq::kTypeSynth, caps);
  }
};

}  // namespace tavrin::test::midistate
